#pragma once
// The reachability of the default route (the zero IPv4 address): one query, no state.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <string>

namespace veyra::platform {

// Reachability flags of the zero IPv4 address; unset flags are false.
struct ReachabilityFlags {
    bool reachable = false;  // a default route through an interface that is up
    bool transientConnection = false;
    bool connectionRequired = false;
    bool connectionOnTraffic = false;  // also the "connection automatic" flag
    bool interventionRequired = false;
    bool connectionOnDemand = false;
    bool isLocalAddress = false;
    bool isDirect = false;  // the default route has no gateway (on-link)
};

class DefaultRouteReader {
public:
    virtual ~DefaultRouteReader() = default;
    // Reads the flags; an error when the routing table cannot be read.
    [[nodiscard]] virtual boost::system::error_code ReadFlags(ReachabilityFlags& flags) = 0;
};

// The process's real reader (a route lookup over rtnetlink), in the caller's network namespace or
// in the one at netnsPath.
std::shared_ptr<DefaultRouteReader> CreateDefaultRouteReader(const std::string& netnsPath = std::string());

}  // namespace veyra::platform
