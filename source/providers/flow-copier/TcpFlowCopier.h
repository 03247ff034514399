#pragma once
// Relays one intercepted TCP flow over a connection of the agent's own, in both directions. A side
// that ends its writing (half-close) has that end carried to the other side while the opposite
// direction goes on; the copier stops when both directions have ended or one fails.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>

#include "providers/flow-copier/FlowCopier.h"
#include "providers/flow-copier/OutboundSocket.h"

namespace veyra::provider {

class TcpFlowCopier;

class TcpFlowCopierDelegate {
public:
    virtual ~TcpFlowCopierDelegate() = default;
    virtual void didStop(TcpFlowCopier& copier, const boost::system::error_code& error) = 0;
};

class TcpFlowCopier : public std::enable_shared_from_this<TcpFlowCopier> {
public:
    enum class State { eInitialised, eOpeningConnection, eCopying, eStopped };

    // flow is the application's connection (accepted by the listener); target the address to
    // connect to. All work runs on the flow socket's executor, which must be serial.
    static std::shared_ptr<TcpFlowCopier> Create(boost::asio::ip::tcp::socket flow,
                                                 const boost::asio::ip::tcp::endpoint& target,
                                                 const OutboundBinding& binding, int32_t pid);

    uint64_t identifier() const { return m_identifier; }
    const std::string& logID() const { return m_logID; }
    void SetDelegate(std::weak_ptr<TcpFlowCopierDelegate> delegate) { m_delegate = std::move(delegate); }
    // A tunnelled connection registers its local endpoint with the flow's pid before it connects
    // (the registry outlives the copier).
    void SetFlowSocketRegistry(FlowSocketRegistry* registry) { m_registry = registry; }
    // On the executor.
    void Start();
    void Stop(const boost::system::error_code& error, bool shouldNotify);
    State GetState() const { return m_state; }
    // The bytes copied from the application to the connection, and back.
    uint64_t BytesOut() const { return m_bytesOut; }
    uint64_t BytesIn() const { return m_bytesIn; }

    static uint64_t NextIdentifier();

private:
    TcpFlowCopier(boost::asio::ip::tcp::socket flow, const boost::asio::ip::tcp::endpoint& target,
                  const OutboundBinding& binding, int32_t pid);
    void DidOpenConnection(const boost::system::error_code& error);
    std::shared_ptr<FlowCopier> MakePump(boost::asio::ip::tcp::socket& from, boost::asio::ip::tcp::socket& to,
                                         uint64_t& counter, const char* name);
    void DirectionDone(boost::asio::ip::tcp::socket& to, const boost::system::error_code& error, const char* name);

    boost::asio::ip::tcp::socket m_flow;
    boost::asio::ip::tcp::socket m_connection;
    boost::asio::ip::tcp::endpoint m_target;
    OutboundBinding m_binding;
    int32_t m_pid;  // the owning process, kept with the flow
    FlowSocketRegistry* m_registry = nullptr;
    std::optional<boost::asio::ip::tcp::endpoint> m_registered;
    uint64_t m_identifier;
    std::string m_logID;
    State m_state = State::eInitialised;
    std::shared_ptr<FlowCopier> m_outbound;
    std::shared_ptr<FlowCopier> m_inbound;
    int m_directionsOpen = 0;
    uint64_t m_bytesOut = 0;
    uint64_t m_bytesIn = 0;
    std::weak_ptr<TcpFlowCopierDelegate> m_delegate;
};

}  // namespace veyra::provider
