/*
 * Exercises the functions that add, find and remove user records in a UserInfoMap, and the one
 * that clears their session tokens. Records are handed out as shared pointers, so the tests
 * compare pointers to tell a kept record from a new one, and a record stays usable after it leaves
 * the map. The fixture sends trace output to a recording log, which lets the tests count what was
 * logged and check its order. The last test runs the same calls from several threads at once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "fake/syslog/RecordingSystemLog.h"
#include "logging/TraceLog.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/userinfo_us/UserInfo.h"

namespace veyra::util {
namespace {

class UserInfoMapTest : public ::testing::Test {
protected:
    // Tracing has to be on before the first call under test, since several checks count the lines
    // that reach m_log.
    void SetUp() override {
        logging::SetTraceSink(&m_log);
        logging::TraceEnabled() = true;
    }
    // The sink points into this fixture, so it is detached here, before m_log is destroyed.
    void TearDown() override {
        logging::TraceEnabled() = false;
        logging::SetTraceSink(nullptr);
    }
    platform::RecordingSystemLog m_log;
    UserInfoMap m_map;
};

TEST_F(UserInfoMapTest, AddingANameTwiceKeepsTheFirstRecord) {
    // Starts out as an error on purpose: the later check that ec is clear then proves that a
    // successful add resets it.
    boost::system::error_code ec = MakeErrorCode(eTimeout);
    const auto first = AddUserInfo(m_map, "CORP", "bob", "bob", true, ec);
    ASSERT_TRUE(first);
    EXPECT_FALSE(ec);
    EXPECT_EQ(first->GetDomain(), "CORP");
    EXPECT_EQ(first->GetName(), "bob");
    EXPECT_EQ(first->GetOSUserName(), "bob");
    EXPECT_TRUE(first->IsInteractive());
    EXPECT_GT(first->GetId(), 0u);

    ec = MakeErrorCode(eTimeout);
    // Domain, OS user name and interactive flag all differ from the first call, so the checks
    // below would show if a repeated add overwrote a field. The name alone is the key.
    const auto second = AddUserInfo(m_map, "OTHER", "bob", "robert", false, ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(second, first);
    EXPECT_EQ(second->GetDomain(), "CORP");
    EXPECT_EQ(second->GetOSUserName(), "bob");
    EXPECT_TRUE(second->IsInteractive());
    EXPECT_EQ(m_log.LinesContaining("AddUserInfo - added").size(), 1u);
    EXPECT_EQ(m_log.LinesContaining("AddUserInfo - added bob with domain:CORP").size(), 1u);
}

TEST_F(UserInfoMapTest, IdsGrowInCreationOrderAndNamesAreCaseSensitive) {
    boost::system::error_code ec;
    const auto a = AddUserInfo(m_map, "", "alice", "alice", true, ec);
    const auto b = AddUserInfo(m_map, "", "Alice", "alice", true, ec);
    const auto c = AddUserInfo(m_map, "", "AU_carol", "alice", true, ec);
    EXPECT_NE(a, b);
    // The exact step of one holds because no other record is created in between. Absolute ids are
    // not checked, as other tests in the same process may already have used some.
    EXPECT_EQ(b->GetId(), a->GetId() + 1);
    EXPECT_EQ(c->GetId(), b->GetId() + 1);
    EXPECT_EQ(m_map.m_userMap.size(), 3u);
}

TEST_F(UserInfoMapTest, FindReportsNotFoundAndRemoveLeavesHoldersTheirCopy) {
    boost::system::error_code ec;
    const auto bob = AddUserInfo(m_map, "", "bob", "bob", true, ec);
    EXPECT_EQ(FindUserInfo(m_map, "bob", ec), bob);
    EXPECT_FALSE(ec);

    EXPECT_EQ(FindUserInfo(m_map, "nobody-here", ec), nullptr);
    EXPECT_EQ(ec, MakeErrorCode(eNotFound));
    EXPECT_EQ(ec.value(), 14);

    RemoveUserInfo(m_map, "bob");
    RemoveUserInfo(m_map, "absent");  // harmless
    EXPECT_EQ(FindUserInfo(m_map, "bob", ec), nullptr);
    EXPECT_EQ(ec, MakeErrorCode(eNotFound));
    EXPECT_EQ(bob->GetName(), "bob");  // the holder's record lives on

    const auto again = AddUserInfo(m_map, "", "bob", "bob", true, ec);
    // The old record is still held by bob, so its address cannot be reused and the pointer
    // comparison really shows a new object.
    EXPECT_NE(again, bob);
    EXPECT_GT(again->GetId(), bob->GetId());
}

TEST_F(UserInfoMapTest, DefaultRecord) {
    const auto one = CreateDefaultUserInfo();
    const auto two = CreateDefaultUserInfo();
    ASSERT_TRUE(one && two);
    // Both records are alive here, so different pointers mean that each call makes its own record
    // instead of sharing one.
    EXPECT_NE(one, two);
    EXPECT_EQ(one->GetId(), 0u);
    EXPECT_EQ(one->GetDomain(), "");
    EXPECT_EQ(one->GetName(), "non-interactive-user");
    EXPECT_EQ(one->GetOSUserName(), "non-interactive-user");
    EXPECT_STREQ(kNonInteractiveUserName, "non-interactive-user");
    EXPECT_FALSE(one->IsInteractive());
    EXPECT_EQ(one->GetSessionToken(), "");
    EXPECT_EQ(one->GetUserNameFromVeyr(), "");
}

TEST_F(UserInfoMapTest, SessionTokensAreClearedForEveryUserInNameOrder) {
    boost::system::error_code ec;
    const auto zed = AddUserInfo(m_map, "", "zed", "zed", true, ec);
    const auto amy = AddUserInfo(m_map, "", "amy", "amy", true, ec);
    zed->SetSessionToken("tok-zed-123");
    amy->SetSessionToken("tok-amy-456");
    amy->SetUserNameFromVeyr("amy@example.com");
    EXPECT_EQ(zed->GetSessionToken(), "tok-zed-123");
    EXPECT_EQ(amy->GetSessionToken(), "tok-amy-456");

    // Drops the lines logged by the two adds, so that the exact count of two below covers only the
    // clearing.
    m_log.Clear();
    RemoveUserSessionTokens(m_map);
    EXPECT_EQ(zed->GetSessionToken(), "");
    EXPECT_EQ(amy->GetSessionToken(), "");
    EXPECT_EQ(amy->GetUserNameFromVeyr(), "amy@example.com");  // only tokens are cleared
    const auto lines = m_log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    // The user zed was added first, yet amy is logged first: the order follows the names and not
    // the time of adding.
    EXPECT_NE(lines[0].find("Removing session token for user amy"), std::string::npos);
    EXPECT_NE(lines[1].find("Removing session token for user zed"), std::string::npos);
    for (const auto& line : lines) EXPECT_EQ(line.find("tok-"), std::string::npos);  // never the token itself
}

TEST_F(UserInfoMapTest, ClearingTokensOfAnEmptyMapDoesNothing) {
    RemoveUserSessionTokens(m_map);
    EXPECT_TRUE(m_log.Lines().empty());
}

TEST_F(UserInfoMapTest, ConcurrentAddsOfOneNameYieldOneRecord) {
    // Switched off before the threads start, so that the flag is not written while they read it.
    logging::TraceEnabled() = false;
    constexpr int kThreads = 8;
    std::vector<std::shared_ptr<UserInfo>> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop goes on changing it. Each thread writes
        // only its own element of results, which already has its full size, so the vector needs no
        // lock.
        threads.emplace_back([this, i, &results] {
            boost::system::error_code ec;
            for (int round = 0; round < 200; ++round) {
                results[i] = AddUserInfo(m_map, "", "shared", "shared", true, ec);
                results[i]->SetSessionToken("t" + std::to_string(round));
                (void)results[i]->GetSessionToken();
                // True in rounds 0, 50, 100 and 150. The token read back above is not compared,
                // since another thread may have replaced or cleared it by then.
                if (round % 50 == 0) RemoveUserSessionTokens(m_map);
            }
        });
    }
    // The results may be read only after the join, which orders the threads' writes before the
    // checks.
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, results[0]);
    EXPECT_EQ(m_map.m_userMap.size(), 1u);
}

}  // namespace
}  // namespace veyra::util
