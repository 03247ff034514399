// The watchdog of the test programs (support/Watchdog.cpp): a program that runs into its time-out
// prints the test that runs and the stacks of its threads, ends the processes it started and aborts;
// a program run by hand (no time-out in its environment) has none. In a sanitizer's build a program
// that a sanitizer's report ends also ends the processes it started, so that one of them that holds
// the program's output does not keep the reader of that output (CTest) waiting for it until its
// time-out. Each case runs a copy of this program on a test that hangs, with the environment CTest
// would give it.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/Sanitizers.h"
#include "support/TestSupport.h"

namespace veyra::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kHangVariable = "VEYRA_WATCHDOG_TEST_HANG";
constexpr const char* kReportVariable = "VEYRA_WATCHDOG_TEST_REPORT";
constexpr bool kSanitized = VEYRA_TEST_ADDRESS_SANITIZER || VEYRA_TEST_THREAD_SANITIZER;

// The frame the stacks must show.
[[gnu::noinline]] void HangInWatchdogTest(int seconds) {
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// A fault the program's sanitizer reports (and then ends the program): a read of freed memory, or
// a data race.
[[gnu::noinline]] void CauseASanitizerReport() {
#if VEYRA_TEST_ADDRESS_SANITIZER
    int* volatile freed = new int(1);
    delete freed;
    std::cout << "read " << *freed << std::endl;
#elif VEYRA_TEST_THREAD_SANITIZER
    static int unguarded = 0;
    std::thread other([] { ++unguarded; });
    ++unguarded;
    other.join();
    std::cout << "raced " << unguarded << std::endl;
#endif
}

// Run only by the cases below, in a copy of the program: starts a process, which holds the
// program's output as it inherited it, then hangs; with kReportVariable set another thread
// meanwhile does what the program's sanitizer reports.
TEST(WatchdogHangTest, DISABLED_HangsPastItsTimeOut) {
    const char* hang = std::getenv(kHangVariable);
    ASSERT_NE(hang, nullptr);
    char sleep[] = "sleep";
    char seconds[] = "300";
    char* argv[] = {sleep, seconds, nullptr};
    pid_t child = -1;
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
    std::cout << "started process " << child << std::endl;
    if (std::getenv(kReportVariable)) std::thread(CauseASanitizerReport).detach();
    HangInWatchdogTest(std::atoi(hang));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

struct CopyRun {
    int status = -1;
    std::string output;
    Clock::duration took{};
    bool outputEnded = false;  // the copy's output came to its end (every writer closed it)
};

// Runs the hanging test in a copy of this program with the given environment entries (and this
// process's own, less the time-out's and the test report's), as the user uid (when not -1).
CopyRun RunHangingCopy(const std::vector<std::string>& entries, int uid) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args;
    if (uid >= 0) {
        const std::string id = std::to_string(uid);
        args = {"/usr/bin/setpriv", "--reuid", id, "--regid", id, "--clear-groups", "--"};
    }
    args.insert(args.end(), {self, "--gtest_filter=WatchdogHangTest.DISABLED_HangsPastItsTimeOut",
                             "--gtest_also_run_disabled_tests"});
    std::vector<std::string> env = entries;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("VEYRA_TEST_TIMEOUT=", 0) == 0 || entry.rfind("VEYRA_TEST_STARTED=", 0) == 0 ||
            entry.rfind("GTEST_", 0) == 0)
            continue;
        env.push_back(entry);
    }
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    CopyRun run;
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDERR_FILENO);
    const auto began = Clock::now();
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    if (spawned != 0) {
        ::close(pipe[0]);
        return run;
    }
    // Until the copy has ended and its output is read (the processes it started hold the pipe too).
    const auto until = began + std::chrono::seconds(60);
    bool ended = false, open = true;
    while ((!ended || open) && Clock::now() < until) {
        if (!ended && ::waitpid(pid, &run.status, WNOHANG) == pid) {
            ended = true;
            run.took = Clock::now() - began;
        }
        pollfd in{pipe[0], POLLIN, 0};
        if (open && ::poll(&in, 1, 100) > 0) {
            char buffer[4096];
            const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
            if (n > 0) run.output.append(buffer, size_t(n));
            if (n == 0) open = false;
        } else if (!open) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ::close(pipe[0]);
    run.outputEnded = !open;
    if (!ended) {
        // What the copy is doing, for the failure's message.
        run.output += "\n(the copy did not end: " + ReadFile("/proc/" + std::to_string(pid) + "/stat") +
                      " waiting in " + ReadFile("/proc/" + std::to_string(pid) + "/wchan") + ")\n";
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &run.status, 0);
    }
    return run;
}

// Whether process pid has ended (gone, or a zombie not yet reaped by its new parent).
bool Ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close == std::string::npos || text.compare(close, 4, ") Z ") == 0 || text.compare(close, 4, ") X ") == 0;
}

