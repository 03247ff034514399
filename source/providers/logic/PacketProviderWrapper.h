#pragma once
// The bridge through which the providers reach the agent core: it creates the process's AppComm
// on first use, forwards packets and questions to the PacketProvider, and runs the core's service
// on a thread of its own.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "config/routing/RouterTypes.h"
#include "providers/logic/AppComm.h"

namespace veyra::provider {

// The answer to a flow question.
struct FlowDecision {
    config::RouterAction action = config::eActionUndecided;
    // The address to connect to instead of the flow's remote one: for TCP the resolved, possibly
    // split-DNS-rewritten destination, for UDP the split-DNS server; none: the flow's own.
    std::optional<boost::asio::ip::address> remoteIp;
    bool needLocalEp = false;
    bool failOpen = false;
};

// The answer to an inbound UDP DNS answer.
struct DnsDelivery {
    util::AutoBuffer dnsData;
    std::optional<boost::asio::ip::address> deNatIp;
};

class PacketProviderWrapper {
public:
    // makeAppComm is called only when the process has no AppComm yet.
    explicit PacketProviderWrapper(const std::function<std::unique_ptr<AppComm>()>& makeAppComm);
    ~PacketProviderWrapper();
    PacketProviderWrapper(const PacketProviderWrapper&) = delete;
    PacketProviderWrapper& operator=(const PacketProviderWrapper&) = delete;

    // The core's start routine (runs on the service thread until the service stops) and stop
    // routine (makes the start routine return).
    struct Service {
        std::function<void()> start;
        std::function<void()> stop;
    };

    // Starts the service thread and waits up to 3 s for its start report; true once the thread
    // runs, whatever the report (a late or failed start is traced). False, with nothing started,
    // while a service thread is still attached or without AppComm.
    bool startService(const Service& service);
    void stopService();
    bool IsServiceStarted();

    void packetEval(const uint8_t* data, std::size_t length);
    void setPacketTunnelInterface(const std::string& name);
    bool flowLoggingEnabled();
    void handleNoPacketTunnelInterface();

    // The process that owns the flow's local socket (the kernel's socket table); -1 when unknown.
    int32_t getPid(const platform::SocketPair& flow);
    // The owner when a quick look finds it (SocketOwnerLookup::FindQuickOwner); none otherwise.
    std::optional<int32_t> getQuickPid(const platform::SocketPair& flow);
    // The host is text: the core resolves a name as well as an address.
    FlowDecision evalEndpoint(const std::string& host, uint16_t port, int64_t flowId, int32_t pid);
    // An intercepted connection's own destination.
    FlowDecision evalEndpoint(const boost::asio::ip::tcp::endpoint& remote, int64_t flowId, int32_t pid);
    FlowDecision evalUdpEndpoint(const uint8_t* datagram, std::size_t length,
                                 const boost::asio::ip::udp::endpoint& remote, int64_t flowId, int32_t pid,
                                 const boost::asio::ip::udp::endpoint& local);
    // A DNS answer from dstIp:dstPort (its sender) to the application's localAddr:localPort.
    DnsDelivery handleInboundDnsData(const uint8_t* data, std::size_t length, const boost::asio::ip::address& dstIp,
                                     uint16_t dstPort, const boost::asio::ip::address& localAddr, uint16_t localPort);
    // Kept for the TCP copier's DNS answers; the Linux TCP copier does not route DNS through it.
    util::AutoBuffer handleInboundTcpDnsData(const uint8_t* data, std::size_t length,
                                             const boost::asio::ip::address& dstIp, uint16_t dstPort,
                                             const boost::asio::ip::address& localAddr, uint16_t localPort);
    // Either answer without waiting for the routing decision: deliver is called once (at once, or
    // from the decision or the hold's Expire); protocol 17, or 6 with the two-byte length.
    std::shared_ptr<DnsAnswerHold> handleInboundDnsDataAsync(const uint8_t* data, std::size_t length,
                                                             const boost::asio::ip::address& dstIp, uint16_t dstPort,
                                                             const boost::asio::ip::address& localAddr,
                                                             uint16_t localPort, int protocol,
                                                             DnsAnswerDelivery deliver);
    // A chunk the application sent on its TCP flow from src to dst.
    bool checkOutboundData(const uint8_t* data, std::size_t length, const boost::asio::ip::tcp::endpoint& dst,
                           int32_t pid, const boost::asio::ip::tcp::endpoint& src, bool firstData);
    // The flow's source endpoint: the unspecified address and port 0 when there is none to give.
    void sendFlowInfo(int32_t pid, const boost::asio::ip::address& srcIp, uint16_t srcPort);
    // A copier's own tunnelled socket and the process it carries a flow of (PacketProvider's).
    void registerFlowSocket(uint8_t protocol, const boost::asio::ip::address& local, uint16_t port, int32_t pid,
                            std::optional<uint32_t> uid = std::nullopt);
    void unregisterFlowSocket(uint8_t protocol, const boost::asio::ip::address& local, uint16_t port);
    void sendNewFlowLog(int64_t flowId, const std::string& protocol, const boost::asio::ip::address& dstIp,
                        uint16_t dstPort, int32_t pid, std::optional<uint32_t> owner = std::nullopt);

private:
    std::mutex m_serviceStartStopLock;
    std::thread m_serviceThread;
    std::function<void()> m_stop;
    bool m_isServiceStarted = false;
};

}  // namespace veyra::provider
