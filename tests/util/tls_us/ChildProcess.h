#pragma once
// A helper process for tests (openssl s_server, python3 http.server): started with an argument
// vector, its standard output read line by line, ended with SIGTERM when the object goes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace veyra::test {

class ChildProcess {
public:
    // Starts the program (looked up on PATH). With mergeStderr its standard error joins the
    // output; otherwise it goes to /dev/null.
    explicit ChildProcess(const std::vector<std::string>& arguments, bool mergeStderr = false) {
        std::vector<char*> argv;
        for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int fds[2];
        if (::pipe(fds) != 0) return;
        const pid_t parent = ::getpid();
        m_pid = ::fork();
        if (m_pid == 0) {
            // A test program that crashes ends its helpers too (they would run on, holding their
            // ports and files); the signal comes when the thread that started the helper ends.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(127);
            ::dup2(fds[1], STDOUT_FILENO);
            if (mergeStderr) {
                ::dup2(fds[1], STDERR_FILENO);
            } else {
                ::close(STDERR_FILENO);
            }
            const int devNull = ::open("/dev/null", O_RDONLY);
            if (devNull >= 0) ::dup2(devNull, STDIN_FILENO);
            // Only 0-2: a descriptor of the test program's (a socket, another helper's pipe, the
            // sanitizer's symbolizer's input) kept open by this helper would outlive the program.
            ::close_range(3, ~0U, 0);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        m_output = fds[0];
    }
    ~ChildProcess() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        if (m_output >= 0) ::close(m_output);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Running() const { return m_pid > 0; }
    // Sends the signal and waits for the process's end (SIGKILL: as a crash or kill -9 ends it).
    void Kill(int signal) {
        if (m_pid <= 0) return;
        ::kill(m_pid, signal);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

    // Waits at most timeout for the process to end by itself: its wait status, or nothing.
    std::optional<int> WaitForEnd(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (m_pid > 0) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return status;
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

    // Reads output lines until one contains the text; the line, or nothing on timeout or end.
    std::optional<std::string> WaitForLine(const std::string& text,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (auto pos = m_pending.find('\n'); pos != std::string::npos; pos = m_pending.find('\n')) {
                std::string line = m_pending.substr(0, pos);
                m_pending.erase(0, pos + 1);
                m_seen += line + "\n";
                if (line.find(text) != std::string::npos) return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || m_output < 0) return std::nullopt;
            pollfd p{m_output, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buffer[4096];
            const ssize_t n = ::read(m_output, buffer, sizeof buffer);
            if (n <= 0) return std::nullopt;
            m_pending.append(buffer, static_cast<size_t>(n));
        }
    }

    // Every complete line read so far.
    const std::string& Seen() const { return m_seen; }

private:
    pid_t m_pid = -1;
    int m_output = -1;
    std::string m_pending;
    std::string m_seen;
};

}  // namespace veyra::test
