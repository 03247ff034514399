/*
 * Starts child processes and collects what they print, so that tests can talk to a real server and
 * judge the tool from outside. The server is usable once its constructor has read the port from
 * the child's output. The tool's output comes through two pipes that are read piecemeal into one
 * ToolRun; Finish drains both, reaps the child and adds the exit data. Whoever skips Finish leaves
 * the killing and reaping to the destructor.
 */
#pragma once
// Peers of the speed-test tests: the test server (speed_server.py) and the tool run as a process
// through the test driver, with its output, exit status and peak memory.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "util/tls_us/ChildProcess.h"

namespace veyra::test {

inline const std::string kSpeedServer = std::string(VEYRA_SOURCE_DIR) + "/tests/speedtest_us_dsk/speed_server.py";

// speed_server.py with the given arguments (its port is chosen by the system unless given).
class SpeedServer {
public:
    // The prefix goes in front of the interpreter, so that the server can be run through another
    // command.
    explicit SpeedServer(std::vector<std::string> arguments, std::vector<std::string> prefix = {}) {
        std::vector<std::string> command = std::move(prefix);
        command.insert(command.end(), {"/usr/bin/python3", kSpeedServer});
        command.insert(command.end(), arguments.begin(), arguments.end());
        m_process = std::make_unique<ChildProcess>(command);
        // The number starts after the five characters of "PORT ": "PORT 40123" gives 40123. If no
        // such line comes, the port stays 0, which callers can test for.
        if (auto line = m_process->WaitForLine("PORT ")) m_port = static_cast<uint16_t>(std::stoi(line->substr(5)));
    }
    uint16_t Port() const { return m_port; }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
    // The request lines logged so far (waits a little for lines still on their way).
    std::string Log(std::chrono::milliseconds settle = std::chrono::milliseconds(200)) {
        // This text is not expected in any line, so the call lasts the whole settle time while
        // output is collected.
        m_process->WaitForLine("\x01never\x01", settle);
        return m_process->Seen();
    }
    bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
        // Text that has already arrived answers at once, without waiting for another line.
        if (m_process->Seen().find(text) != std::string::npos) return true;
        return m_process->WaitForLine(text, timeout).has_value();
    }

private:
    std::unique_ptr<ChildProcess> m_process;
    uint16_t m_port = 0;
};

// exitCode is -1 unless the process ended by itself, and signal is 0 unless a signal ended it.
struct ToolRun {
    bool exited = false;
    int exitCode = -1;
    int signal = 0;
    std::string out;
    std::string err;
    long maxRssKb = 0;
};

// The tool as a process: the driver with the arguments after "--speedtest", the environment of
// this process plus the given "NAME=value" entries (and without the names in unset).
class ToolProcess {
public:
    ToolProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& env = {},
                const std::vector<std::string>& unset = {}, const std::vector<std::string>& prefix = {}) {
        std::vector<std::string> argv = prefix;
        argv.insert(argv.end(), {VEYRA_SPEEDTEST_DRIVER, "--speedtest"});
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            bool skip = false;
            // The "=" belongs to the comparison: unsetting "HTTP" must not drop "HTTP_PROXY".
            for (const auto& name : unset) skip = skip || entry.rfind(name + "=", 0) == 0;
            if (!skip) environment.push_back(entry);
        }
        environment.insert(environment.end(), env.begin(), env.end());
        // These arrays point into the strings of argv and environment, which must not change from
        // here on. Both end in a null pointer, as exec requires, and are built before the fork so
        // that the child has little left to do.
        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        int out[2], err[2];
        if (::pipe(out) != 0 || ::pipe(err) != 0) return;
        m_pid = ::fork();
        // The child returns from here only if exec fails; 127 is the status a shell gives for a
        // command it can't find.
        if (m_pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            ::close(out[0]);
            ::close(err[0]);
            ::execvpe(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        // The parent keeps just the read ends. Had it kept its write ends open, the end of the
        // output would never show and Finish would not stop reading.
        m_out = out[0];
        m_err = err[0];
    }
    // m_reaped keeps this from signalling a process id that the system may have given to another
    // process since.
    ~ToolProcess() {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) ::close(m_out);
        if (m_err >= 0) ::close(m_err);
    }
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    pid_t Pid() const { return m_pid; }
    // The standard output so far.
    const std::string& Out() {
        // Takes what is there without waiting, at most one buffer from each stream.
        Pump(0);
        return m_run.out;
    }
    // Waits until the output holds the text; false on timeout.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (m_run.out.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= end) return false;
            // Short waits let the deadline be checked about every 50 ms. The error stream is read
            // as well, so the tool doesn't block on a full pipe.
            Pump(50);
        }
        return true;
    }
    void Signal(int signal) { ::kill(m_pid, signal); }
    // Reads everything and waits for the end (killing the process after the timeout).
    ToolRun Finish(std::chrono::seconds timeout = std::chrono::seconds(120)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        // Reading comes before waiting, because a child with a full pipe would never exit. After
        // the deadline the kill closes the child's ends, and the loop still collects what was
        // written.
        while (m_out >= 0 || m_err >= 0) {
            if (std::chrono::steady_clock::now() >= end) ::kill(m_pid, SIGKILL);
            Pump(100);
        }
        int status = 0;
        // wait4 fills this for the one child, so the peak memory is not mixed with that of others.
        rusage usage{};
        ::wait4(m_pid, &status, 0, &usage);
        m_reaped = true;
        m_run.exited = WIFEXITED(status);
        m_run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        m_run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        m_run.maxRssKb = usage.ru_maxrss;
        return m_run;
    }

private:
    void Pump(int waitMs) {
        // poll ignores a negative descriptor, so a stream that has ended needs no special case.
        pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
        if (::poll(fds, 2, waitMs) <= 0) return;
        ReadOne(m_out, fds[0].revents, m_run.out);
        ReadOne(m_err, fds[1].revents, m_run.err);
    }
    static void ReadOne(int& fd, short events, std::string& into) {
        // A hang-up is read too, since data may still be waiting in the pipe. The descriptor is
        // closed once a read returns nothing, and the -1 tells Finish that this stream is done.
        if (fd < 0 || !(events & (POLLIN | POLLHUP | POLLERR))) return;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<size_t>(n));
        } else {
            ::close(fd);
            fd = -1;
        }
    }

    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
    bool m_reaped = false;
    ToolRun m_run;
};

inline ToolRun RunTool(const std::vector<std::string>& arguments, const std::vector<std::string>& env = {},
                       const std::vector<std::string>& unset = {}, const std::vector<std::string>& prefix = {}) {
    ToolProcess tool(arguments, env, unset, prefix);
    return tool.Finish();
}

}  // namespace veyra::test
