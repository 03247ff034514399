/*
 * Numbers streams and turns an id into a synthetic 192.0.2.x endpoint and back. The id's top byte
 * becomes the last octet and its low 16 bits become the port, so ids from NextStreamId pass
 * ToEndpoint's checks and ToStreamId rebuilds them. The endpoint comparisons at the top share one
 * address ordering.
 */
#include "veyra_us/cdq/StreamIds.h"

#include <cstring>

#include "logging/TraceLog.h"

namespace veyra::cdq {

uint32_t NextStreamId(uint32_t current) {
    // Steps over a zero port: 0x00FFFF gives 0x010001, not 0x010000.
    uint32_t next = current + (((current & 0xFFFF) == 0xFFFF) ? 2 : 1);
    // Octet 255 is never handed out: 0xFEFFFF steps to 0xFF0001, which wraps to 0x000001.
    if (((next >> 16) & 0xFF) == 0xFF) next &= 0xFFFF;
    return next & 0xFFFFFF;
}

namespace {
// Family then bytes: IPv4 uses the host-order value, IPv6 the raw bytes and the scope id.
int Compare(const util::IP::IpAddr_t& a, const util::IP::IpAddr_t& b) {
    if (a.version != b.version) return a.version < b.version ? -1 : 1;
    if (a.version == 4) {
        const uint32_t x = a.address.to_v4().to_uint();
        const uint32_t y = b.address.to_v4().to_uint();
        return x == y ? 0 : (x < y ? -1 : 1);
    }
    if (a.version == 6) {
        const int bytes = std::memcmp(a.raw.data(), b.raw.data(), a.raw.size());
        // The scope id only breaks a tie between equal bytes.
        if (bytes != 0) return bytes;
        const auto sa = a.address.to_v6().scope_id();
        const auto sb = b.address.to_v6().scope_id();
        return sa == sb ? 0 : (sa < sb ? -1 : 1);
    }
    return 0;
}
}  // namespace

bool StreamEndpoint::operator==(const StreamEndpoint& other) const {
    // A missing port counts as 0 here and in StreamEndpointLess, so both agree on which keys are
    // equal.
    return Compare(address, other.address) == 0 && Port() == other.Port();
}

bool StreamEndpointLess::operator()(const StreamEndpoint& a, const StreamEndpoint& b) const {
    const int c = Compare(a.address, b.address);
    if (c != 0) return c < 0;
    return a.Port() < b.Port();
}

std::optional<StreamEndpoint> StreamIdConverter::ToEndpoint(uint32_t streamId, bool ipv6) {
    if (streamId > 0xFFFFFF || (streamId >> 16) == 0xFF || (streamId & 0xFFFF) == 0) {
        VEYRA_TRACE(logging::eLogError, "Invalid streamId 0x%x", streamId);
        return std::nullopt;
    }
    const boost::asio::ip::address_v4 v4(0xC0000200u | (streamId >> 16));
    StreamEndpoint endpoint;
    if (ipv6)
        endpoint.address = util::IP::IpAddr_t(boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, v4));
    else
        endpoint.address = util::IP::IpAddr_t(v4);
    endpoint.port = static_cast<uint16_t>(streamId & 0xFFFF);
    return endpoint;
}

std::optional<uint32_t> StreamIdConverter::ToStreamId(const util::IP::IpAddr_t& address, uint16_t port) {
    if (port == 0 || !util::IP::IsTestNetAddr(address)) return std::nullopt;
    uint8_t last = 0;
    // In the IPv4-mapped form the same octet is the sixteenth raw byte.
    if (address.version == 4)
        last = static_cast<uint8_t>(address.address.to_v4().to_uint() & 0xFF);
    else
        last = address.raw[15];
    const uint32_t id = (static_cast<uint32_t>(last) << 16) | port;
    VEYRA_TRACE(logging::eLogInfo, "CDQ address:port %s:%u for stream %u", util::IP::IpAddrToString(address).c_str(),
                port, id);
    return id;
}

}  // namespace veyra::cdq
