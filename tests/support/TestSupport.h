#pragma once
// Small helpers shared by the tests: temporary directories and running commands.

#include <spawn.h>
#include <sys/wait.h>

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

// A directory made with mkdtemp, removed with its contents at destruction.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "veyra-test-XXXXXX").string();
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
