// Threads handed over to be joined later: joined once they have run out (none pile up), waited for
// within a deadline, and joined at the program's exit before OpenSSL's cleanup. The exit cases run
// this test program again as a child that returns from main while a thread still ends, and holds
// its exit open after OpenSSL's cleanup (as a sanitizer's leak check at exit does): a thread left
// running there draws random bytes from the freed generators (a crash) or ends without its
// per-thread OpenSSL state freed (a leak the sanitizer reports).

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "support/ExitChildren.h"
#include "util/threading_us/HandedOverThreads.h"
#include "util/threading_us/TaskRunner.h"
#include "util/threading_us/ThreadGroup.h"

namespace veyra::util {
namespace {

using namespace std::chrono_literals;
using test::kWaitLimit;
using test::Latch;

// Set at the very end of a thread's exit destructors: made before the hand-over, so destroyed after
// the mark the hand-over sets.
struct ExitSignal {
    Latch* latch = nullptr;
    ~ExitSignal() {
        if (latch) latch->Add();
    }
};
thread_local ExitSignal t_exitSignal;

// Kinds live for the program (a failed test may leave a thread handed over to its kind).
HandedOverThreads& NewKind(HandedOverThreads::Counting counting = HandedOverThreads::Counting::eHandedOver) {
    static auto* kinds = new std::vector<std::unique_ptr<HandedOverThreads>>;
    return *kinds->emplace_back(std::make_unique<HandedOverThreads>(counting));
}

// Starts a thread that hands itself over to `kind` and ends; `exited` counts once it has run out.
void StartSelfEndingThread(HandedOverThreads& kind, Latch& exited) {
    struct Start {
        std::thread thread;
        Latch handed;
    };
    auto start = std::make_shared<Start>();
    start->thread = std::thread([&kind, &exited, start] {
        t_exitSignal.latch = &exited;
        start->handed.WaitFor(1);
        kind.HandOverOwn(std::move(start->thread));
    });
    start->handed.Add();
}

TEST(HandedOverThreads, ThreadsThatRanOutAreJoinedAtTheNextHandOverSoNonePileUp) {
    HandedOverThreads& kind = NewKind();
    Latch exited;
    for (int i = 1; i <= 20; ++i) {
        StartSelfEndingThread(kind, exited);
        ASSERT_TRUE(exited.WaitFor(i)) << "thread " << i << " did not end";
        // Only the last one is still held: every earlier one was joined at the hand-over after it.
        ASSERT_TRUE(test::Eventually([&] { return kind.Unjoined() == 1; }, 1s)) << "after thread " << i;
    }
    EXPECT_TRUE(kind.WaitForAll(kWaitLimit));
    EXPECT_EQ(kind.Unjoined(), 0);
}

TEST(HandedOverThreads, AHandOverJoinsTheFinishedThreadsOfEveryKind) {
    HandedOverThreads& first = NewKind();
    HandedOverThreads& second = NewKind();
    Latch exited;
    StartSelfEndingThread(first, exited);
    ASSERT_TRUE(exited.WaitFor(1));
    ASSERT_TRUE(test::Eventually([&] { return first.Unjoined() == 1; }, 1s));
    // A thread started elsewhere whose body marks its end.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    Latch release;
    std::thread other([&release, finished] {
        release.WaitFor(1);
        finished->store(true);
    });
    second.HandOver(std::move(other), finished);
    EXPECT_EQ(first.Unjoined(), 0) << "the finished thread of the other kind is joined at this hand-over";
    EXPECT_EQ(second.Unjoined(), 1);
    release.Add();
    EXPECT_TRUE(second.WaitForAll(kWaitLimit));
}

TEST(HandedOverThreads, WaitForAllGivesUpAtItsDeadlineAndJoinsThreadsHandedOverMeanwhile) {
    HandedOverThreads& kind = NewKind(HandedOverThreads::Counting::eStarted);
    kind.Started();  // a thread its owner still holds: never handed over
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(kind.WaitForAll(200ms));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 5s);
    EXPECT_EQ(kind.Unjoined(), 1);

    // Handed over while the wait runs, and still working: the wait joins it once it ends.
    Latch release;
    std::thread worker([&release] { release.WaitFor(1); });
    std::thread handing([&] {
        std::this_thread::sleep_for(50ms);
        kind.HandOver(std::move(worker), nullptr);
        std::this_thread::sleep_for(50ms);
        release.Add();
    });
    EXPECT_TRUE(kind.WaitForAll(kWaitLimit));
    EXPECT_EQ(kind.Unjoined(), 0);
    handing.join();

