/*
 * Counts the live connections of each watched socket from its monitor events and answers the
 * library's authentication questions about them. Start opens the reply socket for the questions,
 * Watch gives a socket its own domain and monitor, and HandleEvents drains the monitors and puts
 * each waiting question to Admit. The domain string ties these together: it keys m_sockets, is the
 * name handed to the caller, and comes back in each question. The public methods lock m_mutex;
 * DrainMonitors and Admit expect it to be held.
 */
#include "ipc_us/sci/PeerConnections.h"

#include <atomic>
#include <charconv>
#include <cstring>
#include <string_view>

#include "logging/TraceLog.h"

namespace veyra::sci {

using logging::eLogWarning;

namespace {

constexpr const char* kHandlerEndpoint = "inproc://zeromq.zap.01";

// The uid of "<host>:<uid>:<gid>:<pid>", the address the library gives a peer of an IPC socket from
// the kernel's credentials of that connection.
bool PeerUid(std::string_view address, uid_t& uid) {
    // Read from the right, so that colons in the host do no harm: in "localhost:1000:100:4242" two
    // steps left pass 4242 and 100, and the third colon found marks the start of 1000.
    std::size_t end = address.size();
    for (int field = 0; field < 2; ++field) {
        end = address.rfind(':', end - 1);
        if (end == std::string_view::npos || end == 0) return false;
    }
    const std::size_t start = address.rfind(':', end - 1);
    if (start == std::string_view::npos) return false;
    unsigned long value = 0;
    const char* first = address.data() + start + 1;
    const char* last = address.data() + end;
    const auto [stop, error] = std::from_chars(first, last, value);
    // Empty digits, overflow and trailing text are all refused, so "1000x" does not pass as 1000.
    if (first == last || error != std::errc() || stop != last) return false;
    uid = static_cast<uid_t>(value);
    return true;
}

}  // namespace

bool PeerConnections::Start() {
    std::lock_guard lock(m_mutex);
    if (m_handler.IsOpen()) return true;
    zmqcpp::Socket handler(m_context, ZMQ_REP);
    if (!handler.IsOpen()) return false;
    handler.SetOption<int>(ZMQ_LINGER, 0);
    if (zmq_bind(handler.Handle(), kHandlerEndpoint) != 0) return false;
    // Kept only once bound, so a failed Start leaves m_handler closed and can be repeated.
    m_handler = std::move(handler);
    return true;
}

bool PeerConnections::Watch(void* socket, uid_t owner, std::string& name) {
    // Shared by all instances, because inproc names must be unique within a context that several
    // of them may use.
    static std::atomic<unsigned> s_next{0};
    const unsigned number = s_next++;
    const std::string domain = "sci-" + std::to_string(number);
    const std::string endpoint = "inproc://sci-peers-" + std::to_string(number);
    // Without a domain the library would not put connections without a security mechanism to the
    // handler.
    if (zmq_setsockopt(socket, ZMQ_ZAP_DOMAIN, domain.data(), domain.size()) != 0) return false;
    if (zmq_socket_monitor(socket, endpoint.c_str(), ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED) != 0) return false;
    zmqcpp::Socket monitor(m_context, ZMQ_PAIR);
    if (!monitor.IsOpen() || zmq_connect(monitor.Handle(), endpoint.c_str()) != 0) return false;
    monitor.SetOption<int>(ZMQ_LINGER, 0);
    std::lock_guard lock(m_mutex);
    Watched& watched = m_sockets[domain];
    watched.owner = owner;
    watched.monitor = std::move(monitor);
    name = domain;
    return true;
}

int PeerConnections::DescriptorOf(const std::string& name) {
    std::lock_guard lock(m_mutex);
    const auto found = m_sockets.find(name);
    int fd = -1;
    size_t length = sizeof fd;
    if (found == m_sockets.end() || !found->second.monitor.IsOpen() ||
        zmq_getsockopt(found->second.monitor.Handle(), ZMQ_FD, &fd, &length) != 0)
        return -1;
    return fd;
}

void PeerConnections::Forget(const std::string& name) {
    std::lock_guard lock(m_mutex);
    m_sockets.erase(name);
}

std::vector<int> PeerConnections::Descriptors() {
    std::lock_guard lock(m_mutex);
    std::vector<int> descriptors;
    const auto add = [&descriptors](zmqcpp::Socket& socket) {
        int fd = -1;
        size_t length = sizeof fd;
        if (socket.IsOpen() && zmq_getsockopt(socket.Handle(), ZMQ_FD, &fd, &length) == 0) descriptors.push_back(fd);
    };
    add(m_handler);
    for (auto& [domain, watched] : m_sockets) add(watched.monitor);
    return descriptors;
}

void PeerConnections::DrainMonitors() {
    // The library's descriptors signal changes, not waiting data, so each monitor is read until it
    // is empty; an event left behind might not signal again.
    for (auto& [domain, watched] : m_sockets) {
        // Each event: 2 bytes of event and 4 of value (not used), then the endpoint.
        for (zmqcpp::Message event; watched.monitor.Receive(event, false);) {
            try {
                const auto [data, size] = event.GetRaw();
                if (size != 6) continue;
                uint16_t kind = 0;
                std::memcpy(&kind, data, 2);
                if (kind == ZMQ_EVENT_ACCEPTED) {
                    ++watched.live;
                } else if (kind == ZMQ_EVENT_DISCONNECTED && watched.live > 0) {
                    // The check for zero above keeps the unsigned count from wrapping. Falling
                    // below the bound lets the next refusal be logged again.
                    --watched.live;
                    if (watched.live < m_maxPerSocket) watched.overLogged = false;
                }
            } catch (const std::runtime_error&) {
            }
        }
    }
}

// With a bound of 64, the 64th connection asks while live is 64 and passes; the next makes it 65
// and is refused, staying in the count until its disconnect event.
bool PeerConnections::Admit(const std::string& domain, const std::string& address) {
    const auto found = m_sockets.find(domain);
    uid_t uid = 0;
    if (found == m_sockets.end() || !PeerUid(address, uid)) return false;
    Watched& watched = found->second;
    // Root may use any user's socket, and its connections count towards the same bound.
    if (uid != 0 && uid != watched.owner) return false;
    // The connection asked about is counted already: its acceptance comes before its question.
    if (watched.live <= m_maxPerSocket) return true;
    if (!watched.overLogged) {
        watched.overLogged = true;
        VEYRA_TRACE(eLogWarning, "SCI connection refused: uid %u holds %zu connections", static_cast<unsigned>(uid),
                    m_maxPerSocket);
    }
    return false;
}

void PeerConnections::HandleEvents() {
    std::lock_guard lock(m_mutex);
    DrainMonitors();
    if (!m_handler.IsOpen()) return;
    // A question: version, request id, domain, address, routing id, mechanism, credentials.
    for (zmqcpp::Message question; m_handler.Receive(question, false);) {
        std::string version, id, domain, address;
        try {
            version = question.GetString();
            id = question.GetString();
            domain = question.GetString();
            address = question.GetString();
        } catch (const std::runtime_error&) {
        }
        // Drained again for each question, so that the acceptance belonging to it is counted
        // before Admit compares.
        DrainMonitors();
        const bool admitted = version == "1.0" && Admit(domain, address);
        zmqcpp::Message answer;
        // Sent even for a malformed question, because a reply socket cannot receive again before
        // it has answered. The id is echoed so that the library can match the answer; the last two
        // frames, user id and metadata, stay empty.
        answer.Add(std::string_view("1.0")).Add(id).Add(std::string_view(admitted ? "200" : "400"));
        answer.Add(std::string_view(admitted ? "OK" : "refused")).Add(std::string_view()).Add(std::string_view());
        m_handler.Send(answer, false);
    }
}

std::size_t PeerConnections::ConnectionsOf(uid_t uid) {
    std::lock_guard lock(m_mutex);
    DrainMonitors();
    std::size_t count = 0;
    for (const auto& [domain, watched] : m_sockets)
        if (watched.owner == uid) count += watched.live;
    return count;
}

std::map<uid_t, std::size_t> PeerConnections::ConnectionsByUser() {
    std::lock_guard lock(m_mutex);
    DrainMonitors();
    std::map<uid_t, std::size_t> counts;
    for (const auto& [domain, watched] : m_sockets)
        if (watched.live > 0) counts[watched.owner] += watched.live;
    return counts;
}

void PeerConnections::Close() {
    std::lock_guard lock(m_mutex);
    m_sockets.clear();
    m_handler.Close();
}

}  // namespace veyra::sci
