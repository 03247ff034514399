/*
 * Runs child programs, reads a reply from a named pipe and finds running processes by executable
 * and user. Both waits measure their limit against a deadline on the steady clock, so changes to
 * the system time do not stretch or cut them. RunProgram polls the child and kills it at the
 * deadline, while ReadFifoReply gives poll the time still left. Process searches go through one
 * template that filters by user and leaves the path test to its caller.
 */
#include "purge_us/SystemSteps.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "fd/ChildDescriptors.h"
#include "process/ProcessTable.h"
#include "text/AsciiText.h"

extern char** environ;

namespace veyra::purge {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxAnswer = 4096;

// Clamped at zero because a negative timeout would make poll wait without end.
int RemainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

template <typename Match>
std::vector<pid_t> FindProcesses(uid_t uid, Match match) {
    std::vector<pid_t> found;
    const auto table = platform::GetProcessTable();
    std::vector<platform::ProcessEntry> entries;
    // A true result means the listing failed, so an empty vector can mean either no match or no
    // listing.
    if (table->ListProcesses(entries)) return found;
    for (const auto& entry : entries) {
        if (!entry.detailsKnown || entry.effectiveUid != uid) continue;
        std::string path;
        if (table->ReadExecutablePath(entry.pid, path)) continue;
        if (match(path)) found.push_back(static_cast<pid_t>(entry.pid));
    }
    return found;
}

}  // namespace

ProgramResult RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    ProgramResult result;
    if (argv.empty()) return result;
    // posix_spawn takes pointers to mutable characters, so the arguments are copied; the copy must
    // outlive the call.
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (auto& arg : args) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    pid_t pid = -1;
    int rc = platform::AddCloseOtherDescriptors(actions);
    // No PATH search is done, so the first argument has to be the program's path.
    if (rc == 0) rc = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return result;
    result.started = true;
    const auto deadline = Clock::now() + limit;
    int status = 0;
    for (;;) {
        // Waiting without blocking, with a 20 ms sleep between tries, lets the deadline be
        // checked.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return result;
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            // The killed child is still reaped, so it does not stay behind as a zombie.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            result.timedOut = true;
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A child ended by a signal keeps the default -1, so testing for nonzero covers it too.
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    return result;
}

FifoReadOutcome ReadFifoReply(const std::string& path, std::chrono::milliseconds limit, std::string& answer) {
    answer.clear();
    const auto deadline = Clock::now() + limit;
    // Opened without waiting for a writer; the wait for the writer is the poll below, with its limit.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return FifoReadOutcome::eOpenFailed;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode)) {
        ::close(fd);
        return FifoReadOutcome::eOpenFailed;
    }
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        // A poll error ends here as well and is reported like the time limit.
        if (ready <= 0) break;
        char chunk[512];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) break;
        if (n == 0) {
            // End of file: the writer closed its end (a hang-up without a writer yet cannot happen
            // on a pipe nobody has opened for writing).
            ::close(fd);
            return FifoReadOutcome::eRead;
        }
        answer.append(chunk, static_cast<std::size_t>(n));
        // Reading goes on past the cap so the writer can finish: 4000 bytes plus a 512-byte chunk
        // are cut back to 4096.
        if (answer.size() > kMaxAnswer) answer.resize(kMaxAnswer);
    }
    ::close(fd);
    return FifoReadOutcome::eTimedOut;
}

bool AnswerIsSuccess(const std::string& answer) { return ascii::StartsWithNoCase(answer, "Success"); }

std::vector<pid_t> FindProcessesOf(const std::string& executablePath, uid_t uid) {
    // Linux appends " (deleted)" to the executable link of a process whose file was unlinked, so a
    // process outliving its program file is still found.
    return FindProcesses(
        uid, [&](const std::string& path) { return path == executablePath || path == executablePath + " (deleted)"; });
}

}  // namespace veyra::purge
