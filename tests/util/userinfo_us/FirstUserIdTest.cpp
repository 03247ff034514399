#include <gtest/gtest.h>

#include "support/OwnProcess.h"
#include "util/userinfo_us/UserInfo.h"

namespace veyra::util {
namespace {

// The id counter is process-wide and never goes back: the checks run in a process of their own, where
// the first record created has id 1.
void CountFromAFreshProcess() {
    UserInfoMap map;
    boost::system::error_code ec;
    EXPECT_EQ(CreateDefaultUserInfo()->GetId(), 0u);  // the default record takes no id
    EXPECT_EQ(AddUserInfo(map, "", "first", "first", true, ec)->GetId(), 1u);
    EXPECT_EQ(AddUserInfo(map, "", "second", "second", true, ec)->GetId(), 2u);
    UserInfoMap otherMap;
    EXPECT_EQ(AddUserInfo(otherMap, "", "first", "first", true, ec)->GetId(), 3u);  // one counter per process
}

TEST(FirstUserIdTest, FirstRecordOfAProcessHasIdOne) { veyra::test::RunInOwnProcess(CountFromAFreshProcess); }

}  // namespace
}  // namespace veyra::util
