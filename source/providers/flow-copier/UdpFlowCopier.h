#pragma once
// Relays one intercepted UDP flow (one application socket) over connections of the agent's own,
// one per remote endpoint the application sends to. Every new remote endpoint is decided on its
// own; answers reach the application from the endpoint it sent to. The copier ends when the
// application's side ends, when the flow is idle for the idle time-out, or on a failure. A flow
// that only talks to DNS servers ends once every question has its answer delivered, or after the
// shorter DNS time-out.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/routing/RouterTypes.h"
#include "providers/flow-copier/FlowCopier.h"
#include "providers/flow-copier/OutboundSocket.h"

namespace veyra::provider {

struct UdpDatagram {
    Bytes data;
    boost::asio::ip::udp::endpoint endpoint;  // the remote endpoint (sent to, or answered from)
};

// The application's side of a UDP flow.
class UdpFlowCopierFlow {
public:
    virtual ~UdpFlowCopierFlow() = default;
    virtual void open(std::function<void(const boost::system::error_code&)> done) = 0;
    // Delivers the datagrams that arrived since the last read (waits for at least one); an empty
    // list when the application's side has ended.
    virtual void readDatagrams(
        std::function<void(const boost::system::error_code&, std::vector<UdpDatagram>)> done) = 0;
    // Sends a datagram to the application as coming from sender.
    virtual void writeDatagrams(Bytes data, const boost::asio::ip::udp::endpoint& sender,
                                std::function<void(const boost::system::error_code&)> done) = 0;
    virtual void close(const boost::system::error_code& error) = 0;
};

// What happens to datagrams for a remote endpoint.
struct UdpRoute {
    config::RouterAction action = config::eActionPassthru;  // Capture: tunnel, Passthru: direct, Drop
    boost::asio::ip::udp::endpoint target;
    OutboundBinding binding;
};

class UdpFlowCopier;

class UdpFlowCopierDelegate {
public:
    virtual ~UdpFlowCopierDelegate() = default;
    virtual void didStop(UdpFlowCopier& copier, const boost::system::error_code& error) = 0;
};

class UdpFlowCopier : public std::enable_shared_from_this<UdpFlowCopier> {
public:
    enum class State { eInitialised, eOpeningFlow, eCopying, eStopped };
    struct Limits {
        std::chrono::milliseconds idleTimeout{60000};
        std::chrono::milliseconds dnsIdleTimeout{5000};  // a flow to DNS servers only
        std::size_t maxConnections = 64;                 // remote endpoints of one flow
    };
    // Decides a datagram for a remote endpoint; isNew tells whether a connection exists for it.
    using Decide =
        std::function<UdpRoute(const Bytes& datagram, const boost::asio::ip::udp::endpoint& remote, bool isNew)>;
    // Passes an answer through the agent's DNS handling; deliver (called once, on any thread)
    // gets the data and the sender to show to the application; empty data delivers nothing.
    // deliver holds no reference to the copier: kept past the copier's end, it does nothing.
    using InboundFilter = std::function<void(Bytes data, const boost::asio::ip::udp::endpoint& sender,
                                             std::function<void(Bytes, boost::asio::ip::udp::endpoint)> deliver)>;

    static std::shared_ptr<UdpFlowCopier> Create(boost::asio::any_io_executor executor,
                                                 std::shared_ptr<UdpFlowCopierFlow> flow,
                                                 const boost::asio::ip::udp::endpoint& localEndpoint, Decide decide,
                                                 InboundFilter filter, Limits limits);

    uint64_t identifier() const { return m_identifier; }
    const std::string& logID() const { return m_logID; }
    const boost::asio::ip::udp::endpoint& localEndpoint() const { return m_localEndpoint; }
    void SetDelegate(std::weak_ptr<UdpFlowCopierDelegate> delegate) { m_delegate = std::move(delegate); }
    // Each tunnelled connection registers its local endpoint with pid when it is opened, before its
    // first datagram (the registry outlives the copier).
    void SetFlowSocketRegistry(FlowSocketRegistry* registry, int32_t pid, std::optional<uint32_t> uid = std::nullopt) {
        m_registry = registry;
        m_pid = pid;
        m_uid = uid;
    }
    // On the executor.
    void Start();
    void Stop(const boost::system::error_code& error, bool shouldNotify);
    // Held while the copier runs, released when it stops (the flow's place in the proxy's budget).
    void SetBudget(std::shared_ptr<void> token) { m_budget = std::move(token); }
    State GetState() const { return m_state; }
    std::size_t ConnectionCount() const { return m_connections.size(); }

private:
    struct Connection {
        boost::asio::ip::udp::endpoint endpoint;  // as the application sent to it
        std::unique_ptr<boost::asio::ip::udp::socket> socket;
        std::shared_ptr<FlowCopier> inbound;
        Bytes buffer;
        bool registered = false;
        // While an answer is with the filter: its write to the application.
        std::function<void(Bytes, const boost::asio::ip::udp::endpoint&)> filtered;
    };
    UdpFlowCopier(boost::asio::any_io_executor executor, std::shared_ptr<UdpFlowCopierFlow> flow,
                  const boost::asio::ip::udp::endpoint& localEndpoint, Decide decide, InboundFilter filter,
                  Limits limits);
    void DidOpenFlow(const boost::system::error_code& error);
    std::shared_ptr<FlowCopier> MakeOutboundCopier();
    std::shared_ptr<FlowCopier> MakeInboundCopier(std::size_t index);
    std::optional<std::size_t> FindOrOpen(const UdpDatagram& datagram);
    void Touch();
    void ArmIdleTimer();

    boost::asio::any_io_executor m_executor;
    std::shared_ptr<UdpFlowCopierFlow> m_flow;
    boost::asio::ip::udp::endpoint m_localEndpoint;
    Decide m_decide;
    InboundFilter m_filter;
    Limits m_limits;
    uint64_t m_identifier;
    std::string m_logID;
    State m_state = State::eInitialised;
    std::shared_ptr<void> m_budget;
    std::vector<Connection> m_connections;
    std::shared_ptr<FlowCopier> m_outbound;
    boost::asio::steady_timer m_idle;
    std::chrono::steady_clock::time_point m_lastActivity;
    bool m_dnsOnly = true;
    std::size_t m_dnsUnanswered = 0;  // questions sent to DNS servers minus answers delivered
    // The flow handed over datagrams that are not sent yet (from its read until the next one, and
    // what the flow queues meanwhile).
    std::atomic<bool> m_handedOver{false};
    std::weak_ptr<UdpFlowCopierDelegate> m_delegate;
    FlowSocketRegistry* m_registry = nullptr;
    int32_t m_pid = -1;
    std::optional<uint32_t> m_uid;  // the user of the application's socket
};

}  // namespace veyra::provider
