/*
 * Checks that the default ticker is one shared object that never runs backwards, and tests the
 * stopwatch on a hand-set clock, so that its sums are exact numbers and not timing guesses.
 */
#include <gtest/gtest.h>

#include "util/clock_us/Ticker.h"

namespace veyra::util {
namespace {

class ManualTicker final : public Ticker {
public:
    int64_t Now() override { return now; }
    int64_t now = 0;
};

TEST(Ticker, DefaultTickerIsSharedAndMonotonic) {
    auto a = GetDefaultTicker();
    auto b = GetDefaultTicker();
    EXPECT_EQ(a.get(), b.get());
    int64_t last = a->Now();
    EXPECT_GE(last, 0);
    for (int i = 0; i < 1000; ++i) {
        const int64_t now = a->Now();
        EXPECT_GE(now, last);
        last = now;
    }
}

TEST(Stopwatch, AccumulatesAcrossStartAndStop) {
    auto ticker = std::make_shared<ManualTicker>();
    Stopwatch watch(ticker);
    ticker->now = 100;
    watch.Stop();  // not running: no change
    EXPECT_EQ(watch.Elapsed(), 0);
    watch.Start();
    ticker->now = 150;
    watch.Start();  // second start keeps the first start time
    ticker->now = 300;
    watch.Stop();
    // One run from 100 to 300. Had the Start at 150 taken over, this would be 150.
    EXPECT_EQ(watch.Elapsed(), 200);
    ticker->now = 1000;
    watch.Start();
    ticker->now = 1050;
    watch.Stop();
    // The first 200 plus 1050 - 1000 = 50; the gap from 300 to 1000 lies between runs and adds
    // nothing.
    EXPECT_EQ(watch.Elapsed(), 250);
    watch.Reset();
    EXPECT_EQ(watch.Elapsed(), 0);
    EXPECT_FALSE(watch.Running());
}

}  // namespace
}  // namespace veyra::util
