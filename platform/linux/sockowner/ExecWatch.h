#pragma once
// The work a new program's first flow would do for its process, done when the program starts
// instead (the kernel's event of its exec), on a thread of its own, off every flow's way: each
// listener reads what it keeps of a process (its descriptor table, its details and executable)
// while the program is still loading, so that its first socket finds them read.
//
// Bounded: each user has a share of programs read ahead, kPerUserPerSecond (at most kPerUserBurst
// at once), and every one that a flow then used gives kCredit back: a user whose programs make
// flows (a script of curls, a browser's helpers) keeps a full share however many it starts, and
// one whose programs make none (a build's compilers) costs at most its share a second. The
// machine's total (kTotalPerSecond, kTotalBurst) bounds them all. The shares are counted apart,
// so that one user's burst never takes another user's; a program over its share costs one look
// at its process directory's owner, and a flood of them wakes the thread once for many
// (kRestPassedOver). The thread takes in at most kEventsPerSecond events a second
// and rests for the rest of it (the kernel drops what does not fit meanwhile: those programs'
// first flows read their processes themselves, as without this). A program that started long
// enough ago (kMaxAge) has likely made its first flow already and is passed over. An agent on a
// machine that starts no programs sleeps.
//
// A program executed anew or a user changed makes what was read of that process before stale: the
// listeners are told to forget it (also for programs not read ahead, and all of what they keep
// where events were lost). Settle() takes in the events sent so far without waiting for the
// thread, so that a reader of what was kept sees every exec and user change before its read.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "linux/netlink/NetlinkChannel.h"

namespace veyra::platform {

class ExecWatch {
public:
    static constexpr uint32_t kPerUserPerSecond = 16;
    static constexpr uint32_t kPerUserBurst = 32;
    static constexpr uint32_t kCredit = 2;
    static constexpr uint32_t kTotalPerSecond = 256;
    static constexpr uint32_t kTotalBurst = 256;
    static constexpr uint32_t kEventsPerSecond = 4096;
    static constexpr std::chrono::milliseconds kMaxAge{50};
    // After a wake that read no program ahead (all over their shares), the thread rests this long,
    // so that a flood of programs wakes it once for many (a program of a user with a share left
    // that comes meanwhile is read ahead late, or by its first flow).
    static constexpr std::chrono::milliseconds kRestPassedOver{5};
    // Users whose share is counted (the oldest share let go beyond).
    static constexpr std::size_t kUsersCounted = 256;

    struct Listener {
        // Reads ahead what it keeps of the process (of that user; procDir: the open process directory).
        std::function<void(uint32_t pid, uint32_t uid, int procDir)> prefetch;
        // What was kept of that process (or of every one) is stale.
        std::function<void(uint32_t pid)> forget;
        std::function<void()> forgetAll;
    };
    struct Counts {
        uint64_t events = 0;      // exec and user-change events taken in
        uint64_t prefetched = 0;  // programs read ahead
        uint64_t passedOver = 0;  // programs over their user's or the total share, or too old
        uint64_t lost = 0;        // times the kernel dropped events
        uint64_t wakes = 0;       // times the thread woke for events
        uint64_t used = 0;        // programs read ahead whose first flow used what was read
    };

    // Joins the process events and starts the thread; null where the events cannot be joined here.
    // maxAge: how old a program may be when the thread comes to it and still be read ahead.
    static std::shared_ptr<ExecWatch> Start(std::vector<Listener> listeners, std::string procRoot = "/proc",
                                            std::chrono::nanoseconds maxAge = kMaxAge);
    ~ExecWatch();
    ExecWatch(const ExecWatch&) = delete;
    ExecWatch& operator=(const ExecWatch&) = delete;

    // Takes in the events sent so far (the listeners forget what they make stale), no program read.
    void Settle();
    // A flow used what was read ahead of a program of that user (its share gets kCredit back).
    void Used(uint32_t uid);
    Counts GetCounts() const;

private:
    struct Share {
        double tokens = 0;
        std::chrono::steady_clock::time_point filled{};
    };
    struct Started {
        uint32_t pid = 0;
        uint64_t timestamp = 0;  // the kernel's monotonic time of the exec, in nanoseconds
    };
    ExecWatch(netlink::Channel channel, std::vector<Listener> listeners, std::string procRoot,
              std::chrono::nanoseconds maxAge);
    void Run();
    // Takes in what has arrived; the execs in started where given. Under m_takeLock.
    void TakeLocked(std::vector<Started>* started);
    static bool Take(Share& share, double perSecond, double burst, std::chrono::steady_clock::time_point now);

    netlink::Channel m_channel;
    const std::vector<Listener> m_listeners;
    const std::string m_procRoot;
    const uint64_t m_maxAgeNs;
    int m_procDir = -1;
    int m_stop = -1;  // an eventfd the destructor signals
    std::mutex m_takeLock;
    std::vector<char> m_buffer;
    mutable std::mutex m_countLock;  // also of the shares
    Counts m_counts;
    Share m_total;
    std::unordered_map<uint32_t, Share> m_users;
    std::thread m_thread;
};

}  // namespace veyra::platform
