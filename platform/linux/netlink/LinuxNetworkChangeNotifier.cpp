/*
 * Turns rtnetlink messages into callbacks on a thread of its own. SetCallback opens a socket for a
 * source, CreateCallbackQueue starts the thread, and Schedule, which needs both, lets the thread
 * poll that socket. Sources and queues are shared under m_mutex, and each change to them writes to
 * an eventfd so that the thread leaves poll and takes a new snapshot. Replaced or released queues
 * are told to stop but joined only in the destructor.
 */
#include "linux/netlink/LinuxNetworkChangeNotifier.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "linux/netlink/NetlinkChannel.h"

namespace veyra::platform {

namespace {

boost::system::error_code Errno(int value) {
    return boost::system::error_code(value, boost::system::system_category());
}

constexpr uint32_t kReachabilityGroups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
constexpr uint32_t kGlobalStateGroups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;

// The address family is not checked, so default routes of IPv4 and IPv6 both match.
bool IsDefaultRouteMessage(const nlmsghdr* header) {
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
    if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) return false;
    uint32_t table = route->rtm_table;
    int length = static_cast<int>(RTM_PAYLOAD(header));
    // The full table number in RTA_TABLE replaces the 8-bit one from the header.
    for (const rtattr* attr = RTM_RTA(route); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
        if (attr->rta_type == RTA_TABLE && RTA_PAYLOAD(attr) >= sizeof(uint32_t))
            table = *static_cast<const uint32_t*>(RTA_DATA(attr));
    }
    return table == RT_TABLE_MAIN;
}

bool IsGlobalAddressMessage(const nlmsghdr* header) {
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return false;
    const auto* address = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
    return address->ifa_scope == RT_SCOPE_UNIVERSE;
}

}  // namespace

namespace netlink {

int CountNotifications(const void* data, size_t length, LinuxNetworkChangeNotifier::Kind kind) {
    int count = 0;
    auto remaining = static_cast<unsigned int>(length);
    for (auto* header = static_cast<const nlmsghdr*>(data); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
        switch (header->nlmsg_type) {
            case RTM_NEWLINK:
            case RTM_DELLINK:
                if (kind == LinuxNetworkChangeNotifier::eReachability) ++count;
                break;
            case RTM_NEWROUTE:
            case RTM_DELROUTE:
                if (kind == LinuxNetworkChangeNotifier::eReachability && IsDefaultRouteMessage(header)) ++count;
                break;
            case RTM_NEWADDR:
            case RTM_DELADDR:
                if (kind == LinuxNetworkChangeNotifier::eGlobalState && IsGlobalAddressMessage(header)) ++count;
                break;
            default:
                break;
        }
    }
    return count;
}

}  // namespace netlink

LinuxNetworkChangeNotifier::Socket::Socket(netlink::Channel opened) : channel(std::move(opened)) {}

LinuxNetworkChangeNotifier::Socket::~Socket() = default;

LinuxNetworkChangeNotifier::Queue::~Queue() {
    // The thread polls wakeFd, so it must have ended before the descriptor is closed. It is not
    // joinable if it could not be started.
    if (thread.joinable()) thread.join();
    if (wakeFd >= 0) ::close(wakeFd);
}

LinuxNetworkChangeNotifier::LinuxNetworkChangeNotifier(std::string netnsPath) : m_netnsPath(std::move(netnsPath)) {}

// Must not run on a queue thread, that is, from a callback, because that thread would then have to
// join itself.
LinuxNetworkChangeNotifier::~LinuxNetworkChangeNotifier() {
    RemoveReachability();
    RemoveGlobalState();
    ReleaseCallbackQueue();
    // The queues are moved out under the lock and joined without it: RunQueue takes m_mutex, so
    // joining while holding it would deadlock.
    std::vector<std::shared_ptr<Queue>> released;
    {
        std::lock_guard lock(m_mutex);
        released.swap(m_released);
    }
    released.clear();  // joins every queue thread
}

boost::system::error_code LinuxNetworkChangeNotifier::CreateCallbackQueue() {
    auto queue = std::make_shared<Queue>();
    queue->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (queue->wakeFd < 0) return Errno(errno);
    std::lock_guard lock(m_mutex);
    // The former queue is stopped before the new thread starts. Scheduled sources stay scheduled
    // and pass to the new queue.
    if (m_queue) {
        m_queue->stop = true;
        WakeLocked();
        m_released.push_back(std::move(m_queue));
    }
    try {
        // The raw pointer stays valid because the Queue remains in m_queue or m_released until its
        // thread is joined. The new thread waits at its first lock until this method returns.
        queue->thread = std::thread([this, raw = queue.get()] { RunQueue(raw); });
    } catch (const std::system_error& e) {
        // A zero code would read as success, so EAGAIN stands in for it. The former queue is
        // already released by then, and Schedule reports ENXIO until another is created.
        return e.code().value() ? Errno(e.code().value()) : Errno(EAGAIN);
    }
    m_queue = std::move(queue);
    return {};
}

void LinuxNetworkChangeNotifier::ReleaseCallbackQueue() {
    std::lock_guard lock(m_mutex);
    if (!m_queue) return;
    // The flag is set before the wake-up, so the woken thread finds it when it tests its loop
    // condition.
    m_queue->stop = true;
    WakeLocked();
    // The thread may be inside a callback: it is joined later, never here.
    m_released.push_back(std::move(m_queue));
}

