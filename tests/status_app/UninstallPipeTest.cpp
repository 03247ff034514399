// The answer to the uninstall tool through a real named pipe.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "status_app/UninstallPipe.h"

namespace veyra::statusapp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test an empty directory of its own, named after the process id. Pipe expects that
// directory to belong to the current user, and 501 becomes the suffix of the pipe's name.
class UninstallPipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("veyra-uninstall-pipe-" + std::to_string(::getpid()));
        // Clears what an earlier run with the same process id may have left behind.
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        ::chmod(dir_.c_str(), 0755);
    }
    void TearDown() override { fs::remove_all(dir_); }
    UninstallPipe Pipe(std::chrono::milliseconds limit = 2000ms) const {
        return UninstallPipe(dir_.string(), 501, ::getuid(), limit);
    }
    fs::path dir_;
};

// The reader opens the pipe 300 ms after it is launched, so WriteAnswer has to wait for it within
// its 2000 ms limit. The read loop ends when the writing end is closed, so reader.get() also shows
// that WriteAnswer closes it.
TEST_F(UninstallPipeTest, AnswerReachesAReaderThatOpensLate) {
    const auto pipe = Pipe();
    EXPECT_EQ(fs::path(pipe.Path()).filename(), "uninstall.501");
    ASSERT_EQ(::mkfifo(pipe.Path().c_str(), 0600), 0);
    EXPECT_TRUE(pipe.IsRealRequest());
    auto reader = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(300ms);
        const int fd = ::open(pipe.Path().c_str(), O_RDONLY);
        std::string got;
        char buf[64];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
        ::close(fd);
        return got;
    });
    std::string error;
    EXPECT_EQ(pipe.WriteAnswer("Success\n", error), UninstallPipe::Outcome::eWritten) << error;
    EXPECT_EQ(reader.get(), "Success\n");
}

TEST_F(UninstallPipeTest, NoReaderEndsWithinTheLimit) {
    const auto pipe = Pipe(300ms);
    ASSERT_EQ(::mkfifo(pipe.Path().c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    EXPECT_EQ(pipe.WriteAnswer("Success\n", error), UninstallPipe::Outcome::eFailed);
    // Far above the 300 ms limit, so a slow machine passes while an open that blocks without a
    // reader does not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    std::vector<std::string> logged;
    EXPECT_FALSE(
        SendUninstallStatus(pipe, "Success\n", [&](int, const char*, const std::string& m) { logged.push_back(m); }));
    ASSERT_EQ(logged.size(), 1u);
    // rfind with position 0 tests for a prefix; the reason after it is left open.
    EXPECT_EQ(logged[0].rfind("Error sending uninstall status: ", 0), 0u);
}

TEST_F(UninstallPipeTest, OnlyANamedPipeInAnOwnerOnlyDirectoryIsARequest) {
    const auto pipe = Pipe(100ms);
    std::string error;
    EXPECT_FALSE(pipe.IsRealRequest());
    // A missing pipe gives eNoPipe, while something else in its place gives eFailed.
    EXPECT_EQ(pipe.WriteAnswer("Success\n", error), UninstallPipe::Outcome::eNoPipe);
    {  // a plain file (or a link to one) in the pipe's place is never written to
        const fs::path target = dir_ / "target";
        { std::ofstream(target) << ""; }
        // The link leads to a regular file that could be written, so a size still at 0 shows that
        // the link was not followed for writing.
        fs::create_symlink(target, pipe.Path());
        EXPECT_FALSE(pipe.IsRealRequest());
        EXPECT_EQ(pipe.WriteAnswer("Success\n", error), UninstallPipe::Outcome::eFailed);
        EXPECT_EQ(fs::file_size(target), 0u);
        fs::remove(pipe.Path());
    }
    ASSERT_EQ(::mkfifo(pipe.Path().c_str(), 0600), 0);
    ::chmod(dir_.c_str(), 0777);  // anyone could have made it
    EXPECT_FALSE(pipe.IsRealRequest());
    // Expects another owner. The mode is back to 0755 before the check, so the owner is the only
    // thing that does not match.
    const UninstallPipe otherOwner(dir_.string(), 501, ::getuid() + 1, 100ms);
    ::chmod(dir_.c_str(), 0755);
    EXPECT_FALSE(otherOwner.IsRealRequest());
    // The same pipe is accepted again, so the two refusals came from the directory's mode and
    // owner.
    EXPECT_TRUE(pipe.IsRealRequest());
}

}  // namespace
}  // namespace veyra::statusapp
