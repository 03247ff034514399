#pragma once
// A local proxy acceptor on its own I/O thread, and a blocking loopback client for it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "veyra_us/proxy-comm_dsk/Acceptor.h"

namespace veyra::proxycomm::test {

using namespace std::chrono_literals;

// A proxy thread running an acceptor; stopped and joined before the acceptor goes.
class RunningAcceptor {
public:
    explicit RunningAcceptor(AcceptorOptions options, uint16_t port = 0) : m_work(boost::asio::make_work_guard(m_io)) {
        m_acceptor = std::make_unique<Acceptor>(
            m_io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("203.0.113.9"), 8443), port, nullptr, 7,
            std::move(options));
        m_thread = std::thread([this] { m_io.run(); });
    }
    ~RunningAcceptor() {
        m_work.reset();
        m_io.stop();
        m_thread.join();
        m_acceptor.reset();
    }
    Acceptor& Get() { return *m_acceptor; }
    uint16_t Port() const { return m_acceptor->LocalEndpoint().port(); }
    const AcceptorCounters& Counters() const { return m_acceptor->Counters(); }

private:
    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    std::unique_ptr<Acceptor> m_acceptor;
    std::thread m_thread;
};

// A blocking TCP client on loopback, optionally from a chosen source address.
class Client {
public:
    explicit Client(uint16_t port, const char* source = nullptr) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (source) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &from.sin_addr);
            if (::bind(m_fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) ADD_FAILURE() << "bind";
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~Client() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Connected() const { return m_connected; }
    bool Send(const std::string& bytes) {
        return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Everything until the peer closes (or the time limit); closed tells whether it did.
    std::string ReadAll(std::chrono::milliseconds limit = 5000ms, bool* closed = nullptr) {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[65536];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                if (closed) *closed = true;
                return out;
            }
            out.append(buffer, static_cast<size_t>(n));
        }
        if (closed) *closed = false;
        return out;
    }
    // True when the peer closes within the limit without answering anything.
    bool ClosedWithoutAnswer(std::chrono::milliseconds limit = 3000ms) {
        bool closed = false;
        return ReadAll(limit, &closed).empty() && closed;
    }
    // Shrinks the receive buffer so that the client can stall a large answer.
    void SmallReceiveBuffer() {
        int size = 4096;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    int Fd() const { return m_fd; }

private:
    int m_fd = -1;
    bool m_connected = false;
};

inline std::string PacRequest() { return "GET /proxy/token/veyra-proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// An owner look-up that answers by the client's source address (127.0.0.x gives the table's uid).
inline SocketOwnerUid OwnerBySource(std::map<std::string, uint32_t> table) {
    return [table](const platform::SocketPair& pair, uint32_t& uid) {
        const auto it = table.find(pair.localAddress.to_string());
        if (it == table.end()) return boost::system::error_code(ENOENT, boost::system::system_category());
        uid = it->second;
        return boost::system::error_code();
    };
}

template <typename Predicate>
bool WaitFor(Predicate predicate, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (predicate()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return predicate();
}

}  // namespace veyra::proxycomm::test
