/*
 * Turns outside programs into helpers that a test can use at once. Spawn forks a command with its
 * output sent to a file, and PeerProcess polls that file until the peer has announced its port.
 * The HTTP and TLS wrappers build on this, while the proxy wrapper picks a port itself and probes
 * it by connecting. The three wrappers' constructors return only once their peer is ready and
 * throw otherwise, and their destructors kill and reap the process. Certificates have to be made
 * before a TLS peer that names them is started.
 */
#pragma once
// Test support: real peer processes (python3 servers, openssl s_server, tinyproxy) started from a
// test on 127.0.0.1 and stopped with it, in a temporary directory (TempDir) of the test.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace veyra::test {

// A file that cannot be opened gives an empty string, not an error. PeerProcess::Start relies on
// this, since it may poll before the child has created its log.
inline std::string ReadFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The stream is flushed and closed on return, so a program started next reads the whole text.
inline void WriteFileText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Returns the child's pid without waiting, and the caller must reap it. A command that cannot be
// run is not reported here: it shows up as exit status 126 (bad directory) or 127 (exec failed).
inline pid_t Spawn(const std::vector<std::string>& argv, const std::string& cwd, const std::string& outputFile) {
    // The pointers refer to argv's own strings and are collected before the fork, since allocating
    // in the child could block on a heap lock that another thread held at that moment.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The child leads its own process group, so PeerProcess::Stop can also reach the processes
        // it starts in turn.
        setpgid(0, 0);
        // Opened before the chdir, so a relative output path counts from the test's directory, not
        // from cwd. Truncation drops the output of an earlier run.
        const int fd = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        execvp(args[0], args.data());
        // _exit skips the exit handlers and stream buffers copied from the test process, which
        // would otherwise run or be written twice.
        _exit(127);
    }
    return pid;
}

// Runs a command to its end; returns its exit status (or -1).
inline int RunCommand(const std::vector<std::string>& argv, const std::string& cwd = "",
                      const std::string& outputFile = "/dev/null") {
    const pid_t pid = Spawn(argv, cwd, outputFile);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A command ended by a signal has no exit status and also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Owns one child process. Copying is off because two owners would both kill and wait for the same
// pid.
class PeerProcess {
public:
    PeerProcess() = default;
    ~PeerProcess() { Stop(); }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // Starts the command and waits until its output holds the marker followed by a number (the
    // port it listens on); returns that number's text.
    std::string Start(const std::vector<std::string>& argv, const std::string& cwd, const std::string& outputFile,
                      const std::string& marker) {
        m_outputFile = outputFile;
        m_pid = Spawn(argv, cwd, outputFile);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string text = ReadFileText(outputFile);
            if (const auto at = text.find(marker); at != std::string::npos) {
                const auto begin = at + marker.size();
                const auto end = text.find_first_not_of("0123456789", begin);
                // A digit at the very end of the text may belong to a number still being written:
                // "PORT 80" could become "PORT 8042\n". Only a character after the digits proves
                // the number whole; until then the loop reads again.
                if (end != std::string::npos && end > begin) return text.substr(begin, end - begin);
            }
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                // The child is reaped, so its pid may be given to another process. Forgetting it
                // keeps Stop from signalling that one.
                m_pid = -1;
                throw std::runtime_error("peer exited early: " + text);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The pid stays set after a timeout, so the destructor still ends the process.
        throw std::runtime_error("peer did not become ready: " + ReadFileText(outputFile));
    }

    std::string Output() const { return ReadFileText(m_outputFile); }

    void Stop() {
        // This guard matters: with m_pid at -1 the second kill below would address every process
        // the user may signal. It also makes a repeated Stop harmless.
        if (m_pid <= 0) return;
        // The group goes first, then the process itself in case it has not yet reached its setpgid
        // call.
        kill(-m_pid, SIGKILL);
        kill(m_pid, SIGKILL);
        int status = 0;
        // Waiting avoids a zombie and makes sure the peer is gone when Stop returns.
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    std::string m_outputFile;
};

// Debian's interpreter when present (a shim earlier in PATH may be slow to start).
inline std::string Python3() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// The scripted HTTP peer (peers/http_peer.py); Port() after Start.
class HttpPeer {
public:
    explicit HttpPeer(const TempDir& dir) {
        m_port = std::stoi(
            m_process.Start({Python3(), std::string(VEYRA_SOURCE_DIR) + "/tests/util/http_us/peers/http_peer.py"},
                            dir.Path(), dir / "http_peer.log", "PORT "));
    }
    uint16_t Port() const { return static_cast<uint16_t>(m_port); }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

private:
    PeerProcess m_process;
    int m_port = 0;
};

// A CA and a server certificate it signed for localhost and 127.0.0.1, plus a self-signed one
// nobody trusts; made with the openssl command in the given directory.
inline void MakeTestCertificates(const TempDir& dir) {
    const std::string d = dir.Path();
    // Spawn truncates the log on each run, so the exception carries the output of the failing
    // command alone.
    auto run = [&](const std::vector<std::string>& argv) {
        if (RunCommand(argv, d, d + "/openssl.log") != 0)
            throw std::runtime_error("openssl failed: " + ReadFileText(d + "/openssl.log"));
    };
    run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days",
         "2", "-subj", "/CN=Veyra Test CA"});
    // Only a key and a signing request here; the CA key made above signs it in the x509 step.
    run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj",
         "/CN=localhost"});
    // The names come from this extension file, which has to exist before the signing step reads
    // it.
    WriteFileText(d + "/ext.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    run({"openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
         "server.pem", "-days", "2", "-extfile", "ext.cnf"});
    // Same names as the server certificate but signed by itself, so a client can refuse it for
    // missing trust only, not for a wrong host.
    run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "rogue.key", "-out", "rogue.pem",
         "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
}

