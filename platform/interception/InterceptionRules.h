#pragma once
// The kernel side of the transparent proxy: rules that mark the machine's new outbound flows that
// match the include rules, a policy route that brings marked packets back to the machine, and the
// diversion of those packets to the agent's listeners. Packets of sockets carrying the agent's own
// mark are never marked, so nothing the agent sends is intercepted again.
//
// Nothing marked leaves the machine: a marked packet that would leave by any interface other than
// loopback (a socket bound to a device cannot take the local route) is dropped, and only the
// agent's own sockets may send by the packet tunnel's device.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <optional>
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
    // Divert IPv6 as well (needs listeners on ::1). IPv6 that cannot be diverted is never let
    // through undecided: false drops the TCP and UDP traffic to the intercepted IPv6 networks.
    bool ipv6 = true;
    // Fail closed: what the interception cannot divert (IP protocols other than TCP and UDP, such
    // as ICMP, ICMPv6 or UDP-Lite) to the intercepted networks is dropped. Link-local and multicast
    // destinations (neighbour discovery, DHCP) stay open. The rules also stay in force when the
    // agent dies: they then block, where fail-open rules are removed by the cleanup.
    bool failClosed = false;
    // The packet tunnel's device: only packets of the agent's own sockets may leave by it.
    std::string tunnelInterface;
    std::vector<InterceptionRule> rules;
};

class InterceptionRules {
public:
    virtual ~InterceptionRules() = default;
    // Replaces whatever an earlier run left under the same names, then installs the settings. On
    // failure nothing of this call stays behind and diagnostic receives the reason. A success
    // with less than was asked (IPv6 that cannot be diverted, and is dropped instead) says so in
    // diagnostic; otherwise it stays empty.
    [[nodiscard]] virtual boost::system::error_code Apply(const InterceptionSettings& settings,
                                                          std::string& diagnostic) = 0;
    // What is installed under the settings' table: nothing (nullopt), or whether it was installed
    // fail-closed.
    [[nodiscard]] virtual std::optional<bool> InstalledFailClosed(const InterceptionSettings& settings) = 0;
    // Removes the table, the policy rules and the routes of these settings; succeeds when nothing
    // was installed.
    [[nodiscard]] virtual boost::system::error_code Remove(const InterceptionSettings& settings) = 0;
};

// The system's (nftables and rtnetlink in the caller's network namespace).
std::shared_ptr<InterceptionRules> GetInterceptionRules();

}  // namespace veyra::platform
