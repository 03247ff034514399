#include "providers/flow-copier/UdpFlowCopier.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <mutex>

#include "logging/TraceLog.h"
#include "util/threading_us/BatchScope.h"

namespace veyra::provider {

namespace {
constexpr std::size_t kMaxDatagram = 65536;
std::mutex g_counterLock;
uint64_t g_counter = 0;

uint64_t NextIdentifier() {
    std::lock_guard lock(g_counterLock);
    return g_counter++;
}

std::string Text(const boost::asio::ip::udp::endpoint& endpoint) {
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// The buffer answers are received into, one per thread: a connection that waits for its answer
// holds no buffer of its own, and an answer keeps only its own bytes.
Bytes& ReceiveBuffer() {
    thread_local Bytes buffer(kMaxDatagram);
    return buffer;
}

// Waits until the socket has a datagram (or an error) and receives it; owner keeps the socket.
void ReceiveWhenReady(boost::asio::ip::udp::socket* socket, std::shared_ptr<void> owner,
                      std::function<void(const boost::system::error_code&, Bytes)> done) {
    socket->async_wait(
        boost::asio::ip::udp::socket::wait_read,
        [socket, owner = std::move(owner), done = std::move(done)](const boost::system::error_code& waited) mutable {
            if (waited) return done(waited, {});
            Bytes& buffer = ReceiveBuffer();
            const ssize_t got = ::recv(socket->native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (got >= 0) return done({}, Bytes(buffer.begin(), buffer.begin() + got));
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return ReceiveWhenReady(socket, std::move(owner), std::move(done));
            done({errno, boost::system::system_category()}, {});
        });
}
}  // namespace

std::shared_ptr<UdpFlowCopier> UdpFlowCopier::Create(boost::asio::any_io_executor executor,
                                                     std::shared_ptr<UdpFlowCopierFlow> flow,
                                                     const boost::asio::ip::udp::endpoint& localEndpoint, Decide decide,
                                                     InboundFilter filter, Limits limits) {
    return std::shared_ptr<UdpFlowCopier>(new UdpFlowCopier(std::move(executor), std::move(flow), localEndpoint,
                                                            std::move(decide), std::move(filter), limits));
}

UdpFlowCopier::UdpFlowCopier(boost::asio::any_io_executor executor, std::shared_ptr<UdpFlowCopierFlow> flow,
                             const boost::asio::ip::udp::endpoint& localEndpoint, Decide decide, InboundFilter filter,
                             Limits limits)
    : m_executor(executor),
      m_flow(std::move(flow)),
      m_localEndpoint(localEndpoint),
      m_decide(std::move(decide)),
      m_filter(std::move(filter)),
      m_limits(limits),
      m_identifier(NextIdentifier()),
      m_logID(std::to_string(m_identifier) + std::to_string(::getpid())),
      m_idle(executor) {}

void UdpFlowCopier::Start() {
    if (m_state != State::eInitialised) return;
    m_state = State::eOpeningFlow;
    auto self = shared_from_this();
    m_flow->open([self](const boost::system::error_code& error) {
        boost::asio::post(self->m_executor, [self, error] { self->DidOpenFlow(error); });
    });
}

void UdpFlowCopier::DidOpenFlow(const boost::system::error_code& error) {
    if (m_state != State::eOpeningFlow) return;
    if (error) return Stop(error, true);
    m_state = State::eCopying;
    Touch();
    ArmIdleTimer();
    m_outbound = MakeOutboundCopier();
    m_outbound->start();
}

void UdpFlowCopier::Touch() { m_lastActivity = std::chrono::steady_clock::now(); }

void UdpFlowCopier::ArmIdleTimer() {
    const auto limit = m_dnsOnly ? std::min(m_limits.dnsIdleTimeout, m_limits.idleTimeout) : m_limits.idleTimeout;
    m_idle.expires_at(m_lastActivity + limit);
    m_idle.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
        if (error || self->m_state != State::eCopying) return;
        const auto limit = self->m_dnsOnly ? std::min(self->m_limits.dnsIdleTimeout, self->m_limits.idleTimeout)
                                           : self->m_limits.idleTimeout;
        if (std::chrono::steady_clock::now() >= self->m_lastActivity + limit) {
            VEYRA_TRACE(logging::eLogDebug, "(UDP) copier %s idle, stopping", self->m_logID.c_str());
            return self->Stop({}, true);
        }
        self->ArmIdleTimer();
    });
}

std::optional<std::size_t> UdpFlowCopier::FindOrOpen(const UdpDatagram& datagram) {
    for (std::size_t i = 0; i < m_connections.size(); ++i) {
        if (m_connections[i].endpoint != datagram.endpoint) continue;
        // The decision may have changed since the connection was made: a block applies at once.
        if (m_decide(datagram.data, datagram.endpoint, false).action == config::eActionDrop) {
            VEYRA_TRACE(logging::eLogDebug, "(UDP) copier %s will drop", m_logID.c_str());
            return std::nullopt;
        }
        return i;
    }
    const UdpRoute route = m_decide(datagram.data, datagram.endpoint, true);
    if (route.action == config::eActionDrop) {
        VEYRA_TRACE(logging::eLogInfo, "%s", "UDP block mode.");
        VEYRA_TRACE(logging::eLogDebug, "(UDP) copier %s will drop", m_logID.c_str());
        return std::nullopt;
    }
    VEYRA_TRACE(logging::eLogInfo, "%s",
                route.action == config::eActionCapture ? "UDP Normal mode" : "UDP passthrough mode.");
    if (m_connections.size() >= m_limits.maxConnections) {
        VEYRA_TRACE(logging::eLogWarning, "(UDP) copier %s has %zu connections, dropping datagram for %s",
                    m_logID.c_str(), m_connections.size(), Text(datagram.endpoint).c_str());
        return std::nullopt;
    }
    auto socket = std::make_unique<boost::asio::ip::udp::socket>(m_executor);
    boost::system::error_code error;
    socket->open(route.target.protocol(), error);
    if (!error) error = ApplyBinding(socket->native_handle(), route.binding);
    if (!error) socket->connect(route.target, error);
    if (error) {
        VEYRA_TRACE(logging::eLogWarning, "(UDP) copier %s connection failed with error: %s", m_logID.c_str(),
                    error.message().c_str());
        return std::nullopt;
    }
    VEYRA_TRACE(logging::eLogInfo, "(UDP) copier %s did open flow (action:%s) to %s", m_logID.c_str(),
                route.binding.device.empty() ? "B" : "T", Text(route.target).c_str());
    if (route.target.port() != 53 && m_dnsOnly) {
        m_dnsOnly = false;
        m_idle.cancel();
        ArmIdleTimer();
    }
    bool registered = false;
    if (m_registry != nullptr && !route.binding.device.empty() && (m_pid > 0 || m_uid)) {
        // Connected but nothing sent yet: the first datagram already belongs to the flow's process.
        const auto local = socket->local_endpoint(error);
        if (!error) {
            m_registry->RegisterFlowSocket(17, local.address(), local.port(), m_pid, m_uid);
            registered = true;
        }
    }
    m_connections.push_back(Connection{datagram.endpoint, std::move(socket), nullptr, {}, registered, nullptr});
    const std::size_t index = m_connections.size() - 1;
    m_connections[index].inbound = MakeInboundCopier(index);
    m_connections[index].inbound->start();
    return index;
}

std::shared_ptr<FlowCopier> UdpFlowCopier::MakeOutboundCopier() {
    auto self = shared_from_this();
    auto reader = [self](FlowCopier::UdpReadDone done) {
        self->m_handedOver = false;
        self->m_flow->readDatagrams([self, done = std::move(done)](const boost::system::error_code& error,
                                                                   std::vector<UdpDatagram> list) mutable {
            self->m_handedOver = true;
            boost::asio::post(self->m_executor, [self, error, list = std::move(list), done = std::move(done)] {
                if (error) return done(error, {});
                if (list.empty()) return done({}, {});
                if (self->m_state != State::eCopying) return;
                self->Touch();
                // The datagrams go out before any other thread is woken for what their decisions
                // told (a DNS question's snooped name for the agent core): the answer the
                // application waits for comes after the send, not after that wake-up as well.
                util::BatchScope batch;
                util::BatchWakesDeferred wakesAfterSend;
                // Dropped datagrams leave no entry; a read whose datagrams were all dropped reads again.
                std::vector<DatagramEntry> entries;
                for (const auto& datagram : list) {
                    if (auto index = self->FindOrOpen(datagram)) entries.push_back({datagram.data, *index, false});
                }
                if (entries.empty()) {
                    // Keep the pump going with nothing to send.
                    entries.push_back({{}, SIZE_MAX, false});
                }
                done({}, std::move(entries));
            });
        });
    };
    auto writer = [self](std::vector<DatagramEntry> entries, FlowCopier::WriteDone done) {
        if (self->m_state != State::eCopying) return done(boost::asio::error::operation_aborted);
        for (auto& entry : entries) {
            if (entry.connection >= self->m_connections.size()) continue;
            boost::system::error_code error;
            self->m_connections[entry.connection].socket->send(boost::asio::buffer(entry.data), 0, error);
            if (!error && self->m_dnsOnly) ++self->m_dnsUnanswered;
            if (error)
                VEYRA_TRACE(logging::eLogDebug,
                            "(UDP) copier %s outbound did write (%zu bytes) into connection, with error: %s",
                            self->m_logID.c_str(), entry.data.size(), error.message().c_str());
        }
        boost::asio::post(self->m_executor, [done = std::move(done)] { done({}); });
    };
    auto finished = [self](const boost::system::error_code& error) { self->Stop(error, true); };
    return FlowCopier::Create(std::move(reader), std::move(writer), std::move(finished));
}

std::shared_ptr<FlowCopier> UdpFlowCopier::MakeInboundCopier(std::size_t index) {
    auto self = shared_from_this();
    auto reader = [self, index](FlowCopier::UdpReadDone done) {
        ReceiveWhenReady(self->m_connections[index].socket.get(), self,
                         [index, done = std::move(done)](const boost::system::error_code& error, Bytes data) {
                             // A refused datagram (an ICMP answer) ends nothing: the application may send again.
                             if (error == boost::asio::error::connection_refused)
                                 return done({}, {{Bytes{}, SIZE_MAX, false}});
                             if (error) return done(error, {});
                             done({}, {{std::move(data), index, false}});
                         });
    };
    auto writer = [self](std::vector<DatagramEntry> entries, FlowCopier::WriteDone done) {
        DatagramEntry& entry = entries.front();
        if (!self->m_flow) return done(boost::asio::error::operation_aborted);
        if (entry.connection >= self->m_connections.size()) return done({});
        self->Touch();
        const boost::asio::ip::udp::endpoint sender = self->m_connections[entry.connection].endpoint;
        auto write = [self, done](Bytes data, const boost::asio::ip::udp::endpoint& from) {
            if (self->m_state != State::eCopying || !self->m_flow) return done(boost::asio::error::operation_aborted);
            if (data.empty()) return done({});
            self->m_flow->writeDatagrams(std::move(data), from, [self, done](const boost::system::error_code& error) {
                boost::asio::post(self->m_executor, [self, done, error] {
                    if (!error && self->m_dnsOnly && self->m_dnsUnanswered > 0 && --self->m_dnsUnanswered == 0 &&
                        !self->m_handedOver) {
                        // Every question has its answer: the flow has done its work. (A question the
                        // flow has handed over meanwhile, as a resolver sends its second question
                        // right after the first, is sent first: a stop would drop it.)
                        VEYRA_TRACE(logging::eLogDebug, "(UDP) copier %s answered, stopping", self->m_logID.c_str());
                        done(error);
                        return self->Stop({}, true);
                    }
                    done(error);
                });
            });
        };
        if (!self->m_filter) return write(std::move(entry.data), sender);
        // The answer may wait for a routing decision: it comes back on the executor, and only
        // this connection's reading waits for it.
        // The filter may keep its delivery long after this copier and its loop are gone: the
        // delivery holds no more than the copier's name, the write waits with the connection.
        const std::size_t index = entry.connection;
        self->m_connections[index].filtered = std::move(write);
        std::weak_ptr<UdpFlowCopier> weak = self;
        self->m_filter(std::move(entry.data), sender, [weak, index](Bytes data, boost::asio::ip::udp::endpoint from) {
            auto copier = weak.lock();
            if (!copier) return;
            auto executor = copier->m_executor;
            // The reference goes with the posted work: this thread lets go of nothing.
            boost::asio::post(executor, [copier = std::move(copier), index, data = std::move(data), from]() mutable {
                if (index >= copier->m_connections.size()) return;
                auto write = std::move(copier->m_connections[index].filtered);
                copier->m_connections[index].filtered = nullptr;
                if (write) write(std::move(data), from);
            });
        });
    };
    auto finished = [self](const boost::system::error_code& error) { self->Stop(error, true); };
    return FlowCopier::Create(std::move(reader), std::move(writer), std::move(finished));
}

void UdpFlowCopier::Stop(const boost::system::error_code& error, bool shouldNotify) {
    if (m_state == State::eStopped) return;
    // The flow may hold completions that keep this copier alive: closing it and letting it go
    // breaks that cycle.
    auto flow = std::move(m_flow);
    if (flow && (m_state == State::eCopying || m_state == State::eOpeningFlow)) flow->close(error);
    for (auto& connection : m_connections) {
        if (connection.inbound) connection.inbound->stop();
        connection.filtered = nullptr;  // an answer still with the filter finds nothing to go on with
        boost::system::error_code ignored;
        if (connection.registered) {
            // Withdrawn before the port is given back.
            const auto local = connection.socket->local_endpoint(ignored);
            if (!ignored) m_registry->UnregisterFlowSocket(17, local.address(), local.port());
            connection.registered = false;
        }
        connection.socket->close(ignored);
    }
    if (m_outbound) m_outbound->stop();
    m_idle.cancel();
    m_state = State::eStopped;
    m_budget.reset();
    VEYRA_TRACE(logging::eLogDebug, "(UDP) copier %s stopped, %s", m_logID.c_str(),
                error ? error.message().c_str() : "EOF");
    if (!shouldNotify) return;
    boost::asio::post(m_executor, [self = shared_from_this(), error] {
        if (auto delegate = self->m_delegate.lock()) delegate->didStop(*self, error);
    });
}

}  // namespace veyra::provider
