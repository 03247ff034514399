/*
 * Decides whether the uninstall tool on disk may be given administrator rights, and starts it with
 * them. Validation looks at the owner and mode of the file and its folders first and only then
 * runs the tool without rights, so a file that others could change is not executed even for the
 * test. The start is a separate fork and exec that returns at once. It checks nothing itself: the
 * caller has to validate first and reap the process later.
 */
#include "HelperLaunch.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "fd/ChildDescriptors.h"
#include "paths/PathResolver.h"

extern char** environ;

namespace veyra::purge {

namespace {

constexpr uid_t kNobody = 65534;
constexpr auto kValidationLimit = std::chrono::seconds(10);
const std::string kNotRootMessage = "Administrative privileges are required to uninstall Orvalle Veyr Agent\n";

// Mode 0755 owned by root passes and 0775 does not. A directory of mode 1777 passes, because its
// sticky bit keeps other users from renaming or deleting root's entries; a file gets no such
// exception.
bool OnlyRootMayChange(const struct stat& info) {
    if (info.st_uid != 0) return false;
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
    return S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0;
}

}  // namespace

std::string InstalledHelperPath() { return platform::ResolveSystemPath(VEYRA_PURGE_HELPER_INSTALLED); }

bool ValidateHelper(const std::string& path, std::string& reason, int& exitStatus) {
    exitStatus = -1;
    struct stat info {};
    // lstat does not follow links, so a symbolic link at this path fails the regular file test.
    if (path.empty() || path.front() != '/' || ::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        reason = "the tool is missing";
        return false;
    }
    if (!OnlyRootMayChange(info) || (info.st_mode & (S_ISUID | S_ISGID)) != 0) {
        reason = "the tool may be changed by others than root";
        return false;
    }
    // For /opt/a/tool this checks /opt/a, then /opt, and ends on the empty string left of the
    // first slash. One writable folder would be enough to swap the tool.
    for (std::string dir = path.substr(0, path.rfind('/')); !dir.empty(); dir = dir.substr(0, dir.rfind('/'))) {
        if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || !OnlyRootMayChange(info)) {
            reason = "the tool's folder " + dir + " may be changed by others than root";
            return false;
        }
    }

    // The run without rights (when this application runs as root, as the nobody user).
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        const int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
        // Groups go first and the uid last: once the uid is dropped, the process may no longer
        // change its groups.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                                 ::setresuid(kNobody, kNobody, kNobody) != 0))
            ::_exit(127);
        char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
        platform::CloseOtherDescriptorsOnExec();
        ::execve(path.c_str(), argv, environ);
        ::_exit(127);
    }
    ::close(out[1]);
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + kValidationLimit;
    // Ends at end of file, at the deadline or on too much output. The parent closed its own write
    // end above; otherwise end of file would not come.
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char chunk[256];
        const ssize_t n = ::read(out[0], chunk, sizeof chunk);
        if (n <= 0 || output.size() > 4096) break;
        output.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    // The tool may close its output slightly before it exits, so it gets another 200 ms. After
    // SIGKILL the blocking waitpid reaps it.
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (::waitpid(pid, &status, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            reason = "the tool did not end";
            return false;
        }
    }
    if (WIFEXITED(status)) exitStatus = WEXITSTATUS(status);
    if (exitStatus != 208 || output != kNotRootMessage) {
        reason = "the tool did not answer as the uninstall tool";
        return false;
    }
    return true;
}

pid_t StartHelperWithRights(const std::string& path) {
    const char* configured = std::getenv("VEYRA_PURGE_ELEVATOR");
    // An empty variable counts as unset. execve searches no PATH, so a replacement has to be given
    // as a path.
    const std::string elevator = configured && *configured ? configured : "/usr/bin/pkexec";
    std::vector<std::string> args = {elevator, path, "--uninstaller"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Only a failed fork gives -1. When execve fails the child exits 127, which OnHelperExit
    // treats like a refusal by pkexec.
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        platform::CloseOtherDescriptorsOnExec();
        ::execve(argv[0], argv.data(), environ);
        ::_exit(127);
    }
    return pid;
}

}  // namespace veyra::purge
