// A reconnect timer whose task drops the timer's last owner ends on its own thread, which goes on
// with the rest of that owner's end. A program returning from main meanwhile ran its exit handlers
// under that thread: OpenSSL's cleanup freed what the owner's end still uses (a crash), or the
// thread ended after it without its per-thread OpenSSL state freed (a leak the sanitizer reports).
// The thread is handed over to be joined at exit, before OpenSSL's cleanup. The test runs this
// program again as a child that holds its exit open after OpenSSL's cleanup, and must exit 0.

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/ChildProcesses.h"
#include "veyra_us/veyrns-comm/VeyrNSComm.h"

namespace veyra::veyrns {
namespace {

using namespace std::chrono_literals;

constexpr const char* kExitChild = "VEYRA_TIMER_EXIT_CHILD";

// In the child, the exit lingers after OpenSSL's cleanup (registered before OpenSSL starts, this
// handler runs after it).
const bool g_exitLingers = [] {
    if (std::getenv(kExitChild)) std::atexit([] { std::this_thread::sleep_for(1s); });
    return true;
}();

// Draws random bytes for a while, as a connection's end seals its last message.
void UseOpenSslFor(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    unsigned char bytes[32];
    while (std::chrono::steady_clock::now() < end) {
        if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
        std::this_thread::sleep_for(5ms);
    }
}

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
        const pid_t pid = test::SpawnThisProgram("ReconnectTimerExitChild.ATimerEndsOnItsOwnThreadAsTheProgramEnds",
                                                 {std::string(kExitChild) + "=1"});
        ASSERT_GT(pid, 0);
        int status = -1;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

}  // namespace
}  // namespace veyra::veyrns
