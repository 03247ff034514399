#pragma once
// The provider-side half of the agent core: evaluates the packets read from the packet tunnel
// and hands them to the core as commands, attributes tunnelled TCP connections to the process
// that opened them, writes the core's packets back into the packet tunnel, and carries the
// service start handshake.

#include <boost/asio/ip/address.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "kcomm/CommandRelay.h"
#include "process/ProcessTable.h"
#include "providers/logic/FlowServices.h"
#include "providers/logic/ProviderServices.h"
#include "sockowner/SocketOwnerLookup.h"

namespace veyra::provider {

// A DNS answer kept until the core's routing decision for it arrives. Expire delivers the answer
// as it came when the decision has not come yet; after a delivery it does nothing.
class DnsAnswerHold {
public:
    virtual ~DnsAnswerHold() = default;
    virtual void Expire() = 0;
};
// Receives the bytes to deliver to the application (empty: nothing to deliver) and the address
// the answer is to come from instead of its sender (none: the sender).
using DnsAnswerDelivery = std::function<void(util::AutoBuffer answer, std::optional<boost::asio::ip::address> deNatIp)>;

class PacketProvider {
public:
    // How long a queued pid waits for its connection's SYN, and how long an attributed endpoint
    // pair is remembered (retransmitted SYNs).
    static constexpr int64_t kPidEntryLifetimeMs = 30'000;
    static constexpr std::size_t kMaxPidEntries = 4096;
    static constexpr int64_t kAppStartWaitMs = 3'000;

    struct Dependencies {
        PacketTunnelHooks* tunnel = nullptr;
        ProcessInfoSink* identity = nullptr;
        const platform::SocketOwnerLookup* socketOwners = nullptr;
        ProviderClock* clock = nullptr;  // null: the steady clock
        FlowRouter* router = nullptr;
        FlowCoreServices* core = nullptr;
        HostResolver* resolver = nullptr;
        const platform::ProcessTable* processes = nullptr;
        ConnectionControl* connection = nullptr;
        // Host name of the service's pod endpoint: its address is service-internal.
        std::string podHostName{};
    };
    static constexpr int64_t kPidBypassLifetimeMs = 5'000;

    explicit PacketProvider(Dependencies dependencies);

    void SetRelay(std::weak_ptr<kcomm::CommandRelay> relay);

    // One outbound packet from the packet tunnel: 102, 110 or 301 to the core, or dropped.
    void Eval(const uint8_t* data, std::size_t length);
    // A SYN from src to dst passed: the pid a copier registered for the source endpoint, else the
    // local socket's owner, else (last resort) the oldest pid queued for dst is recorded for the
    // source endpoint.
    void SendProcessInfo(const util::IP::IpAddr_t& dstIp, uint16_t dstPort, const util::IP::IpAddr_t& srcIp,
                         uint16_t srcPort);
    // A flow to dst was sent into the tunnel for pid; its SYN will follow.
    void AddDstPid(const util::IP::IpAddr_t& dstIp, uint16_t dstPort, uint32_t pid);
    // A flow copier's own connection (protocol 6 or 17) will send from this local endpoint on behalf
    // of the application socket's user uid (from the kernel; none when unknown) and its process pid
    // (0 when unknown); the address is the unspecified one when the system picks it at connect
    // time. Called before the connection sends anything, so its first packet is charged to that
    // owner and to no one else. Nothing is registered when neither is known. A registration with an
    // address is recorded with the identity cache at once, one with the unspecified address when its
    // SYN shows the address.
    void RegisterFlowSocket(uint8_t protocol, const util::IP::IpAddr_t& local, uint16_t port, uint32_t pid,
                            std::optional<uint32_t> uid = std::nullopt);
    // The connection has ended: the registration is removed, and its identity record with it (for
    // TCP once kFlowSocketLingerMs have passed: the closing handshake still leaves through the
    // same tunnel).
    void UnregisterFlowSocket(uint8_t protocol, const util::IP::IpAddr_t& local, uint16_t port);
    static constexpr int64_t kFlowSocketLingerMs = 30'000;
    std::size_t FlowSocketCount();
    std::size_t PendingPidCount();

    void SendPacketToDriver(const util::AutoBuffer& packet, int completionTag);
    bool ChangeTunnelSettings(bool includeRules);
    // The tunnels' MTU, for the packet tunnel's device.
    void SetTunnelMtu(uint16_t mtu);
    // The tunnel of the user's (none: everyone's but the users kept) relayed flows is gone or goes
    // next.
    void ResetTunnelledFlows(std::optional<uint32_t> uid, const std::vector<uint32_t>& keep);

