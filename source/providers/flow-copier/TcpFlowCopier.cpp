#include "providers/flow-copier/TcpFlowCopier.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <mutex>

#include "logging/TraceLog.h"

namespace veyra::provider {

namespace {
constexpr std::size_t kChunk = 128 * 1024;

boost::asio::mutable_buffer asio_buffer(Bytes& bytes) { return boost::asio::buffer(bytes.data(), bytes.size()); }
std::mutex g_counterLock;
uint64_t g_counter = 0;
}  // namespace

uint64_t TcpFlowCopier::NextIdentifier() {
    std::lock_guard lock(g_counterLock);
    return g_counter++;
}

std::shared_ptr<TcpFlowCopier> TcpFlowCopier::Create(boost::asio::ip::tcp::socket flow,
                                                     const boost::asio::ip::tcp::endpoint& target,
                                                     const OutboundBinding& binding, int32_t pid) {
    return std::shared_ptr<TcpFlowCopier>(new TcpFlowCopier(std::move(flow), target, binding, pid));
}

TcpFlowCopier::TcpFlowCopier(boost::asio::ip::tcp::socket flow, const boost::asio::ip::tcp::endpoint& target,
                             const OutboundBinding& binding, int32_t pid)
    : m_flow(std::move(flow)),
      m_connection(m_flow.get_executor()),
      m_target(target),
      m_binding(binding),
      m_pid(pid),
      m_identifier(NextIdentifier()),
      m_logID(std::to_string(m_identifier) + std::to_string(::getpid())) {}

void TcpFlowCopier::Start() {
    if (m_state != State::eInitialised) return;
    m_state = State::eOpeningConnection;
    boost::system::error_code error;
    m_connection.open(m_target.protocol(), error);
    if (!error) error = ApplyBinding(m_connection.native_handle(), m_binding);
    if (!error && m_registry != nullptr && !m_binding.device.empty() && m_pid > 0) {
        // The port is taken now, so the connection's first SYN already belongs to the flow's process.
        const boost::asio::ip::tcp::endpoint any(m_target.address().is_v6()
                                                     ? boost::asio::ip::address(boost::asio::ip::address_v6::any())
                                                     : boost::asio::ip::address(boost::asio::ip::address_v4::any()),
                                                 0);
        m_connection.bind(any, error);
        boost::asio::ip::tcp::endpoint local;
        if (!error) local = m_connection.local_endpoint(error);
        if (!error) {
            m_registry->RegisterFlowSocket(6, local.address(), local.port(), m_pid);
            m_registered = local;
        }
    }
    if (error) {
        VEYRA_TRACE(logging::eLogWarning, "(TCP) copier %s connection could not be opened: %s", m_logID.c_str(),
                    error.message().c_str());
        return Stop(error, true);
    }
    VEYRA_TRACE(logging::eLogDebug, "(TCP) copier %s will open connection to %s:%u%s%s", m_logID.c_str(),
                m_target.address().to_string().c_str(), m_target.port(), m_binding.device.empty() ? "" : " via ",
                m_binding.device.c_str());
    m_connection.async_connect(m_target, [self = shared_from_this()](const boost::system::error_code& connected) {
        self->DidOpenConnection(connected);
    });
}

void TcpFlowCopier::DidOpenConnection(const boost::system::error_code& error) {
    if (m_state != State::eOpeningConnection) return;
    if (error) {
        VEYRA_TRACE(logging::eLogWarning, "(TCP) copier %s connection failed with error: %s", m_logID.c_str(),
                    error.message().c_str());
        return Stop(error, true);
    }
    m_state = State::eCopying;
    boost::system::error_code ignored;
    m_flow.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    m_connection.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    VEYRA_TRACE(logging::eLogInfo, "(TCP) copier %s did open flow (action:%s)", m_logID.c_str(),
                m_binding.device.empty() ? "B" : "T");
    m_directionsOpen = 2;
    m_outbound = MakePump(m_flow, m_connection, m_bytesOut, "outbound");
    m_inbound = MakePump(m_connection, m_flow, m_bytesIn, "inbound");
    m_outbound->start();
    m_inbound->start();
}

std::shared_ptr<FlowCopier> TcpFlowCopier::MakePump(boost::asio::ip::tcp::socket& from,
                                                    boost::asio::ip::tcp::socket& to, uint64_t& counter,
                                                    const char* name) {
    auto self = shared_from_this();
    // One buffer per direction, handed from the read to the write and back: one chunk is in
    // flight at a time, so nothing is allocated or copied per chunk.
    auto slot = std::make_shared<Bytes>();
    slot->reserve(kChunk);
    auto reader = [self, &from, slot](FlowCopier::ReadDone done) {
        slot->resize(kChunk);
        from.async_read_some(asio_buffer(*slot),
                             [slot, done = std::move(done)](const boost::system::error_code& error, std::size_t n) {
                                 if (error == boost::asio::error::eof) return done({}, Bytes{}, true);
                                 if (error) return done(error, Bytes{}, false);
                                 slot->resize(n);
                                 done({}, std::move(*slot), false);
                             });
    };
    auto writer = [self, &to, &counter, slot](Bytes data, FlowCopier::WriteDone done) {
        *slot = std::move(data);
        boost::asio::async_write(
            to, asio_buffer(*slot),
            [self, &counter, done = std::move(done)](const boost::system::error_code& error, std::size_t n) {
                counter += n;
                done(error);
            });
    };
    auto finished = [self, &to, name](const boost::system::error_code& error) { self->DirectionDone(to, error, name); };
    return FlowCopier::Create(std::move(reader), std::move(writer), std::move(finished));
}

void TcpFlowCopier::DirectionDone(boost::asio::ip::tcp::socket& to, const boost::system::error_code& error,
                                  const char* name) {
    if (m_state != State::eCopying) return;
    if (error) {
        VEYRA_TRACE(logging::eLogDebug, "(TCP) copier %s %s did end with error: %s", m_logID.c_str(), name,
                    error.message().c_str());
        return Stop(error, true);
    }
    // The source ended its writing: end ours on the other side, the other direction goes on.
    VEYRA_TRACE(logging::eLogDebug, "(TCP) copier %s %s did read EOF", m_logID.c_str(), name);
    boost::system::error_code ignored;
    to.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    if (--m_directionsOpen == 0) Stop({}, true);
}

void TcpFlowCopier::Stop(const boost::system::error_code& error, bool shouldNotify) {
    if (m_state == State::eStopped) return;
    if (m_outbound) m_outbound->stop();
    if (m_inbound) m_inbound->stop();
    boost::system::error_code ignored;
    if (error && m_flow.is_open()) {
        // A failed relay resets the application's connection instead of ending it cleanly.
        m_flow.set_option(boost::asio::socket_base::linger(true, 0), ignored);
    }
    m_flow.close(ignored);
    // Withdrawn before the port is given back, so it never names a later socket of that port.
    if (m_registered) m_registry->UnregisterFlowSocket(6, m_registered->address(), m_registered->port());
    m_registered.reset();
    m_connection.close(ignored);
    m_state = State::eStopped;
    VEYRA_TRACE(logging::eLogInfo, "(TCP) copier %s stopped, %s, out %llu in %llu bytes", m_logID.c_str(),
                error ? error.message().c_str() : "EOF", static_cast<unsigned long long>(m_bytesOut),
                static_cast<unsigned long long>(m_bytesIn));
    if (!shouldNotify) return;
    boost::asio::post(m_flow.get_executor(), [self = shared_from_this(), error] {
        if (auto delegate = self->m_delegate.lock()) delegate->didStop(*self, error);
    });
}

}  // namespace veyra::provider
