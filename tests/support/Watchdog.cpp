// The watchdog of every test program (linked in by veyra_test). When the program has run close to the
// time-out CTest gives it (VEYRA_TEST_TIMEOUT, in seconds), it prints the test that is running, the
// stacks of the program's threads and of the processes it started, ends those processes and aborts:
// the run shows the hang as a failure with its stacks, where CTest's SIGKILL at the time-out leaves
// nothing. VEYRA_TEST_STARTED (seconds since the epoch) says when the time-out began, when that was
// before the program started (a program that first waited for a lock). A program run without
// VEYRA_TEST_TIMEOUT has no watchdog.
//
// No thread waits for the time-out (a thread of its own would make every fork of the program a fork of
// a threaded process): a POSIX timer signals the process once. The signal is SIGSYS, which
// ThreadSanitizer hands to the handler at once, as a synchronous signal, where it would keep an
// asynchronous one until the thread next enters the C library (never, for a thread that spins). The
// handler runs a shell script for the stacks (gdb) and calls only what a signal handler may.
//
// A sanitizer's report ends the program at once, but not the processes it started: one that holds
// the program's output (inherited, or as the sanitizer's symbolizer does, kept alive by a helper
// that inherited the write end of its input) keeps CTest waiting for the end of that output until
// its time-out, with no program left to show anything. So in a sanitizer's build the watchdog also
// ends those processes when the sanitizer's report ends the program, and says which they were.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/Sanitizers.h"
#if VEYRA_TEST_ADDRESS_SANITIZER || VEYRA_TEST_THREAD_SANITIZER
#include <sanitizer/common_interface_defs.h>
#endif

extern char** environ;

