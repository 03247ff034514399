#pragma once
// Traffic for the TUN device tests: datagrams a socket bound to the device sends out through it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace veyra::test {

// Sends the payload count times to 10.9.9.9:5000 through the device; empty, or what failed.
inline std::string SendThroughDevice(const char* device, const std::string& payload, int count = 1) {
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return std::string("socket: ") + std::strerror(errno);
    std::string failure;
    if (::setsockopt(sock, SOL_SOCKET, SO_BINDTODEVICE, device, static_cast<socklen_t>(std::strlen(device) + 1)) != 0)
        failure = std::string("SO_BINDTODEVICE: ") + std::strerror(errno);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5000);
    ::inet_pton(AF_INET, "10.9.9.9", &to.sin_addr);
    for (int i = 0; i < count && failure.empty(); ++i) {
        if (::sendto(sock, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) <= 0)
            failure = std::string("sendto: ") + std::strerror(errno);
    }
    ::close(sock);
    return failure;
}

}  // namespace veyra::test
