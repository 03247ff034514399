#pragma once
// The flow-handling half of the transparent proxy: for every intercepted TCP or UDP flow it asks
// the agent core which action applies, then relays the flow through the tunnel device, relays it
// directly on a socket the interception skips, or resets it, and keeps each copier until it stops.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "providers/flow-copier/TcpFlowCopier.h"
#include "providers/flow-copier/UdpFlowCopier.h"
#include "providers/flow-core/FlowBridge.h"

namespace veyra::provider {

class PassThroughProviderCore final : public TcpFlowCopierDelegate,
                                      public UdpFlowCopierDelegate,
                                      public std::enable_shared_from_this<PassThroughProviderCore> {
public:
    struct Dependencies {
        FlowBridge* bridge = nullptr;
        boost::asio::any_io_executor queue;  // serial: UDP copiers and their table
        // A TCP copier runs on its accepted socket's executor (serial; one of several threads).
        // The tunnel interface, searched for again while unknown; and as last found, without a search.
        std::function<std::optional<std::string>()> resolvedTunnelInterface;
        std::function<std::optional<std::string>()> storedTunnelInterface;
        uint32_t agentMark = 0x2;  // carried by every connection the copiers open
        UdpFlowCopier::Limits udpLimits;
        TcpFlowCopier::Limits tcpLimits;
        // The proxy's own listeners: no flow is ever relayed to them.
        std::vector<boost::asio::ip::tcp::endpoint> tcpListeners;
        std::vector<boost::asio::ip::udp::endpoint> udpListeners;
        // How long a DNS answer may wait for its routing decision.
        std::chrono::milliseconds dnsDecisionWait{1000};
    };
    // An intercepted TCP connection: the accepted socket (on queue's context), the application's
    // address and the address it connected to.
    struct TcpFlow {
        boost::asio::ip::tcp::socket socket;
        boost::asio::ip::tcp::endpoint local;
        boost::asio::ip::tcp::endpoint remote;
        int64_t flowId = 0;
        std::shared_ptr<void> budget;  // the flow's place in the proxy's budget, held by its copier
        int32_t pid = -2;              // the owning process when already found (-1 unknown); -2: find it here
        std::optional<uint32_t> uid = std::nullopt;  // the user of the application's socket, from the kernel
    };
    struct UdpFlow {
        std::shared_ptr<UdpFlowCopierFlow> flow;
        boost::asio::ip::udp::endpoint local;
        std::optional<boost::asio::ip::udp::endpoint> remote;
        int64_t flowId = 0;
        std::shared_ptr<void> budget;
        int32_t pid = -2;  // the owning process when already found (-1 unknown); -2: find it here
        std::optional<uint32_t> uid = std::nullopt;  // the user of the application's socket, from the kernel
    };

    static std::shared_ptr<PassThroughProviderCore> Create(Dependencies dependencies);

    // A TCP flow is decided on the thread that accepted it (its copier starts there when that is
    // the socket's executor); a UDP flow's copier is posted to queue (called on queue, it starts
    // after the calling handler, without a wake-up). The result is true when the flow is handled
    // here (every flow, on this platform: a passed flow is relayed on a socket that the
    // interception skips).
    bool handleNewTCPFlow(TcpFlow flow);
    bool handleNewUDPFlow(UdpFlow flow);
    // Stops every copier without notification (each on its own executor), then calls completion
    // on queue.
    void stop(std::function<void()> completion);
    void didStop(TcpFlowCopier& copier, const boost::system::error_code& error) override;
    void didStop(UdpFlowCopier& copier, const boost::system::error_code& error) override;

    // Capture becomes Passthru (fail open) or Drop (fail closed) while no tunnel interface is known.
    config::RouterAction adjustActionForTunnelInterface(config::RouterAction action, bool failOpen);
    // The binding of a relay for the action (tunnel device for Capture and unknown actions).
    OutboundBinding BindingFor(config::RouterAction action);
    // The owner of the application's socket; inode and uid when already known from the kernel.
    int32_t GetPid(uint8_t protocol, const boost::asio::ip::address& localAddress, uint16_t localPort,
                   const boost::asio::ip::address& remoteAddress, uint16_t remotePort, uint32_t inode = 0,
                   uint32_t uid = 0);
    // GetPid at a small bounded cost, for a socket whose inode is known (FlowBridge::getQuickPid);
    // none when a full lookup is needed.
    std::optional<int32_t> GetQuickPid(uint8_t protocol, const boost::asio::ip::address& localAddress,
                                       uint16_t localPort, const boost::asio::ip::address& remoteAddress,
                                       uint16_t remotePort, uint32_t inode, uint32_t uid);
    // True for an address and port that one of the proxy's own listeners uses.
    bool IsOwnListener(const boost::asio::ip::address& address, uint16_t port, uint8_t protocol) const;
    std::size_t TcpCopierCount();
    std::size_t UdpCopierCount();

    // The tunnel that carried the relays of tunnelled TCP flows is gone (or about to go): each of
    // them, of the user's sockets (none: of everyone's but the sockets of the users kept; a flow
    // whose user the kernel did not name is never kept), is reset on both sides at once, each on
    // its own executor, and leaves the table. Waits up to wait for the resets to be done (not from
    // a relay thread); the number of flows reset. UDP relays keep their sockets: the next tunnel
    // carries their datagrams as well.
    std::size_t ResetTunnelledFlows(std::optional<uint32_t> uid, const std::vector<uint32_t>& keep,
                                    std::chrono::milliseconds wait);
    // How often the tunnel device is looked at while tunnelled flows are relayed: when it has gone
    // (or another device took its name) every tunnelled flow is reset.
    static constexpr std::chrono::milliseconds kTunnelDeviceLook{500};

private:
    explicit PassThroughProviderCore(Dependencies dependencies);
    // On queue: looks at the tunnel device while started.
    void WatchTunnelDevice();
    TcpFlowHooks MakeTcpHooks(int32_t pid, uint16_t targetPort);
    UdpFlowCopier::InboundFilter MakeUdpFilter(const boost::asio::ip::udp::endpoint& local);
    // Passes a DNS answer to the bridge and bounds its wait for the decision with a timer.
    void HoldDnsAnswer(Bytes answer, const boost::asio::ip::address& sender, uint16_t senderPort,
                       const boost::asio::ip::address& local, uint16_t localPort, int protocol,
                       std::function<void(Bytes, std::optional<boost::asio::ip::address>)> deliver);
    UdpRoute DecideUdp(const UdpFlow& flow, int32_t pid, const Bytes& datagram,
                       const boost::asio::ip::udp::endpoint& remote);

    // Closed when the core stops: a DNS decision that arrives later (on the core's thread) no
    // longer reaches a queue that may be gone.
    struct DeliveryGate {
        std::mutex lock;
        bool open = true;
    };

    Dependencies m_deps;
    std::shared_ptr<DeliveryGate> m_gate = std::make_shared<DeliveryGate>();
    std::mutex m_tcpLock;  // m_tcpFlowCopiers, m_stopped
    std::map<uint64_t, std::shared_ptr<TcpFlowCopier>> m_tcpFlowCopiers;
    bool m_stopped = false;
    // On queue only.
    std::map<uint64_t, std::shared_ptr<UdpFlowCopier>> m_udpFlowCopiers;
    std::atomic<std::size_t> m_tcpCount{0};
    std::atomic<std::size_t> m_udpCount{0};
    // On queue: the look at the tunnel device (armed with the first tunnelled flow) and the
    // device's index when last looked at (0: none).
    std::unique_ptr<boost::asio::steady_timer> m_deviceLook;
    std::atomic<bool> m_deviceWatched{false};
    unsigned m_deviceIndex = 0;
};

}  // namespace veyra::provider
