#include "providers/flow-copier/TcpFlowCopier.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <utility>

#include "logging/TraceLog.h"

namespace veyra::provider {

namespace {
// Smallest read: what is left after a readiness report without queued bytes (end of data or an error).
constexpr std::size_t kMinChunk = 2048;
// Largest DNS message over TCP, with its two-byte length.
constexpr std::size_t kMaxDnsMessage = 65535 + 2;

boost::asio::mutable_buffer asio_buffer(Bytes& bytes) { return boost::asio::buffer(bytes.data(), bytes.size()); }
std::mutex g_counterLock;
uint64_t g_counter = 0;
std::atomic<std::size_t> g_splicing{0};
// Moves done in a row by one direction before others on the executor get their turn.
constexpr int kSpliceRounds = 16;

const std::string& ProcessId() {
    static const std::string text = std::to_string(::getpid());
    return text;
}

// Dead peers are found even when neither side sends. Connections opened together would all send
// their first probe in the same instant (and, unanswered, their next ones too): a burst of
// thousands that the tunnel device's queue drops, each dropped probe bringing its connection closer
// to its end. The idle time before the first probe is therefore spread over a window, each
// connection in the next second of it, so that any run of connections probes evenly over it.
void KeepAlive(boost::asio::ip::tcp::socket& socket, const TcpFlowLimits& limits, uint64_t identifier) {
    if (!socket.is_open()) return;
    const int fd = socket.native_handle();
    const auto seconds = [](std::chrono::milliseconds value) {
        return static_cast<int>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(value).count()));
    };
    const int spread =
        static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(limits.keepAliveSpread).count());
    const int on = 1;
    const int idle = seconds(limits.keepAliveIdle) + (spread > 1 ? static_cast<int>(identifier % uint64_t(spread)) : 0);
    const int interval = seconds(limits.keepAliveInterval);
    const int count = std::max(1, limits.keepAliveProbes);
    (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
}
}  // namespace

// The directions moving through a pipe on this thread, and who is told when there come to be
// some or none.
thread_local std::size_t t_splicing = 0;
thread_local std::function<void(bool)> t_splicingWatcher;

std::size_t TcpFlowCopier::SplicingDirections() { return g_splicing.load(); }

void TcpFlowCopier::WatchSplicingOnThisThread(std::function<void(bool busy)> watcher) {
    t_splicingWatcher = std::move(watcher);
}

TcpFlowCopier::~TcpFlowCopier() { CloseSplice(); }

std::optional<std::chrono::seconds> TcpFlowCopier::KeepAliveIdle() {
    int on = 0, idle = 0;
    socklen_t size = sizeof(on);
    if (!m_connection.is_open() ||
        ::getsockopt(m_connection.native_handle(), SOL_SOCKET, SO_KEEPALIVE, &on, &size) != 0 || on == 0)
        return std::nullopt;
    size = sizeof(idle);
    if (::getsockopt(m_connection.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &size) != 0) return std::nullopt;
    return std::chrono::seconds(idle);
}

uint64_t TcpFlowCopier::NextIdentifier() {
    std::lock_guard lock(g_counterLock);
    return g_counter++;
}

std::shared_ptr<TcpFlowCopier> TcpFlowCopier::Create(boost::asio::ip::tcp::socket flow,
                                                     const boost::asio::ip::tcp::endpoint& target,
                                                     const OutboundBinding& binding, int32_t pid, TcpFlowHooks hooks,
                                                     Limits limits) {
    return std::shared_ptr<TcpFlowCopier>(
        new TcpFlowCopier(std::move(flow), target, binding, pid, std::move(hooks), limits));
}

TcpFlowCopier::TcpFlowCopier(boost::asio::ip::tcp::socket flow, const boost::asio::ip::tcp::endpoint& target,
                             const OutboundBinding& binding, int32_t pid, TcpFlowHooks hooks, Limits limits)
    : m_flow(std::move(flow)),
      m_connection(m_flow.get_executor()),
      m_target(target),
      m_binding(binding),
      m_pid(pid),
      m_identifier(NextIdentifier()),
      m_logID(std::to_string(m_identifier) + ProcessId()),
      m_hooks(std::move(hooks)),
      m_limits(limits),
      m_dnsStream(target.port() == 53 && static_cast<bool>(m_hooks.inboundDns)),
      m_idle(m_flow.get_executor()) {}

