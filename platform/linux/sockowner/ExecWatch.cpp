/*
 * Watches the kernel's process events to have new programs read ahead and outdated details
 * forgotten. A thread in Run waits on the event socket, takes a batch through TakeLocked, which
 * tells the listeners what to forget, and then offers the recent execs for prefetch within a
 * per-user and a total share. Settle drains the same socket from a caller's thread, so m_takeLock
 * serialises the two. Counts and shares are guarded by m_countLock, and an eventfd stops the
 * thread.
 */
#include "linux/sockowner/ExecWatch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/connector.h>
#include <linux/filter.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "linux/sockowner/ProcessEvents.h"

namespace veyra::platform {
namespace {

// Room for a burst of execs while the thread rests (the events of other kinds are filtered out).
constexpr int kEventBuffer = 256 * 1024;

// Only exec and user-change events reach the socket (the kernel sends every process's fork and
// exit too, which would wake the thread for nothing): a filter on the event's kind, which follows
// the netlink header and the connector's message. The filter's loads read in network order.
bool FilterExecAndUid(int fd) {
    // The event's kind is the first field of its data: 16 bytes of netlink header and 20 of
    // connector message put it at offset 36.
    constexpr uint32_t kWhat = NLMSG_HDRLEN + sizeof(cn_msg);
    // The jump numbers count the instructions to skip on a match: 2 from the exec test and 1 from
    // the user-change test both land on the last return, which accepts. Anything else falls
    // through to the return of 0, which drops the message. Adding an instruction means adjusting
    // both.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kWhat),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_EXEC), 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_UID), 1, 0),
        BPF_STMT(BPF_RET | BPF_K, 0),
        BPF_STMT(BPF_RET | BPF_K, 0xffff),
    };
    const sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

// The kernel stamps process events from this same monotonic clock, so Run can subtract an event's
// timestamp from it.
uint64_t MonotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

// Null when the events cannot be joined or filtered, or a descriptor could not be opened. The
// thread starts last, once all it uses is in place; its raw pointer stays good because the
// destructor joins it.
std::shared_ptr<ExecWatch> ExecWatch::Start(std::vector<Listener> listeners, std::string procRoot,
                                            std::chrono::nanoseconds maxAge) {
    netlink::Channel channel = JoinProcessEvents(kEventBuffer);
    if (!channel.Valid() || !FilterExecAndUid(channel.Fd())) return nullptr;
    std::shared_ptr<ExecWatch> watch(
        new ExecWatch(std::move(channel), std::move(listeners), std::move(procRoot), maxAge));
    if (watch->m_procDir < 0 || watch->m_stop < 0) return nullptr;
    watch->m_thread = std::thread([raw = watch.get()] { raw->Run(); });
    return watch;
}

ExecWatch::ExecWatch(netlink::Channel channel, std::vector<Listener> listeners, std::string procRoot,
                     std::chrono::nanoseconds maxAge)
    : m_channel(std::move(channel)),
      m_listeners(std::move(listeners)),
      m_procRoot(std::move(procRoot)),
      m_maxAgeNs(static_cast<uint64_t>(std::max<int64_t>(0, maxAge.count()))) {
    m_procDir = ::open(m_procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    m_stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_total.tokens = kTotalBurst;
    m_total.filled = std::chrono::steady_clock::now();
}

// Run never reads the eventfd, so it stays readable and ends whichever poll the thread is in or
// reaches next. The descriptors are closed only after the join, as the thread uses both.
ExecWatch::~ExecWatch() {
    if (m_thread.joinable()) {
        const uint64_t one = 1;
        (void)!::write(m_stop, &one, sizeof one);
        m_thread.join();
    }
    if (m_stop >= 0) ::close(m_stop);
    if (m_procDir >= 0) ::close(m_procDir);
}

ExecWatch::Counts ExecWatch::GetCounts() const {
    std::lock_guard lock(m_countLock);
    return m_counts;
}

// Returns after the listeners were told of the events taken, including a batch the thread was in
// the middle of. With no list given, execs taken here lead to forgetting but not to a prefetch.
void ExecWatch::Settle() {
    std::lock_guard lock(m_takeLock);
    TakeLocked(nullptr);
}

// A prefetch that proved useful gives back part of its cost, up to the full burst. A user whose
// share was let go meanwhile gets no credit, but the total still does.
void ExecWatch::Used(uint32_t uid) {
    std::lock_guard lock(m_countLock);
    ++m_counts.used;
    m_total.tokens = std::min<double>(kTotalBurst, m_total.tokens + kCredit);
    const auto user = m_users.find(uid);
    if (user != m_users.end()) user->second.tokens = std::min<double>(kPerUserBurst, user->second.tokens + kCredit);
}

// A token bucket: time since the last call refills it, and one whole token is spent per success.
// At 2 a second, 0.5 tokens and 0.4 seconds make 1.3, so the call succeeds and leaves 0.3. A
// refusal keeps the refill, so fractions add up.
bool ExecWatch::Take(Share& share, double perSecond, double burst, std::chrono::steady_clock::time_point now) {
    const double elapsed = std::chrono::duration<double>(now - share.filled).count();
    share.tokens = std::min(burst, share.tokens + elapsed * perSecond);
    share.filled = now;
    if (share.tokens < 1) return false;
    share.tokens -= 1;
    return true;
}

// The caller holds m_takeLock, which also guards m_buffer; the listeners' forget and forgetAll run
// under it.
void ExecWatch::TakeLocked(std::vector<Started>* started) {
    uint64_t events = 0;
    // The thread takes a batch at a time (a burst is read ahead newest first, in turn by user).
    const bool lost =
        ReadProcessEventMessages(m_channel.Fd(), m_buffer, 32, started != nullptr, [&](const nlmsghdr& header) {
            proc_event event;
            if (!EventOf(header, event)) return;
            uint32_t pid = 0;
            // The thread group id is the process's pid, the name it has under /proc, whichever
            // thread caused the event.
            if (event.what == proc_event::PROC_EVENT_EXEC)
                pid = static_cast<uint32_t>(event.event_data.exec.process_tgid);
            else if (event.what == proc_event::PROC_EVENT_UID)
                pid = static_cast<uint32_t>(event.event_data.id.process_tgid);
            else
                return;
            ++events;
            // Both kinds of event make kept details wrong, so forgetting comes before any prefetch
            // of the same pid.
            for (const Listener& listener : m_listeners)
                if (listener.forget) listener.forget(pid);
            if (started != nullptr && event.what == proc_event::PROC_EVENT_EXEC)
                started->push_back({pid, static_cast<uint64_t>(event.timestamp_ns)});
        });
    // With events lost, nobody can tell which processes changed, so everything is forgotten and
    // nothing of this batch is read ahead.
    if (lost) {
        for (const Listener& listener : m_listeners)
            if (listener.forgetAll) listener.forgetAll();
        if (started != nullptr) started->clear();
    }
    std::lock_guard lock(m_countLock);
    m_counts.events += events;
    m_counts.lost += lost ? 1 : 0;
}

void ExecWatch::Run() {
    std::vector<Started> started;
    std::vector<uint32_t> done;
    auto second = std::chrono::steady_clock::now();
    uint64_t eventsThisSecond = 0;
    for (;;) {
        pollfd waits[2] = {{m_channel.Fd(), POLLIN, 0}, {m_stop, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Stopping is looked at before events, so a steady stream of them cannot delay the
        // destructor.
        if (waits[1].revents != 0) return;
        if ((waits[0].revents & POLLIN) == 0) continue;
        started.clear();
        {
            std::lock_guard lock(m_takeLock);
            TakeLocked(&started);
        }
        uint64_t prefetched = 0, passedOver = 0;
        // The newest first: an older one has had longer to make its first flow.
        done.clear();
        const uint64_t now = MonotonicNs();
        const auto clock = std::chrono::steady_clock::now();
        for (auto it = started.rbegin(); it != started.rend(); ++it) {
            // A pid that executed twice in the batch is handled once, by its newest event.
            if (std::find(done.begin(), done.end(), it->pid) != done.end()) continue;
            done.push_back(it->pid);
            // The first test keeps the unsigned difference from wrapping when the event is stamped
            // later than now.
            if (now > it->timestamp && now - it->timestamp > m_maxAgeNs) {
                ++passedOver;
                continue;
            }
            char name[16];
            std::snprintf(name, sizeof name, "%u", it->pid);
            struct stat status {};
            if (::fstatat(m_procDir, name, &status, 0) != 0) continue;  // ended already
            const auto uid = static_cast<uint32_t>(status.st_uid);
            // Used changes the same shares from other threads. The lock is released before the
            // listeners' prefetch is called, so slow reads there do not hold up Used or GetCounts.
            std::unique_lock shares(m_countLock);
            auto user = m_users.find(uid);
            if (user == m_users.end()) {
                if (m_users.size() >= kUsersCounted) {
                    // The share of the user whose last program is the oldest is let go (a full one).
                    auto oldest = std::min_element(m_users.begin(), m_users.end(), [](const auto& a, const auto& b) {
                        return a.second.filled < b.second.filled;
                    });
                    m_users.erase(oldest);
                }
                user = m_users.emplace(uid, Share{static_cast<double>(kPerUserBurst), clock}).first;
            }
            // The user's share first: a user over it takes nothing of the total.
            Share before = user->second;
            if (!Take(user->second, kPerUserPerSecond, kPerUserBurst, clock)) {
                ++passedOver;
                continue;
            }
            if (!Take(m_total, kTotalPerSecond, kTotalBurst, clock)) {
                // Puts back the token and the refill time together: the program was not read
                // ahead, so its user pays nothing.
                user->second = before;
                ++passedOver;
                continue;
            }
            shares.unlock();
            ++prefetched;
            for (const Listener& listener : m_listeners)
                if (listener.prefetch) listener.prefetch(it->pid, uid, m_procDir);
        }
        {
            std::lock_guard lock(m_countLock);
            ++m_counts.wakes;
            m_counts.prefetched += prefetched;
            m_counts.passedOver += passedOver;
        }
        // At most so many events a second: the rest of the second is slept through.
        const auto after = std::chrono::steady_clock::now();
        if (after - second >= std::chrono::seconds(1)) {
            second = after;
            eventsThisSecond = 0;
        }
        // Counts the execs taken in, prefetched or not; user changes are not in the list.
        eventsThisSecond += started.size();
        int rest = 0;
        // If the limit is reached 300 ms into the second, the thread rests 700 ms; the minimum of
        // 1 ms avoids a poll that does not wait at all.
        if (eventsThisSecond >= kEventsPerSecond)
            rest = static_cast<int>(std::max<int64_t>(
                1, std::chrono::duration_cast<std::chrono::milliseconds>(second + std::chrono::seconds(1) - after)
                       .count()));
        else if (prefetched == 0 && passedOver > 0)
            // Only programs over their shares (a build's): the next ones are taken in together.
            rest = static_cast<int>(kRestPassedOver.count());
        if (rest > 0) {
            // Waits on the stop descriptor alone, so new events queue in the socket without waking
            // the thread, while Settle can still take them.
            pollfd stop{m_stop, POLLIN, 0};
            if (::poll(&stop, 1, rest) > 0) return;
        }
    }
}

}  // namespace veyra::platform
