#pragma once
// Child processes in tests: this test program started again for one test, and SIGCHLD ignored for a
// scope (as a parent may hand it down).

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace veyra::test {

// Starts this test program again with only the tests of the filter, with the given "NAME=value"
// entries in its environment and this process's own except those beginning with "VEYRA_". The child's
// process id, or -1.
inline pid_t SpawnThisProgram(const std::string& filter, std::vector<std::string> env) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {self, "--gtest_filter=" + filter};
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "VEYRA_", 6) != 0) env.emplace_back(*e);
    }
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    return pid;
}

// Ignores SIGCHLD for the object's life: children are then reaped by the kernel, and no wait learns
// how they ended.
class IgnoredChildSignal {
public:
    IgnoredChildSignal() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        m_set = ::sigaction(SIGCHLD, &ignore, &m_previous) == 0;
    }
    ~IgnoredChildSignal() {
        if (m_set) ::sigaction(SIGCHLD, &m_previous, nullptr);
    }
    IgnoredChildSignal(const IgnoredChildSignal&) = delete;
    IgnoredChildSignal& operator=(const IgnoredChildSignal&) = delete;
    bool Set() const { return m_set; }

private:
    struct sigaction m_previous {};
    bool m_set = false;
};

}  // namespace veyra::test
