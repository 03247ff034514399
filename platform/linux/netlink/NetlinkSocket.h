#pragma once
// Opening rtnetlink sockets, in the caller's network namespace or in a named one.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>

namespace veyra::platform::netlink {

// Opens a non-blocking NETLINK_ROUTE socket bound to the given multicast groups (0 for none). With a
// namespace path the socket is created inside that namespace (by a short-lived thread that enters
// it), and keeps watching that namespace for its whole life. Returns -1 and sets error on failure.
int OpenRouteSocket(uint32_t groups, const std::string& netnsPath, boost::system::error_code& error);

}  // namespace veyra::platform::netlink
