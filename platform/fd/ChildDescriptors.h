#pragma once
// What a started program inherits of this process: the standard descriptors 0, 1 and 2 (and what the
// starter placed there), nothing else. The agent holds sockets of every account's flows, the TUN
// device, netlink, nftables and ZeroMQ sockets and its database, many of them opened without
// close-on-exec; none of them may reach a program it starts, least of all one run as another user.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>

namespace veyra::platform {

// The first descriptor a started program does not inherit.
inline constexpr int kFirstPrivateDescriptor = 3;

// In a forked child, after it placed what the program gets on 0, 1 and 2 and right before exec:
// marks every other descriptor close-on-exec (those the child still uses, such as a pipe that
// reports a failed exec, stay usable until the exec). Only system calls: async-signal-safe.
inline void CloseOtherDescriptorsOnExec() noexcept {
    if (::close_range(kFirstPrivateDescriptor, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // A kernel without the flag (before 5.11): each descriptor the limit allows.
    rlimit limit{};
    const rlim_t end = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                           ? limit.rlim_cur
                           : static_cast<rlim_t>(1) << 20;
    for (rlim_t fd = kFirstPrivateDescriptor; fd < end; ++fd) {
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
}

// For posix_spawn: adds, after the actions that place descriptors on 0, 1 and 2, the closing of
// every other descriptor in the child. 0, or the error of posix_spawn_file_actions_addclosefrom_np.
[[nodiscard]] inline int AddCloseOtherDescriptors(posix_spawn_file_actions_t& actions) noexcept {
    return ::posix_spawn_file_actions_addclosefrom_np(&actions, kFirstPrivateDescriptor);
}

}  // namespace veyra::platform
