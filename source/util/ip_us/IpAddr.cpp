#include "util/ip_us/IpAddr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "logging/TraceLog.h"

namespace veyra::util::IP {

using veyra::logging::eLogError;

// For IPv4 only the version is set and raw is not filled, so code reading raw must check the
// family first.
IpAddr_t::IpAddr_t(const boost::asio::ip::address& value) : address(value) {
    if (value.is_v4()) {
        version = 4;
    } else if (value.is_v6()) {
        const auto bytes = value.to_v6().to_bytes();
        std::copy(bytes.begin(), bytes.end(), raw.begin());
        version = 6;
    } else {
        throw boost::asio::ip::bad_address_cast();
    }
}

IpAddr_t::operator unsigned int() const {
    if (!address.is_v4()) {
        VEYRA_TRACE(eLogError, "Invalid conversion of a non-IPv4 address to a uint32_t");
        return 0;
    }
    return address.to_v4().to_uint();
}

bool IpAddr_t::IsInNetwork(const IpAddr_t& network, uint16_t prefixLength) const {
    // Different families never match, not even with prefix length 0.
    if (address.is_v4() != network.address.is_v4()) return false;
    if (address.is_v4()) {
        if (prefixLength == 0) return true;
        // For /20, 0xFFFFFFFF >> 20 is 0xFFF and its complement 0xFFFFF000. Lengths from 32 up
        // take the full mask directly, because shifting a 32-bit value by 32 is undefined.
        const uint32_t mask = prefixLength >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefixLength);
        return (address.to_v4().to_uint() & mask) == (network.address.to_v4().to_uint() & mask);
    }
    // Whole bytes are compared first, then the remaining bits: /61 gives 7 bytes and 5 bits, with
    // mask 0xFF << 3 cut to 0xF8.
    const unsigned length = std::min<unsigned>(prefixLength, 128);
    const unsigned wholeBytes = length / 8;
    if (std::memcmp(raw.data(), network.raw.data(), wholeBytes) != 0) return false;
    const unsigned restBits = length % 8;
    // Also keeps /128 from reading raw[16], one past the last byte.
    if (restBits == 0) return true;
    const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - restBits));
    return (raw[wholeBytes] & mask) == (network.raw[wholeBytes] & mask);
}

int IpAddr_t::Bit(uint32_t bitNumber) const {
    if (address.is_v4() && bitNumber < 32) {
        return static_cast<int>((address.to_v4().to_uint() >> (31 - bitNumber)) & 1);
    }
    if (address.is_v6() && bitNumber < 128) {
        return (raw[bitNumber / 8] >> (7 - bitNumber % 8)) & 1;
    }
    VEYRA_TRACE(eLogError, "Invalid address bit number %u", bitNumber);
    return 0;
}

bool IpAddr_t::IsValid() const noexcept {
    if (version == 0) return false;
    if (address.is_v4()) return address.to_v4().to_uint() != 0;
    const auto bytes = address.to_v6().to_bytes();
    return std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; });
}

bool IpAddr_t::operator!=(const IpAddr_t& other) const noexcept {
    if (address.is_v4() != other.address.is_v4()) return true;
    if (address.is_v6()) {
        const auto a = address.to_v6();
        const auto b = other.address.to_v6();
        // The scope belongs to the identity: fe80::1%1 and fe80::1%2 are different.
        return a.to_bytes() != b.to_bytes() || a.scope_id() != b.scope_id();
    }
    return address.to_v4() != other.address.to_v4();
}

namespace {
bool IsIpv6Loopback(const std::array<uint8_t, 16>& bytes) {
    for (int i = 0; i < 15; ++i) {
        if (bytes[i] != 0) return false;
    }
    return bytes[15] == 1;
}

bool IsPrivateV4(uint32_t a) {
    return (a & 0xFF000000u) == 0x0A000000u || (a & 0xFFF00000u) == 0xAC100000u || (a & 0xFFFF0000u) == 0xA9FE0000u ||
           (a & 0xFFFF0000u) == 0xC0A80000u || a == 0xFFFFFFFFu;
}

// Matches fc00::/7, and fe80 addresses whose third byte is below 0x40: fe80::1 matches,
// fe80:4000::1 does not.
bool IsPrivateV6(const std::array<uint8_t, 16>& b) {
    return (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && b[1] == 0x80 && b[2] < 0x40);
}
}  // namespace

bool IsLoopbackAddr(const IpAddr_t& address) {
    // 127.0.0.0/8 only: 255.0.0.0/8 is not a loopback network.
    if (address.address.is_v4()) return (address.address.to_v4().to_uint() & 0xFF000000u) == 0x7F000000u;
    return IsIpv6Loopback(address.address.to_v6().to_bytes());
}

