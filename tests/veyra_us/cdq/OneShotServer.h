/*
 * Gives a test a local HTTP peer that handles a single connection on its own thread. The
 * constructor binds and listens before starting that thread, so a client can connect as soon as
 * the object exists. The thread collects the request head, hands it over through a promise and
 * then acts by mode; the destructor joins it.
 */
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

namespace veyra::test {

// A one-connection HTTP server on 127.0.0.1: reads the request head, then answers, hangs until the
// client goes away, or closes without answering.
class OneShotServer {
public:
    enum class Mode { eAnswer, eHang, eCloseEarly };

    OneShotServer(Mode mode, std::string answer) : m_mode(mode), m_answer(std::move(answer)) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, so the kernel picks a free one at bind;
        // getsockname then reads it back.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(m_listener, 1), 0);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~OneShotServer() {
        // Joining comes before the close because Serve still uses the listener; with no client
        // this waits out the ten-second poll.
        m_thread.join();
        ::close(m_listener);
    }
    uint16_t Port() const { return m_port; }
    // Call this once per server: a promise gives out its future a single time, and a second
    // get_future throws.
    std::future<std::string> Request() { return m_request.get_future(); }

private:
    void Serve() {
        std::string head;
        pollfd waitFor{m_listener, POLLIN, 0};
        if (::poll(&waitFor, 1, 10000) != 1) {
            m_request.set_value("");
            return;
        }
        const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        pollfd readable{connection, POLLIN, 0};
        // The search covers all of head, so a blank line split across two chunks is still found.
        while (head.find("\r\n\r\n") == std::string::npos && ::poll(&readable, 1, 10000) == 1) {
            char chunk[512];
            const ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
            if (got <= 0) break;
            head.append(chunk, static_cast<std::size_t>(got));
        }
        // Set before the mode is acted on, so a test can read the request while eHang still holds
        // the connection.
        m_request.set_value(head);
        if (m_mode == Mode::eAnswer) {
            // MSG_NOSIGNAL keeps a client that has already left from killing the test process with
            // SIGPIPE.
            [[maybe_unused]] const ssize_t sent = ::send(connection, m_answer.data(), m_answer.size(), MSG_NOSIGNAL);
        } else if (m_mode == Mode::eHang) {
            // Until the client closes its socket.
            char byte;
            while (::poll(&readable, 1, 10000) == 1 && ::recv(connection, &byte, 1, 0) > 0) {
            }
        }
        ::close(connection);
    }

    Mode m_mode;
    std::string m_answer;
    int m_listener = -1;
    uint16_t m_port = 0;
    std::promise<std::string> m_request;
    std::thread m_thread;
};

}  // namespace veyra::test
