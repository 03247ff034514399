#pragma once
// The watch over the loops that carry a service's traffic, for the service manager's watchdog:
// each loop reports that it ran (an I/O context from a timer of its own, a thread that blocks in
// a read before and after each read), and the keep-alive goes to the service manager only while
// every one of them has run within the interval. It is sent from the reporting loop itself, never
// from a timer of the watch's own: a process whose loops are stopped or stuck sends none.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/clock_us/Ticker.h"

namespace veyra::util {

class LoopWatch : public std::enable_shared_from_this<LoopWatch> {
    struct Entry;

public:
    // One loop's registration; the loop leaves the watch when it is destroyed. Its calls come from
    // the loop's own thread.
    class Loop {
    public:
        ~Loop();
        Loop(const Loop&) = delete;
        Loop& operator=(const Loop&) = delete;
        // The loop runs now (and counts as busy until Waiting).
        void Ran();
        // The loop is about to wait in the kernel for its input (a blocking read): healthy however
        // long the wait takes, until the next Ran.
        void Waiting();

    private:
        friend class LoopWatch;
        Loop(std::shared_ptr<LoopWatch> watch, std::list<Entry>::iterator entry)
            : m_watch(std::move(watch)), m_entry(entry) {}
        std::shared_ptr<LoopWatch> m_watch;
        std::list<Entry>::iterator m_entry;
    };

    // keepAlive: sent at most once per interval, each time a loop reports while every loop has run
    // within the interval (or waits for input). Null ticker: the process-wide monotonic one.
    static std::shared_ptr<LoopWatch> Create(std::chrono::milliseconds interval, std::function<void()> keepAlive,
                                             std::shared_ptr<Ticker> ticker = nullptr);

    // A new loop, counted as having run now. Reports at intervals well below the watch's interval.
    std::unique_ptr<Loop> Register(const std::string& name);

    // Recommended period of a loop's reports.
    std::chrono::milliseconds ReportPeriod() const { return m_interval / 4; }
    uint64_t KeepAlivesSent() const;
    // The loops that have not run within the interval (and do not wait for input), by name.
    std::vector<std::string> Stalled() const;

private:
    struct Entry {
        std::string name;
        int64_t lastRan = 0;
        bool waiting = false;
    };
    LoopWatch(std::chrono::milliseconds interval, std::function<void()> keepAlive, std::shared_ptr<Ticker> ticker);
    void Report(std::list<Entry>::iterator entry, bool waiting);
    void Remove(std::list<Entry>::iterator entry);
    std::vector<std::string> StalledLocked(int64_t now) const;

    const std::chrono::milliseconds m_interval;
    const std::function<void()> m_keepAlive;
    const std::shared_ptr<Ticker> m_ticker;
    mutable std::mutex m_mutex;
    std::list<Entry> m_entries;
    int64_t m_lastKeepAlive = 0;
    bool m_sentOnce = false;
    int64_t m_lastStallLine = 0;
    uint64_t m_keepAlives = 0;
};

}  // namespace veyra::util
