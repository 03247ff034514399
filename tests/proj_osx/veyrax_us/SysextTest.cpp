// Runs the built veyra-sysext under a private VEYRA_ROOT and stops it with a signal.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/Product.h"
#include "paths/PathResolver.h"

// Checks the log and the exit status that one run of the program leaves behind, once for each stop
// signal. The test spawns the child, polls the log directory until the start line shows up, and
// only then sends the signal. The log is judged after waitpid has returned, when the child can
// write no more: one file, holding the start line and the shutdown line. The helpers find log
// files, split them into lines and strip the time prefix, whose values vary from run to run.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Owns a directory of its own for one test and removes it with all its contents, so it has to
// outlive the child that writes there.
class TempRoot {
public:
    TempRoot() {
        // mkdtemp replaces the X's in place, hence the writable string; the path is kept only on
        // success and otherwise stays empty.
        std::string pattern = (fs::temp_directory_path() / "veyra-sysext-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) m_path = pattern;
    }
    ~TempRoot() {
        // The overload with an error code reports a failed removal here instead of throwing out of
        // a destructor.
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    const fs::path& Path() const { return m_path; }

private:
    fs::path m_path;
};

// The diagnostic-log files in the data directory under the root.
std::vector<fs::path> LogFiles(const fs::path& root) {
    std::vector<fs::path> files;
    // Joined as text because the path operator / would drop the root if the right-hand side were
    // absolute.
    const fs::path dataDir = root.string() + std::string(veyra::platform::kDataDirectory);
    std::error_code ec;
    // A directory that does not exist yet sets ec and gives an empty list, which lets the caller
    // poll before the child has created it.
    for (fs::directory_iterator it(dataDir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind("veyr-agent-log-", 0) == 0) files.push_back(it->path());
    return files;
}

std::vector<std::string> ReadLines(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// "[MM-DD-YYYY HH:MM:SS (UTC+h:mm)]: " at the start of the line; returns the message after it, or
// nothing when the prefix does not have that shape.
std::optional<std::string> MessageAfterPrefix(const std::string& line) {
    const std::string_view head = "[00-00-0000 00:00:00 (UTC";  // '0' stands for any digit
    if (line.size() < head.size()) return std::nullopt;
    for (size_t i = 0; i < head.size(); ++i) {
        if (head[i] == '0' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != head[i])
            return std::nullopt;
    }
    // The fixed head is 25 characters long, so the sign of the UTC offset is expected at index 25.
    size_t pos = head.size();
    if (pos >= line.size() || (line[pos] != '+' && line[pos] != '-')) return std::nullopt;
    ++pos;
    const size_t hoursStart = pos;
    while (pos < line.size() && std::isdigit(static_cast<unsigned char>(line[pos]))) ++pos;
    // One or two hour digits pass, as in +5 or -11; three do not.
    if (pos - hoursStart < 1 || pos - hoursStart > 2) return std::nullopt;
    // The zeros again stand for any digit, so an offset ending in :30 matches too. With one hour
    // digit the message starts at index 25 + 2 + 7 = 34.
    const std::string_view tail = ":00)]: ";
    if (line.size() < pos + tail.size()) return std::nullopt;
    for (size_t i = 0; i < tail.size(); ++i, ++pos) {
        if (tail[i] == '0' ? !std::isdigit(static_cast<unsigned char>(line[pos])) : line[pos] != tail[i])
            return std::nullopt;
    }
    return line.substr(pos);
}

bool IsLogFileName(const std::string& name) {
    const std::string prefix = "veyr-agent-log-";
    // The 12 characters after the prefix are eight digits and ".log".
    if (name.size() != prefix.size() + 12 || name.rfind(prefix, 0) != 0 || name.substr(name.size() - 4) != ".log")
        return false;
    // Only digits are asked for, not a valid date: 99999999 would pass.
    for (size_t i = prefix.size(); i < prefix.size() + 8; ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

pid_t Spawn(const fs::path& root) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string(*e).rfind("VEYRA_ROOT=", 0) != 0) env.emplace_back(*e);
    // Any inherited VEYRA_ROOT was left out above, so the child sees this value alone.
    env.push_back("VEYRA_ROOT=" + root.string());
    std::vector<char*> envp;
    // Pointers are taken only once env is complete: a later push_back could move the strings and
    // leave them dangling. env itself lives until the spawn has returned.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = VEYRA_SYSEXT_PATH;
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    // posix_spawn returns an error number rather than setting errno; the -1 given back then fails
    // the caller's check for a positive pid.
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    return pid;
}

class SysextTest : public ::testing::TestWithParam<int> {};

TEST_P(SysextTest, WritesStartLineAndExitsCleanlyOnSignal) {
    TempRoot root;
    const pid_t pid = Spawn(root.Path());
    ASSERT_GT(pid, 0);

    const std::string startText = std::string("---- Starting Service (") + veyra::GetAgentVersion() + ") ----";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool started = false;
    while (!started && std::chrono::steady_clock::now() < deadline) {
        for (const auto& file : LogFiles(root.Path()))
            for (const auto& line : ReadLines(file))
                if (line.find(startText) != std::string::npos) started = true;
        if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Not an ASSERT: without a start line the child must still be signalled and reaped below.
    EXPECT_TRUE(started);

    ASSERT_EQ(kill(pid, GetParam()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by the signal's default action fails here, so passing means it ended through
    // a normal exit.
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const auto files = LogFiles(root.Path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(IsLogFileName(files[0].filename().string())) << files[0];
    const auto lines = ReadLines(files[0]);
    ASSERT_EQ(lines.size(), 2u);
    const std::vector<std::string> messages = {startText, "Veyr Agent has completed its shutdown routine"};
    // The size check above keeps messages[i] in range; a malformed prefix gives nullopt, which
    // equals no message.
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(MessageAfterPrefix(lines[i]), messages[i]) << lines[i];
}

INSTANTIATE_TEST_SUITE_P(StopSignals, SysextTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == SIGTERM ? std::string("SIGTERM") : std::string("SIGINT");
                         });

}  // namespace
