#include "linux/process/SharedPidfds.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>

namespace veyra::platform {
namespace {

// Pids whose entries are looked over (those no holder keeps any more let go) once this many are
// remembered: well above the pidfds the holders keep between them.
constexpr std::size_t kPruneAt = 1024;

int OpenPidfd(std::uint32_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

struct Registry {
    std::mutex mutex;
    std::unordered_map<std::uint32_t, std::weak_ptr<const int>> held;
    std::uint64_t opened = 0;
};

Registry& Pidfds() {
    static Registry* registry = new Registry;  // never destroyed: holders may outlive static destruction
    return *registry;
}

}  // namespace

bool PidfdExited(int pidfd) {
    pollfd item{pidfd, POLLIN, 0};
    for (;;) {
        const int n = ::poll(&item, 1, 0);
        if (n >= 0) return n > 0;
        if (errno != EINTR) return true;
    }
}

std::shared_ptr<const int> SharedPidfd(std::uint32_t pid) {
    if (pid == 0) return nullptr;
    Registry& registry = Pidfds();
    {
        std::lock_guard lock(registry.mutex);
        const auto it = registry.held.find(pid);
        if (it != registry.held.end()) {
            if (auto pidfd = it->second.lock(); pidfd && !PidfdExited(*pidfd)) return pidfd;
            registry.held.erase(it);  // its process ended: the pid may be another's by now
        }
    }
    const int fd = OpenPidfd(pid);
    if (fd < 0) return nullptr;
    std::shared_ptr<const int> pidfd(new int(fd), [](const int* held) {
        ::close(*held);
        delete held;
    });
    std::lock_guard lock(registry.mutex);
    ++registry.opened;
    if (registry.held.size() >= kPruneAt)
        for (auto it = registry.held.begin(); it != registry.held.end();)
            it = it->second.expired() ? registry.held.erase(it) : std::next(it);
    // Another thread's pidfd of the same pid, opened meanwhile, is replaced: both name the process
    // that had the pid when they were opened, and the one kept is the newer.
    registry.held[pid] = pidfd;
    return pidfd;
}

std::uint64_t SharedPidfdsOpened() {
    Registry& registry = Pidfds();
    std::lock_guard lock(registry.mutex);
    return registry.opened;
}

std::size_t SharedPidfdsHeld() {
    Registry& registry = Pidfds();
    std::lock_guard lock(registry.mutex);
    std::size_t held = 0;
    for (const auto& [pid, pidfd] : registry.held) held += pidfd.expired() ? 0 : 1;
    return held;
}

}  // namespace veyra::platform
