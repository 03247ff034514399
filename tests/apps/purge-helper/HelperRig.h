#pragma once
// A machine root for the uninstall tool's tests: a temporary directory standing for "/", what an
// installation leaves in it, and runs of the built tool with that root.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace veyra::test {

namespace fs = std::filesystem;

// The tool's answer to arguments it does not take.
inline const std::string kUsage =
    "Usage: purge-helper [-ut -] (the uninstall token, when one is configured, is read from standard input)\n";

struct ToolRun {
    int exitCode = -1;
    std::string output;
};

// Every entry under the root as "type path" lines (sorted), so that two states compare whole.
inline std::set<std::string> ListTree(const std::string& root) {
    std::set<std::string> lines;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        const auto status = it->symlink_status();
        const char* type = fs::is_directory(status) ? "dir" : fs::is_symlink(status) ? "link" : "file";
        lines.insert(std::string(type) + " " + it->path().string().substr(root.size()));
    }
    return lines;
}

// Starts a program by argument vector with extra environment entries, feeds `input` to its
// standard input and collects its standard output. `pid` receives the child's id.
inline pid_t StartProgram(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv, int& inputFd,
                          int& outputFd) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "VEYRA_", 6) != 0) env.emplace_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> argv, envp;
    std::vector<std::string> argsCopy = args;
    for (auto& a : argsCopy) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    inputFd = in[1];
    outputFd = out[0];
    return pid;
}

inline ToolRun FinishProgram(pid_t pid, int inputFd, int outputFd, const std::string& input) {
    ToolRun run;
    // A tool that ends before it reads its input (as one that turns its user away does) leaves a
    // pipe without a reader: the write fails instead of ending the test with SIGPIPE.
    static const bool kIgnoresBrokenPipes = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)kIgnoresBrokenPipes;
    if (!input.empty()) (void)!::write(inputFd, input.data(), input.size());
    ::close(inputFd);
    char buffer[4096];
    for (ssize_t n; (n = ::read(outputFd, buffer, sizeof buffer)) > 0;) run.output.append(buffer, size_t(n));
    ::close(outputFd);
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    return run;
}

inline ToolRun RunTool(const std::string& root, const std::vector<std::string>& prefix,
                       const std::vector<std::string>& args, const std::string& input = {},
                       const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> argv = prefix;
    argv.push_back(VEYRA_PURGE_HELPER_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = extraEnv;
    env.push_back("VEYRA_ROOT=" + root);
    int in = -1, out = -1;
    const pid_t pid = StartProgram(argv, env, in, out);
    if (pid < 0) return {};
    return FinishProgram(pid, in, out, input);
}

}  // namespace veyra::test
