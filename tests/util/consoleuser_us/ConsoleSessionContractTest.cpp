// The same expectations of a console session, run against the Linux implementation (reading a utmp
// file and a "who" program that the test controls) and against the fake.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <utmp.h>

#include <cstring>
#include <functional>

#include "fake/console/FakeConsoleSession.h"
#include "linux/console/LinuxConsoleSession.h"
#include "support/TestSupport.h"

namespace veyra::platform {
namespace {

// A session under test and the means to change what it reports.
struct Harness {
    std::shared_ptr<ConsoleSession> session;
    // Must both change the state and cause the notification, as the test does nothing else to wake
    // the watch.
    std::function<void(const std::string& name)> logIn;  // someone logs in at the console
};

// One implementation to run the test on; the name becomes the suffix of the test's name. The
// directory passed to make belongs to the test and outlives the harness, so the session may keep
// paths into it.
struct Setup {
    const char* name;
    std::function<Harness(test::TempDir&)> make;
};

class ConsoleSessionContract : public ::testing::TestWithParam<Setup> {};

// A timeout of 0 only looks and does not wait. POLLIN is tested too, because poll also returns 1
// for a mere error or hang-up.
bool Readable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN);
}

TEST_P(ConsoleSessionContract, LoginIsReadAndNotified) {
    test::TempDir dir;
    Harness harness = GetParam().make(dir);

    // Begins with a stale user, so the read has to overwrite the state even when nobody is logged
    // in.
    ConsoleUser user{ConsoleUser::eUser, "stale"};
    ASSERT_FALSE(harness.session->ReadConsoleUser(user));
    EXPECT_EQ(user.state, ConsoleUser::eNoUser);

    std::unique_ptr<ConsoleUserWatch> watch;
    ASSERT_FALSE(harness.session->WatchConsoleUser(watch));
    ASSERT_TRUE(watch);
    // A new watch must be quiet, or the wait after the login would prove nothing.
    EXPECT_FALSE(Readable(watch->Descriptor(), 0));

    harness.logIn("alice");
    ASSERT_TRUE(Readable(watch->Descriptor(), 5000));
    EXPECT_TRUE(watch->Acknowledge());
    // Once acknowledged, the change must not keep the descriptor readable, or a polling caller
    // would wake again for it at once.
    EXPECT_FALSE(Readable(watch->Descriptor(), 0));
    // The watch tells only that something changed; who is there now has to be read anew.
    ASSERT_FALSE(harness.session->ReadConsoleUser(user));
    EXPECT_EQ(user.state, ConsoleUser::eUser);
    EXPECT_EQ(user.name, "alice");

    EXPECT_EQ(harness.session->ReadLoggedInUsers(), "alice    tty1\nbob      pts/0\n");
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, ConsoleSessionContract,
    ::testing::Values(Setup{"linux",
                            [](test::TempDir& dir) {
                                // A script with fixed output, so the result does not depend on who
                                // is logged in on the test machine.
                                const std::string who = dir / "who";
                                test::WriteFile(who, "#!/bin/sh\nprintf 'alice    tty1\\nbob      pts/0\\n'\n");
                                ::chmod(who.c_str(), 0755);
                                LinuxConsoleSession::Options options;
                                options.source = LinuxConsoleSession::Source::eUtmp;
                                // Nothing writes this file before logIn does, so the first read
                                // has to take its absence as no user.
                                options.utmpPath = dir / "utmp";
                                options.whoProgram = who;
                                Harness harness;
                                harness.session = std::make_shared<LinuxConsoleSession>(options);
                                // The path is captured by value, since options is gone by the time
                                // the test calls this.
                                harness.logIn = [path = options.utmpPath](const std::string& name) {
                                    utmp record;
                                    // The record is written out as raw bytes, so fields not set
                                    // below must not hold stray memory.
                                    std::memset(&record, 0, sizeof record);
                                    record.ut_type = USER_PROCESS;
                                    // The text fields of utmp have a fixed width and need no final
                                    // zero when full, which is just what strncpy leaves.
                                    std::strncpy(record.ut_user, name.c_str(), sizeof record.ut_user);
                                    std::strncpy(record.ut_line, "tty1", sizeof record.ut_line);
                                    record.ut_tv.tv_sec = 1000;
                                    test::WriteFile(path,
                                                    std::string(reinterpret_cast<const char*>(&record), sizeof record));
                                };
                                return harness;
                            }},
                      Setup{"fake",
                            [](test::TempDir&) {
                                auto fake = std::make_shared<FakeConsoleSession>();
                                fake->SetLoggedInUsersOutput("alice    tty1\nbob      pts/0\n");
                                Harness harness;
                                harness.session = fake;
                                harness.logIn = [fake](const std::string& name) {
                                    // The user is set before the notification, so a reader woken
                                    // by it finds the new state.
                                    fake->SetConsoleUser({ConsoleUser::eUser, name});
                                    fake->NotifyChange();
                                };
                                return harness;
                            }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veyra::platform
