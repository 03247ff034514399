/*
 * Opens a plain rtnetlink socket descriptor that the caller then owns and must close.
 * OpenRouteSocket makes it directly, or on a thread that has first entered the namespace behind
 * the given path, and both ways end in OpenHere.
 */
#include "linux/netlink/NetlinkSocket.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace veyra::platform::netlink {

namespace {

boost::system::error_code LastError() { return boost::system::error_code(errno, boost::system::system_category()); }

int OpenHere(uint32_t groups, boost::system::error_code& error) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) {
        error = LastError();
        return -1;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // The port id stays 0, so the kernel assigns one at the bind.
    local.nl_groups = groups;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        // Stored before the close, which may overwrite errno.
        error = LastError();
        ::close(fd);
        return -1;
    }
    error.clear();
    return fd;
}

}  // namespace

int OpenRouteSocket(uint32_t groups, const std::string& netnsPath, boost::system::error_code& error) {
    if (netnsPath.empty()) return OpenHere(groups, error);
    int fd = -1;
    // setns() changes the namespace of the calling thread only: do it on a thread of its own.
    std::thread opener([&] {
        const int nsFd = ::open(netnsPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (nsFd < 0) {
            error = LastError();
            return;
        }
        if (::setns(nsFd, CLONE_NEWNET) != 0) {
            error = LastError();
            ::close(nsFd);
            return;
        }
        ::close(nsFd);
        fd = OpenHere(groups, error);
    });
    // The thread writes fd and error by reference, so they may be read only after this join. If it
    // failed early, fd is still -1.
    opener.join();
    return fd;
}

}  // namespace veyra::platform::netlink
