#pragma once
// Two UDP sockets on the loopback, the sender connected to the receiver (the datagram batch tests).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "veyra_us/openvpn-comm/TunnelIo.h"

namespace veyra::test {

class UdpPair {
public:
    // coalesce: the receiver asks for coalesced receives; coalescing says whether the kernel gave them.
    explicit UdpPair(bool coalesce = false) {
        receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length), 0);
        EXPECT_EQ(::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const int size = 4 * 1024 * 1024;
        ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        coalescing = coalesce && openvpn::TunnelIo::DatagramBatch::Coalesce(receiver);
    }
    ~UdpPair() {
        ::close(sender);
        ::close(receiver);
    }
    UdpPair(const UdpPair&) = delete;
    UdpPair& operator=(const UdpPair&) = delete;
    // The datagrams waiting at the receiver, whole, in arrival order.
    std::vector<std::string> Drain() const {
        std::vector<std::string> datagrams;
        char buffer[65536];
        for (ssize_t n; (n = ::recv(receiver, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0;)
            datagrams.emplace_back(buffer, static_cast<std::size_t>(n));
        return datagrams;
    }
    int sender = -1;
    int receiver = -1;
    bool coalescing = false;
};

}  // namespace veyra::test
