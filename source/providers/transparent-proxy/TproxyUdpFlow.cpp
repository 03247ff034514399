/*
 * Buffers the datagrams an intercepted application sends until a copier reads them, and returns
 * answers that appear to come from the address the application contacted. Incoming data goes to a
 * parked read if there is one, otherwise into a bounded queue that the next read empties in one
 * go. Queued bytes are also charged to a counter that several flows can share, so code that
 * removes datagrams has to give their cost back. Answers leave through sockets bound to the remote
 * endpoint, which flows own jointly and the shared map only observes.
 */
#include "providers/transparent-proxy/TproxyUdpFlow.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <utility>

#include "logging/TraceLog.h"

namespace veyra::provider {

// Has to run before bind, since the transparent option is what lets the kernel accept a foreign
// address there. On failure the descriptor stays open and remains the caller's to close.
boost::system::error_code MakeTransparent(int fd, bool ipv6, uint32_t agentMark) {
    const int on = 1;
    const int result = ipv6 ? ::setsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &on, sizeof(on))
                            : ::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &on, sizeof(on));
    if (result != 0) return {errno, boost::system::system_category()};
    if (agentMark != 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &agentMark, sizeof(agentMark)) != 0)
        return {errno, boost::system::system_category()};
    return {};
}

// Returns null with error set on failure. The caller must keep the returned pointer, because the
// map holds only a weak reference.
std::shared_ptr<boost::asio::ip::udp::socket> ReplySockets::For(const boost::asio::ip::udp::endpoint& sender,
                                                                boost::system::error_code& error) {
    auto found = m_sockets.find(sender);
    if (found != m_sockets.end()) {
        if (auto socket = found->second.lock()) return socket;
        m_sockets.erase(found);
    }
    // Entries whose sockets are gone make room first.
    for (auto it = m_sockets.begin(); it != m_sockets.end();) it = it->second.expired() ? m_sockets.erase(it) : ++it;
    auto socket = std::make_shared<boost::asio::ip::udp::socket>(m_executor);
    socket->open(sender.protocol(), error);
    if (error) return nullptr;
    socket->set_option(boost::asio::socket_base::reuse_address(true), error);
    if (!error) error = MakeTransparent(socket->native_handle(), sender.address().is_v6(), m_agentMark);
    if (!error) socket->bind(sender, error);
    if (error) return nullptr;
    // Recorded only after a successful bind, so a failed attempt leaves no entry and the next call
    // tries afresh.
    m_sockets[sender] = socket;
    return socket;
}

// Both limits are checked before either count changes. Reaching a limit exactly is allowed: with
// 8388608 per user and 8388000 queued, a cost of 608 fits and 1064 is refused.
bool QueuedDatagramBytes::Take(std::optional<uint32_t> uid, std::size_t bytes) {
    const int64_t key = Key(uid);
    auto found = m_perUser.find(key);
    const std::size_t mine = found == m_perUser.end() ? 0 : found->second;
    if (m_total + bytes > m_limits.total || mine + bytes > m_limits.perUser) return false;
    m_total += bytes;
    if (found == m_perUser.end())
        m_perUser.emplace(key, bytes);
    else
        found->second += bytes;
    return true;
}

void QueuedDatagramBytes::Give(std::optional<uint32_t> uid, std::size_t bytes) {
    // Clamped because the counts are unsigned and would wrap on a surplus return.
    m_total -= std::min(m_total, bytes);
    auto found = m_perUser.find(Key(uid));
    if (found == m_perUser.end()) return;
    found->second -= std::min(found->second, bytes);
    // Users with nothing queued leave the map, which keeps it from growing with every uid seen.
    if (found->second == 0) m_perUser.erase(found);
}

std::size_t QueuedDatagramBytes::Queued(std::optional<uint32_t> uid) const {
    auto found = m_perUser.find(Key(uid));
    return found == m_perUser.end() ? 0 : found->second;
}

TproxyUdpFlow::TproxyUdpFlow(boost::asio::any_io_executor executor, const boost::asio::ip::udp::endpoint& application,
                             std::shared_ptr<ReplySockets> replySockets, std::function<void()> onClose,
                             std::shared_ptr<QueuedDatagramBytes> queued, std::optional<uint32_t> owner)
    : m_executor(std::move(executor)),
      m_application(application),
      m_shared(std::move(replySockets)),
      m_onClose(std::move(onClose)),
      m_queued(queued ? std::move(queued) : std::make_shared<QueuedDatagramBytes>(QueuedDatagramBytes::Limits{})),
      m_owner(owner) {}

