#pragma once
// A peer program (TLS server, squid, tinyproxy, an HTTP server) started by a test with an argument
// vector and ended, by its process id, when the object goes.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace veyra::proxycomm::test {

class PeerProcess {
public:
    explicit PeerProcess(const std::vector<std::string>& args) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        if (::posix_spawnp(&m_pid, argv[0], nullptr, &attributes, argv.data(), environ) != 0) m_pid = -1;
        posix_spawnattr_destroy(&attributes);
    }
    ~PeerProcess() { Stop(); }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    pid_t Pid() const { return m_pid; }
    bool Running() const { return m_pid > 0 && ::waitpid(m_pid, nullptr, WNOHANG) == 0; }
    // Ends the program and the children it started (its own process group).
    void Stop() {
        if (m_pid <= 0) return;
        ::kill(-m_pid, SIGTERM);
        for (int i = 0; i < 100 && ::waitpid(m_pid, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (::waitpid(m_pid, nullptr, WNOHANG) == 0) {
            ::kill(-m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

// Waits for a file a peer writes (its port) and returns its contents.
inline std::string WaitForFile(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (std::filesystem::exists(path)) return veyra::test::ReadFile(path);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

inline std::string PeersDir() { return std::string(VEYRA_SOURCE_DIR) + "/tests/veyra_us/proxy-comm_dsk/peers"; }

}  // namespace veyra::proxycomm::test
