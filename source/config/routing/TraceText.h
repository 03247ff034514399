#pragma once
// Address texts for the routing's trace lines.

#include <string>

#include "util/ip_us/IpAddr.h"

namespace veyra::config {

// The address and port as IpEndpointToString writes them.
inline std::string EndpointText(const util::IP::IpAddr_t& address, uint16_t port) {
    char text[util::IP::kIpStringBufferSize] = {0};
    util::IP::IpEndpointToString(text, address, port);
    return text;
}

inline std::string AddressText(const util::IP::IpAddr_t& address) { return util::IP::IpAddrToString(address); }

}  // namespace veyra::config