void TcpFlowCopier::Start() {
    if (m_state != State::eInitialised) return;
    m_state = State::eOpeningConnection;
    boost::system::error_code error;
    m_connection.open(m_target.protocol(), error);
    if (!error) error = ApplyBinding(m_connection.native_handle(), m_binding);
    // Before the connect, which sends nothing the option would hold back.
    if (!error) m_connection.set_option(boost::asio::ip::tcp::no_delay(true), error);
    if (!error) {
        // The application's first bytes already wait (as a client's request does): they go out as
        // soon as the connection is open, and the connection's answer to the server's SYN+ACK goes
        // with them instead of as a packet of its own (the kernel holds it back, at most its
        // delayed-ACK time, where TCP_DEFER_ACCEPT is set on a connecting socket). Where the server
        // speaks first nothing waits, and its handshake ends at once as usual.
        boost::system::error_code unknown;
        if (m_flow.available(unknown) > 0 && !unknown) {
            const int seconds = 1;
            (void)::setsockopt(m_connection.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof(seconds));
        }
    }
    if (!error && m_registry != nullptr && !m_binding.device.empty() && (m_pid > 0 || m_uid)) {
        // The port is taken now, so the connection's first SYN already belongs to the flow's owner.
        const boost::asio::ip::tcp::endpoint any(m_target.address().is_v6()
                                                     ? boost::asio::ip::address(boost::asio::ip::address_v6::any())
                                                     : boost::asio::ip::address(boost::asio::ip::address_v4::any()),
                                                 0);
        m_connection.bind(any, error);
        boost::asio::ip::tcp::endpoint local;
        if (!error) local = m_connection.local_endpoint(error);
        if (!error) {
            m_registry->RegisterFlowSocket(6, local.address(), local.port(), m_pid, m_uid);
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
    m_lastActivity = std::chrono::steady_clock::now();
    if (m_limits.keepAliveAfter.count() > 0) m_keepAliveAt = m_lastActivity + m_limits.keepAliveAfter;
    // Connected without a wait where it can be: a server on this host or link often answers within
    // the connect call itself (never one behind the tunnel, whose answer takes a user-space hop).
    m_connection.non_blocking(true, error);
    bool connected = false;
    if (!error) {
        if (::connect(m_connection.native_handle(), m_target.data(), static_cast<socklen_t>(m_target.size())) == 0)
            connected = true;
        else if (errno != EINPROGRESS)
            error = {errno, boost::system::system_category()};
    }
    if (error) return DidOpenConnection(error);
    ArmIdleTimer();
    if (connected) return DidOpenConnection({});
    pollfd ready{m_connection.native_handle(), POLLOUT, 0};
    if (!IsTunnelled() && ::poll(&ready, 1, 0) == 1) return DidOpenConnection(ConnectResult());
    m_connection.async_wait(boost::asio::socket_base::wait_write,
                            [self = shared_from_this()](const boost::system::error_code& waited) {
                                self->DidOpenConnection(waited ? waited : self->ConnectResult());
                            });
}

boost::system::error_code TcpFlowCopier::ConnectResult() {
    int result = 0;
    socklen_t length = sizeof(result);
    if (::getsockopt(m_connection.native_handle(), SOL_SOCKET, SO_ERROR, &result, &length) != 0) result = errno;
    return result == 0 ? boost::system::error_code()
                       : boost::system::error_code(result, boost::system::system_category());
}

void TcpFlowCopier::ArmIdleTimer() {
    const auto limit = m_directionsOpen == 1 ? m_limits.halfClosedTimeout : m_limits.idleTimeout;
    // One timer for both: the flow's idle end and the moment its keepalive is due.
    m_idle.expires_at(m_keepAliveAt ? std::min(m_lastActivity + limit, *m_keepAliveAt) : m_lastActivity + limit);
    m_idle.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
        if (error || self->m_state == State::eStopped) return;
        const auto now = std::chrono::steady_clock::now();
        if (self->m_keepAliveAt && now >= *self->m_keepAliveAt) {
            // Due while the connection still opens: set once it is open.
            self->m_keepAliveAt.reset();
            if (self->m_state == State::eCopying) KeepAlive(self->m_connection, self->m_limits, self->m_identifier);
        }
        const auto limit = self->m_directionsOpen == 1 ? self->m_limits.halfClosedTimeout : self->m_limits.idleTimeout;
        if (now >= self->m_lastActivity + limit) {
            VEYRA_TRACE(logging::eLogDebug, "(TCP) copier %s idle, stopping", self->m_logID.c_str());
            return self->Stop(boost::asio::error::timed_out, true);
        }
        self->ArmIdleTimer();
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
    m_flow.non_blocking(true, ignored);
    if (m_hooks.localEndpoint) m_connectionLocal = m_connection.local_endpoint(ignored);
    VEYRA_TRACE(logging::eLogInfo, "(TCP) copier %s did open flow (action:%s)", m_logID.c_str(),
                m_binding.device.empty() ? "B" : "T");
    m_directionsOpen = 2;
    m_lastActivity = std::chrono::steady_clock::now();
    m_outbound = MakePump(m_flow, m_connection, m_bytesOut, "outbound", true);
    m_inbound = MakePump(m_connection, m_flow, m_bytesIn, "inbound", false);
    m_inbound->start();
    // What the application sent meanwhile goes out now.
    m_outbound->start();
    // Options that matter from the next bytes on: set once the first are on their way. The
    // application's end is a local socket: the kernel ends it when its process goes. The
    // connection's keepalive waits until it is due (the idle timer sets it), unless it already is.
    if (!m_limits.flowNoDelay && m_keepAliveAt) return;
    boost::asio::post(m_flow.get_executor(), [self = shared_from_this()] {
        if (self->m_state != State::eCopying) return;
        boost::system::error_code ignored;
        if (self->m_limits.flowNoDelay) self->m_flow.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
        if (!self->m_keepAliveAt) KeepAlive(self->m_connection, self->m_limits, self->m_identifier);
    });
}

std::shared_ptr<FlowCopier> TcpFlowCopier::MakePump(boost::asio::ip::tcp::socket& from,
                                                    boost::asio::ip::tcp::socket& to, uint64_t& counter,
                                                    const char* name, bool outbound) {
    auto self = shared_from_this();
    // One buffer per direction, handed from the read to the write and back. It is sized by what
    // the last read took (what waits, for the application's first bytes), so an idle flow holds a
    // small buffer and a busy one reuses what it grew to.
    auto slot = std::make_shared<Bytes>();
    const std::size_t maxChunk = std::max(m_limits.maxChunk, kMinChunk);
    auto reader = [self, &from, slot, maxChunk, outbound](FlowCopier::ReadDone done) {
        // A bulk direction nothing looks at goes on in the kernel; this pump then stays parked
        // until the copier stops.
        if (self->m_splice[outbound ? 0 : 1].wanted && self->StartSplice(outbound)) {
            *slot = Bytes{};
            return;
        }
        // The application's first bytes, usually there before the connection is, are read at once
        // into the smallest chunk; a read that fills it takes what else waits along (the outbound
        // check sees the first bytes whole), so no question of what waits comes before it.
        self->ReadWhenReady(from, slot, self->m_nextRead[outbound ? 0 : 1], maxChunk, outbound, std::move(done));
    };
    auto writer = [self, &to, &counter, slot, outbound](Bytes data, FlowCopier::WriteDone done) {
        auto write = [self, &to, &counter, slot, done = std::move(done)](Bytes ready) mutable {
            if (ready.empty()) return done({});
            *slot = std::move(ready);
            boost::asio::async_write(
                to, asio_buffer(*slot),
                [self, &counter, done = std::move(done)](const boost::system::error_code& error, std::size_t n) {
                    counter += n;
                    self->m_lastActivity = std::chrono::steady_clock::now();
                    done(error);
                });
        };
        if (outbound || !self->m_dnsStream) return write(std::move(data));
        self->FilterDns(std::move(data), std::move(write));
    };
    auto finished = [self, &to, name](const boost::system::error_code& error) { self->DirectionDone(to, error, name); };
    return FlowCopier::Create(std::move(reader), std::move(writer), std::move(finished));
}

void TcpFlowCopier::ReadWhenReady(boost::asio::ip::tcp::socket& from, std::shared_ptr<Bytes> slot, std::size_t wanted,
                                  std::size_t maxChunk, bool outbound, FlowCopier::ReadDone done) {
    boost::system::error_code& pending = m_readError[outbound ? 0 : 1];
    if (pending) return done(std::exchange(pending, {}), Bytes{}, false);
    // The read waits itself: it is tried at once, except after one that took all there was, and
    // then waits for the socket's next report without its registration being changed (as a wait
    // for readiness would each time).
    const std::size_t size = std::clamp<std::size_t>(wanted, kMinChunk, maxChunk);
    slot->resize(size);
    from.async_read_some(
        asio_buffer(*slot), [self = shared_from_this(), &from, slot, size, maxChunk, outbound, done = std::move(done)](
                                const boost::system::error_code& error, std::size_t n) mutable {
            if (error == boost::asio::error::eof) return done({}, Bytes{}, true);
            if (error) return done(error, Bytes{}, false);
            std::size_t buffer = size;
            if (n == size && size < maxChunk) {
                // It filled its buffer: what else waits goes with it, in one chunk.
                boost::system::error_code more;
                const std::size_t queued = from.available(more);
                if (!more && queued > 0) {
                    buffer = std::min(maxChunk, n + queued);
                    slot->resize(buffer);
                    n += from.read_some(boost::asio::buffer(slot->data() + size, buffer - size), more);
                    // An end stays for the next read to find; an error too, once these bytes are on their way.
                    if (more && more != boost::asio::error::eof && more != boost::asio::error::would_block &&
                        more != boost::asio::error::try_again)
                        self->m_readError[outbound ? 0 : 1] = more;
                }
            }
            self->Deliver(slot, n, buffer, maxChunk, outbound, std::move(done));
        });
}

void TcpFlowCopier::Deliver(std::shared_ptr<Bytes> slot, std::size_t n, std::size_t size, std::size_t maxChunk,
                            bool outbound, FlowCopier::ReadDone done) {
    m_nextRead[outbound ? 0 : 1] = n < size ? n : (size >= maxChunk ? maxChunk : 0);
    slot->resize(n);
    m_lastActivity = std::chrono::steady_clock::now();
    if (n >= m_limits.spliceAfter && m_limits.splice) m_splice[outbound ? 0 : 1].wanted = true;
    if (outbound) {
        const bool first = m_firstData;
        m_firstData = false;
        if (m_hooks.checkOutbound && m_hooks.checkOutbound(*slot, first, m_connectionLocal, m_target)) {
            VEYRA_TRACE(logging::eLogInfo, "(TCP) copier %s flow ended by the outbound check", m_logID.c_str());
            return done(boost::asio::error::connection_aborted, Bytes{}, false);
        }
    }
    done({}, std::move(*slot), false);
}

bool TcpFlowCopier::MaySplice(bool outbound) const {
    if (!m_limits.splice || m_state != State::eCopying) return false;
    if (!outbound) return !m_dnsStream;
    return !m_firstData && (!m_hooks.checkOutbound || !m_hooks.checkEveryChunk);
}

bool TcpFlowCopier::StartSplice(bool outbound) {
    SplicePipe& splice = m_splice[outbound ? 0 : 1];
    splice.wanted = false;
    if (!MaySplice(outbound)) return false;
    if (++g_splicing > kMaxSplicing) {
        --g_splicing;
        return false;
    }
    if (::pipe2(splice.pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        --g_splicing;
        splice.pipe[0] = splice.pipe[1] = -1;
        return false;
    }
    splice.thread = std::this_thread::get_id();
    if (t_splicing++ == 0 && t_splicingWatcher) t_splicingWatcher(true);
    const int size = ::fcntl(splice.pipe[1], F_SETPIPE_SZ, static_cast<int>(kSplicePipeSize));
    const int kept = size > 0 ? size : ::fcntl(splice.pipe[1], F_GETPIPE_SZ);
    splice.capacity = kept > 0 ? static_cast<std::size_t>(kept) : 65536;
    VEYRA_TRACE(logging::eLogDebug, "(TCP) copier %s %s moves in the kernel", m_logID.c_str(),
                outbound ? "outbound" : "inbound");
    SpliceStep(outbound);
    return true;
}

void TcpFlowCopier::SpliceStep(bool outbound) {
    if (m_state != State::eCopying) return;
    SplicePipe& splice = m_splice[outbound ? 0 : 1];
    boost::asio::ip::tcp::socket& from = outbound ? m_flow : m_connection;
    boost::asio::ip::tcp::socket& to = outbound ? m_connection : m_flow;
    uint64_t& counter = outbound ? m_bytesOut : m_bytesIn;
    const char* name = outbound ? "outbound" : "inbound";
    auto self = shared_from_this();
    // A read that left room in the pipe took all the source had: the next look waits for more
    // instead of asking again at once (the wait reports bytes that came meanwhile).
    bool drained = false;
    for (int round = 0; round < kSpliceRounds && !drained; ++round) {
        while (splice.held > 0) {
            const ssize_t moved = ::splice(splice.pipe[0], nullptr, to.native_handle(), nullptr, splice.held,
                                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (moved > 0) {
                splice.held -= static_cast<std::size_t>(moved);
                counter += static_cast<uint64_t>(moved);
                continue;
            }
            if (moved < 0 && (errno == EAGAIN || errno == EINTR)) {
                if (errno == EINTR) continue;
                return to.async_wait(boost::asio::socket_base::wait_write,
                                     [self, outbound, &to, name](const boost::system::error_code& waited) {
                                         if (self->m_state != State::eCopying) return;
                                         if (waited) return self->DirectionDone(to, waited, name);
                                         self->SpliceStep(outbound);
                                     });
            }
            return DirectionDone(to, {moved < 0 ? errno : EPIPE, boost::system::system_category()}, name);
        }
        if (drained) break;
        const ssize_t got = ::splice(from.native_handle(), nullptr, splice.pipe[1], nullptr, splice.capacity,
                                     SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (got > 0) {
            splice.held = static_cast<std::size_t>(got);
            drained = splice.held < splice.capacity;
            m_lastActivity = std::chrono::steady_clock::now();
            continue;
        }
        if (got == 0) return DirectionDone(to, {}, name);
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return DirectionDone(to, {errno, boost::system::system_category()}, name);
        break;
    }
    if (splice.held > 0) {
        // Other flows on the executor get their turn first.
        return boost::asio::post(from.get_executor(), [self, outbound] { self->SpliceStep(outbound); });
    }
    from.async_wait(boost::asio::socket_base::wait_read,
                    [self, outbound, &to, name](const boost::system::error_code& waited) {
                        if (self->m_state != State::eCopying) return;
                        if (waited) return self->DirectionDone(to, waited, name);
                        self->SpliceStep(outbound);
                    });
}

void TcpFlowCopier::CloseSplice() {
    for (SplicePipe& splice : m_splice) {
        if (splice.pipe[0] < 0) continue;
        ::close(splice.pipe[0]);
        ::close(splice.pipe[1]);
        splice.pipe[0] = splice.pipe[1] = -1;
        splice.held = 0;
        --g_splicing;
        // A copier let go elsewhere (the process stopping) leaves its thread's count as it is.
        if (splice.thread == std::this_thread::get_id() && --t_splicing == 0 && t_splicingWatcher)
            t_splicingWatcher(false);
    }
}

void TcpFlowCopier::FilterDns(Bytes data, std::function<void(Bytes)> done) {
    m_dnsPartial.insert(m_dnsPartial.end(), data.begin(), data.end());
    if (m_dnsPartial.size() < 2) return done({});
    const std::size_t whole = 2 + ((static_cast<std::size_t>(m_dnsPartial[0]) << 8) | m_dnsPartial[1]);
    if (m_dnsPartial.size() < whole) {
        // Not a whole message yet; what is there stays until the rest comes (bounded by the
        // length field's range).
        if (m_dnsPartial.size() > kMaxDnsMessage) return done(std::move(m_dnsPartial));
        return done({});
    }
    Bytes message(m_dnsPartial.begin(), m_dnsPartial.begin() + static_cast<std::ptrdiff_t>(whole));
    m_dnsRest.assign(m_dnsPartial.begin() + static_cast<std::ptrdiff_t>(whole), m_dnsPartial.end());
    m_dnsPartial.clear();
    m_dnsDone = std::move(done);
    // The hook may answer from another thread, and may keep its delivery long after this copier
    // and its loop are gone: the delivery holds no more than the copier's name, and the answer
    // comes back on the copier's executor while the copier lives; the rest waits here.
    std::weak_ptr<TcpFlowCopier> weak = weak_from_this();
    m_hooks.inboundDns(std::move(message), m_connectionLocal, m_target, [weak](Bytes answer) {
        auto self = weak.lock();
        if (!self) return;
        auto executor = self->Executor();
        // The reference goes with the posted work: this thread lets go of nothing.
        boost::asio::post(executor, [self = std::move(self), answer = std::move(answer)]() mutable {
            self->DnsAnswered(std::move(answer));
        });
    });
}

void TcpFlowCopier::DnsAnswered(Bytes answer) {
    auto done = std::move(m_dnsDone);
    m_dnsDone = nullptr;
    Bytes rest = std::move(m_dnsRest);
    m_dnsRest = Bytes{};
    if (!done) return;
    if (m_state != State::eCopying) return done({});
    if (rest.empty()) return done(std::move(answer));
    // The messages after this one follow in order.
    FilterDns(std::move(rest), [answer = std::move(answer), done = std::move(done)](Bytes more) mutable {
        answer.insert(answer.end(), more.begin(), more.end());
        done(std::move(answer));
    });
}

void TcpFlowCopier::DirectionDone(boost::asio::ip::tcp::socket& to, const boost::system::error_code& error,
                                  const char* name) {
    if (m_state != State::eCopying) return;
    if (error) {
        VEYRA_TRACE(logging::eLogDebug, "(TCP) copier %s %s did end with error: %s", m_logID.c_str(), name,
                    error.message().c_str());
        return Stop(error, true);
    }
    // The source ended its writing: end ours on the other side, the other direction goes on
    // until it ends too or stays idle for the half-closed time-out.
    VEYRA_TRACE(logging::eLogDebug, "(TCP) copier %s %s did read EOF", m_logID.c_str(), name);
    // The last direction's end: closing both sockets ends the other side as a shutdown would (all
    // their bytes were read), so it is left to the close.
    if (--m_directionsOpen == 0) return Stop({}, true);
    boost::system::error_code ignored;
    to.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    m_lastActivity = std::chrono::steady_clock::now();
    // The half-closed time-out, armed after what is ready to run now: a flow whose other direction
    // ends among it (both ends came together) never arms it.
    boost::asio::post(m_flow.get_executor(), [self = shared_from_this()] {
        if (self->m_state == State::eCopying && self->m_directionsOpen == 1) self->ArmIdleTimer();
    });
}

void TcpFlowCopier::Reset(const boost::system::error_code& error, bool shouldNotify) {
    if (m_state == State::eStopped) return;
    m_resetConnection = true;
    Stop(error ? error : boost::asio::error::connection_reset, shouldNotify);
}

void TcpFlowCopier::Stop(const boost::system::error_code& error, bool shouldNotify) {
    if (m_state == State::eStopped) return;
    if (m_outbound) m_outbound->stop();
    if (m_inbound) m_inbound->stop();
    m_idle.cancel();
    boost::system::error_code ignored;
    if (error && m_flow.is_open()) {
        // A failed relay resets the application's connection instead of ending it cleanly.
        m_flow.set_option(boost::asio::socket_base::linger(true, 0), ignored);
    }
    m_flow.close(ignored);
    if (m_resetConnection && m_connection.is_open())
        m_connection.set_option(boost::asio::socket_base::linger(true, 0), ignored);
    // Withdrawn before the port is given back, so it never names a later socket of that port.
    if (m_registered) m_registry->UnregisterFlowSocket(6, m_registered->address(), m_registered->port());
    m_registered.reset();
    m_connection.close(ignored);
    CloseSplice();
    m_dnsPartial = Bytes{};
    m_dnsRest = Bytes{};
    // A DNS answer still with the hook finds nothing to go on with (its write holds this copier).
    m_dnsDone = nullptr;
    m_state = State::eStopped;
    m_budget.reset();
    VEYRA_TRACE(logging::eLogInfo, "(TCP) copier %s stopped, %s, out %llu in %llu bytes", m_logID.c_str(),
                error ? error.message().c_str() : "EOF", static_cast<unsigned long long>(m_bytesOut),
                static_cast<unsigned long long>(m_bytesIn));
    if (!shouldNotify) return;
    boost::asio::post(m_flow.get_executor(), [self = shared_from_this(), error] {
        if (auto delegate = self->m_delegate.lock()) delegate->didStop(*self, error);
    });
}

}  // namespace veyra::provider
