/*
 * Runs statistics writes in order, on the caller's thread when nothing stands in front of them,
 * otherwise on the queue's own thread. Submit takes the direct path or queues, while Post goes
 * only through the deque. Run sleeps until writes are due and hands them to Drain, which readies
 * the file and calls RunBatch until the deque is empty, gathers or meets a lock. m_mutex guards
 * the changing state but is released while a write, the preparation or a transaction runs, so
 * senders can queue meanwhile. RunBatch removes a waiting write only after it ran, which Flush
 * relies on.
 */
#include "veyra_us/rtstats/StatsWriteQueue.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "logging/TraceLog.h"
#include "veyra_us/rtstats/StatsDatabase.h"

namespace veyra::rtstats {

using logging::eLogError;
using logging::eLogNotice;
using logging::eLogWarning;

StatsWriteQueue::StatsWriteQueue(Write prepare, std::chrono::milliseconds retryPeriod, std::size_t maxWaiting,
                                 Batching batching)
    : m_prepare(std::move(prepare)),
      m_retryPeriod(retryPeriod),
      m_maxWaiting(maxWaiting > 0 ? maxWaiting : 1),
      m_batching(std::move(batching)),
      m_ready(!m_prepare) {
    // Started last, since Run reads the other members at once.
    m_thread = std::thread([this] { Run(); });
}

StatsWriteQueue::~StatsWriteQueue() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_progress.notify_all();
    m_thread.join();
    // The thread has ended and m_stopping rules out gathering, so this Drain works through all
    // that is left, on the destroying thread, until a lock stops it.
    std::unique_lock lock(m_mutex);
    if (!Drain(lock) && !m_waiting.empty()) {
        VEYRA_TRACE(eLogError, "Statistics database still locked at stop: %zu writes lost", m_waiting.size());
        m_waiting.clear();
    }
}

std::size_t StatsWriteQueue::Waiting() const {
    std::lock_guard lock(m_mutex);
    return m_waiting.size();
}

void StatsWriteQueue::NoteLocked() {
    if (m_lockNoted) return;
    m_lockNoted = true;
    VEYRA_TRACE(eLogWarning, "Statistics database locked by another process: writes wait until it is free");
}

bool StatsWriteQueue::Enqueue(Write write) {
    if (m_waiting.size() >= m_maxWaiting) {
        // Full: the new write goes (the first one may be running at this moment, and those waiting
        // keep their order).
        ++m_dropped;
        return false;
    }
    // A number is taken only by an accepted write, so a drop leaves no gap in the numbers that
    // Flush and RunBatch compare.
    m_waiting.emplace_back(m_next++, std::move(write));
    m_wake.notify_all();
    return true;
}

void StatsWriteQueue::Submit(Write write) {
    {
        std::lock_guard lock(m_mutex);
        // Running directly in these cases would overtake writes that wait or are being run.
        if (!m_ready || !m_waiting.empty() || m_draining) {
            if (!m_ready || m_blocked) NoteLocked();
            (void)Enqueue(std::move(write));
            m_drainUpTo = m_next;  // no gathering in front of it
            return;
        }
    }
    // Runs without m_mutex, so a slow write holds up neither Post nor the queue's thread. The
    // write is called, not moved, so that it can still be queued after a lock conflict.
    try {
        write();
    } catch (const std::exception& error) {
        if (!util::IsLockConflict(error)) {
            VEYRA_TRACE(eLogError, "Statistics write failed: %s", error.what());
            return;
        }
        std::lock_guard lock(m_mutex);
        NoteLocked();
        (void)Enqueue(std::move(write));
    }
}

bool StatsWriteQueue::Post(Write write) {
    std::lock_guard lock(m_mutex);
    // The first of a batch: the others come within the period (while writes wait, the period runs).
    if (m_waiting.empty()) m_gatherUntil = std::chrono::steady_clock::now() + m_batching.gather;
    return Enqueue(std::move(write));
}

void StatsWriteQueue::Flush() {
    std::unique_lock lock(m_mutex);
    // m_next is the number the next write will get: with 7, 8 and 9 waiting it is 10, and the wait
    // ends once the front is 10 or later or nothing waits. A queued write must not call this, as
    // it would wait for itself.
    const uint64_t upTo = m_next;
    m_drainUpTo = std::max(m_drainUpTo, upTo);
    m_wake.notify_all();
    m_progress.wait(
        lock, [this, upTo] { return m_blocked || m_stopping || m_waiting.empty() || m_waiting.front().first >= upTo; });
}