bool IsPrivateAddr(const IpAddr_t& address) {
    if (address.address.is_v4()) return IsPrivateV4(address.address.to_v4().to_uint());
    return IsPrivateV6(address.address.to_v6().to_bytes());
}

bool IsLoopbackOrPrivateAddr(const IpAddr_t& address) { return IsLoopbackAddr(address) || IsPrivateAddr(address); }

bool IsLocalHostAddr(const IpAddr_t& address) {
    if (address.address.is_v4()) return address.address.to_v4().to_uint() == 0x7F000001u;
    return IsIpv6Loopback(address.address.to_v6().to_bytes());
}

bool IsTestNetAddr(const IpAddr_t& address) {
    if (address.address.is_v4()) return (address.address.to_v4().to_uint() & 0xFFFFFF00u) == 0xC0000200u;
    const auto b = address.address.to_v6().to_bytes();
    for (int i = 0; i < 10; ++i) {
        if (b[i] != 0) return false;
    }
    return b[10] == 0xFF && b[11] == 0xFF && b[12] == 192 && b[13] == 0 && b[14] == 2;
}

uint32_t GetChecksum(const IpAddr_t& address) {
    uint32_t sum = 0;
    if (address.address.is_v4()) {
        const auto b = address.address.to_v4().to_bytes();
        for (std::size_t i = 0; i < b.size(); i += 2) sum += static_cast<uint32_t>(b[i] | (b[i + 1] << 8));
    } else {
        const auto b = address.address.to_v6().to_bytes();
        for (std::size_t i = 0; i < b.size(); i += 2) sum += static_cast<uint32_t>(b[i] | (b[i + 1] << 8));
    }
    return sum;
}

uint8_t GetNetworkPrefixBitsFromMaskIp(const IpAddr_t& mask) {
    if (mask.address.is_v6()) {
        VEYRA_TRACE(eLogError, "GetNetworkPrefixBitsFromMaskIp shouldn't be called for v6 address");
        return 128;
    }
    const uint32_t value = mask.address.to_v4().to_uint();
    if (value == 0) return 0;
    // Must return before the count below, since __builtin_clz(0) is undefined.
    if (value == 0xFFFFFFFFu) return 32;
    const int ones = __builtin_clz(~value);
    return (value << ones) == 0 ? static_cast<uint8_t>(ones) : 32;
}

namespace {
// The address text into text (at least INET6_ADDRSTRLEN + 11 bytes); false for another kind.
bool FormatAddress(const IpAddr_t& address, char* text, std::size_t size) {
    if (address.address.is_v4()) {
        const auto b = address.address.to_v4().to_bytes();
        return inet_ntop(AF_INET, b.data(), text, static_cast<socklen_t>(size)) != nullptr;
    }
    const auto v6 = address.address.to_v6();
    const auto b = v6.to_bytes();
    if (inet_ntop(AF_INET6, b.data(), text, static_cast<socklen_t>(size)) == nullptr) return false;
    // inet_ntop sees only the 16 bytes, so the scope is appended here in decimal, as in fe80::1%4.
    // That takes up to 11 characters: the percent sign and ten digits.
    if (v6.scope_id() != 0) {
        const std::size_t used = std::strlen(text);
        std::snprintf(text + used, size - used, "%%%lu", static_cast<unsigned long>(v6.scope_id()));
    }
    return true;
}
constexpr std::size_t kTextSize = 80;

// Copies the text cut to kIpStringBufferSize - 1 characters, terminated.
void CopyCut(char* buffer, const char* text) {
    const std::size_t length = strnlen(text, kIpStringBufferSize - 1);
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
}
}  // namespace

// The buffer must hold kIpStringBufferSize bytes. It stays untouched when formatting fails, so a
// caller should initialise it.
void IpAddrToString(char* buffer, const IpAddr_t& address) {
    char text[kTextSize];
    if (buffer == nullptr || !FormatAddress(address, text, sizeof text)) return;
    CopyCut(buffer, text);
}

std::string IpAddrToString(const IpAddr_t& address) {
    // Zeroed so that a failed conversion gives an empty string instead of reading uninitialised
    // bytes.
    char buffer[kIpStringBufferSize] = {};
    IpAddrToString(buffer, address);
    return buffer;
}

void IpEndpointToString(char* buffer, const IpAddr_t& address, uint16_t port) {
    char text[kTextSize];
    if (buffer == nullptr || !FormatAddress(address, text, sizeof text)) return;
    char endpoint[kTextSize + 16];
    // Composed at full length first and cut afterwards, so a text too long for the buffer loses
    // its end, where the port stands.
    std::snprintf(endpoint, sizeof endpoint, address.address.is_v4() ? "%s:%d" : "%s::[%d]", text, port);
    CopyCut(buffer, endpoint);
}

}  // namespace veyra::util::IP
