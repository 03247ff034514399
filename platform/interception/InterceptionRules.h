#pragma once
// The kernel side of the transparent proxy: rules that mark the machine's new outbound flows that
// match the include rules, a policy route that brings marked packets back to the machine, and the
// diversion of those packets to the agent's listeners. Packets of sockets carrying the agent's own
// mark are never marked, so nothing the agent sends is intercepted again.
//
// Nothing marked leaves the machine: a marked packet that would leave by any interface other than
// loopback (a socket bound to a device cannot take the local route) is dropped, and only the
// agent's own sockets may send by the packet tunnel's device.
//
// What the routing policy passes whatever process asks is decided by the kernel itself (the kernel
// pass): a new TCP or UDP flow to a passed network or port never reaches the listeners and leaves
// as if no interception were installed, for its whole life, also across a stop and a new start of
// the agent (the connection carries the pass). A flow diverted at its start stays diverted until
// it ends, whatever the policy says later.

#include <boost/system/error_code.hpp>
#include <cstddef>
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

// A network of the kernel pass.
struct PassNetwork {
    std::string network;  // "10.0.0.0", "fc00::"
    int prefix = 0;
    bool operator==(const PassNetwork&) const = default;
};

struct PortRange {
    uint16_t first = 0;
    uint16_t last = 0;
    bool operator==(const PortRange&) const = default;
};

// What the kernel passes. A new flow to a network of toProxy, to a learned address to the proxy,
// to port 53 (DNS, which the agent reads) or of an IP protocol other than TCP and UDP goes on to
// the include rules; otherwise a flow to a network of passed, to a learned passed address (when
// learnedPass), or TCP or UDP to a port of tcpPorts or udpPorts, is passed. Empty: nothing is.
struct KernelPass {
    std::vector<PassNetwork> toProxy;
    std::vector<PassNetwork> passed;
    std::vector<PortRange> tcpPorts;
    std::vector<PortRange> udpPorts;
    bool learnedPass = false;
    bool operator==(const KernelPass&) const = default;
};

// An address learned from a DNS answer, passed (toProxy false) or always sent to the proxy, for
// the given time.
struct LearnedAddress {
    std::string address;
    bool toProxy = false;
    uint32_t seconds = 0;
    bool operator==(const LearnedAddress&) const = default;
};

// What the kernel pass holds: the policy part as installed (networks merged where they touch) and
// the learned addresses that have not expired (seconds: what is left of their time, rounded up).
struct KernelPassListing {
    KernelPass pass;
    std::vector<LearnedAddress> learned;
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
    // agent stops or dies: they then block (what no listener takes is dropped), where fail-open
    // rules are removed by the stop or the cleanup.
    bool failClosed = false;
    // The packet tunnel's device: only packets of the agent's own sockets may leave by it.
    std::string tunnelInterface;
    std::vector<InterceptionRule> rules;
    // The kernel pass, installed with the rules in the same transaction; the learned addresses stay.
    KernelPass kernelPass;
    // Connection marks (conntrack): a flow passed at its start, and a flow diverted at its start.
    uint32_t passConnMark = 0x100;
    uint32_t divertConnMark = 0x200;
};

class InterceptionRules {
public:
    virtual ~InterceptionRules() = default;
    // Replaces whatever an earlier run left under the same names, then installs the settings. On
    // failure diagnostic receives the reason; fail-open, nothing of this call stays behind; fail-closed,
    // blocking rules never go: fail-closed rules in force stay as they were, and without any, rules
    // that block the include rules' networks are installed (InstalledFailClosed tells them). A success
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

    // Learned addresses, each family and kind at most kMaxLearned at once: adds (or renews) them in
    // one transaction; they expire by themselves and outlive later Applies until then. Fails, adding
    // none, when the table is not installed, an address is not one, or the bound would be passed.
    static constexpr std::size_t kMaxLearned = 16384;
    // The longest time a learned address is kept (a longer one is cut to it): a week.
    static constexpr uint32_t kMaxLearnedSeconds = 7 * 86400;
    [[nodiscard]] virtual boost::system::error_code Learn(const InterceptionSettings& settings,
                                                          const std::vector<LearnedAddress>& addresses) = 0;
    // Forgets one learned address of the kind, or every one of the kind (address empty).
    [[nodiscard]] virtual boost::system::error_code Forget(const InterceptionSettings& settings, bool toProxy,
                                                           const std::string& address) = 0;
    // Forgets each learned address given (its kind and address; its time is not looked at) in one
    // transaction, those no longer held (expired, or never learned) included.
    [[nodiscard]] virtual boost::system::error_code ForgetSome(const InterceptionSettings& settings,
                                                               const std::vector<LearnedAddress>& addresses) = 0;
    // What the installed kernel pass holds (nullopt: nothing installed).
    [[nodiscard]] virtual std::optional<KernelPassListing> ListKernelPass(const InterceptionSettings& settings) = 0;
};

// The system's (nftables and rtnetlink in the caller's network namespace). Its nftables connection
// is opened here: a process that will carry many descriptors makes it early, while their numbers are
// low (the library waits on its socket with select()).
std::shared_ptr<InterceptionRules> GetInterceptionRules();

}  // namespace veyra::platform
