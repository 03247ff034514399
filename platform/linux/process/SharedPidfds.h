#pragma once
// Pidfds of the processes this program looks at, shared by those that keep one: the owner lookup
// keeps one for each recent owner of a socket, the process table one for each process whose start
// time it keeps. A new program's first flow has both look at the same process, one after the
// other: the second is given the pidfd the first one opened, while that process still runs,
// instead of opening one of its own. A pid is given again only after its process ended, and a
// pidfd tells of that end: a pidfd whose process ended is never given for its pid again.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace veyra::platform {

// A pidfd of the process that has the pid now: one held already where its process still runs,
// else a new one. Null where none is to be had (no such process, pidfds unsupported). The
// descriptor is closed with its last holder.
std::shared_ptr<const int> SharedPidfd(std::uint32_t pid);

// Whether the pidfd's process has exited (a pidfd becomes readable then); an error counts as exited.
bool PidfdExited(int pidfd);

// How many pidfds SharedPidfd opened so far, and how many pidfds of processes are held now.
std::uint64_t SharedPidfdsOpened();
std::size_t SharedPidfdsHeld();

}  // namespace veyra::platform
