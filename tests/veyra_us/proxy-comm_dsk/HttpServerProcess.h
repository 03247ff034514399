/*
 * Runs a Python web server as a child process for the length of a test. Files are written to a
 * private temporary folder, Start picks a free loopback port, forks the server and polls the port
 * until a connection succeeds. Port and Url depend on the number Start stores, so they are only
 * useful after it. The destructor ends and reaps the child first; the folder is a member and is
 * therefore deleted only afterwards.
 */
#pragma once
// Python's http.server on 127.0.0.1 serving the files of a folder of its own; stopped (and waited
// for) with the object.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/TestSupport.h"

namespace veyra::test {

class HttpServerProcess {
public:
    ~HttpServerProcess() {
        // The id is -1 before Start and after a failed fork, and kill with -1 would signal every
        // process this user may signal. Waiting after the signal keeps the child from staying
        // behind as a zombie.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    void Serve(const std::string& name, const std::string& contents) { m_dir.Write(name, contents); }
    // Starts the server and waits until it accepts connections.
    bool Start() {
        m_port = FreePort();
        // Both strings are made before the fork, so the child has nothing left to do but exec or,
        // if that fails, leave with _exit, which skips the exit handlers and buffered output
        // copied from the test process.
        const std::string port = std::to_string(m_port);
        const std::string directory = m_dir.Path().string();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::execl("/usr/bin/python3", "/usr/bin/python3", "-m", "http.server", port.c_str(), "--bind", "127.0.0.1",
                    "--directory", directory.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // 200 attempts with pauses of 25 ms give the server about five seconds to come up.
        for (int attempt = 0; attempt < 200; ++attempt) {
            if (Accepts()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }
    uint16_t Port() const { return m_port; }
    std::string Url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(m_port) + "/" + name; }

    // A port no socket holds right now.
    static uint16_t FreePort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        // The port field stays 0, which lets the kernel choose a free port at bind; getsockname
        // then reports which one it was.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(fd);
        return ntohs(address.sin_port);
    }

private:
    bool Accepts() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(m_port);
        // A refused connection only means that the server is not listening yet, so it counts as
        // "not ready" and not as an error.
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return connected;
    }

    TempDir m_dir;
    pid_t m_pid = -1;
    uint16_t m_port = 0;
};

}  // namespace veyra::test
