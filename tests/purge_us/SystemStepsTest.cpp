// Every wait of the uninstall tool ends: the status application's pipe (open and read), child
// programs, and the uninstaller's replies.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "PurgeTestSupport.h"
#include "purge_us/SystemSteps.h"

namespace veyra::purge {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs ReadFifoReply on a real named pipe and RunProgram on small commands, timing them to show
// that neither waits past its limit. A thread plays the writer where one is needed, and is joined
// before the test ends because it uses the fixture's path. AnswerIsSuccess is checked on plain
// strings, without a pipe.
class FifoTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::mkfifo(m_path.c_str(), 0600), 0); }
    test::TempDir m_dir;
    // Must stay below m_dir: members are initialised in declaration order, and this path is built
    // from it.
    std::string m_path = m_dir / "uninstall.1000";
};

TEST_F(FifoTest, NoWriterEndsAtTheLimit) {
    // Starts non-empty to show that the call clears old text even when nothing arrives.
    std::string answer = "stale";
    const auto start = Clock::now();
    EXPECT_EQ(ReadFifoReply(m_path, 300ms, answer), FifoReadOutcome::eTimedOut);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(answer, "");
}

TEST_F(FifoTest, WriterThatNeverClosesEndsAtTheLimit) {
    std::thread writer([&] {
        const int fd = ::open(m_path.c_str(), O_WRONLY);
        (void)!::write(fd, "Succ", 4);
        // Holds the pipe open well beyond the reader's 500ms limit, so end of file cannot be what
        // ends the read.
        std::this_thread::sleep_for(1500ms);
        ::close(fd);
    });
    std::string answer;
    EXPECT_EQ(ReadFifoReply(m_path, 500ms, answer), FifoReadOutcome::eTimedOut);
    // Text received before the limit is still handed over, so callers have to look at the outcome
    // as well as the answer.
    EXPECT_EQ(answer, "Succ");
    writer.join();
}

TEST_F(FifoTest, OneLineAnswer) {
    std::thread writer([&] {
        std::this_thread::sleep_for(100ms);
        const int fd = ::open(m_path.c_str(), O_WRONLY);
        (void)!::write(fd, "Success\n", 8);
        ::close(fd);
    });
    std::string answer;
    EXPECT_EQ(ReadFifoReply(m_path, 5s, answer), FifoReadOutcome::eRead);
    EXPECT_EQ(answer, "Success\n");
    writer.join();
}

TEST_F(FifoTest, OnlyAPipeIsRead) {
    std::string answer;
    // The file holds a valid answer, so only its type can cause the refusal.
    test::WriteFile(m_dir / "plain", "Success\n");
    EXPECT_EQ(ReadFifoReply(m_dir / "plain", 100ms, answer), FifoReadOutcome::eOpenFailed);
    EXPECT_EQ(ReadFifoReply(m_dir / "missing", 100ms, answer), FifoReadOutcome::eOpenFailed);
    ::symlink(m_path.c_str(), (m_dir / "link").c_str());
    // The link leads to a real pipe and is refused all the same.
    EXPECT_EQ(ReadFifoReply(m_dir / "link", 100ms, answer), FifoReadOutcome::eOpenFailed);
}

TEST(AnswerTest, WhatCountsAsSuccess) {
    const struct {
        const char* answer;
        bool success;
    } cases[] = {{"Success", true},    {"success\n", true}, {"SUCCESS: never active", true},
                 {"Success: x", true}, {"Succes", false},   {"Failed: denied", false},
                 {"", false},          {" Success", false}};
    // The word must stand at the very start in any letter case, and anything may follow it:
    // "Success: x" passes, " Success" does not.
    for (const auto& c : cases) EXPECT_EQ(AnswerIsSuccess(c.answer), c.success) << c.answer;
}

TEST(ProgramTest, ExitStatusAndTimeLimit) {
    EXPECT_EQ(RunProgram({"/bin/sh", "-c", "exit 3"}, 5s).exitStatus, 3);
    const auto start = Clock::now();
    const auto slow = RunProgram({"/bin/sleep", "30"}, 300ms);
    EXPECT_TRUE(slow.started);
    EXPECT_TRUE(slow.timedOut);
    // Far below the 30 seconds the child would sleep, so the call did not wait for its natural
    // end.
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_FALSE(RunProgram({"/nonexistent/program"}, 1s).started);
}

}  // namespace
}  // namespace veyra::purge
