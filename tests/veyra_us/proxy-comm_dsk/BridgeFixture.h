#pragma once
// A local proxy with real bridges on its own I/O thread, and a scripted upstream server on
// loopback whose connections each run a function of the test.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "tests/veyra_us/proxy-comm_dsk/AcceptorFixture.h"
#include "veyra_us/proxy-comm_dsk/BridgeEnvironment.h"

namespace veyra::proxycomm::test {

inline bool SendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// A loopback port nothing listens on (free at the moment of the call).
inline uint16_t FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Reads until the text has arrived (or the peer closes, or the limit passes); returns all read.
inline std::string RecvUntil(int fd, const std::string& text, std::chrono::milliseconds limit = 5000ms,
                             bool* closed = nullptr) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    if (closed) *closed = false;
    while (text.empty() || out.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            if (closed) *closed = true;
            break;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

// Everything until the peer closes.
inline std::string RecvToEnd(int fd, std::chrono::milliseconds limit = 5000ms, bool* closed = nullptr) {
    return RecvUntil(fd, std::string(), limit, closed);
}

// A TCP server on 127.0.0.1 that runs the handler for each accepted connection on a thread.
class ScriptedUpstream {
public:
    using Handler = std::function<void(int fd)>;
    explicit ScriptedUpstream(Handler handler) : m_handler(std::move(handler)) {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listen, 64);
        socklen_t length = sizeof address;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~ScriptedUpstream() {
        m_stop = true;
        ::shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        for (auto& t : m_connections) t.join();
        ::close(m_listen);
    }
    uint16_t Port() const { return m_port; }
    boost::asio::ip::tcp::endpoint Endpoint() const { return {boost::asio::ip::address_v4::loopback(), m_port}; }
    int Accepted() const { return m_accepted.load(); }

private:
    void Run() {
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++m_accepted;
            m_connections.emplace_back([this, fd] {
                m_handler(fd);
                ::close(fd);
            });
        }
    }

    Handler m_handler;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    std::thread m_thread;
    std::list<std::thread> m_connections;
};

// The local proxy of one user (this process's) with the bridges the environment gives.
class RunningProxy {
public:
    // clientOwner: who the acceptor takes each client for (empty: the kernel's answer).
    RunningProxy(const boost::asio::ip::tcp::endpoint& upstream, BridgeEnvironment environment,
                 std::shared_ptr<PacketStatsQueue> stats = nullptr, ClientOwnerLookup clientOwner = {})
        : m_work(boost::asio::make_work_guard(m_io)) {
        AcceptorOptions options;
        options.sessionUid = ::geteuid();
        options.clientOwner = std::move(clientOwner);
        options.bridgeFactory = MakeBridgeFactory(std::move(environment));
        m_acceptor = std::make_unique<Acceptor>(m_io, upstream, 0, std::move(stats), 7, std::move(options));
        m_thread = std::thread([this] { m_io.run(); });
    }
    ~RunningProxy() {
        m_work.reset();
        m_io.stop();
        m_thread.join();
        m_acceptor.reset();
    }
    uint16_t Port() const { return m_acceptor->LocalEndpoint().port(); }

private:
    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    std::unique_ptr<Acceptor> m_acceptor;
    std::thread m_thread;
};

// Plain accelerated bridges whose upstream connection counts as going through the tunnel (the
// loopback device stands in for it).
inline BridgeEnvironment PlainEnvironment(std::string token = "tok-123") {
    BridgeEnvironment environment;
    environment.sessionToken = [token] { return token; };
    environment.sslAcceleratedMode = [] { return false; };
    environment.upstreamInTunnel = LocalAddressOnInterface("lo");
    return environment;
}

inline size_t CountOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

}  // namespace veyra::proxycomm::test