    kind.Started();
    kind.Joined();
    EXPECT_TRUE(kind.WaitForAll(0ms));
}

TEST(HandedOverThreads, JoinOrHandOverJoinsAnotherThreadAndHandsOverTheCallingOne) {
    std::atomic<bool> ran{false};
    std::thread other([&] { ran = true; });
    JoinOrHandOver(other);
    EXPECT_TRUE(ran.load());
    EXPECT_FALSE(other.joinable());

    struct Start {
        std::thread thread;
        Latch handed;
    };
    auto start = std::make_shared<Start>();
    Latch done;
    std::atomic<bool> joinableAfter{true};
    start->thread = std::thread([&done, &joinableAfter, start] {
        start->handed.WaitFor(1);
        JoinOrHandOver(start->thread);
        joinableAfter = start->thread.joinable();
        done.Add();
    });
    start->handed.Add();
    ASSERT_TRUE(done.WaitFor(1));
    EXPECT_FALSE(joinableAfter.load());
    EXPECT_TRUE(HandedOverThreads::Components().WaitForAll(kWaitLimit));
}

// ---- At the program's exit ----

constexpr const char* kExitChild = "VEYRA_HANDOVER_EXIT_CHILD";

const bool g_exitLingers = veyra::test::LingerAfterExitCleanupIn(kExitChild);
using veyra::test::UseOpenSslFor;

// An owner whose last holder is one of its group's threads: the group is destroyed on that thread,
// which then goes on ending the owner's connection (OpenSSL) while the program returns from main.
// (A thread still held by its owner at exit is the owner's to end; a program waits for its owners.)
struct GroupOwner {
    ThreadGroup group{"ExitChild"};
};

TEST(HandedOverThreadsExitChild, AGroupEndsOnItsOwnThreadAsTheProgramEnds) {
    if (!std::getenv(kExitChild)) GTEST_SKIP() << "runs as a child process only";
    auto owner = std::make_shared<GroupOwner>();
    Latch began;
    Latch released;
    owner->group.CreateThread("ender", [held = owner, &released, &began]() mutable {
        UseOpenSslFor(20ms);
        released.WaitFor(1);
        held.reset();  // the last reference: the group joins its threads on this one
        began.Add();
        UseOpenSslFor(300ms);
    });
    owner.reset();
    released.Add();
    ASSERT_TRUE(began.WaitFor(1));
}

// A run whose thread still ends (its per-thread state, here more OpenSSL work at the thread's
// exit) after its future is ready and the program returns.
struct LateOpenSslUse {
    bool armed = false;
    ~LateOpenSslUse() {
        if (armed) UseOpenSslFor(300ms);
    }
};
thread_local LateOpenSslUse t_lateUse;

class OpenSslRunner : public TaskRunner<bool, true> {
protected:
    bool DoRunTask() override {
        t_lateUse.armed = true;
        UseOpenSslFor(20ms);
        return true;
    }
};

TEST(HandedOverThreadsExitChild, ATaskRunsOutAsTheProgramEnds) {
    if (!std::getenv(kExitChild)) GTEST_SKIP() << "runs as a child process only";
    static OpenSslRunner* runner = new OpenSslRunner;  // outlives its run's thread
    auto future = runner->GetFuture();
    ASSERT_EQ(future.wait_for(kWaitLimit), std::future_status::ready);
    EXPECT_TRUE(future.get());
}

TEST(HandedOverThreads, AProgramEndingWhileAHandedOverThreadEndsEndsCleanly) {
    for (const char* child : {"AGroupEndsOnItsOwnThreadAsTheProgramEnds", "ATaskRunsOutAsTheProgramEnds"}) {
        // Each round is a whole program: the thread's end falls at a different point of its exit.
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::string(child) + " round " + std::to_string(round));
            EXPECT_TRUE(veyra::test::ExitedCleanly(veyra::test::RunThisProgramToItsEnd(
                std::string("HandedOverThreadsExitChild.") + child, {std::string(kExitChild) + "=1"})));
        }
    }
}

}  // namespace
}  // namespace veyra::util
