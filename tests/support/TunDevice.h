#pragma once
// Opens a TUN device (IPv4/IPv6 packets without a packet-information header) for tests that relay
// packets between network namespaces of their own. Needs root.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace veyra::test {

// The device's file descriptor (created under `name` when there is none), or -1.
// extraFlags: added to the open flags, e.g. O_NONBLOCK.
inline int OpenTun(const std::string& name, int extraFlags = 0) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | extraFlags);
    if (fd < 0) return -1;
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &request) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace veyra::test
