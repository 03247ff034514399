// The Linux console session on this machine: utmp files written by the test, the logind reader,
// and the "who" command run without a shell.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <utmp.h>

#include <cstring>
#include <filesystem>
#include <sstream>

#include "fake/console/FakeConsoleSession.h"
#include "linux/console/LinuxConsoleSession.h"
#include "support/TestSupport.h"
#include "util/consoleuser_us/ConsoleUserInfo.h"

namespace veyra::platform {
namespace {

// Feeds the console session inputs the tests control, namely hand-built utmp files and a script in
// place of who, then tries it on the logind and who of the running machine. The utmp tests build
// records, write them as one raw array into a temporary directory and point a session at that
// path, so each rewrite of the file is what the next read or the watch has to notice. Watch tests
// poll a descriptor, then acknowledge it to learn whether the wake-up concerned the utmp file.
// Returned errors convert to true on failure, so EXPECT_FALSE on a call means success.
utmp Record(short type, const char* user, const char* line, int seconds) {
    utmp record;
    std::memset(&record, 0, sizeof record);
    record.ut_type = type;
    record.ut_pid = 1234;
    // strncpy adds no terminator when the text fills the field, which utmp allows; a 32-character
    // user name takes the whole of ut_user.
    std::strncpy(record.ut_user, user, sizeof record.ut_user);
    std::strncpy(record.ut_line, line, sizeof record.ut_line);
    record.ut_tv.tv_sec = seconds;
    return record;
}

void WriteUtmp(const std::string& path, const std::vector<utmp>& records) {
    // A utmp file is a plain sequence of these structs with no header, so the vector's memory is
    // already the file format.
    std::string data(reinterpret_cast<const char*>(records.data()), records.size() * sizeof(utmp));
    test::WriteFile(path, data);
}

bool SessionReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    // poll gives 0 on timeout and -1 on error. POLLIN is tested as well because poll also counts a
    // descriptor that has just an error or hang-up.
    return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN);
}

LinuxConsoleSession UtmpSession(const std::string& path) {
    LinuxConsoleSession::Options options;
    // Naming the source keeps the result independent of whether this machine runs logind.
    options.source = LinuxConsoleSession::Source::eUtmp;
    options.utmpPath = path;
    return LinuxConsoleSession(options);
}

TEST(LinuxConsoleSessionTest, UtmpLatestConsoleLoginIsTheConsoleUser) {
    test::TempDir dir;
    const std::string path = dir / "utmp";
    auto session = UtmpSession(path);
    // Starts with a user set, so the read has to overwrite the old state even when there is no
    // file.
    ConsoleUser user{ConsoleUser::eUser, "stale"};
    EXPECT_FALSE(session.ReadConsoleUser(user));  // no file: nobody
    EXPECT_EQ(user.state, ConsoleUser::eNoUser);

    // The pts logins lose although they are the newest. In the second case :0 at 200 beats tty1 at
    // 100; in the third the dead record at 250 ends the login on :0, which leaves tty2 at 150.
    const struct {
        std::vector<utmp> records;
        ConsoleUser::State state;
        std::string name;
    } cases[] = {
        {{Record(BOOT_TIME, "reboot", "~", 10), Record(USER_PROCESS, "remote", "pts/0", 500)},
         ConsoleUser::eNoUser,
         ""},
        {{Record(USER_PROCESS, "bob", "tty1", 100), Record(USER_PROCESS, "carol", ":0", 200),
          Record(USER_PROCESS, "remote", "pts/1", 300)},
         ConsoleUser::eUser,
         "carol"},
        {{Record(USER_PROCESS, "carol", ":0", 200), Record(DEAD_PROCESS, "", ":0", 250),
          Record(USER_PROCESS, "dave", "tty2", 150)},
         ConsoleUser::eUser,
         "dave"},
        {{Record(USER_PROCESS, "thirty-two-characters-long-name!", "console", 1)},
         ConsoleUser::eUser,
         "thirty-two-characters-long-name!"},
    };
    for (const auto& c : cases) {
        WriteUtmp(path, c.records);
        EXPECT_FALSE(session.ReadConsoleUser(user));
        EXPECT_EQ(user.state, c.state) << c.name;
        EXPECT_EQ(user.name, c.name);
    }
}

