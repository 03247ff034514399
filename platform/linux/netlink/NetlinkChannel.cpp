/*
 * Runs a libmnl socket as a request-and-answer channel to the kernel and as a source of
 * notifications. Open makes the socket, if need be on a thread that has entered another network
 * namespace, and the channel owns it until it is destroyed or moved from. Ask stamps a request
 * through Send, then alternates between Receive and WaitReadable until the answer ends or the
 * deadline passes. The sequence number and the receive buffer live in the channel without a lock,
 * so calls to Ask or Send on one channel must not overlap.
 */
#include "linux/netlink/NetlinkChannel.h"

#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <thread>
#include <utility>

namespace veyra::platform::netlink {
namespace {

boost::system::error_code Errno(int value) { return {value, boost::system::system_category()}; }

// Dumps come in datagrams of up to 32 KiB.
constexpr std::size_t kBufferSize = 32 * 1024;

mnl_socket* OpenHere(int bus, uint32_t groups, boost::system::error_code& error) {
    mnl_socket* socket = ::mnl_socket_open2(bus, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (socket == nullptr) {
        error = Errno(errno);
        return nullptr;
    }
    // MNL_SOCKET_AUTOPID leaves the port number to the kernel, so several sockets of one process
    // do not collide. The error is stored before the close, which may change errno.
    if (::mnl_socket_bind(socket, groups, MNL_SOCKET_AUTOPID) != 0) {
        error = Errno(errno);
        ::mnl_socket_close(socket);
        return nullptr;
    }
    error.clear();
    return socket;
}

int CallHandler(const nlmsghdr* message, void* data) {
    // A handler's true becomes the stop value of libmnl, the same one mnl_cb_run gives for the end
    // of a dump.
    return (*static_cast<const Channel::Handler*>(data))(*message) ? MNL_CB_STOP : MNL_CB_OK;
}

}  // namespace

Channel::~Channel() {
    if (m_socket != nullptr) ::mnl_socket_close(m_socket);
}

// The source is left without a socket, so one destructor closes it, not two. The sequence moves
// along with the socket, so answers still queued there do not match the next request.
Channel::Channel(Channel&& other) noexcept
    : m_socket(std::exchange(other.m_socket, nullptr)),
      m_peer(other.m_peer),
      m_sequence(other.m_sequence),
      m_buffer(std::move(other.m_buffer)) {}

Channel& Channel::operator=(Channel&& other) noexcept {
    if (this != &other) {
        if (m_socket != nullptr) ::mnl_socket_close(m_socket);
        m_socket = std::exchange(other.m_socket, nullptr);
        m_peer = other.m_peer;
        m_sequence = other.m_sequence;
        m_buffer = std::move(other.m_buffer);
    }
    return *this;
}

Channel Channel::Open(int bus, uint32_t groups, boost::system::error_code& error, const std::string& netnsPath) {
    Channel channel;
    if (netnsPath.empty()) {
        channel.m_socket = OpenHere(bus, groups, error);
        return channel;
    }
    // setns() changes the namespace of the calling thread only: done on a thread of its own.
    std::thread opener([&] {
        const int nsFd = ::open(netnsPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (nsFd < 0) {
            // errno belongs to the thread, so it has to be turned into the error here and not
            // after the join.
            error = Errno(errno);
            return;
        }
        if (::setns(nsFd, CLONE_NEWNET) != 0) {
            error = Errno(errno);
            ::close(nsFd);
            return;
        }
        ::close(nsFd);
        channel.m_socket = OpenHere(bus, groups, error);
    });
    // The lambda works on locals of this call by reference: the thread must have ended before the
    // channel is returned.
    opener.join();
    return channel;
}

int Channel::Fd() const { return m_socket != nullptr ? ::mnl_socket_get_fd(m_socket) : -1; }

uint32_t Channel::PortId() const { return m_socket != nullptr ? ::mnl_socket_get_portid(m_socket) : 0; }

void Channel::GrowReceiveBuffer(int bytes) {
    if (m_socket == nullptr) return;
    // Beyond the system's limit where this program may (root), else as far as the limit goes.
    if (::setsockopt(Fd(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        (void)::setsockopt(Fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

boost::system::error_code Channel::Send(void* request, std::size_t length) {
    if (m_socket == nullptr) return Errno(EBADF);
    auto* header = static_cast<nlmsghdr*>(request);
    header->nlmsg_len = static_cast<uint32_t>(length);
    if (++m_sequence == 0) ++m_sequence;  // 0 would match any answer
    header->nlmsg_seq = m_sequence;
    header->nlmsg_pid = PortId();
    sockaddr_nl peer{};
    peer.nl_family = AF_NETLINK;
    peer.nl_pid = m_peer;
    for (;;) {
        if (::sendto(Fd(), request, length, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) >= 0) return {};
        if (errno != EINTR) return Errno(errno);
    }
}

boost::system::error_code Channel::WaitReadable(Deadline deadline) const {
    if (m_socket == nullptr) return Errno(EBADF);
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return Errno(ETIMEDOUT);
        const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        // With 1500000000 ns left this is 1 s and 500000000 ns. Nanoseconds keep a rest below one
        // millisecond from becoming a zero wait and a busy loop.
        const timespec wait{static_cast<time_t>(nanoseconds / 1000000000), static_cast<long>(nanoseconds % 1000000000)};
        pollfd ready{Fd(), POLLIN, 0};
        const int got = ::ppoll(&ready, 1, &wait, nullptr);
        if (got > 0) return {};
        // An elapsed wait (0) and an interrupted one go round again; the check at the top then
        // gives ETIMEDOUT or a shorter wait.
        if (got < 0 && errno != EINTR) return Errno(errno);
    }
}

boost::system::error_code Channel::Receive(std::vector<char>& buffer, std::size_t& length) {
    length = 0;
    if (m_socket == nullptr) return Errno(EBADF);
    if (buffer.size() < kBufferSize) buffer.resize(kBufferSize);
    for (;;) {
        const ssize_t got = ::mnl_socket_recvfrom(m_socket, buffer.data(), buffer.size());
        if (got >= 0) {
            length = static_cast<std::size_t>(got);
            return {};
        }
        // Ask recognises "nothing there yet" by EAGAIN, so EWOULDBLOCK is mapped to it.
        if (errno != EINTR) return Errno(errno == EWOULDBLOCK ? EAGAIN : errno);
    }
}

boost::system::error_code Channel::Ask(void* request, std::size_t length, Deadline deadline, const Handler& handler) {
    if (auto error = Send(request, length)) return error;
    const uint32_t sequence = m_sequence;
    const uint32_t port = PortId();
    for (;;) {
        std::size_t got = 0;
        // Reads first and waits when the socket is empty, so datagrams that are already queued
        // cost no poll.
        auto error = Receive(m_buffer, got);
        if (error == boost::system::errc::resource_unavailable_try_again) {
            if ((error = WaitReadable(deadline))) return error;
            continue;
        }
        if (error) return error;
        auto remaining = static_cast<int>(got);
        for (auto* message = reinterpret_cast<const nlmsghdr*>(m_buffer.data()); ::mnl_nlmsg_ok(message, remaining);
             message = ::mnl_nlmsg_next(message, &remaining)) {
            if (message->nlmsg_seq != sequence) continue;  // the rest of an earlier request
            // Runs over exactly one message. libmnl deals with the control messages itself:
            // NLMSG_DONE and an error of 0 stop, another error gives MNL_CB_ERROR with errno set.
            // A message with a foreign sequence would make it fail, which is why those are skipped
            // above.
            const int result =
                ::mnl_cb_run(message, message->nlmsg_len, sequence, port, CallHandler, const_cast<Handler*>(&handler));
            if (result == MNL_CB_ERROR) return Errno(errno != 0 ? errno : EPROTO);
            if (result == MNL_CB_STOP) return {};
        }
        // WaitReadable is reached with an empty socket only, so this check keeps a steady flow of
        // datagrams from holding the call past the deadline.
        if (std::chrono::steady_clock::now() >= deadline) return Errno(ETIMEDOUT);
    }
}

// The walk ends as soon as the bytes left hold no complete message, so a length of 0 calls
// nothing.
void ForEachMessage(const char* data, std::size_t length, const std::function<void(const nlmsghdr&)>& each) {
    auto remaining = static_cast<int>(length);
    for (auto* message = reinterpret_cast<const nlmsghdr*>(data); ::mnl_nlmsg_ok(message, remaining);
         message = ::mnl_nlmsg_next(message, &remaining))
        each(*message);
}

}  // namespace veyra::platform::netlink
