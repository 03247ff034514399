// What the local accounts may write to the agent's logs: a burst and a rate, lines and bytes a day,
// a common bound of all accounts but root, and the counts of dropped lines, said once.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ipc_us/uicomm_dsk/UserLogBudget.h"

namespace veyra {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

class UserLogBudgetTest : public ::testing::Test {
protected:
    UserLogBudget Make(UserLogLimits limits = {}) {
        limits.steadyClock = [this] { return m_steady; };
        limits.systemClock = [this] { return m_system; };
        return UserLogBudget(limits);
    }
    // Takes lines until one is dropped; the number taken.
    static int TakeUntilDropped(UserLogBudget& budget, uid_t uid, std::size_t bytes, int atMost) {
        for (int i = 0; i < atMost; ++i)
            if (!budget.Take(uid, bytes).take) return i;
        return atMost;
    }

    std::chrono::steady_clock::time_point m_steady{};
    // Noon of a day in June (UTC): a day later is another local day in every zone.
    std::chrono::system_clock::time_point m_system = std::chrono::system_clock::from_time_t(1781524800);
};

TEST_F(UserLogBudgetTest, AnAccountHasABurstThenARateAndItsDroppedLinesAreSaidOnceWithItsNextLine) {
    auto budget = Make();
    EXPECT_EQ(TakeUntilDropped(budget, 65534, 40, 1000), 20);  // the burst; the 21st was dropped
    const auto second = budget.Take(65534, 40);
    EXPECT_FALSE(second.take);
    EXPECT_FALSE(second.announceUser) << "the drop is announced once, with the first dropped line";
    // Another account is not held by the first one's bound.
    EXPECT_TRUE(budget.Take(1000, 40).take);
    // 30 lines a minute: one line every two seconds.
    m_steady += seconds(1);
    EXPECT_FALSE(budget.Take(65534, 40).take);
    m_steady += seconds(1);
    const auto next = budget.Take(65534, 40);
    EXPECT_TRUE(next.take);
    EXPECT_EQ(next.droppedBefore, 3u);
    EXPECT_FALSE(budget.Take(65534, 40).take);
    // A minute of a flood gives 30 lines more, not a line more.
    int taken = 0;
    for (int step = 0; step < 600; ++step) {
        m_steady += std::chrono::milliseconds(100);
        for (int i = 0; i < 10; ++i) taken += budget.Take(65534, 40).take ? 1 : 0;
    }
    EXPECT_EQ(taken, 30);
}

TEST_F(UserLogBudgetTest, TheFirstDropOfTheDayIsAnnouncedForEachBound) {
    UserLogLimits limits;
    limits.linesPerDay = 50;
    limits.bytesPerDay = 10'000;
    struct Case {
        const char* name;
        std::size_t bytes;
        int taken;
    };
    // Lines a minute apart (no rate bound): the day's lines, the day's bytes, a line longer than the day.
    for (const Case c :
         {Case{"lines a day", 10, 50}, Case{"bytes a day", 1'000, 10}, Case{"one huge line", 20'000, 0}}) {
        SCOPED_TRACE(c.name);
        auto budget = Make(limits);
        int taken = 0;
        UserLogBudget::Verdict verdict;
        for (;; ++taken) {
            m_steady += seconds(60);
            verdict = budget.Take(4242, c.bytes);
            if (!verdict.take) break;
        }
        EXPECT_EQ(taken, c.taken);
        EXPECT_TRUE(verdict.announceUser);
        m_steady += seconds(60);
        EXPECT_FALSE(budget.Take(4242, c.bytes).announceUser);
    }
}

TEST_F(UserLogBudgetTest, AllAccountsButRootShareABoundAndANewDayRenewsEveryBudget) {
    UserLogLimits limits;
    limits.allUsersBytesPerDay = 100'000;
    limits.maxUsers = 64;
    auto budget = Make(limits);
    // 40 accounts of 20 lines of 1000 bytes: the common bound is reached at the hundredth line.
    int taken = 0, announced = 0;
    for (uid_t uid = 2000; uid < 2040; ++uid)
        for (int i = 0; i < 20; ++i) {
            const auto verdict = budget.Take(uid, 1000);
            taken += verdict.take ? 1 : 0;
            announced += verdict.announceAllUsers ? 1 : 0;
            EXPECT_FALSE(verdict.announceUser);
        }
    EXPECT_EQ(taken, 100);
    EXPECT_EQ(announced, 1);
    // Root is not part of it; a table full of accounts takes no new one.
    EXPECT_TRUE(budget.Take(0, 1000).take);
    for (uid_t uid = 3000; uid < 3100; ++uid) EXPECT_FALSE(budget.Take(uid, 1).take);

    // The next day: everyone's budget is new, and the first line taken says what was dropped before
    // (the 700 lines past the common bound and the 100 from accounts not in the table).
    m_system += hours(24);
    const auto first = budget.Take(2000, 1000);
    EXPECT_TRUE(first.take);
    EXPECT_EQ(first.droppedEarlierDays, 800u);
    EXPECT_EQ(first.droppedBefore, 0u);
    EXPECT_EQ(budget.Take(2001, 1000).droppedEarlierDays, 0u);
    EXPECT_TRUE(budget.Take(3050, 1).take);
}

}  // namespace
}  // namespace veyra