    // Flow decisions of the transparent proxy: Capture, Passthru or Drop (Undecided while the
    // driver's mode is not set).
    // remote: the address to connect to instead (none: the flow's own); the forms with text parse
    // the ports and addresses first.
    config::RouterAction EvalEndpoint(const std::string& host, uint16_t port, uint64_t flowId,
                                      std::optional<boost::asio::ip::address>& remote, int32_t pid, bool& needLocalEp,
                                      bool& failOpen);
    // The same for an address (an intercepted connection's own destination): decided as its text
    // would be, without the text.
    config::RouterAction EvalEndpoint(const boost::asio::ip::address& address, uint16_t port, uint64_t flowId,
                                      std::optional<boost::asio::ip::address>& remote, int32_t pid, bool& needLocalEp,
                                      bool& failOpen);
    config::RouterAction evalUdpEndpoint(const uint8_t* datagram, std::size_t length, const IpAddr& remote,
                                         uint16_t remotePort, uint64_t flowId, int32_t pid, bool& needLocalEp,
                                         std::optional<boost::asio::ip::address>& server, const IpAddr& local,
                                         uint16_t localPort, bool& failOpen);
    config::RouterAction EvalEndpoint(const std::string& host, const std::string& portText, uint64_t flowId,
                                      std::string& remoteIp, int32_t pid, bool& needLocalEp, bool& failOpen);
    config::RouterAction evalUdpEndpoint(const uint8_t* datagram, std::size_t length, const std::string& remoteText,
                                         const std::string& portText, uint64_t flowId, int32_t pid, bool& needLocalEp,
                                         std::string& remoteIp, const std::string& localText,
                                         const std::string& localPortText, bool& failOpen);
    bool IsPidBypass(int32_t pid);
    void RemovePidBypass(int32_t pid);
    bool IsSamlAuthPid(int32_t pid);
    std::size_t PidBypassCacheSize();
    // The flow's source endpoint: the unspecified address and port 0 when the caller has none.
    void SendFlowInfoToService(int32_t pid, const IpAddr& src, uint16_t srcPort);
    // owner: the uid the kernel names as the socket's owner (none: not known).
    void SendNewFlowLogToService(uint64_t flowId, const std::string& protocol, const IpAddr& dst, uint16_t dstPort,
                                 int32_t pid, std::optional<uint32_t> owner = std::nullopt);
    // "+80" is 80, "-1" is 65535, anything else that is not a 16-bit number is 0.
    static uint16_t ParsePort(const std::string& text);

    // DNS answers on their way back to the application (protocol 17 or 6); the bytes to deliver,
    // empty when nothing is to be delivered now. Waits at most 1 s for the routing decision.
    static constexpr int64_t kDnsDecisionWaitMs = 1'000;
    static constexpr std::size_t kMaxHeldDnsAnswers = 4096;
    // remote is the answer's sender, local the application's endpoint it goes to; deNatIp is set
    // when the answer is to come from another address than its sender.
    util::AutoBuffer HandleInboundDnsData(const uint8_t* answer, std::size_t length, const IpAddr& remote,
                                          uint16_t remotePort, const IpAddr& local, uint16_t localPort, int protocol,
                                          std::optional<boost::asio::ip::address>& deNatIp);
    // The same without waiting: deliver is called exactly once, at once (the result is then null)
    // or later from the decision's arrival or from the hold's Expire, on the thread of either.
    std::shared_ptr<DnsAnswerHold> HandleInboundDnsDataAsync(const uint8_t* answer, std::size_t length,
                                                             const IpAddr& remote, uint16_t remotePort,
                                                             const IpAddr& local, uint16_t localPort, int protocol,
                                                             DnsAnswerDelivery deliver);
    void SendDNSStreamToDriver(const util::AutoBuffer& answer, const IpAddr& local, uint16_t localPort, int protocol);
    std::size_t HeldDnsAnswerCount();
    // Proxy discovery on a flow's first data; true when a new proxy was found for the pid.
    bool CheckOutboundData(const uint8_t* data, std::size_t length, const IpAddr& dst, uint16_t dstPort, int32_t pid,
                           const IpAddr& src, uint16_t srcPort, bool firstData);
    static bool CheckForProxyRequest(const util::AutoBuffer& data);
    // Proxies learned from a process's own requests; they apply to that process only and expire.
    static constexpr std::size_t kMaxDiscoveredProxies = 256;
    static constexpr int64_t kDiscoveredProxyLifetimeMs = 600'000;
    bool IsDiscoveredProxyFor(uint32_t pid, const IpAddr& address, uint16_t port);

    void SetAppStartStatus(bool started);
    // Waits at most 3 s for the core's start report and consumes it.
    bool WaitForAppStart();

    // A flow found no packet-tunnel interface: the connection goes to failure mode.
    void HandleNoPacketTunnelInterface();

    void SetPacketTunnelInterface(const std::string& name);
    std::string GetPacketTunnelInterface();

private:
    using EndpointKey = std::tuple<int, std::array<uint8_t, 16>, uint16_t>;
    using PairKey = std::pair<EndpointKey, EndpointKey>;
    struct QueuedPid {
        uint32_t pid;
        int64_t since;
    };
    struct Attributed {
        uint32_t pid;
        int64_t since;
    };
    static EndpointKey Key(const util::IP::IpAddr_t& address, uint16_t port);
    void PruneLocked(int64_t now);
    std::shared_ptr<kcomm::CommandRelay> Relay();
    // untilRemoved: a copier's socket, whose record goes when it is unregistered.
    void RecordProcessInfo(const util::IP::IpAddr_t& srcIp, uint16_t srcPort, uint32_t pid, uint8_t protocol = 6,
                           std::optional<uint32_t> uid = std::nullopt, bool untilRemoved = false);
    // The registered pid of a SYN's source endpoint (recording the address it was seen with).
    bool FindFlowSocket(const util::IP::IpAddr_t& srcIp, uint16_t srcPort, uint32_t& pid, std::optional<uint32_t>& uid,
                        bool& seen);

