#pragma once
// The kernel side of the transparent proxy: rules that mark the machine's new outbound flows that
// match the include rules, a policy route that brings marked packets back to the machine, and the
// diversion of those packets to the agent's listeners. Packets of sockets carrying the agent's own
// mark are never marked, so nothing the agent sends is intercepted again.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace veyra::platform {

// One outbound network to intercept.
struct InterceptionRule {
    std::string network;  // "1.0.0.0", "8000::", "127.0.0.1"
    int prefix = 0;
    uint16_t port = 0;     // 0: every port
    uint8_t protocol = 0;  // 0: TCP and UDP, 6 TCP, 17 UDP
};

struct InterceptionSettings {
    std::string tableName = "veyra_tproxy";  // the nftables table (family inet)
    uint32_t interceptMark = 0x1;            // set on packets to divert
    uint32_t agentMark = 0x2;                // carried by the agent's own sockets (SO_MARK)
    uint32_t routeTable = 100;               // the policy routing table with the local route
    uint32_t rulePriority = 100;             // priority of the fwmark rule
    uint16_t tcpPort = 0;                    // the listeners, on 127.0.0.1 and ::1
    uint16_t udpPort = 0;
    bool ipv6 = true;  // divert IPv6 as well (needs listeners on ::1)
    std::vector<InterceptionRule> rules;
};

class InterceptionRules {
public:
    virtual ~InterceptionRules() = default;
    // Replaces whatever an earlier run left under the same names, then installs the settings. On
    // failure nothing of this call stays behind and diagnostic receives the reason.
    [[nodiscard]] virtual boost::system::error_code Apply(const InterceptionSettings& settings,
                                                          std::string& diagnostic) = 0;
    // Removes the table, the policy rules and the routes of these settings; succeeds when nothing
    // was installed.
    [[nodiscard]] virtual boost::system::error_code Remove(const InterceptionSettings& settings) = 0;
};

// The system's (nftables and rtnetlink in the caller's network namespace).
std::shared_ptr<InterceptionRules> GetInterceptionRules();

}  // namespace veyra::platform
