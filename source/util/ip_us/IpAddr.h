#pragma once
// The agent's value type for one IPv4 or IPv6 address, and the free functions that classify,
// print, parse and sum addresses.

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace veyra::util::IP {

// Room for the longest address or endpoint text plus its terminating NUL.
constexpr std::size_t kIpStringBufferSize = 47;

struct IpAddr_t {
    IpAddr_t() = default;
    // Throws boost::asio::ip::bad_address_cast for an address of neither kind.
    IpAddr_t(const boost::asio::ip::address& address);  // NOLINT(google-explicit-constructor)

    // IPv4: the address in host order (first dotted part in the top byte). Other kinds: 0, traced.
    operator unsigned int() const;  // NOLINT(google-explicit-constructor)

    // Same kind and the first prefixLength bits equal. The caller keeps the length within 32 / 128.
    bool IsInNetwork(const IpAddr_t& network, uint16_t prefixLength) const;
    // Bit n counted from the most significant bit of the first byte; out of range: 0, traced.
    int Bit(uint32_t bitNumber) const;
    // The raw byte holding that bit (bit / 8); 0 for IPv4. bitNumber stays below 128.
    uint8_t GetByteForBit(uint32_t bitNumber) const noexcept { return raw[(bitNumber / 8) & 15]; }
    // Version set and the address not all zero.
    bool IsValid() const noexcept;
    bool operator!=(const IpAddr_t& other) const noexcept;
    bool operator==(const IpAddr_t& other) const noexcept { return !(*this != other); }

    boost::asio::ip::address address;
    // The IPv6 address bytes; all zero for IPv4.
    std::array<uint8_t, 16> raw{};
    // 4 or 6; 0 in an empty value.
    int version = 0;
};

bool IsLoopbackAddr(const IpAddr_t& address);
bool IsPrivateAddr(const IpAddr_t& address);
bool IsLoopbackOrPrivateAddr(const IpAddr_t& address);
bool IsLocalHostAddr(const IpAddr_t& address);
bool IsTestNetAddr(const IpAddr_t& address);
// One of the cloud service's own public addresses (ServiceAddresses.h).
bool IsServiceAddr(const IpAddr_t& address);
// Every address IsServiceAddr takes, as host-order IPv4 numbers.
std::vector<uint32_t> ServiceAddrs();

// Unfolded sum of the address's 16-bit words read in native order from the network-order bytes.
uint32_t GetChecksum(const IpAddr_t& address);
uint8_t GetNetworkPrefixBitsFromMaskIp(const IpAddr_t& mask);

// Write into a buffer of kIpStringBufferSize bytes, cut to 46 characters; another kind leaves
// the buffer unchanged.
void IpAddrToString(char* buffer, const IpAddr_t& address);
void IpEndpointToString(char* buffer, const IpAddr_t& address, uint16_t port);
// Convenience: the text of IpAddrToString.
std::string IpAddrToString(const IpAddr_t& address);

// "10.0.0.0/8", "172.16/12", "2001:db8::/32", "10.1.2.3"; false (traced) when refused.
[[nodiscard]] bool ParseIpAddressAndMask(const std::string& text, IpAddr_t& address, uint8_t& prefixLength);

}  // namespace veyra::util::IP
