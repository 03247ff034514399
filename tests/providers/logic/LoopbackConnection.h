/*
 * Builds the whole connection in one constructor: a listener, a client connected to it and the
 * accepted end, all owned by the calling process and held open until the destructor. The ports are
 * published in host byte order. A failed step returns early without throwing, so a port that was
 * not reached stays 0.
 */
#pragma once
// A real connected TCP socket pair on 127.0.0.1 (plain sockets), for tests that look up the
// owner of a local socket.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace veyra::provider::test {

class LoopbackConnection {
public:
    LoopbackConnection() {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 1) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        // Bind was given port 0, so the kernel chose one; getsockname wrote it into address, which
        // connect reuses.
        serverPort = ntohs(address.sin_port);
        m_client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The listen backlog lets connect finish before accept is called, so one thread is enough.
        if (m_client < 0 || ::connect(m_client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        m_server = ::accept(m_listener, nullptr, nullptr);
        sockaddr_in local{};
        length = sizeof local;
        if (::getsockname(m_client, reinterpret_cast<sockaddr*>(&local), &length) == 0)
            clientPort = ntohs(local.sin_port);
    }
    ~LoopbackConnection() {
        for (int fd : {m_server, m_client, m_listener})
            if (fd >= 0) ::close(fd);
    }
    // A copy would close the same descriptors a second time.
    LoopbackConnection(const LoopbackConnection&) = delete;
    LoopbackConnection& operator=(const LoopbackConnection&) = delete;

    uint16_t clientPort = 0;
    uint16_t serverPort = 0;

private:
    int m_listener = -1;
    int m_client = -1;
    int m_server = -1;
};

}  // namespace veyra::provider::test
