// The tests' temporary directories go when the test program ends, also those of the copies of the
// program that a test runs and that end before their fixtures are destroyed: a death test of the
// "threadsafe" style (a new image of the program that leaves with _Exit) and a copy killed with
// SIGKILL. Each case runs in a copy of this program started without an owner in its environment,
// so that the copy is the program that cleans up; the case writes the paths it made to a file.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "support/TestSupport.h"

namespace veyra::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kListVariable = "VEYRA_TEMPDIR_TEST_LIST";

void Note(const fs::path& path) {
    const char* list = std::getenv(kListVariable);
    if (list) std::ofstream(list, std::ios::app) << path.string() << "\n";
}

// A fixture that holds a directory, as most test fixtures do.
class TempDirCopyTest : public ::testing::Test {
protected:
    TempDir m_dir;
};

// Run only by CopiesLeaveNoDirectory, each in a copy of the program.
TEST_F(TempDirCopyTest, DISABLED_DeathTestChild) {
    Note(m_dir.Path());
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // The child ran this fixture again: its own m_dir.
            static TempDir kept;
            Note(kept.Path());
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(TempDirCopyTest, DISABLED_KilledCopy) {
    Note(m_dir.Path());
    if (std::getenv("VEYRA_TEMPDIR_TEST_KILLED")) {
        ::kill(::getpid(), SIGKILL);
    }
    // Starts a copy of this test and kills it once it has made its directory.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("VEYRA_TEMPDIR_TEST_KILLED", "1", 1);
        ::execl(self.c_str(), self.c_str(), "--gtest_filter=TempDirCopyTest.DISABLED_KilledCopy",
                "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

struct CopyCase {
    const char* name;
    const char* test;
    size_t made;  // directories the case makes in all its processes
};

class TempDirLeavesNothingTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P(TempDirLeavesNothingTest, CopiesLeaveNoDirectory) {
    const CopyCase& param = GetParam();
    TempDir scratch;
    const std::string list = scratch.File("made");
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string filter = std::string("--gtest_filter=") + param.test;
    const pid_t child = ::fork();
    if (child == 0) {
        // The copy starts as a program of its own, as ctest starts one.
        ::unsetenv(TempDirOwner::kVariable);
        ::setenv(kListVariable, list.c_str(), 1);
        ::execl(self.c_str(), self.c_str(), filter.c_str(), "--gtest_also_run_disabled_tests",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::ifstream in(list);
    std::set<std::string> made;  // a death test's child runs the test's first lines again
    for (std::string line; std::getline(in, line);) made.insert(line);
    ASSERT_EQ(made.size(), param.made);
    for (const auto& path : made) {
        EXPECT_EQ(path.rfind(fs::temp_directory_path().string(), 0), 0u) << path;
        EXPECT_FALSE(fs::exists(path)) << path << " is left behind";
    }
}

INSTANTIATE_TEST_SUITE_P(Copies, TempDirLeavesNothingTest,
                         ::testing::Values(CopyCase{"DeathTest", "TempDirCopyTest.DISABLED_DeathTestChild", 3},
                                           CopyCase{"Killed", "TempDirCopyTest.DISABLED_KilledCopy", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veyra::test
