#pragma once
// A network namespace made for one test ("ip netns add"), deleted when the object goes.
// Commands run with argument vectors, never through a shell.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

extern char** environ;

namespace veyra::test {

// Runs the program (searched in PATH) with its arguments; the exit status, or -1.
inline int RunCommand(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", 0x1 /*O_WRONLY*/, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ScopedNetns {
public:
    explicit ScopedNetns(const std::string& prefix) {
        static std::atomic<int> counter{0};
        m_name = prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        m_ok = RunCommand({"ip", "netns", "add", m_name}) == 0;
    }
    ~ScopedNetns() {
        if (m_ok) RunCommand({"ip", "netns", "del", m_name});
    }
    ScopedNetns(const ScopedNetns&) = delete;
    ScopedNetns& operator=(const ScopedNetns&) = delete;

    bool Ok() const { return m_ok; }
    const std::string& Name() const { return m_name; }
    std::string Path() const { return "/run/netns/" + m_name; }
    // Switches IPv6 off for interfaces made afterwards, so that its automatic configuration adds no
    // notifications of its own; true when that worked.
    bool DisableIpv6() const {
        return RunCommand({"ip", "netns", "exec", m_name, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"}) == 0 &&
               RunCommand({"ip", "netns", "exec", m_name, "sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"}) ==
                   0;
    }
    // "ip -n <name> <args...>"; true on exit status 0.
    bool Ip(std::vector<std::string> args) const {
        args.insert(args.begin(), {"ip", "-n", m_name});
        return RunCommand(args) == 0;
    }

private:
    std::string m_name;
    bool m_ok = false;
};

}  // namespace veyra::test
