/*
 * Decides at each loop's report whether the service manager gets a keep-alive. Register adds an
 * entry and hands out a Loop pointing at it, whose calls end in Report; that stamps the entry and
 * checks all the others. One mutex guards the entries and the send times, which are in the
 * ticker's nanoseconds.
 */
#include "util/threading_us/LoopWatch.h"

#include "logging/TraceLog.h"

namespace veyra::util {

namespace {
int64_t Nanos(std::chrono::milliseconds value) { return std::chrono::nanoseconds(value).count(); }
}  // namespace

std::shared_ptr<LoopWatch> LoopWatch::Create(std::chrono::milliseconds interval, std::function<void()> keepAlive,
                                             std::shared_ptr<Ticker> ticker) {
    return std::shared_ptr<LoopWatch>(
        new LoopWatch(interval, std::move(keepAlive), ticker ? std::move(ticker) : GetDefaultTicker()));
}

LoopWatch::LoopWatch(std::chrono::milliseconds interval, std::function<void()> keepAlive,
                     std::shared_ptr<Ticker> ticker)
    : m_interval(interval), m_keepAlive(std::move(keepAlive)), m_ticker(std::move(ticker)) {}

std::unique_ptr<LoopWatch::Loop> LoopWatch::Register(const std::string& name) {
    std::lock_guard lock(m_mutex);
    m_entries.push_back(Entry{name, m_ticker->Now(), false});
    // The Loop shares ownership of the watch, so its destructor can still remove the entry; list
    // iterators stay valid while other entries come and go.
    return std::unique_ptr<Loop>(new Loop(shared_from_this(), std::prev(m_entries.end())));
}

LoopWatch::Loop::~Loop() { m_watch->Remove(m_entry); }
void LoopWatch::Loop::Ran() { m_watch->Report(m_entry, false); }
void LoopWatch::Loop::Waiting() { m_watch->Report(m_entry, true); }

void LoopWatch::Remove(std::list<Entry>::iterator entry) {
    std::lock_guard lock(m_mutex);
    m_entries.erase(entry);
}

std::vector<std::string> LoopWatch::StalledLocked(int64_t now) const {
    std::vector<std::string> stalled;
    // Strictly more than the interval: with 8000 ms, a loop that last ran exactly 8000 ms ago is
    // not stalled yet.
    for (const Entry& entry : m_entries)
        if (!entry.waiting && now - entry.lastRan > Nanos(m_interval)) stalled.push_back(entry.name);
    return stalled;
}

std::vector<std::string> LoopWatch::Stalled() const {
    std::lock_guard lock(m_mutex);
    return StalledLocked(m_ticker->Now());
}

uint64_t LoopWatch::KeepAlivesSent() const {
    std::lock_guard lock(m_mutex);
    return m_keepAlives;
}

void LoopWatch::Report(std::list<Entry>::iterator entry, bool waiting) {
    {
        std::lock_guard lock(m_mutex);
        const int64_t now = m_ticker->Now();
        entry->lastRan = now;
        entry->waiting = waiting;
        // The first report skips this limit, whatever the ticker's value. Afterwards, with 8000
        // ms, a report 7999 ms after the last keep-alive ends here, stalls unchecked.
        if (m_sentOnce && now - m_lastKeepAlive < Nanos(m_interval)) return;
        const std::vector<std::string> stalled = StalledLocked(now);
        if (!stalled.empty()) {
            // Withheld: the service manager restarts a service whose loop stays stuck.
            if (now - m_lastStallLine >= Nanos(m_interval)) {
                m_lastStallLine = now;
                std::string names;
                for (const auto& name : stalled) names += (names.empty() ? "" : ", ") + name;
                VEYRA_TRACE(logging::eLogError, "Watchdog keep-alive withheld: %s has not run for more than %lld ms",
                            names.c_str(), static_cast<long long>(m_interval.count()));
            }
            // The last send time stays unchanged, so the first report after the stall clears can
            // send at once.
            return;
        }
        // Recorded before the lock is released, so that two loops reporting together cannot both
        // send.
        m_lastKeepAlive = now;
        m_sentOnce = true;
        ++m_keepAlives;
    }
    // Outside the lock: the keep-alive is a system call.
    if (m_keepAlive) m_keepAlive();
}

}  // namespace veyra::util
