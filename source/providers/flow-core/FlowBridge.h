#pragma once
// What the flow core and the transparent proxy ask of the bridge object, as an interface so that
// the flow handling can be exercised with a scripted stand-in.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "providers/flow-copier/OutboundSocket.h"
#include "providers/logic/PacketProviderWrapper.h"
#include "sockowner/SocketOwnerLookup.h"

namespace veyra::provider {

class FlowBridge : public FlowSocketRegistry {
public:
    ~FlowBridge() override = default;
    // The copiers' own sockets; a bridge without attribution ignores them.
    void RegisterFlowSocket(uint8_t, const boost::asio::ip::address&, uint16_t, int32_t,
                            std::optional<uint32_t>) override {}
    void UnregisterFlowSocket(uint8_t, const boost::asio::ip::address&, uint16_t) override {}
    virtual int32_t getPid(const platform::SocketPair& flow) = 0;
    // getPid at a small bounded cost (the processes of recent sockets, the user's newest process),
    // for a flow whose socket inode is known; none when that does not find the owner (getPid then
    // looks further) or the bridge has no such look.
    virtual std::optional<int32_t> getQuickPid(const platform::SocketPair& /*flow*/) { return std::nullopt; }
    virtual FlowDecision evalEndpoint(const boost::asio::ip::tcp::endpoint& remote, int64_t flowId, int32_t pid) = 0;
    virtual FlowDecision evalUdpEndpoint(const uint8_t* datagram, std::size_t length,
                                         const boost::asio::ip::udp::endpoint& remote, int64_t flowId, int32_t pid,
                                         const boost::asio::ip::udp::endpoint& local) = 0;
    // A DNS answer (protocol 17, or 6: stream data with the two-byte length) from sender on its way
    // to the application's local endpoint: deliver gets the bytes to deliver (empty: none) and the
    // sender to show instead (none: the real one), at once or when the routing decision comes; a
    // returned hold is expired by the caller when it will wait no longer. Never blocks.
    virtual std::shared_ptr<DnsAnswerHold> handleInboundDnsData(
        const uint8_t* data, std::size_t length, const boost::asio::ip::address& sender, uint16_t senderPort,
        const boost::asio::ip::address& local, uint16_t localPort, int protocol, DnsAnswerDelivery deliver) = 0;
    // A chunk the application sent on a TCP flow from local to remote (firstData on its first):
    // proxy discovery and the snooping of DNS requests over TCP; true when the flow is to end.
    virtual bool checkOutboundData(const uint8_t* data, std::size_t length,
                                   const boost::asio::ip::tcp::endpoint& remote, int32_t pid,
                                   const boost::asio::ip::tcp::endpoint& local, bool firstData) = 0;
    virtual void handleNoPacketTunnelInterface() = 0;
    // The flow's process, for its source endpoint (the unspecified address and port 0: none given).
    virtual void sendFlowInfo(int32_t pid, const boost::asio::ip::address& srcIp, uint16_t srcPort) = 0;
    virtual bool flowLoggingEnabled() = 0;
    // owner: the uid the kernel names as the flow's socket's owner (none: not known).
    virtual void sendNewFlowLog(int64_t flowId, const std::string& protocol, const boost::asio::ip::address& dstIp,
                                uint16_t dstPort, int32_t pid, std::optional<uint32_t> owner) = 0;
};

// The process's bridge object behind the interface.
class WrapperFlowBridge final : public FlowBridge {
public:
    explicit WrapperFlowBridge(PacketProviderWrapper& wrapper) : m_wrapper(wrapper) {}
    int32_t getPid(const platform::SocketPair& flow) override { return m_wrapper.getPid(flow); }
    std::optional<int32_t> getQuickPid(const platform::SocketPair& flow) override {
        return m_wrapper.getQuickPid(flow);
    }
    FlowDecision evalEndpoint(const boost::asio::ip::tcp::endpoint& remote, int64_t flowId, int32_t pid) override {
        return m_wrapper.evalEndpoint(remote, flowId, pid);
    }
    FlowDecision evalUdpEndpoint(const uint8_t* datagram, std::size_t length,
                                 const boost::asio::ip::udp::endpoint& remote, int64_t flowId, int32_t pid,
                                 const boost::asio::ip::udp::endpoint& local) override {
        return m_wrapper.evalUdpEndpoint(datagram, length, remote, flowId, pid, local);
    }
    std::shared_ptr<DnsAnswerHold> handleInboundDnsData(const uint8_t* data, std::size_t length,
                                                        const boost::asio::ip::address& sender, uint16_t senderPort,
                                                        const boost::asio::ip::address& local, uint16_t localPort,
                                                        int protocol, DnsAnswerDelivery deliver) override {
        return m_wrapper.handleInboundDnsDataAsync(data, length, sender, senderPort, local, localPort, protocol,
                                                   std::move(deliver));
    }
    bool checkOutboundData(const uint8_t* data, std::size_t length, const boost::asio::ip::tcp::endpoint& remote,
                           int32_t pid, const boost::asio::ip::tcp::endpoint& local, bool firstData) override {
        return m_wrapper.checkOutboundData(data, length, remote, pid, local, firstData);
    }
    void handleNoPacketTunnelInterface() override { m_wrapper.handleNoPacketTunnelInterface(); }
    void sendFlowInfo(int32_t pid, const boost::asio::ip::address& srcIp, uint16_t srcPort) override {
        m_wrapper.sendFlowInfo(pid, srcIp, srcPort);
    }
    bool flowLoggingEnabled() override { return m_wrapper.flowLoggingEnabled(); }
    void sendNewFlowLog(int64_t flowId, const std::string& protocol, const boost::asio::ip::address& dstIp,
                        uint16_t dstPort, int32_t pid, std::optional<uint32_t> owner) override {
        m_wrapper.sendNewFlowLog(flowId, protocol, dstIp, dstPort, pid, owner);
    }
    void RegisterFlowSocket(uint8_t protocol, const boost::asio::ip::address& local, uint16_t port, int32_t pid,
                            std::optional<uint32_t> uid) override {
        m_wrapper.registerFlowSocket(protocol, local, port, pid, uid);
    }
    void UnregisterFlowSocket(uint8_t protocol, const boost::asio::ip::address& local, uint16_t port) override {
        m_wrapper.unregisterFlowSocket(protocol, local, port);
    }

private:
    PacketProviderWrapper& m_wrapper;
};

}  // namespace veyra::provider
