#pragma once
// The statistics writes that meet another process's lock on the file (the speed-test tool writes the
// same database) wait here, in order, until the lock goes, instead of being lost. While writes wait,
// later ones queue behind them, so that a tunnel's disconnection never overtakes its connection. The
// queue is bounded: while it is full a new write is dropped (and counted in the trace). A thread
// of its own retries the first write, and first of all the schema of a file that was locked when the
// component opened it. Records sent on a connection's way (a new flow's owner check, a DNS answer) are
// posted: their writes run on that thread, never on the sender's, in order with all the others.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace veyra::rtstats {

class StatsWriteQueue {
public:
    using Write = std::function<void()>;
    static constexpr std::size_t kDefaultMaxWaiting = 20000;

    // `prepare` readies the file (its schema) before the first write; it throws a lock conflict while
    // the file is locked. Null: the file is ready.
    StatsWriteQueue(Write prepare, std::chrono::milliseconds retryPeriod, std::size_t maxWaiting = kDefaultMaxWaiting);
    // Stops the retries; writes still waiting are tried once more, in order, until one meets the lock.
    ~StatsWriteQueue();
    StatsWriteQueue(const StatsWriteQueue&) = delete;
    StatsWriteQueue& operator=(const StatsWriteQueue&) = delete;

    // Runs the write at once unless earlier writes wait or the file is not ready; a write that throws
    // a lock conflict waits. Any other exception of the write is its own to handle (it is logged here).
    void Submit(Write write);
    // Runs the write on the queue's own thread (the caller never waits for the file or its sync), in
    // order with every write submitted or posted before it; bounded like the waiting ones.
    void Post(Write write);
    // Returns once every write posted or waiting at the call has run, or as soon as they wait for
    // another process's lock (they run when it goes).
    void Flush();
    // Writes posted or waiting for another process's lock.
    std::size_t Waiting() const;

private:
    void Enqueue(Write write);  // with m_mutex held
    void NoteLocked();          // with m_mutex held: the first write of a lock's time says so
    void Run();
    // Prepares the file and runs waiting writes until one meets the lock; true when none waits.
    bool Drain(std::unique_lock<std::mutex>& lock);
    bool Blocked();  // with m_mutex held: a try met the lock (false)

    Write m_prepare;
    const std::chrono::milliseconds m_retryPeriod;
    const std::size_t m_maxWaiting;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_progress;                // a waiting write ran, or the writes met a lock
    std::deque<std::pair<uint64_t, Write>> m_waiting;  // numbered, so that a drop never hides which one ran
    uint64_t m_next = 0;
    bool m_ready;
    bool m_stopping = false;
    bool m_draining = false;
    bool m_blocked = false;    // the last try met another process's lock
    bool m_lockNoted = false;  // the lock was traced; again once all waiting writes ran
    std::size_t m_dropped = 0;
    std::thread m_thread;
};

}  // namespace veyra::rtstats