// openssl s_server serving the files of the directory (-WWW) with the given certificate.
class TlsPeer {
public:
    TlsPeer(const TempDir& dir, const std::string& cert, const std::string& key,
            const std::vector<std::string>& extra = {}) {
        // Port 0 lets the system choose, and s_server prints the chosen port after the marker
        // awaited below.
        std::vector<std::string> argv{"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                      cert,      "-key",     key,       "-WWW"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        m_port = std::stoi(m_process.Start(argv, dir.Path(), dir / ("s_server-" + cert + ".log"), "ACCEPT 127.0.0.1:"));
    }
    uint16_t Port() const { return static_cast<uint16_t>(m_port); }

private:
    PeerProcess m_process;
    int m_port = 0;
};

// A port on 127.0.0.1 that was free a moment ago.
inline uint16_t FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Binding to port 0 makes the system pick a port; getsockname then reads it back before the
    // socket is closed.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

inline bool WaitForPort(uint16_t port, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each try uses a new socket, as one whose connect failed cannot be relied on for another.
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// tinyproxy on 127.0.0.1 with a generated configuration; its log tells which requests it carried.
class TinyProxy {
public:
    explicit TinyProxy(const TempDir& dir) {
        // Another process may take the port between FreePort and the proxy's own bind, so a failed
        // start is tried again with a new port, at most five times.
        for (int attempt = 0; attempt < 5; ++attempt) {
            m_port = FreePort();
            m_log = dir / ("tinyproxy-" + std::to_string(m_port) + ".log");
            const std::string config = dir / ("tinyproxy-" + std::to_string(m_port) + ".conf");
            WriteFileText(config, "Port " + std::to_string(m_port) + "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" +
                                      m_log + "\"\nLogLevel Info\nMaxClients 20\nAllow 127.0.0.1\n");
            // -d keeps tinyproxy in the foreground, so the pid returned here is the proxy's own.
            m_pid = Spawn({"tinyproxy", "-d", "-c", config}, dir.Path(), dir / "tinyproxy.out");
            if (WaitForPort(m_port, std::chrono::seconds(5))) return;
            // Needed before the next try or the throw: the destructor does not run for an object
            // whose constructor throws.
            Stop();
        }
        throw std::runtime_error("tinyproxy did not start");
    }
    ~TinyProxy() { Stop(); }
    uint16_t Port() const { return m_port; }
    // The number of proxied requests whose request line contains the text.
    int CountRequests(const std::string& text) const {
        // The log is read anew on each call, and a line counts once even if the text occurs in it
        // twice.
        std::istringstream log(ReadFileText(m_log));
        std::string line;
        int count = 0;
        while (std::getline(log, line))
            if (line.find("Request (file descriptor") != std::string::npos && line.find(text) != std::string::npos)
                ++count;
        return count;
    }

private:
    void Stop() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
    std::string m_log;
    uint16_t m_port = 0;
    pid_t m_pid = -1;
};

}  // namespace veyra::test
