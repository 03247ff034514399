/*
 * Gives statistics tests a component whose time and file they control. The fixture hands its
 * component a path in its own temporary directory and callbacks that read the fixture's clocks and
 * retention, so a change to either shows at the next call. Construction leaves the component
 * unstarted; a test calls Start before it sends records.
 */
#pragma once
// A statistics component on a file of the test's own, with a ticker and a wall clock the test moves.

#include <date/date.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "StatsTestSupport.h"
#include "util/clock_us/Ticker.h"
#include "veyra_us/rtstats/DBRTStatsComponent.h"

namespace veyra::test {

class FakeTicker final : public util::Ticker {
public:
    int64_t Now() override { return m_now.load(); }
    void Advance(std::chrono::nanoseconds by) { m_now += by.count(); }

private:
    std::atomic<int64_t> m_now{0};
};

// The wall clock and the ticker move together.
struct FakeClocks {
    std::shared_ptr<FakeTicker> ticker = std::make_shared<FakeTicker>();
    std::atomic<int64_t> wallMicros{0};

    // Sets the wall clock alone and leaves the ticker where it is, while Advance moves both by the
    // same step.
    void SetWall(std::chrono::system_clock::time_point at) {
        wallMicros = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
    }
    std::chrono::system_clock::time_point Wall() const {
        return std::chrono::system_clock::time_point(std::chrono::microseconds(wallMicros.load()));
    }
    void Advance(std::chrono::microseconds by) {
        wallMicros += by.count();
        ticker->Advance(by);
    }
};

inline std::chrono::system_clock::time_point Utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0,
                                                 int ms = 0) {
    return date::sys_days(date::year(y) / m / d) + std::chrono::hours(hh) + std::chrono::minutes(mm) +
           std::chrono::seconds(ss) + std::chrono::milliseconds(ms);
}

class StatsComponentFixture {
    TempDir m_dir;  // first: outlives the component

public:
    explicit StatsComponentFixture(int retentionDays = 14) {
        StatsComponentOptions options;
        options.path = m_dir / "veyra.stats";
        options.ticker = clocks.ticker;
        // The callbacks hold this fixture's address, so it must stay in place while the component
        // lives.
        options.now = [this] { return clocks.Wall(); };
        options.retentionDays = [this] { return retention.load(); };
        retention = retentionDays;
        clocks.SetWall(Utc(2024, 5, 20, 10, 0, 0, 300));
        component = std::make_unique<DBRTStatsComponent>(std::move(options));
    }
    std::string Path() const { return m_dir / "veyra.stats"; }

    FakeClocks clocks;
    std::atomic<int> retention{14};
    // Declared last so that it is destroyed first, while the clocks and retention its callbacks
    // read still exist.
    std::unique_ptr<DBRTStatsComponent> component;
};

}  // namespace veyra::test
