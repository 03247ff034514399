#pragma once
// The kernel's process events (the proc connector): joining them, and the event a message carries.

#include <linux/cn_proc.h>
#include <linux/netlink.h>

#include <functional>
#include <vector>

#include "linux/netlink/NetlinkChannel.h"

namespace veyra::platform {

// The process event a connector message carries (copied out: it lies 4-byte aligned in the
// message); false when the message is none.
bool EventOf(const nlmsghdr& header, proc_event& event);

// Joins the kernel's process events on a fresh connector socket with a receive buffer of that
// many bytes: an invalid channel where this program may not (not root, or not in the initial user
// and pid namespaces, where the kernel does not answer). The connector is there in the initial
// network namespace only: a program in another one (started in a network namespace of its own)
// opens the socket in the first process's, or, where that one may not be looked at, in the kernel
// threads' (their parent's, pid 2, which the kernel starts in the initial namespaces).
netlink::Channel JoinProcessEvents(int receiveBuffer);

// Reads the messages waiting on a process-event socket, up to `batch` (at most 64) a system call,
// into `buffer`, and hands each netlink message the kernel sent whole to `take`; the reads go on
// while a batch comes full (a batch that is not filled took the last one), unless `oneBatch`.
// Returns whether the kernel dropped events for want of room meanwhile (it says so at the first
// call after).
bool ReadProcessEventMessages(int fd, std::vector<char>& buffer, unsigned batch, bool oneBatch,
                              const std::function<void(const nlmsghdr&)>& take);

}  // namespace veyra::platform
