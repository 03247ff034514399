// The logged-on users: the same contract for the login-session reader and the fake.

#include <gtest/gtest.h>

#include "fake/sessions/FakeLoggedOnUsers.h"
#include "platform/sessions/LoggedOnUsers.h"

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

TEST(LoggedOnUsersTest, FakeFollowsTheContract) {
    fake::FakeLoggedOnUsers users;
    users.Set({"carol", "bob"});
    CheckContract(users);
    EXPECT_EQ(users.Read(), (std::set<std::string>{"bob", "carol"}));
}

}  // namespace
}  // namespace veyra::platform
