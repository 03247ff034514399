/*
 * Turns addresses into the word keys that the tries compare and back again, checks prefix lengths,
 * prints endpoints for trace lines and decides when timed nodes have expired. It also holds two
 * trie operations: swapping in a staged set of entries, and counting IPv4 entries per /16 block.
 * Both bump the generation, if one is attached, so that results remembered under the old one go
 * out of date.
 */
#include "config/routing/IpEndpoint.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <cstring>

#include "config/routing/Trie.h"
#include "logging/TraceLog.h"

namespace veyra::config {

using util::IP::IpAddr_t;

IpKey IpKey::From(const IpAddr_t& address) noexcept {
    IpKey key;
    if (address.version == 4 && address.address.is_v4()) {
        key.version = 4;
        key.w[0] = address.address.to_v4().to_uint();
    } else if (address.version == 6) {
        key.version = 6;
        for (int i = 0; i < 4; ++i) {
            key.w[i] = (uint32_t{address.raw[4 * i]} << 24) | (uint32_t{address.raw[4 * i + 1]} << 16) |
                       (uint32_t{address.raw[4 * i + 2]} << 8) | uint32_t{address.raw[4 * i + 3]};
        }
    }
    return key;
}

IpAddr_t IpKey::ToAddr() const {
    if (version == 4) return IpAddr_t(boost::asio::ip::address_v4(w[0]));
    if (version == 6) {
        boost::asio::ip::address_v6::bytes_type bytes;
        // Most significant byte first: byte 5 is w[1] >> 16.
        for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(w[i / 4] >> (24 - 8 * (i % 4)));
        return IpAddr_t(boost::asio::ip::address_v6(bytes));
    }
    return IpAddr_t();
}

void TraceUnsupportedBit(unsigned version, uint32_t bit) {
    VEYRA_TRACE(3, "Unsupported address type %u or bit number %u", version, bit);
}

namespace {
// The version is tested first because FullLength() returns 32 even for a key of neither family.
uint16_t CheckedPrefix(const IpKey& key, uint16_t prefixLength) {
    if (key.version == 0) {
        VEYRA_TRACE(3, "Unsupported address type");
        return 0;
    }
    if (prefixLength == 0) return key.FullLength();
    if (prefixLength > key.FullLength()) {
        VEYRA_TRACE(3, "prefixLen %u too large for address type", static_cast<unsigned>(prefixLength));
        return 0;
    }
    return prefixLength;
}
}  // namespace

IpEndpoint::IpEndpoint(const IpAddr_t& address, uint16_t port, uint16_t prefixLength)
    : m_key(IpKey::From(address)), m_port(port) {
    m_prefixLength = CheckedPrefix(m_key, prefixLength);
}

bool IpEndpoint::GetSubNetMask(IpAddr_t& mask) const {
    if (m_key.version != 4) {
        VEYRA_TRACE(3, "Unsupported address type %u", static_cast<unsigned>(m_key.version));
        return false;
    }
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. A /20 gives
    // 0xFFFFF000.
    const uint32_t bits = m_prefixLength == 0 ? 0u : (~0u << (32 - m_prefixLength));
    mask = IpAddr_t(boost::asio::ip::address_v4(bits));
    return true;
}

std::string IpEndpoint::ToString() const {
    char text[util::IP::kIpStringBufferSize] = {0};
    if (m_port != 0) {
        util::IP::IpEndpointToString(text, Address(), m_port);
        return text;
    }
    util::IP::IpAddrToString(text, Address());
    return std::string(text) + "/" + std::to_string(m_prefixLength);
}

// Nodes and range counts change hands under one hold, so they always describe the same entries.
// The old entries are cleared from staged after the hold ends, which keeps it short.
void IpEndpointTrie::TakeEntries(IpEndpointTrie& staged) {
    {
        config::ExclusiveHold hold(Lock());
        SwapNodes(staged);
        std::swap(m_v4Ranges, staged.m_v4Ranges);
        if (m_generation) m_generation->Bump();
    }
    staged.Clear();
}

void IpEndpointTrie::CountRange(const IpEndpoint& node, bool add) {
    // Comes before the early returns so that IPv6 changes bump it too.
    if (m_generation) m_generation->Bump();
    if (node.Version() != 4) return;
    if (!m_v4Ranges) {
        if (!add) return;
        m_v4Ranges = std::make_unique<uint16_t[]>(65536);
    }
    const uint32_t prefix = node.PrefixLength() > 32 ? 32u : node.PrefixLength();
    const uint32_t first = prefix == 0 ? 0u : (node.Key().w[0] & (~0u << (32 - prefix))) >> 16;
    const uint32_t span = prefix >= 16 ? 1u : (1u << (16 - prefix));
    for (uint32_t i = first; i < first + span && i < 65536; ++i) {
        uint16_t& count = m_v4Ranges[i];
        // A saturated count stays, so that the range is never ruled out wrongly.
        if (count == 0xFFFF) continue;
        if (add) {
            // Reaching 0xFFFF here freezes the count.
            ++count;
        } else if (count != 0) {
            // The zero test keeps the count from wrapping to 0xFFFF.
            --count;
        }
    }
}

bool SplitDnsIpEndPoint::IsExpired(uint32_t now) const {
    const bool expired = IpEndpoint::IsExpired(now);
    if (expired) VEYRA_TRACE(7, "Deleting expired Split Dns from %s", ToString().c_str());
    return expired;
}

// The tag is the deadline: tag 100 has expired at now = 100. A now of 0 expires nothing.
bool DnsBypassIp::IsExpired(uint32_t now) const {
    const bool expired = now != 0 && tag <= now;
    if (expired) VEYRA_TRACE(7, "Deleting expired DNS Bypass IP %s", util::IP::IpAddrToString(Address()).c_str());
    return expired;
}

}  // namespace veyra::config