bool StatsWriteQueue::Drain(std::unique_lock<std::mutex>& lock) {
    if (!m_ready) {
        const Write prepare = m_prepare;
        lock.unlock();
        bool locked = false;
        try {
            prepare();
        } catch (const std::exception& error) {
            locked = util::IsLockConflict(error);
            // Any other failure: the writes say their own.
            if (!locked) VEYRA_TRACE(eLogError, "Statistics database could not be prepared: %s", error.what());
        }
        lock.lock();
        if (locked) return Blocked();
        // Also reached when the preparation failed for another reason than a lock: it is not tried
        // again.
        m_ready = true;
        m_blocked = false;
        VEYRA_TRACE(eLogNotice, "Statistics database opened after another process's lock");
    }
    // A long queue takes several rounds: of 600 writes 512 run first, and the other 88 gather for
    // a new period unless m_drainUpTo covers them.
    while (!m_waiting.empty() && !Gathering()) {
        if (!RunBatch(lock)) return Blocked();
        m_blocked = false;
        m_progress.notify_all();
        // What came while the batch ran gathers anew.
        if (!m_waiting.empty()) m_gatherUntil = std::chrono::steady_clock::now() + m_batching.gather;
    }
    // The rest only gathers. The lock note and the count of dropped writes are kept until the
    // deque is empty.
    if (!m_waiting.empty()) return true;
    m_lockNoted = false;
    if (m_dropped > 0) {
        VEYRA_TRACE(eLogError, "Statistics database was locked too long: %zu writes dropped, at most %zu wait",
                    m_dropped, m_maxWaiting);
        m_dropped = 0;
    }
    return true;
}

// Needs at least one waiting write, as the last number is read at count - 1.
bool StatsWriteQueue::RunBatch(std::unique_lock<std::mutex>& lock) {
    const std::size_t count = std::min(m_waiting.size(), kMaxBatch);
    std::vector<Write> batch;
    batch.reserve(count);
    // Copies, because a write that meets the lock must still be in the deque for the next try.
    for (std::size_t i = 0; i < count; ++i) batch.push_back(m_waiting[i].second);
    const uint64_t last = m_waiting[count - 1].first;
    m_draining = true;
    lock.unlock();
    bool locked = false;
    bool transaction = false;
    const auto failed = [&locked](const std::exception& error) {
        locked = util::IsLockConflict(error);
        if (!locked) VEYRA_TRACE(eLogError, "Statistics write failed: %s", error.what());
    };
    if (m_batching.begin && count > 1) {
        try {
            m_batching.begin();
            transaction = true;
        } catch (const std::exception& error) {
            failed(error);  // any other failure: each write stands alone
        }
    }
    std::size_t ran = 0;
    // A write that fails for another reason counts as run and is not repeated. Without a
    // transaction, a lock at the third of five writes leaves ran at 2: two leave the deque and
    // three wait.
    for (; ran < count && !locked; ++ran) {
        try {
            batch[ran]();
        } catch (const std::exception& error) {
            failed(error);
            if (locked) break;
        }
    }
    if (transaction) {
        if (!locked) {
            try {
                m_batching.commit();
            } catch (const std::exception& error) {
                // If this is no lock conflict, the batch is undone but ran keeps its count, so
                // these writes leave the deque and are not tried again.
                failed(error);
                if (m_batching.rollback) m_batching.rollback();
            }
        }
        if (locked) {
            if (m_batching.rollback) m_batching.rollback();
            ran = 0;  // undone: all wait
        }
    }
    batch.clear();  // the copies go before the lock is taken again
    lock.lock();
    m_draining = false;
    // (dropped meanwhile when the queue overflowed: only new writes are, never waiting ones)
    for (; ran > 0 && !m_waiting.empty() && m_waiting.front().first <= last; --ran) m_waiting.pop_front();
    return !locked;
}

bool StatsWriteQueue::Gathering() {
    return m_ready && !m_blocked && !m_stopping && !m_waiting.empty() && m_waiting.front().first >= m_drainUpTo &&
           std::chrono::steady_clock::now() < m_gatherUntil;
}

bool StatsWriteQueue::Blocked() {
    NoteLocked();
    // Lets waiting Flush calls return, since the other process may hold its lock for long.
    m_blocked = true;
    m_progress.notify_all();
    return false;
}

void StatsWriteQueue::Run() {
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        // Skipped while the file is not ready, even with nothing waiting, so that Drain prepares
        // it ahead of the first write.
        if (m_ready && m_waiting.empty()) {
            m_wake.wait(lock, [this] { return m_stopping || !m_waiting.empty(); });
            continue;
        }
        if (Gathering()) {
            m_wake.wait_until(lock, m_gatherUntil, [this] { return !Gathering(); });
            continue;
        }
        if (Drain(lock)) continue;
        // New writes notify m_wake too, but only a stop cuts the retry period short.
        m_wake.wait_for(lock, m_retryPeriod, [this] { return m_stopping; });
    }
}

}  // namespace veyra::rtstats