// The shared counter can outlive the flow, so bytes still queued are returned here; after close()
// this returns zero.
TproxyUdpFlow::~TproxyUdpFlow() { (void)TakeQueue(); }

std::deque<UdpDatagram> TproxyUdpFlow::TakeQueue() {
    m_queued->Give(m_owner, m_queuedBytes);
    m_queuedBytes = 0;
    return std::exchange(m_queue, {});
}

void TproxyUdpFlow::Push(Bytes data, const boost::asio::ip::udp::endpoint& destination) {
    if (m_closed) return;
    // A parked read implies an empty queue, so direct delivery keeps the order and needs no
    // accounting.
    if (m_pendingRead) {
        auto done = std::move(m_pendingRead);
        // Cleared before the call because the callback may immediately park another read.
        m_pendingRead = nullptr;
        std::vector<UdpDatagram> list;
        list.push_back({std::move(data), destination});
        return done({}, std::move(list));
    }
    const std::size_t cost = data.size() + QueuedDatagramBytes::kDatagramOverhead;
    // Take comes last since it alone changes a count. With the default 524288 bytes per flow, 256
    // datagrams of 1984 bytes (2048 each with overhead) just fit; larger ones meet the byte limit
    // first.
    if (m_queue.size() >= kMaxQueued || m_queuedBytes + cost > m_queued->GetLimits().perFlow ||
        !m_queued->Take(m_owner, cost)) {
        m_queued->CountDropped();
        VEYRA_TRACE(logging::eLogDebug, "UDP flow queue full (%zu datagrams, %zu bytes), datagram dropped",
                    m_queue.size(), m_queuedBytes);
        return;
    }
    m_queuedBytes += cost;
    m_queue.push_back({std::move(data), destination});
}

void TproxyUdpFlow::open(std::function<void(const boost::system::error_code&)> done) { done({}); }

void TproxyUdpFlow::readDatagrams(
    std::function<void(const boost::system::error_code&, std::vector<UdpDatagram>)> done) {
    // An empty list without an error tells the reader that the flow has ended.
    if (m_closed) return done({}, {});
    if (m_queue.empty()) {
        // Only one read may be outstanding, as a second would replace this callback uncalled.
        m_pendingRead = std::move(done);
        return;
    }
    auto queue = TakeQueue();
    std::vector<UdpDatagram> list(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
    done({}, std::move(list));
}

void TproxyUdpFlow::writeDatagrams(Bytes data, const boost::asio::ip::udp::endpoint& sender,
                                   std::function<void(const boost::system::error_code&)> done) {
    boost::system::error_code error;
    if (m_closed) error = boost::asio::error::operation_aborted;
    std::shared_ptr<boost::asio::ip::udp::socket> socket;
    if (!error) {
        auto found = m_replySockets.find(sender);
        if (found != m_replySockets.end()) {
            socket = found->second;
        } else if ((socket = m_shared->For(sender, error))) {
            // This strong reference keeps the socket open between answers.
            m_replySockets.emplace(sender, socket);
        }
    }
    if (socket) socket->send_to(boost::asio::buffer(data), m_application, 0, error);
    if (error)
        VEYRA_TRACE(logging::eLogDebug, "UDP answer from %s:%u could not be delivered: %s",
                    sender.address().to_string().c_str(), sender.port(), error.message().c_str());
    // An answer that cannot be delivered is lost like any datagram; the flow goes on.
    done({});
}

void TproxyUdpFlow::close(const boost::system::error_code&) {
    if (m_closed) return;
    // Set first, so callbacks below that re-enter the flow find it closed.
    m_closed = true;
    (void)TakeQueue();
    // Shared with other flows: closed when the last one lets it go.
    m_replySockets.clear();
    if (m_pendingRead) {
        auto done = std::move(m_pendingRead);
        m_pendingRead = nullptr;
        done({}, {});
    }
    if (m_onClose) {
        // Moved to a local and run last, because the handler may drop a reference that keeps this
        // flow alive.
        auto onClose = std::move(m_onClose);
        m_onClose = nullptr;
        onClose();
    }
}

}  // namespace veyra::provider
