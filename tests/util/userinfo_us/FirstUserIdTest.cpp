#include <gtest/gtest.h>

#include "util/userinfo_us/UserInfo.h"

namespace veyra::util {
namespace {

// Runs in a process of its own: the first record a process creates has id 1.
TEST(FirstUserIdTest, FirstRecordOfAProcessHasIdOne) {
    UserInfoMap map;
    boost::system::error_code ec;
    EXPECT_EQ(CreateDefaultUserInfo()->GetId(), 0u);  // the default record takes no id
    EXPECT_EQ(AddUserInfo(map, "", "first", "first", true, ec)->GetId(), 1u);
    EXPECT_EQ(AddUserInfo(map, "", "second", "second", true, ec)->GetId(), 2u);
    UserInfoMap otherMap;
    EXPECT_EQ(AddUserInfo(otherMap, "", "first", "first", true, ec)->GetId(), 3u);  // one counter per process
}

}  // namespace
}  // namespace veyra::util