// The caller holds m_mutex. The eventfd stays readable until it is read, so a wake-up sent just
// before poll begins is not lost.
void LinuxNetworkChangeNotifier::WakeLocked() {
    if (!m_queue) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_queue->wakeFd, &one, sizeof one);
}

boost::system::error_code LinuxNetworkChangeNotifier::SetReachabilityCallback(Callback callback, void* context) {
    return SetCallback(eReachability, kReachabilityGroups, callback, context);
}
boost::system::error_code LinuxNetworkChangeNotifier::ScheduleReachability() { return Schedule(eReachability); }
void LinuxNetworkChangeNotifier::RemoveReachability() { Remove(eReachability); }

boost::system::error_code LinuxNetworkChangeNotifier::SetGlobalStateCallback(Callback callback, void* context) {
    return SetCallback(eGlobalState, kGlobalStateGroups, callback, context);
}
boost::system::error_code LinuxNetworkChangeNotifier::ScheduleGlobalState() { return Schedule(eGlobalState); }
void LinuxNetworkChangeNotifier::RemoveGlobalState() { Remove(eGlobalState); }

// The socket is opened before the lock is taken, and a failure leaves the existing source as it
// was. Success clears the scheduled flag, so Schedule must be called again after each new
// callback.
boost::system::error_code LinuxNetworkChangeNotifier::SetCallback(Kind kind, uint32_t groups, Callback callback,
                                                                  void* context) {
    boost::system::error_code error;
    netlink::Channel channel = netlink::Channel::Open(NETLINK_ROUTE, groups, error, m_netnsPath);
    if (!channel.Valid()) return error;
    auto socket = std::make_shared<Socket>(std::move(channel));
    std::lock_guard lock(m_mutex);
    Source& source = m_sources[kind];
    source.socket = std::move(socket);
    source.callback = callback;
    source.context = context;
    source.scheduled = false;
    WakeLocked();
    return {};
}

boost::system::error_code LinuxNetworkChangeNotifier::Schedule(Kind kind) {
    std::lock_guard lock(m_mutex);
    Source& source = m_sources[kind];
    // EBADF means that no callback has been set for this source, ENXIO that there is no callback
    // queue.
    if (!source.socket) return Errno(EBADF);
    if (!m_queue) return Errno(ENXIO);
    source.scheduled = true;
    WakeLocked();
    return {};
}

// Does not wait for a callback already under way, so its context must stay valid until that call
// has ended.
void LinuxNetworkChangeNotifier::Remove(Kind kind) {
    std::lock_guard lock(m_mutex);
    Source& source = m_sources[kind];
    source = Source{};
    WakeLocked();  // the queue thread lets go of the socket
}

void LinuxNetworkChangeNotifier::RunQueue(Queue* queue) {
    std::vector<char> buffer(64 * 1024);
    while (!queue->stop.load()) {
        // These copies keep the sockets open while poll uses their descriptors, even if a source
        // is removed or replaced meanwhile.
        std::shared_ptr<Socket> sockets[2];
        {
            std::lock_guard lock(m_mutex);
            for (int kind = 0; kind < 2; ++kind)
                if (m_sources[kind].scheduled) sockets[kind] = m_sources[kind].socket;
        }
        // poll skips negative descriptors, so a source that is not scheduled keeps its place in
        // the array without effect.
        pollfd fds[3] = {{queue->wakeFd, POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
        for (int kind = 0; kind < 2; ++kind)
            if (sockets[kind]) fds[kind + 1].fd = sockets[kind]->channel.Fd();
        const int ready = ::poll(fds, 3, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Reading resets the eventfd counter; otherwise the next poll would return at once, again
        // and again.
        if (fds[0].revents & POLLIN) {
            uint64_t value = 0;
            [[maybe_unused]] const ssize_t got = ::read(queue->wakeFd, &value, sizeof value);
        }
        for (int kind = 0; kind < 2 && !queue->stop.load(); ++kind) {
            // POLLERR is accepted too, because a receive queue overflow is reported as a socket
            // error that Receive has to fetch.
            if (!sockets[kind] || !(fds[kind + 1].revents & (POLLIN | POLLERR))) continue;
            int count = 0;
            for (;;) {
                std::size_t got = 0;
                const auto error = sockets[kind]->channel.Receive(buffer, got);
                if (error == boost::system::errc::no_buffer_space) {  // notifications were lost: something changed
                    // What was lost is unknown, so an overflow counts as one notification for
                    // either source, and reading goes on.
                    ++count;
                    continue;
                }
                if (error || got == 0) break;
                count += netlink::CountNotifications(buffer.data(), got, static_cast<Kind>(kind));
            }
            // A count of 3 gives three calls. The source is looked up again before each one, so a
            // callback that removes its own source ends the remaining calls.
            for (int i = 0; i < count; ++i) {
                Callback callback = nullptr;
                void* context = nullptr;
                {
                    std::lock_guard lock(m_mutex);
                    const Source& source = m_sources[kind];
                    // Comparing the sockets detects a source that was set anew since the snapshot;
                    // notifications from the old socket must not reach the new callback.
                    if (source.socket != sockets[kind] || !source.scheduled || queue->stop.load()) break;
                    callback = source.callback;
                    context = source.context;
                }
                // Called without the lock, so that a callback may itself schedule, remove or
                // release the queue.
                if (callback) callback(context);
            }
        }
    }
}

std::shared_ptr<NetworkChangeNotifier> CreateNetworkChangeNotifier(const std::string& netnsPath) {
    return std::make_shared<LinuxNetworkChangeNotifier>(netnsPath);
}

}  // namespace veyra::platform
