/*
 * Locates the agent's process and signals it. FindAgentProcess takes a candidate pid from systemd,
 * or from the pid file when systemd is not consulted or gives none, and passes either one through
 * the same /proc check. SignalAgentService starts from that pid and repeats the check once it
 * holds a pidfd. Between these steps a pid of 0 stands for "no process", whatever the cause.
 */
#include "veyrad_us_dsk/AgentSignal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <string>
#include <vector>

#include "fd/ChildDescriptors.h"
#include "logging/TraceLog.h"
#include "paths/PathResolver.h"

namespace veyra::launcher {

using logging::eLogInfo;
using logging::eLogWarning;

namespace {

// Bounds both sources. The pid file is cut at 32 bytes; the systemctl loop tests the length before
// appending, so its text can reach 32 + 64 = 96 bytes.
constexpr std::size_t kMaxPidText = 32;

// Strips trailing newlines and spaces, then requires the whole rest to be one positive number:
// "1234\n" gives 1234, while "", " 1234", "12x" and "-5" give 0.
pid_t ParsePid(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return 0;
    return pid;
}

}  // namespace

// Runs systemctl in a child and reads its standard output through a pipe. The text counts only
// after an exit status of 0; a unit without a main process is printed as "0", which ParsePid also
// turns into 0.
pid_t MainPidFromSystemd(const AgentSignalOptions& options) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return 0;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return 0;
    }
    if (child == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, STDERR_FILENO);
        const char* argv[] = {options.systemctl.c_str(), "show", "--property=MainPID", "--value",
                              options.unitName.c_str(),  nullptr};
        // The child gets this fixed environment instead of the caller's, so inherited variables
        // cannot change what systemctl does.
        char* envp[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
        platform::CloseOtherDescriptorsOnExec();
        ::execve(argv[0], const_cast<char**>(argv), envp);
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    std::string text;
    char buffer[64];
    // Reading ends at end of file, which can come only because the parent closed its own write end
    // above; otherwise read would wait forever.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || text.size() > kMaxPidText) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A failed exec ends the child with 127 and is caught here, as is a child killed by a signal.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
    return ParsePid(text);
}

namespace {

// The pid in the agent's pid file, when the file belongs to root and nobody else may change it.
pid_t PidFromFile(const std::string& path) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat info {};
    std::string text(kMaxPidText, '\0');
    ssize_t n = -1;
    // The checks use the open descriptor, so the file examined is the file read. Mask 022 covers
    // writing by group and others: 0644 passes, 0664 does not. A refused file leaves n at -1.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == 0 && (info.st_mode & 022) == 0)
        n = ::read(fd, text.data(), text.size());
    ::close(fd);
    if (n <= 0) {
        if (n < 0) VEYRA_TRACE(eLogWarning, "The agent's pid file is not the service's own");
        return 0;
    }
    // Drops the unused zero bytes, which ParsePid would reject as trailing text.
    text.resize(static_cast<std::size_t>(n));
    return ParsePid(text);
}

// Whether the process runs the agent's program as root.
bool IsAgentProcess(pid_t pid, const std::string& programName) {
    // The calling process is excluded, so a stale pid file cannot make it signal itself.
    if (pid <= 0 || pid == ::getpid()) return false;
    char target[4096];
    const std::string proc = "/proc/" + std::to_string(pid);
    const ssize_t n = ::readlink((proc + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    std::string exe(target, static_cast<std::size_t>(n));
    // The kernel appends this to the link once the program file has been unlinked, as when an
    // update replaces it under a running process. The suffix is removed so that such a process
    // still matches.
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
        exe.resize(exe.size() - deleted.size());
    const std::string base = exe.substr(exe.rfind('/') + 1);
    if (base != programName) return false;
    std::ifstream status(proc + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) == 0) {
            const std::string fields = line.substr(4);
            const auto start = fields.find_first_not_of(" \t");
            // The first field is the real uid. Comparing it together with its tab matches the
            // whole field: "0\t0\t0\t0" passes, "1000\t1000" does not.
            return start != std::string::npos && fields.compare(start, 2, "0\t") == 0;
        }
    }
    return false;
}

}  // namespace

pid_t FindAgentProcess(const AgentSignalOptions& options) {
    pid_t pid = 0;
    struct stat info {};
    // With another root configured, the machine's own systemd is left out and the pid file
    // decides.
    const bool systemdRuns = ::stat(platform::ResolveSystemPath("/run/systemd/system").c_str(), &info) == 0 &&
                             platform::GetPathResolver()->Root().empty();
    if (systemdRuns) pid = MainPidFromSystemd(options);
    if (pid == 0) {
        const std::string file = options.pidFile.empty()
                                     ? platform::ResolveSystemPath("/run/veyra-agent/veyra-sysext.pid")
                                     : options.pidFile;
        pid = PidFromFile(file);
    }
    if (pid == 0) return 0;
    if (!IsAgentProcess(pid, options.programName)) {
        VEYRA_TRACE(eLogWarning, "Process %d is not the agent service", static_cast<int>(pid));
        return 0;
    }
    return pid;
}

int SignalAgentService(int signal, const AgentSignalOptions& options) {
    const pid_t pid = FindAgentProcess(options);
    if (pid == 0) {
        VEYRA_TRACE(eLogInfo, "The agent service is not running");
        return 1;
    }
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
    // Through a pidfd, checked once more after it is open, so that a pid used again meanwhile is
    // never signalled.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // When no pidfd can be had, for instance on a kernel without the call, control falls through
    // to the plain kill below.
    if (pidfd >= 0) {
        int result = 0;
        if (!IsAgentProcess(pid, options.programName)) {
            result = 1;
        } else if (::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) != 0) {
            result = errno;
        }
        ::close(pidfd);
        return result;
    }
#endif
    return ::kill(pid, signal) == 0 ? 0 : errno;
}

int SignalAgentService(int signal) { return SignalAgentService(signal, AgentSignalOptions{}); }

}  // namespace veyra::launcher
