/*
 * Starts an external program without a shell, waits for it to end, and uses this to flush the
 * resolver's DNS cache. FlushCaches hands its command to RunProgram and reads errno when the
 * result is negative. The accessors at the end share one flusher, built at first use.
 */
#include "linux/dns/ResolvectlDnsCacheFlusher.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "fd/ChildDescriptors.h"
#include "logging/TraceLog.h"
#include "service/ReplaceableService.h"

extern char** environ;

namespace veyra::platform {

int RunProgram(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The pointers refer to the strings in argv, which outlive the spawn; the list must end with a
    // null pointer.
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int spawned = AddCloseOtherDescriptors(actions);
    // The spawn calls return their error number instead of setting errno, hence the copy into
    // errno below.
    if (spawned == 0) spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        errno = spawned;
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        // A signal handler may interrupt the wait, which then starts again so that the child is
        // still reaped.
        if (errno != EINTR) return -1;
    }
    // A normal exit gives its own status; an end by signal gives 128 plus its number, so signal 9
    // gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

void ResolvectlDnsCacheFlusher::FlushCaches() {
    if (RunProgram({m_program, "flush-caches"}) < 0) {
        // Saved first, because later calls may overwrite errno.
        const int error = errno;
        if (error == ENOENT)
            VEYRA_TRACE(logging::eLogInfo, "No DNS resolver tool (%s) on this machine; nothing to flush",
                        m_program.c_str());
        else
            VEYRA_TRACE(logging::eLogWarning, "Could not run %s: %s", m_program.c_str(), std::strerror(error));
    }
}

namespace {
constinit ReplaceableService<DnsCacheFlusher> g_flusher;
}  // namespace

std::shared_ptr<DnsCacheFlusher> GetDnsCacheFlusher() {
    static const std::shared_ptr<DnsCacheFlusher> system = std::make_shared<ResolvectlDnsCacheFlusher>();
    return g_flusher.Get(system);
}

void SetDnsCacheFlusher(std::shared_ptr<DnsCacheFlusher> flusher) { g_flusher.Set(std::move(flusher)); }

}  // namespace veyra::platform