TEST(LinuxConsoleSessionTest, UtmpWatchSeesChangesOfTheFileOnly) {
    test::TempDir dir;
    const std::string path = dir / "utmp";
    auto session = UtmpSession(path);
    std::unique_ptr<ConsoleUserWatch> watch;
    // The utmp file does not exist yet; watching needs just its directory.
    ASSERT_FALSE(session.WatchConsoleUser(watch));
    ASSERT_TRUE(watch);
    EXPECT_FALSE(SessionReadable(watch->Descriptor(), 0));

    test::WriteFile(dir / "other", "x");
    ASSERT_TRUE(SessionReadable(watch->Descriptor(), 5000));
    // A neighbouring file wakes the descriptor too, so readable is merely a hint and the result of
    // Acknowledge decides.
    EXPECT_FALSE(watch->Acknowledge());

    WriteUtmp(path, {Record(USER_PROCESS, "erin", "tty3", 5)});
    ASSERT_TRUE(SessionReadable(watch->Descriptor(), 5000));
    EXPECT_TRUE(watch->Acknowledge());
    // Acknowledge has to consume what the write queued, or a poll loop would spin.
    EXPECT_FALSE(SessionReadable(watch->Descriptor(), 0));

    auto missing = UtmpSession(dir / "no-such-dir/utmp");
    EXPECT_TRUE(missing.WatchConsoleUser(watch));
    // The pointer still held the first watch; a failed call must reset it.
    EXPECT_FALSE(watch);
}

TEST(LinuxConsoleSessionTest, LogindReaderOnThisMachine) {
    LinuxConsoleSession::Options options;
    options.source = LinuxConsoleSession::Source::eLogind;
    LinuxConsoleSession session(options);
    EXPECT_TRUE(session.UsesLogind());
    ConsoleUser user;
    EXPECT_FALSE(session.ReadConsoleUser(user));  // a machine without seat0 has no console user
    if (user.state == ConsoleUser::eUser) {
        EXPECT_FALSE(user.name.empty());
    }
    std::unique_ptr<ConsoleUserWatch> watch;
    // Failure is accepted here, since the machine may offer no logind to watch.
    if (!session.WatchConsoleUser(watch)) {
        ASSERT_TRUE(watch);
        EXPECT_GE(watch->Descriptor(), 0);
    }
}

TEST(LinuxConsoleSessionTest, WhoRunsWithAnArgumentVectorNotAShell) {
    test::TempDir dir;
    // A directory name that a shell would expand; the program must still be found and run as is.
    const auto odd = dir.Path() / "d $(touch pwned); x";
    std::filesystem::create_directory(odd);
    const std::string program = (odd / "who").string();
    test::WriteFile(program,
                    "#!/bin/sh\n"
                    "echo \"alice    tty1   2024-05-01 09:00\"\n"
                    "echo \"bob      pts/0  2024-05-01 09:05\"\n"
                    "echo \"args:$#:$1\"\n");
    ::chmod(program.c_str(), 0755);
    LinuxConsoleSession::Options options;
    options.source = LinuxConsoleSession::Source::eUtmp;
    options.whoProgram = program;
    LinuxConsoleSession session(options);
    // The script prints its argument count and first argument, so "args:1:-su" shows the options
    // arriving as a single word.
    EXPECT_EQ(session.ReadLoggedInUsers(),
              "alice    tty1   2024-05-01 09:00\nbob      pts/0  2024-05-01 09:05\nargs:1:-su\n");
    // A shell would create the file in its working directory, so that place is checked as well as
    // the temporary one.
    EXPECT_FALSE(std::filesystem::exists("pwned"));
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "pwned"));

    options.whoProgram = (dir.Path() / "no-such-program").string();
    EXPECT_EQ(LinuxConsoleSession(options).ReadLoggedInUsers(), "");
}

TEST(LinuxConsoleSessionTest, SystemWhoAgreesWithTheShellCommand) {
    const auto expected = test::RunCommand("who -su");
    std::set<std::string> names;
    std::istringstream lines(expected.output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string name;
        // The set counts a user with several terminals once, and a blank line adds nothing.
        if (fields >> name) names.insert(name);
    }
    SetConsoleSession(nullptr);
    std::set<std::string> users;
    util::GetUsersCurrentlyLoggedIn(users);
    EXPECT_EQ(users, names);
}

}  // namespace
}  // namespace veyra::platform
