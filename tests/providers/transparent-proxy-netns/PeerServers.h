/*
 * Runs small IPv4 servers that report the client address they saw, which lets a test tell a direct
 * flow from a tunnelled one. Each PeerServer binds in its constructor and then serves from one
 * thread, which polls the socket together with a wake pipe. A request's sender is recorded under a
 * mutex before the answer goes out, so a client that has its answer will find its address in
 * Peers(). Ok() tells whether binding worked.
 */
#pragma once
// Servers for the lab: a TCP server that reads a request (up to the blank line of an HTTP
// request, or to the client's end of writing) and answers "peer=<address it saw>"; a DNS server
// that answers every query with one A record holding the address it saw.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veyra::test {

class PeerServer {
public:
    // Binds in the calling thread's namespace.
    PeerServer(const std::string& address, uint16_t port, bool udp) : m_udp(udp) {
        m_fd = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
        // Only a TCP socket needs listen. The thread starts after both calls have succeeded, so a
        // taken port leaves an idle object with Ok() false.
        m_ok =
            ::bind(m_fd, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) == 0 && (udp || ::listen(m_fd, 16) == 0);
        ::pipe2(m_wake, O_CLOEXEC);
        if (m_ok) m_thread = std::thread([this] { Run(); });
    }
    ~PeerServer() {
        (void)::write(m_wake[1], "x", 1);
        // A request being served is finished first, so joining can wait for the TCP receive
        // timeout.
        if (m_thread.joinable()) m_thread.join();
        for (int fd : {m_fd, m_wake[0], m_wake[1]})
            if (fd >= 0) ::close(fd);
    }
    PeerServer(const PeerServer&) = delete;
    PeerServer& operator=(const PeerServer&) = delete;
    bool Ok() const { return m_ok; }
    // Returns a copy, because the serving thread may append at any moment.
    std::vector<std::string> Peers() {
        std::lock_guard lock(m_mutex);
        return m_peers;
    }

private:
    void Run() {
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) continue;
            // The wake pipe is looked at before the socket, so waiting clients cannot delay the
            // stop.
            if (fds[1].revents != 0) return;
            if (m_udp)
                AnswerDns();
            else
                AnswerTcp();
        }
    }
    void Record(const sockaddr_in& peer) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
        std::lock_guard lock(m_mutex);
        m_peers.emplace_back(text);
    }
    void AnswerTcp() {
        sockaddr_in peer{};
        socklen_t length = sizeof(peer);
        const int fd = ::accept4(m_fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) return;
        Record(peer);
        std::string request;
        char buffer[4096];
        // One silent client would hold up the only serving thread; each receive gives up after
        // five seconds, and what came so far is answered.
        timeval wait{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        for (;;) {
            const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
            if (got <= 0) break;
            request.append(buffer, static_cast<std::size_t>(got));
            if (request.find("\r\n\r\n") != std::string::npos) break;
        }
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
        const std::string body = "peer=" + std::string(text) + " bytes=" + std::to_string(request.size()) + "\n";
        // Only a GET gets an HTTP header, as curl expects one; other requests get the bare line.
        const std::string answer = request.rfind("GET ", 0) == 0
                                       ? "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                             "\r\nConnection: close\r\n\r\n" + body
                                       : body;
        (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(fd);
    }
    void AnswerDns() {
        uint8_t query[512];
        sockaddr_in peer{};
        socklen_t length = sizeof(peer);
        const ssize_t got = ::recvfrom(m_fd, query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&peer), &length);
        // Anything shorter than the fixed 12-byte DNS header is ignored.
        if (got < 12) return;
        Record(peer);
        // The question ends after its name (a sequence of labels) and four bytes of type and class.
        std::size_t at = 12;
        while (at < static_cast<std::size_t>(got) && query[at] != 0) at += query[at] + 1u;
        // For "lab.example" the labels lead from 12 to 16 to 24, where the zero byte stands;
        // adding it and the four bytes gives 29, the end of the question.
        at += 5;
        if (at > static_cast<std::size_t>(got)) return;
        // Copying only up to the question drops any records the client appended, which is why the
        // remaining counts in bytes 8 to 11 are cleared.
        std::vector<uint8_t> answer(query, query + at);
        answer[2] = 0x81;
        answer[3] = 0x80;
        answer[6] = 0;
        answer[7] = 1;
        answer[8] = answer[9] = answer[10] = answer[11] = 0;
        const uint8_t record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4};
        answer.insert(answer.end(), record, record + sizeof(record));
        const auto* address = reinterpret_cast<const uint8_t*>(&peer.sin_addr);
        // The address is already in network byte order and is copied as it is: 29 bytes of
        // question part, 12 and 4 make an answer of 45.
        answer.insert(answer.end(), address, address + 4);
        (void)::sendto(m_fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&peer), length);
    }

    bool m_udp;
    int m_fd = -1;
    int m_wake[2] = {-1, -1};
    bool m_ok = false;
    std::mutex m_mutex;
    std::vector<std::string> m_peers;
    std::thread m_thread;
};

}  // namespace veyra::test
