#pragma once
// Small helpers shared by the tests: temporary directories and running commands.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace veyra::test {

// A temporary directory's path: a std::filesystem::path that also joins with text as a std::string
// does ("VEYRA_ROOT=" + dir.Path() + "/x"), giving a std::string.
class TempPath : public std::filesystem::path {
public:
    TempPath() = default;
    explicit TempPath(std::filesystem::path path) : std::filesystem::path(std::move(path)) {}
    friend std::string operator+(const TempPath& path, const std::string& text) { return path.string() + text; }
    friend std::string operator+(const std::string& text, const TempPath& path) { return text + path.string(); }
    friend std::string operator+(const TempPath& path, const char* text) { return path.string() + text; }
    friend std::string operator+(const char* text, const TempPath& path) { return text + path.string(); }
};

// The test program that removes, when it exits, the directories its own copies left behind. A test
// that runs itself again in a process of its own (a death test of the "threadsafe" style, a copy it
// starts and kills) ends that copy with _exit or a signal, before the copy's fixtures and statics
// are destroyed: the copy's TempDirs carry the id of the first program (inherited through the
// environment), and that program removes them as it exits.
class TempDirOwner {
public:
    static constexpr const char* kVariable = "VEYRA_TEST_TEMP_OWNER";
    // Set while the program starts, before any thread runs.
    TempDirOwner() {
        const char* owner = std::getenv(kVariable);
        if (owner && *owner) {
            m_owner = owner;
        } else {
            m_owner = std::to_string(::getpid());
            ::setenv(kVariable, m_owner.c_str(), 1);
        }
    }
    ~TempDirOwner() {
        if (m_owner != std::to_string(::getpid())) return;
        const std::string prefix = LeftPrefix(m_owner);
        std::error_code ec;
        std::filesystem::directory_iterator it(std::filesystem::temp_directory_path(ec), ec);
        for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (it->path().filename().string().rfind(prefix, 0) != 0) continue;
            std::error_code ignored;
            std::filesystem::remove_all(it->path(), ignored);
        }
    }
    TempDirOwner(const TempDirOwner&) = delete;
    TempDirOwner& operator=(const TempDirOwner&) = delete;

    // The name pattern of a TempDir made in this process.
    std::string Pattern() const {
        if (m_owner == std::to_string(::getpid())) return "veyra-test-XXXXXX";
        return LeftPrefix(m_owner) + "XXXXXX";
    }

private:
    static std::string LeftPrefix(const std::string& owner) { return "veyra-test-of" + owner + "-"; }
    std::string m_owner;
};
inline const TempDirOwner kTempDirOwner;

// A directory made with mkdtemp, removed with its contents at destruction.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / kTempDirOwner.Pattern()).string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        m_path = TempPath(pattern);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const TempPath& Path() const { return m_path; }
    std::string operator/(const std::string& name) const { return (m_path / name).string(); }
    std::string File(const std::string& name) const { return (m_path / name).string(); }
    // Writes a file in the directory and returns its path.
    std::string Write(const std::string& name, const std::string& contents) const {
        std::ofstream(File(name), std::ios::binary) << contents;
        return File(name);
    }

private:
    TempPath m_path;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

struct CommandResult {
    int exitCode = -1;
    std::string output;  // standard output (and standard error when asked)
};

// Runs a fixed shell command line built by the test itself (never from outside input).
inline CommandResult RunCommand(const std::string& command, bool withStderr = false) {
    CommandResult result;
    const std::string full = withStderr ? command + " 2>&1" : command;
    FILE* pipe = ::popen(full.c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Runs a program with an argument vector (no shell) and returns its exit status, -1 on failure.
inline int RunProgram(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

inline std::string ShellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

}  // namespace veyra::test
