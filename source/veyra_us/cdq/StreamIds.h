#pragma once
// Stream ids and the synthetic endpoints in 192.0.2.0/24 derived from them, and the key of a
// stream in the component's maps.

#include <cstdint>
#include <optional>

#include "util/ip_us/IpAddr.h"

namespace veyra::cdq {

// The id after current: 24 bits, low 16 bits never 0, top byte never 0xFF.
uint32_t NextStreamId(uint32_t current);

struct StreamEndpoint {
    util::IP::IpAddr_t address;
    std::optional<uint16_t> port;

    uint16_t Port() const { return port.value_or(0); }
    bool operator==(const StreamEndpoint& other) const;
};

// IPv4 before IPv6, then the address bytes in network order, then the port.
struct StreamEndpointLess {
    bool operator()(const StreamEndpoint& a, const StreamEndpoint& b) const;
};

class StreamIdConverter {
public:
    // The synthetic endpoint of an id; ipv6 gives the IPv4-mapped form. Invalid id: ERROR
    // "Invalid streamId 0x%x" and no endpoint.
    static std::optional<StreamEndpoint> ToEndpoint(uint32_t streamId, bool ipv6);
    // The id of a synthetic endpoint; nothing for any other endpoint.
    static std::optional<uint32_t> ToStreamId(const util::IP::IpAddr_t& address, uint16_t port);
};

}  // namespace veyra::cdq