// Whether process pid ends within 10 s.
bool EndsSoon(pid_t pid) {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (!Ended(pid) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return Ended(pid);
}

struct WatchdogCase {
    const char* name;
    std::vector<std::string> env;
    bool unprivileged;  // run as nobody
    bool fires;
};

class WatchdogTest : public ::testing::TestWithParam<WatchdogCase> {};

TEST_P(WatchdogTest, AHungProgramShowsItsStacksNearItsTimeOut) {
    const WatchdogCase& param = GetParam();
    if (param.unprivileged && ::geteuid() != 0) GTEST_SKIP() << "[needs root] to run the copy as another user";
    std::vector<std::string> env = param.env;
    // A time-out of 100 s that began 85 s ago: the watchdog fires (at 90 s) some 5 s from now, when
    // the copy has started its test even on a busy machine.
    env.push_back("VEYRA_TEST_STARTED=" + std::to_string(std::time(nullptr) - 85));
    const CopyRun run = RunHangingCopy(env, param.unprivileged ? 65534 : -1);
    const std::string& out = run.output;
    std::smatch started;
    ASSERT_TRUE(std::regex_search(out, started, std::regex("started process ([0-9]+)"))) << out;
    const pid_t child = std::stoi(started[1]);

    if (!param.fires) {
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << out;
        EXPECT_EQ(out.find("WATCHDOG"), std::string::npos) << out;
        return;
    }
    EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGABRT) << run.status << "\n" << out;
    // It fired near the time-out, not when the test ended after 120 s.
    EXPECT_LT(run.took, std::chrono::seconds(45)) << out;
    EXPECT_NE(out.find("[ WATCHDOG ] "), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("has run 9[0-9] s of its time-out of 100 s"))) << out;
    EXPECT_NE(out.find("the test running: WatchdogHangTest.DISABLED_HangsPastItsTimeOut"), std::string::npos) << out;
    EXPECT_NE(out.find("process " + std::to_string(child) + ", started by the program (sleep 300"), std::string::npos)
        << out;
    // The process the hung program started ends with it, and with that process the program's output.
    EXPECT_TRUE(EndsSoon(child)) << "process " << child << " outlives the program";
    EXPECT_TRUE(run.outputEnded) << "a process the program started still holds its output\n" << out;
    EXPECT_NE(out.find("[ WATCHDOG ] aborting ci_watchdog_tests"), std::string::npos) << out;
    if (RunCommand("command -v gdb").exitCode != 0) GTEST_SKIP() << "gdb is not installed: the stacks are not checked";
    // The hung thread's stack, from the test down to the frame it waits in.
    EXPECT_TRUE(std::regex_search(out, std::regex("in [^\n]*HangInWatchdogTest[^\n]*\n[^\n]* in [^\n]*TestBody")))
        << out;
    EXPECT_NE(out.find("Thread 1 "), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, WatchdogTest,
    ::testing::Values(WatchdogCase{"Hung", {"VEYRA_TEST_TIMEOUT=100", "VEYRA_WATCHDOG_TEST_HANG=120"}, false, true},
                      WatchdogCase{
                          "HungUnprivileged", {"VEYRA_TEST_TIMEOUT=100", "VEYRA_WATCHDOG_TEST_HANG=120"}, true, true},
                      // Run by hand: no time-out in the environment, no watchdog, however long it runs.
                      WatchdogCase{"ByHand", {"VEYRA_WATCHDOG_TEST_HANG=3"}, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A sanitizer's report ends the program (from another thread, while its test waits, as the suites'
// settings have it) long before its time-out: the process it started, which holds its output (as the
// sanitizer's symbolizer can, kept alive by a helper that inherited its input), ends with it, so
// that the output comes to its end and its reader does not wait for it until the time-out.
TEST(WatchdogSanitizerTest, AProgramEndedByASanitizerReportEndsTheProcessesItStarted) {
    if (!kSanitized) GTEST_SKIP() << "this build has no sanitizer";
    const CopyRun run =
        RunHangingCopy({"VEYRA_TEST_TIMEOUT=100", "VEYRA_WATCHDOG_TEST_HANG=120", "VEYRA_WATCHDOG_TEST_REPORT=1",
                        "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1", "TSAN_OPTIONS=halt_on_error=1"},
                       -1);
    const std::string& out = run.output;
    std::smatch started;
    ASSERT_TRUE(std::regex_search(out, started, std::regex("started process ([0-9]+)"))) << out;
    const pid_t child = std::stoi(started[1]);
    EXPECT_NE(out.find(VEYRA_TEST_ADDRESS_SANITIZER ? "ERROR: AddressSanitizer: heap-use-after-free"
                                                    : "WARNING: ThreadSanitizer: data race"),
              std::string::npos)
        << out;
    EXPECT_FALSE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << "\n" << out;
    EXPECT_LT(run.took, std::chrono::seconds(30)) << out;
    EXPECT_TRUE(EndsSoon(child)) << "process " << child << " outlives the program";
    EXPECT_TRUE(run.outputEnded) << "a process the program started still holds its output\n" << out;
    EXPECT_NE(out.find("[ WATCHDOG ] ci_watchdog_tests (process "), std::string::npos) << out;
    EXPECT_NE(out.find(") ends on its sanitizer's report"), std::string::npos) << out;
    EXPECT_NE(out.find("process " + std::to_string(child) + ", started by the program (sleep 300"), std::string::npos)
        << out;
    // Not the time-out's path: no stacks, no abort of the watchdog's own.
    EXPECT_EQ(out.find("[ WATCHDOG ] aborting"), std::string::npos) << out;
}

}  // namespace
}  // namespace veyra::test
