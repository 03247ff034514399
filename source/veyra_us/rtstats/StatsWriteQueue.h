#pragma once
// The statistics writes that meet another process's lock on the file (the speed-test tool writes the
// same database) wait here, in order, until the lock goes, instead of being lost. While writes wait,
// later ones queue behind them, so that a tunnel's disconnection never overtakes its connection. The
// queue is bounded: while it is full a new write is dropped (and counted in the trace). A thread
// of its own retries the first write, and first of all the schema of a file that was locked when the
// component opened it. Records sent on a connection's way (a new flow's owner check, a DNS answer) are
// posted: their writes run on that thread, never on the sender's, in order with all the others.
//
// Posted writes gather for a while (the batching's period) and the thread writes what waits in one
// transaction: a synced write of the file per period, not per record (per new connection). What is
// lost when the process ends abruptly: the posted records of the last period. A lock conflict within
// a transaction rolls it back, and its writes wait as a single write would. The connection is
// shared: a statement another thread runs while a transaction is open is part of it (committed
// with it, undone only when another process's lock rolls it back). A write submitted while posted
// ones gather ends the gathering: all are written at once, in order, on the queue's thread.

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

// How the queue thread's writes become one transaction; without begin, each write stands alone.
struct StatsWriteBatching {
    std::function<void()> begin;          // throws a lock conflict while another process holds the file
    std::function<void()> commit;         // likewise (the transaction is then rolled back)
    std::function<void()> rollback;       // of an open transaction, if any; never throws
    std::chrono::milliseconds gather{0};  // how long posted writes wait for others
};

class StatsWriteQueue {
public:
    using Write = std::function<void()>;
    static constexpr std::size_t kDefaultMaxWaiting = 20000;
    // The most writes of one transaction (the connection's page cache holds what they change).
    static constexpr std::size_t kMaxBatch = 512;

    using Batching = StatsWriteBatching;

    // `prepare` readies the file (its schema) before the first write; it throws a lock conflict while
    // the file is locked. Null: the file is ready.
    StatsWriteQueue(Write prepare, std::chrono::milliseconds retryPeriod, std::size_t maxWaiting = kDefaultMaxWaiting,
                    Batching batching = {});
    // Stops the retries; writes still waiting are tried once more, in order, until one meets the lock.
    ~StatsWriteQueue();
    StatsWriteQueue(const StatsWriteQueue&) = delete;
    StatsWriteQueue& operator=(const StatsWriteQueue&) = delete;

    // Runs the write at once unless earlier writes wait or the file is not ready; a write that throws
    // a lock conflict waits. Any other exception of the write is its own to handle (it is logged here).
    void Submit(Write write);
    // Runs the write on the queue's own thread (the caller never waits for the file or its sync), in
    // order with every write submitted or posted before it, at most the gathering period later;
    // bounded like the waiting ones. False when the full queue dropped it.
    bool Post(Write write);
    // Returns once every write posted or waiting at the call has run (at once, without gathering), or
    // as soon as they wait for another process's lock (they run when it goes).
    void Flush();
    // Writes posted or waiting for another process's lock.
    std::size_t Waiting() const;

private:
    bool Enqueue(Write write);  // with m_mutex held; false: dropped (full)
    void NoteLocked();          // with m_mutex held: the first write of a lock's time says so
    void Run();
    // Prepares the file and runs waiting writes, a batch at a time, until one meets the lock or
    // the rest gather; false when they met the lock.
    bool Drain(std::unique_lock<std::mutex>& lock);
    // Runs one batch of the waiting writes; false when it met the lock.
    bool RunBatch(std::unique_lock<std::mutex>& lock);
    bool Blocked();    // with m_mutex held: a try met the lock (false)
    bool Gathering();  // with m_mutex held: the waiting writes wait for others

    Write m_prepare;
    const std::chrono::milliseconds m_retryPeriod;
    const std::size_t m_maxWaiting;
    const Batching m_batching;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_progress;                // a waiting write ran, or the writes met a lock
    std::deque<std::pair<uint64_t, Write>> m_waiting;  // numbered, so that a drop never hides which one ran
    uint64_t m_next = 0;
    uint64_t m_drainUpTo = 0;  // writes numbered below are written without gathering
    std::chrono::steady_clock::time_point m_gatherUntil;
    bool m_ready;
    bool m_stopping = false;
    bool m_draining = false;
    bool m_blocked = false;    // the last try met another process's lock
    bool m_lockNoted = false;  // the lock was traced; again once all waiting writes ran
    std::size_t m_dropped = 0;
    std::thread m_thread;
};

}  // namespace veyra::rtstats