    struct PidBypassEntry {
        bool decision = false;
        int64_t expiry = 0;
        uint64_t startTime = 0;
    };
    IpAddr GetDstAddr(const std::string& host, const std::vector<IpAddr>& addresses);
    // A TCP flow's decision for its destination, found or resolved.
    config::RouterAction DecideTcpDestination(IpAddr destination, uint16_t port, uint64_t flowId,
                                              std::optional<boost::asio::ip::address>& remote, int32_t pid,
                                              bool& needLocalEp);
    bool IsDomainOrPidBypassed(const std::string& host, int32_t pid, uint16_t port);
    uint64_t StartTimeOf(int32_t pid);
    void SendRoutingLog(config::RouterAction action, uint8_t reason, int protocol, uint64_t flowId, const IpAddr& dst,
                        uint16_t port, int32_t pid);

    Dependencies m_deps;
    ProviderClock& m_clock;

    std::mutex m_relayMutex;
    std::weak_ptr<kcomm::CommandRelay> m_relay;

    std::mutex m_dstPidMutex;
    std::map<EndpointKey, std::deque<QueuedPid>> m_dstPidMap;
    std::map<PairKey, Attributed> m_attributed;

    // The copiers' own sockets by (protocol, address family, port): a port bound by one socket of a
    // family is not shared with another socket of it, so the table is bounded by the port space.
    struct FlowSocket {
        util::IP::IpAddr_t registered;  // may be unspecified
        uint32_t pid = 0;
        std::optional<uint32_t> uid;
        std::optional<util::IP::IpAddr_t> recorded;  // as recorded with the identity cache
    };
    struct RetiredFlowSocket {
        uint8_t protocol = 0;
        util::IP::IpAddr_t address;
        uint16_t port = 0;
        int64_t since = 0;
    };
    std::mutex m_flowSocketMutex;
    std::map<std::tuple<uint8_t, int, uint16_t>, FlowSocket> m_flowSockets;
    // Ended TCP connections whose identity records go after the linger, oldest first; bounded like
    // the registrations (a port in TIME_WAIT is not bound again meanwhile).
    std::deque<RetiredFlowSocket> m_retiredFlowSockets;
    void ExpireRetiredFlowSockets(int64_t now);

    std::mutex m_pidBypassMutex;
    std::map<int32_t, PidBypassEntry> m_pidBypassCache;
    // (expiry, pid) of each decision made, in the order made: the expired ones are at the front.
    std::deque<std::pair<int64_t, int32_t>> m_pidBypassExpiries;

    // Client endpoint, protocol and DNS transaction id of one answer in flight.
    using DnsKey = std::tuple<EndpointKey, int, uint16_t>;
    struct DnsResponseWait final : DnsAnswerHold {
        std::mutex lock;
        std::condition_variable condition;
        util::AutoBuffer answer;
        bool delivered = false;
        // Set for an answer held without waiting: the answer as it came, the de-NAT address and
        // where it goes; cleared by the one delivery.
        util::AutoBuffer original;
        std::optional<boost::asio::ip::address> deNatIp;
        DnsAnswerDelivery deliver;
        PacketProvider* owner = nullptr;
        DnsKey key;
        void Expire() override;
    };
    // What the snooper made of an answer: delivered at once, or held under key.
    struct DnsPrepared {
        bool hold = false;
        util::AutoBuffer result;
        DnsKey key;
        std::shared_ptr<DnsResponseWait> wait;
    };
    DnsPrepared PrepareDnsAnswer(const uint8_t* data, std::size_t length, IpAddr remote, uint16_t remotePort,
                                 const IpAddr& local, uint16_t localPort, int protocol,
                                 std::optional<boost::asio::ip::address>& deNatIp);
    void ForgetDnsWait(const DnsKey& key, const std::shared_ptr<DnsResponseWait>& wait);
    static bool DnsId(const util::AutoBuffer& message, int protocol, uint16_t& id);
    std::mutex m_dnsMutex;
    std::map<DnsKey, std::shared_ptr<DnsResponseWait>> m_dnsMap;

    std::mutex m_proxyMutex;
    std::map<std::pair<uint32_t, EndpointKey>, int64_t> m_discoveredProxies;
    bool AddDiscoveredProxy(uint32_t pid, const IpAddr& address, uint16_t port);

    std::mutex m_interfaceMutex;
    std::string m_packetTunnelInterface;

    std::mutex m_appStartMutex;
    std::condition_variable m_appStartCondition;
    bool m_appStartStatus = false;
    bool m_appStartSignalled = false;
};

}  // namespace veyra::provider
