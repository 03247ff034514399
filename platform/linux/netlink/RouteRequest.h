#pragma once
// One rtnetlink change request (address, route, rule) sent and acknowledged.

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace veyra::platform::netlink {

// Appends one route attribute (type, data) to the message, padded as the kernel expects.
void AddRouteAttribute(std::vector<uint8_t>& message, uint16_t type, const void* data, std::size_t length);

// How long the kernel's acknowledgement of a change request is waited for.
inline constexpr std::chrono::milliseconds kRouteRequestWait{2000};

// Sends the message (its netlink header first; its length and sequence are filled in here) on a fresh
// NETLINK_ROUTE socket and waits for the kernel's acknowledgement, which the request must ask for
// (NLM_F_ACK). Returns the kernel's error, a socket error, or ETIMEDOUT when no answer came in time.
boost::system::error_code SendRouteRequest(std::vector<uint8_t>& message);

}  // namespace veyra::platform::netlink
