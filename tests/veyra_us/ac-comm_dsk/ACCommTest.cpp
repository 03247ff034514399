// The authentication-connector comm: logons run the launcher tool as the console user with an
// argument vector, after the delay, repeated every "authConnectorTTL" seconds; refused hosts and users.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "support/TestSupport.h"
#include "support/TraceCapture.h"
#include "util/error_us/ApplicationCategory.h"
#include "veyra_us/ac-comm_dsk/ACComm_dsk.h"
#include "veyra_us/orchestrator/OrchestratorFixture.h"

namespace veyra::test {
namespace {

// A clock that moves only when the test sets it, so that repetitions of many minutes run at once.
// The value is atomic because the scheduler may read it on its own thread while the test writes.
// Setting it wakes nobody, so a test calls Trigger afterwards.
class ManualTicker final : public util::Ticker {
public:
    int64_t Now() override { return m_now.load(); }
    // The ticker counts in nanoseconds: 600 seconds are stored as 600'000'000'000.
    void SetSeconds(int64_t s) { m_now.store(s * 1'000'000'000); }

private:
    std::atomic<int64_t> m_now{0};
};

// Records every launch and sleep; waits (bounded) for a number of launches.
class Recorder {
public:
    // The launch, sleep and scheduler callbacks hold a plain pointer to this recorder, so the
    // recorder must outlive the comm. The tests get this by declaring it first, since locals are
    // destroyed in reverse order.
    ACComm_dsk::Options Options(std::string consoleUser) {
        ACComm_dsk::Options options;
        options.launcherPath = "/opt/veyra/veyrad";
        // An empty name stands for nobody at the console: the callback then returns an error, not
        // just an empty string.
        options.consoleUser = [consoleUser](std::string& name) {
            name = consoleUser;
            return consoleUser.empty() ? util::MakeErrorCode(util::eTunnelInvalidState) : boost::system::error_code();
        };
        options.launch = [this](const ACLaunch& launch) {
            std::lock_guard lock(m_mutex);
            // A launch is recorded as "user uid: arg arg". The joining spaces hide where one
            // argument ends, so the boundaries are checked in RunAsUserPassesTheArgumentVector.
            std::string line = launch.user + " " + std::to_string(launch.uid) + ":";
            for (const auto& argument : launch.arguments) line += " " + argument;
            m_lines.push_back(line);
            m_changed.notify_all();
            return status;
        };
        // The delay is only written down, so a configured wait of 3 seconds costs no time. No
        // waiter is notified, because WaitForLaunches does not count sleeps.
        options.sleep = [this](std::chrono::seconds delay) {
            std::lock_guard lock(m_mutex);
            m_lines.push_back("sleep " + std::to_string(delay.count()));
        };
        // The member is read when the comm asks for it, not when the options are built. It is null
        // unless a test sets it.
        options.scheduler = [this] { return scheduler; };
        return options;
    }
    // After 20 seconds the lines recorded so far are returned even if there are too few launches,
    // so the caller's comparison fails and the test does not hang.
    std::vector<std::string> WaitForLaunches(std::size_t count) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(20), [&] {
            std::size_t launches = 0;
            // The comparison adds 1 for a line that does not begin with "sleep" and 0 for one that
            // does: "sleep 3" followed by a launch counts as one.
            for (const auto& line : m_lines) launches += line.rfind("sleep", 0) != 0;
            return launches >= count;
        });
        return m_lines;
    }
    std::vector<std::string> Lines() {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    int status = 0;
    std::shared_ptr<util::Scheduler> scheduler;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

// The uid is copied out at once because getpwnam returns storage that a later call may overwrite.
// An unknown user gives "?", which no recorded uid can equal.
std::string UidOf(const char* user) {
    const passwd* entry = ::getpwnam(user);
    return entry ? std::to_string(entry->pw_uid) : "?";
}

TEST(ACCommTest, QueuedRequestsRunAfterStartEachWithDelayAndLaunch) {
    auto config = std::make_shared<MemoryConfig>();
    config->Put("aclogonDelay", "3");
    Recorder recorder;
    auto comm = ACComm_dsk::Create("ac.corp.example", config, recorder.Options("nobody"));
    comm->RequestLogon();
    comm->RequestLogon();
    // Requests made before Start are only queued; neither the delay nor the launch has happened
    // yet.
    EXPECT_TRUE(recorder.Lines().empty());
    comm->Start();
    const std::string launch = "nobody " + UidOf("nobody") + ": /opt/veyra/veyrad -l 1 --achost ac.corp.example";
    // The delay is applied before each launch, not once for the queue, and two equal requests are
    // not merged into one.
    EXPECT_EQ(recorder.WaitForLaunches(2), (std::vector<std::string>{"sleep 3", launch, "sleep 3", launch}));
}

// One reason for refusing a logon, with the trace text that proves it was reached. Without that
// text a test could not tell a refusal from a request that has not been handled yet.
struct RefusalCase {
    const char* name;
    const char* host;
    const char* consoleUser;
    const char* trace;
};

class ACCommRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ACCommRefusalTest, NoLaunch) {
    const RefusalCase& c = GetParam();
    Recorder recorder;
    TraceCapture traces;
    auto comm = ACComm_dsk::Create(c.host, std::make_shared<MemoryConfig>(), recorder.Options(c.consoleUser));
    comm->Start();
    comm->RequestLogon();
    // The refusal may be traced after RequestLogon has returned, so the test polls for it, up to
    // 20 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (traces.Count(c.trace) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(traces.Count(c.trace), 1u);
    // The comm is destroyed before the recorder is read, so a launch made at any point up to then
    // would still be noticed.
    comm.reset();
    // The recorder also stores sleeps, so an empty list shows that the refusal comes before the
    // delay as well as before the launch.
    EXPECT_TRUE(recorder.Lines().empty());
}

// The root case has a valid account and is still refused, with the same trace as a user who does
// not exist. The case names become part of the test names, so they may hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ACCommRefusalTest,
    ::testing::Values(RefusalCase{"HostReadAsOption", "--config=/tmp/evil", "nobody", "starts with '-'"},
                      RefusalCase{"RootConsoleUser", "ac.corp.example", "root",
                                  "Failed to get uid for user. Unable to send ACLogon."},
                      RefusalCase{"UnknownUser", "ac.corp.example", "no-such-user-veyra",
                                  "Failed to get uid for user. Unable to send ACLogon."},
                      RefusalCase{"NoConsoleUser", "ac.corp.example", "", "Could not impersonate console user"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(ACCommTest, FailedLaunchIsTracedAndConsumed) {
    Recorder recorder;
    // Set before the comm exists, so the launch callback returns 3 for the request below.
    recorder.status = 3;
    TraceCapture traces;
    auto config = std::make_shared<MemoryConfig>();
    config->Put("aclogonDelay", "0");
    auto comm = ACComm_dsk::Create("ac.corp.example", config, recorder.Options("nobody"));
    comm->Start();
    comm->RequestLogon();
    // The launch is recorded before its status is returned, so the failure may not be traced yet
    // at this point. That is why the comm is destroyed before the traces are counted.
    recorder.WaitForLaunches(1);
    comm.reset();
    EXPECT_EQ(traces.Count("command failed:3"), 1u);
    // A delay of 0 still passes through the sleep callback, once, before the launch.
    EXPECT_EQ(recorder.Lines().front(), "sleep 0");
}

// The first request comes at 0 s and would repeat at 600 s, the second comes at 100 s and repeats
// at 700 s. If both repetitions lived on, each new request would add another endless series of
// logons.
TEST(ACCommTest, RepetitionFollowsTheLatestRequestOnly) {
    auto ticker = std::make_shared<ManualTicker>();
    Recorder recorder;
    recorder.scheduler = std::make_shared<util::Scheduler>("Scheduler", ticker);
    auto config = std::make_shared<MemoryConfig>();
    config->Put("authConnectorTTL", "600");
    auto comm = ACComm_dsk::Create("ac.corp.example", config, recorder.Options("nobody"));
    comm->RequestLogon();  // not started: items stay queued and can be counted
    ticker->SetSeconds(100);
    comm->RequestLogon();
    EXPECT_EQ(comm->GetQueueSize(), 2u);
    std::mutex mutex;
    std::condition_variable cv;
    // Written on the scheduler's thread and read by the test, so both hold the mutex. The marker
    // only shows how far the scheduler has got.
    bool markerRan = false;
    auto marker = std::make_shared<std::function<void()>>([&] {
        std::lock_guard lock(mutex);
        markerRan = true;
        cv.notify_all();
    });
    recorder.scheduler->ScheduleTask(std::chrono::seconds(601), marker, false);  // due at 701 s
    recorder.scheduler->Start();
    // The clock jumps past both possible repetitions and the marker in one step. Trigger then
    // makes the scheduler look at its tasks again, as the manual clock cannot wake it.
    ticker->SetSeconds(701);
    recorder.scheduler->Trigger();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return markerRan; }));
    }
    // The first request's repetition (due at 600 s) was dropped; the second's ran once at 700 s.
    EXPECT_EQ(comm->GetQueueSize(), 3u);
    // The marker refers to the mutex, the condition variable and the flag, which are destroyed
    // before the scheduler that the recorder holds, so the scheduler is stopped while they still
    // exist.
    recorder.scheduler->Stop();
}

// The configuration is empty, so there is no "authConnectorTTL". The scheduler is never started,
// which means a scheduled repetition would still be in its count.
TEST(ACCommTest, NoRepetitionWithoutTtl) {
    auto ticker = std::make_shared<ManualTicker>();
    Recorder recorder;
    recorder.scheduler = std::make_shared<util::Scheduler>("Scheduler", ticker);
    auto comm = ACComm_dsk::Create("ac.corp.example", std::make_shared<MemoryConfig>(), recorder.Options("nobody"));
    comm->RequestLogon();
    EXPECT_EQ(recorder.scheduler->GetTaskCount(), 0u);
}

// The real launch: the launcher runs as the user with exactly the argument vector.
TEST(ACCommTest, RunAsUserPassesTheArgumentVector) {
    TempDir dir;
    const std::string out = dir.File("args");
    // The script writes the uid it runs under and then each argument on a line of its own, so the
    // file shows the boundaries between arguments as well as their text.
    const std::string script = dir.Write(
        "launcher.sh", "#!/bin/sh\nid -u > " + out + "\nfor a in \"$@\"; do echo \"$a\" >> " + out + "; done\n");
    // The script is started directly, so it needs execute permission. Group and others may read
    // and run it too.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                             std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                             std::filesystem::perms::others_exec);
    ACLaunch launch;
    // Using the test's own uid and gid lets the launch work without the right to become another
    // user.
    launch.uid = ::getuid();
    launch.gid = ::getgid();
    const passwd* self = ::getpwuid(::getuid());
    ASSERT_TRUE(self);
    launch.user = self->pw_name;
    // The last element holds spaces and a semicolon. A shell would split it and run the touch
    // command; passed as an argument vector it arrives as one string and no second file appears.
    launch.arguments = {script, "-l", "1", "--achost", "a b; touch " + dir.File("pwned")};
    EXPECT_EQ(ACComm_dsk::RunAsUser(launch), 0);
    EXPECT_EQ(ReadFile(out), std::to_string(::getuid()) + "\n-l\n1\n--achost\na b; touch " + dir.File("pwned") + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir.File("pwned")));
    // A program that does not exist gives status 127, the value shells use for a command that was
    // not found.
    launch.arguments = {dir.File("missing")};
    EXPECT_EQ(ACComm_dsk::RunAsUser(launch), 127);
}

}  // namespace
}  // namespace veyra::test
