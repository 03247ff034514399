// The logged-on users: the same contract for the login-session reader and the fake.

#include <gtest/gtest.h>
#include <utmpx.h>

#include <cstring>

#include "fake/sessions/FakeLoggedOnUsers.h"
#include "platform/sessions/LoggedOnUsers.h"
#include "support/TestSupport.h"

namespace veyra::platform {
namespace {

void CheckContract(const LoggedOnUsers& users) {
    const auto first = users.Read();
    for (const auto& name : first) {
        EXPECT_FALSE(name.empty());
        EXPECT_EQ(name.find_first_of(" \t\n"), std::string::npos) << name;
    }
    // Reading twice without a login in between gives the same set.
    EXPECT_EQ(users.Read(), first);
}

TEST(LoggedOnUsersTest, LoginSessionsFollowTheContract) { CheckContract(*CreateLoggedOnUsers()); }

// Without logind its library reports no session at all; the login records answer instead.
TEST(LoggedOnUsersTest, LoginRecordsAnswerWhenLogindDoesNotRun) {
    veyra::test::TempDir dir;
    std::string records;
    const auto add = [&records](short type, const char* user, const char* line) {
        utmpx entry{};
        entry.ut_type = type;
        std::strncpy(entry.ut_user, user, sizeof entry.ut_user);
        std::strncpy(entry.ut_line, line, sizeof entry.ut_line);
        entry.ut_pid = 4242;
        records.append(reinterpret_cast<const char*>(&entry), sizeof entry);
    };
    add(USER_PROCESS, "alice", "pts/1");
    add(DEAD_PROCESS, "bob", "pts/2");
    add(LOGIN_PROCESS, "LOGIN", "tty1");
    add(USER_PROCESS, "carol", "tty2");
    add(USER_PROCESS, "alice", "pts/3");
    const std::string utmp = dir.Write("utmp", records);
    LoginSources sources;
    sources.logindSeatsDirectory = dir.File("no-logind/seats/");
    sources.utmpFile = utmp;
    const auto users = CreateLoggedOnUsers(sources);
    EXPECT_EQ(users->Read(), (std::set<std::string>{"alice", "carol"}));
    CheckContract(*users);
}

TEST(LoggedOnUsersTest, FakeFollowsTheContract) {
    fake::FakeLoggedOnUsers users;
    users.Set({"carol", "bob"});
    CheckContract(users);
    EXPECT_EQ(users.Read(), (std::set<std::string>{"bob", "carol"}));
}

}  // namespace
}  // namespace veyra::platform