namespace veyra::test {
namespace {

// Prints the stacks of the threads of process $1 and of the processes under it (not this script's
// own), each gdb run limited to $2 seconds, then ends those processes, as CTest ends the processes
// of a program it kills. Frame arguments stay out of the log. With $3 "end" it only names the
// processes under $1 and ends them.
constexpr char kDumpScript[] = R"sh(exec 1>&2
pid=$1 limit=$2 mode=$3
descendants() {
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    [ "$child" = "$$" ] && continue
    echo "$child"
    descendants "$child"
  done
}
stacks() {
  if ! command -v gdb >/dev/null 2>&1; then
    echo "[ WATCHDOG ] gdb is not installed: no stacks"
    return
  fi
  timeout -k 1 "$2" gdb -p "$1" -batch -nx -q -iex 'set debuginfod enabled off' \
    -ex 'set print frame-arguments none' -ex 'set print entry-values no' -ex 'thread apply all bt' 2>&1 |
    grep -v -e '^\[New LWP' -e '^\[Thread debugging' -e '^Using host libthread_db' -e ': No such file or directory\.$'
}
if [ "$mode" != end ]; then
  echo "[ WATCHDOG ] the threads of process $pid ($(tr '\0' ' ' < /proc/"$pid"/cmdline)):"
  stacks "$pid" "$limit"
fi
children=$(descendants "$pid")
for child in $children; do
  echo "[ WATCHDOG ] process $child, started by the program ($(tr '\0' ' ' < /proc/"$child"/cmdline 2>/dev/null)):"
  [ "$mode" != end ] && stacks "$child" 5
done
if [ -n "$children" ]; then
  echo "[ WATCHDOG ] ending the processes the program started:" $children
  kill -KILL $children 2>/dev/null
fi
)sh";

constexpr int kSignal = SIGSYS;
constexpr size_t kNameSize = 256;

// Everything the handler reads, made before the timer is armed; none of it is ever destroyed.
struct WatchdogState {
    std::atomic<char> test[kNameSize];  // the running test's name ("" between tests)
    std::atomic<int64_t> testStarted;   // monotonic nanoseconds
    int64_t timeoutStarted;             // monotonic nanoseconds (may be before the program started)
    int64_t timeoutSeconds;
    int64_t dumpSeconds;  // how long the script may take
    char pid[24];
    char limit[24];
    posix_spawnattr_t spawnAttributes;
    timer_t timer;
};
WatchdogState g_state;

int64_t MonotonicNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Decimal text of value into buffer (which holds 24), for the handler (no stdio there).
char* Decimal(int64_t value, char* buffer) {
    char digits[24];
    size_t n = 0;
    const bool negative = value < 0;
    uint64_t rest = negative ? uint64_t(-(value + 1)) + 1 : uint64_t(value);
    do {
        digits[n++] = char('0' + rest % 10);
        rest /= 10;
    } while (rest && n < sizeof digits);
    size_t at = 0;
    if (negative) buffer[at++] = '-';
    while (n) buffer[at++] = digits[--n];
    buffer[at] = '\0';
    return buffer;
}

// A line built without allocating, for the handler.
class Line {
public:
    Line& operator<<(const char* text) {
        while (*text && m_size < sizeof m_text - 1) m_text[m_size++] = *text++;
        return *this;
    }
    Line& operator<<(int64_t value) {
        char buffer[24];
        return *this << Decimal(value, buffer);
    }
    void Write() const {
        size_t done = 0;
        while (done < m_size) {
            const ssize_t n = ::write(STDERR_FILENO, m_text + done, m_size - done);
            if (n <= 0 && errno != EINTR) return;
            if (n > 0) done += size_t(n);
        }
    }

private:
    char m_text[kNameSize + 512];
    size_t m_size = 0;
};

void SetTest(const std::string& name) {
    const size_t size = std::min(name.size(), kNameSize - 1);
    for (size_t i = 0; i < size; ++i) g_state.test[i].store(name[i], std::memory_order_relaxed);
    g_state.test[size].store('\0', std::memory_order_release);
    g_state.testStarted.store(MonotonicNow(), std::memory_order_relaxed);
}

// Runs the dump script (mode "stacks" or "end") and waits for it at most dumpSeconds.
void RunDumpScript(const char* mode) {
    char shell[] = "/bin/sh";
    char option[] = "-c";
    char name[] = "veyra-test-watchdog";
    char* argv[] = {shell,       option,        const_cast<char*>(kDumpScript), name,
                    g_state.pid, g_state.limit, const_cast<char*>(mode),        nullptr};
    pid_t script = -1;
    if (::posix_spawn(&script, shell, nullptr, &g_state.spawnAttributes, argv, environ) != 0) {
        (Line() << "[ WATCHDOG ] the stacks could not be taken (no /bin/sh)\n").Write();
        return;
    }
    const int64_t until = MonotonicNow() + g_state.dumpSeconds * 1'000'000'000;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(script, &status, WNOHANG);
        if (done == script || (done < 0 && errno != EINTR)) return;  // (ECHILD: SIGCHLD is ignored)
        if (MonotonicNow() > until) break;
        const timespec pause{0, 50'000'000};
        ::nanosleep(&pause, nullptr);
    }
    (Line() << "[ WATCHDOG ] the stacks took too long: stopped\n").Write();
    ::kill(-script, SIGKILL);  // its process group: the script and the gdb it runs
    int status = 0;
    ::waitpid(script, &status, 0);
}

extern "C" void OnTimeOut(int number, siginfo_t* info, void*) {
    if (info->si_code != SI_TIMER || info->si_value.sival_ptr != &g_state) {
        // Not the watchdog's timer (a seccomp filter's, another process's): the default action, as
        // without the watchdog, once the handler returns.
        ::signal(number, SIG_DFL);
        ::raise(number);
        return;
    }
    const int64_t now = MonotonicNow();
    char test[kNameSize];
    for (size_t i = 0; i < kNameSize; ++i) {
        test[i] = g_state.test[i].load(std::memory_order_acquire);
        if (!test[i]) break;
    }
    test[kNameSize - 1] = '\0';
    Line line;
    line << "\n[ WATCHDOG ] " << program_invocation_short_name << " (process " << g_state.pid << ") has run "
         << (now - g_state.timeoutStarted) / 1'000'000'000 << " s of its time-out of " << g_state.timeoutSeconds
         << " s; ";
    if (test[0]) {
        line << "the test running: " << test << " (for "
             << (now - g_state.testStarted.load(std::memory_order_relaxed)) / 1'000'000'000 << " s)\n";
    } else {
        line << "no test is running (the program is before, between or after its tests)\n";
    }
    line.Write();
    // Where the kernel lets a process trace only its descendants (Yama), the process names itself as
    // its tracer: then its descendant gdb may attach to it.
    ::prctl(PR_SET_PTRACER, ::getpid(), 0, 0, 0);
    RunDumpScript("stacks");
    (Line() << "[ WATCHDOG ] aborting " << program_invocation_short_name << "\n").Write();
    ::signal(SIGABRT, SIG_DFL);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, SIGABRT);
    ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    std::abort();
}

