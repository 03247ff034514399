/*
 * Checks how the state of the console session becomes a ConsoleUserInfo with an error code and a
 * log line, and how the text from who becomes a set of names. The fixture installs a fake session
 * and a recording log as process-wide services and removes them after each test. The tests go
 * through tables: a row sets what the fake reports, and the loop compares the result, the error
 * and the number of log lines.
 */
#include <gtest/gtest.h>

#include "fake/console/FakeConsoleSession.h"
#include "fake/syslog/RecordingSystemLog.h"
#include "logging/TraceLog.h"
#include "util/consoleuser_us/ConsoleUserInfo.h"

namespace veyra::util {
namespace {

using platform::ConsoleUser;

class ConsoleUserInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::SetConsoleSession(m_session);
        logging::SetTraceSink(&m_log);
        logging::TraceEnabled() = true;
    }
    void TearDown() override {
        logging::TraceEnabled() = false;
        logging::SetTraceSink(nullptr);
        platform::SetConsoleSession(nullptr);
    }
    std::shared_ptr<platform::FakeConsoleSession> m_session = std::make_shared<platform::FakeConsoleSession>();
    platform::RecordingSystemLog m_log;
};

TEST_F(ConsoleUserInfoTest, ConsoleStates) {
    // Each way of having no usable user ends in this one error, a failed read included: the EIO of
    // the last row shows up neither in the result nor in its log line.
    const boost::system::error_code notConnected(ENOTCONN, boost::system::generic_category());
    // A row holds what the fake reports, then what must come out. The bytes C3 BC are well-formed
    // UTF-8 and pass unchanged, while FF never occurs in UTF-8, so that name counts as no user.
    const struct {
        ConsoleUser user;
        boost::system::error_code readError;
        ConsoleUserInfo expected;
        boost::system::error_code error;
        std::string line;
    } cases[] = {
        {{ConsoleUser::eUser, "alice"}, {}, {-1, "alice", ""}, {}, "Got console user alice"},
        {{ConsoleUser::eUser, "J\xC3\xBCrgen"}, {}, {-1, "J\xC3\xBCrgen", ""}, {}, "Got console user J\xC3\xBCrgen"},
        {{ConsoleUser::eNoUser, ""}, {}, {}, notConnected, "No currently-logged in console user"},
        {{ConsoleUser::eLoginWindow, ""},
         {},
         {},
         notConnected,
         "'loginwindow' is the current console user - treating as no user"},
        {{ConsoleUser::eUser, "bad\xFF"},
         {},
         {},
         notConnected,
         "Error decoding console user string - treating as no user"},
        {{ConsoleUser::eUser, "alice"},
         boost::system::error_code(EIO, boost::system::system_category()),
         {},
         notConnected,
         "No currently-logged in console user"},
    };
    for (const auto& c : cases) {
        m_session->SetConsoleUser(c.user);
        m_session->SetReadError(c.readError);
        m_log.Clear();
        // Begins with an unrelated error, so a successful call must clear it.
        boost::system::error_code error = boost::system::error_code(EINVAL, boost::system::generic_category());
        const ConsoleUserInfo info = GetCurrentConsoleUserInfo(error);
        EXPECT_EQ(info, c.expected) << c.line;
        EXPECT_EQ(error, c.error) << c.line;
        EXPECT_EQ(m_log.LinesContaining(c.line).size(), 1u) << c.line;
        // The summary line is written only on failure; its text is that of ENOTCONN in the generic
        // category.
        EXPECT_EQ(m_log.LinesContaining("Error retrieving console user info: generic:107").size(), error ? 1u : 0u);

        std::string name = "previous";
        EXPECT_EQ(GetCurrentConsoleUserName(name), c.error);
        // On failure the caller's name is left as it was, so the error must be checked before the
        // name is used.
        EXPECT_EQ(name, c.error ? "previous" : c.expected.m_userName);
    }
    std::string domain = "x";
    // The call succeeds for the id -1 and replaces the old text with an empty domain.
    EXPECT_FALSE(GetConsoleUserDomain(domain, -1));
    EXPECT_EQ(domain, "");
}

TEST(ConsoleUserInfoValueTest, EqualityAndValidity) {
    // The id -1 means not known. An info is valid as soon as one of id, name or domain is set, as
    // the next lines show one by one.
    const ConsoleUserInfo empty;
    EXPECT_EQ(empty.m_userId, -1);
    EXPECT_FALSE(empty.IsValid());
    EXPECT_TRUE((ConsoleUserInfo{-1, "alice", ""}).IsValid());
    EXPECT_TRUE((ConsoleUserInfo{5, "", ""}).IsValid());
    EXPECT_TRUE((ConsoleUserInfo{-1, "", "CORP"}).IsValid());
    EXPECT_EQ((ConsoleUserInfo{-1, "alice", ""}), (ConsoleUserInfo{-1, "alice", ""}));
    EXPECT_NE((ConsoleUserInfo{-1, "alice", ""}), (ConsoleUserInfo{-1, "Alice", ""}));
    EXPECT_NE((ConsoleUserInfo{-1, "alice", ""}), (ConsoleUserInfo{501, "alice", ""}));
    EXPECT_NE((ConsoleUserInfo{-1, "alice", ""}), (ConsoleUserInfo{-1, "alice", "corp"}));
    EXPECT_EQ(ErrorCodeText(boost::system::error_code(ENOTCONN, boost::system::generic_category())), "generic:107");
    // A default error_code has the value 0 in the system category, so success has a text as well.
    EXPECT_EQ(ErrorCodeText({}), "system:0");
}

TEST_F(ConsoleUserInfoTest, LoggedInUsersFromWho) {
    // The first word of a line is the user, and a user on two terminals counts once. A line that
    // is empty or begins with a blank gives an error line but does not end the parsing: in the
    // second row two such lines are logged, and alice and carol are still found.
    const struct {
        std::string output;
        std::set<std::string> expected;
        std::size_t errorLines;
    } cases[] = {
        {"alice    tty1         2024-05-01 09:00 00:10        812\n"
         "bob      pts/0        2024-05-01 09:05   .          901 (10.0.0.5)\n"
         "alice    pts/1        2024-05-01 09:07 old          955 (:0)\n",
         {"alice", "bob"},
         0},
        {"alice tty1\n   pts/3 broken line\n\ncarol\tpts/4\n", {"alice", "carol"}, 2},
        {"dave pts/9", {"dave"}, 0},  // no final newline
        {"\n", {}, 1},
    };
    for (const auto& c : cases) {
        m_session->SetLoggedInUsersOutput(c.output);
        m_log.Clear();
        std::set<std::string> users;
        GetUsersCurrentlyLoggedIn(users);
        EXPECT_EQ(users, c.expected) << c.output;
        EXPECT_EQ(m_log.LinesContaining("Error: Unexpected console response to the who command").size(), c.errorLines)
            << c.output;
    }

    m_session->SetLoggedInUsersOutput("");
    m_log.Clear();
    // Filled beforehand, because a call that finds no users must leave the caller's names in
    // place.
    std::set<std::string> users = {"kept"};
    GetUsersCurrentlyLoggedIn(users);
    EXPECT_EQ(users, (std::set<std::string>{"kept"}));
    EXPECT_EQ(m_log.LinesContaining("Error: No users currently logged on to system").size(), 1u);

    m_session->SetLoggedInUsersOutput("erin tty2\n");
    GetUsersCurrentlyLoggedIn(users);
    EXPECT_EQ(users, (std::set<std::string>{"erin", "kept"}));  // added to, not replaced
}

}  // namespace
}  // namespace veyra::util
