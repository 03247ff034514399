// A reconnect timer whose task drops the timer's last owner ends on its own thread, which goes on
// with the rest of that owner's end. A program returning from main meanwhile ran its exit handlers
// under that thread: OpenSSL's cleanup freed what the owner's end still uses (a crash), or the
// thread ended after it without its per-thread OpenSSL state freed (a leak the sanitizer reports).
// The thread is handed over to be joined at exit, before OpenSSL's cleanup. The test runs this
// program again as a child that holds its exit open after OpenSSL's cleanup, and must exit 0.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/ExitChildren.h"
#include "veyra_us/veyrns-comm/VeyrNSComm.h"

namespace veyra::veyrns {
namespace {

using namespace std::chrono_literals;

constexpr const char* kExitChild = "VEYRA_TIMER_EXIT_CHILD";

const bool g_exitLingers = test::LingerAfterExitCleanupIn(kExitChild);
using test::UseOpenSslFor;

TEST(ReconnectTimerExitChild, ATimerEndsOnItsOwnThreadAsTheProgramEnds) {
    if (!std::getenv(kExitChild)) GTEST_SKIP() << "runs as a child process only";
    UseOpenSslFor(1ms);
    struct Shared {
        std::mutex lock;
        std::condition_variable changed;
        bool dropped = false;
    };
    auto shared = std::make_shared<Shared>();
    auto timer = ReconnectTimer::CreateThreaded();
    timer->ScheduleOnce(0s, [held = timer, shared]() mutable {
        held.reset();  // the last owner: the timer ends on its own thread
        {
            std::lock_guard guard(shared->lock);
            shared->dropped = true;
        }
        shared->changed.notify_all();
        UseOpenSslFor(300ms);  // the rest of the owner's end
    });
    timer.reset();
    std::unique_lock guard(shared->lock);
    ASSERT_TRUE(shared->changed.wait_for(guard, 10s, [&] { return shared->dropped; }));
}

TEST(ReconnectTimerExitTest, AProgramEndingWhileATimerEndsOnItsThreadEndsCleanly) {
    // Each round is a whole program: the thread's end falls at a different point of its exit.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_TRUE(test::ExitedCleanly(test::RunThisProgramToItsEnd(
            "ReconnectTimerExitChild.ATimerEndsOnItsOwnThreadAsTheProgramEnds", {std::string(kExitChild) + "=1"})));
    }
}

}  // namespace
}  // namespace veyra::veyrns