#if VEYRA_TEST_ADDRESS_SANITIZER || VEYRA_TEST_THREAD_SANITIZER
// Called by the sanitizer's runtime once its report has been printed, before it ends the program.
extern "C" void OnSanitizerDeath() {
    static std::atomic<bool> called{false};
    if (called.exchange(true)) return;
    (Line() << "\n[ WATCHDOG ] " << program_invocation_short_name << " (process " << g_state.pid
            << ") ends on its sanitizer's report; the processes it started end with it\n")
        .Write();
    RunDumpScript("end");
}
#endif

// Records the running test for the handler.
class RunningTest : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& info) override {
        std::string name = std::string(info.test_suite_name()) + "." + info.name();
        if (info.value_param()) name += std::string(" (") + info.value_param() + ")";
        SetTest(name);
    }
    void OnTestEnd(const ::testing::TestInfo&) override { SetTest(""); }
};

// A whole number of seconds from the environment, or -1.
int64_t Seconds(const char* variable) {
    const char* text = std::getenv(variable);
    if (!text || !*text) return -1;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (errno || *end || value < 0) return -1;
    return value;
}

// Arms the watchdog as the program starts, when its environment asks for one.
bool Arm() {
    const int64_t timeout = Seconds("VEYRA_TEST_TIMEOUT");
    if (timeout <= 0) return false;
    // Fire 30 s before the time-out, or with a tenth of it left for a short one; the stacks take at
    // most that less two seconds.
    const int64_t margin = std::max<int64_t>(1, std::min<int64_t>(30, timeout / 10));
    const int64_t now = MonotonicNow();
    int64_t started = now;
    const int64_t startedWall = Seconds("VEYRA_TEST_STARTED");
    if (startedWall >= 0) {
        const int64_t before = int64_t{::time(nullptr)} - startedWall;
        if (before > 0 && before < timeout) started = now - before * 1'000'000'000;
    }
    g_state.timeoutStarted = started;
    g_state.timeoutSeconds = timeout;
    g_state.dumpSeconds = std::max<int64_t>(1, margin - 2);
    Decimal(::getpid(), g_state.pid);
    Decimal(std::max<int64_t>(1, g_state.dumpSeconds - 1), g_state.limit);
    SetTest("");

    // The script runs in a process group of its own (so that it ends with the gdb it runs), with no
    // signal blocked (the handler blocks them all) and every signal's default action (the program may
    // ignore SIGCHLD).
    posix_spawnattr_init(&g_state.spawnAttributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&g_state.spawnAttributes, &none);
    posix_spawnattr_setsigdefault(&g_state.spawnAttributes, &all);
    posix_spawnattr_setpgroup(&g_state.spawnAttributes, 0);
    posix_spawnattr_setflags(&g_state.spawnAttributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    struct sigaction action {};
    action.sa_sigaction = OnTimeOut;
    action.sa_flags = SA_SIGINFO;
    sigfillset(&action.sa_mask);
    if (::sigaction(kSignal, &action, nullptr) != 0) return false;
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = kSignal;
    event.sigev_value.sival_ptr = &g_state;
    if (::timer_create(CLOCK_MONOTONIC, &event, &g_state.timer) != 0) return false;
    const int64_t fireIn = std::max<int64_t>(1'000'000, started + (timeout - margin) * 1'000'000'000 - now);
    itimerspec when{};
    when.it_value.tv_sec = fireIn / 1'000'000'000;
    when.it_value.tv_nsec = fireIn % 1'000'000'000;
    if (::timer_settime(g_state.timer, 0, &when, nullptr) != 0) return false;
    ::testing::UnitTest::GetInstance()->listeners().Append(new RunningTest);
#if VEYRA_TEST_ADDRESS_SANITIZER || VEYRA_TEST_THREAD_SANITIZER
    __sanitizer_set_death_callback(OnSanitizerDeath);
#endif
    return true;
}

[[maybe_unused]] const bool kArmed = Arm();

}  // namespace
}  // namespace veyra::test
