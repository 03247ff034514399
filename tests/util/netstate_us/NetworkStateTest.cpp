#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <vector>

#include "fake/netlink/FakeNetworkChangeNotifier.h"
#include "fake/syslog/RecordingSystemLog.h"
#include "logging/TraceLog.h"
#include "util/http_us/HttpTypes.h"
#include "util/netstate_us/CaptiveRedirectChecker.h"
#include "util/netstate_us/NetworkState.h"

extern char** environ;

namespace veyra::util {
namespace {

// The python probe peer on 127.0.0.1; its answer follows a mode file.
class ProbeServer {
public:
    explicit ProbeServer(const std::string& directory) : m_modeFile(directory + "/mode") {
        SetMode("ok");
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string script = std::string(VEYRA_SOURCE_DIR) + "/tests/util/netstate_us/probe_server.py";
        std::vector<char*> argv{const_cast<char*>("python3"), const_cast<char*>(script.c_str()),
                                const_cast<char*>(m_modeFile.c_str()), nullptr};
        // The system interpreter starts fastest; any python3 in PATH does.
        const char* python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
        argv[0] = const_cast<char*>(python);
        if (posix_spawnp(&m_pid, python, &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        FILE* stream = ::fdopen(out[0], "r");
        if (stream && std::fscanf(stream, "%hu", &m_port) != 1) m_port = 0;
        if (stream) std::fclose(stream);
    }
    ~ProbeServer() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    void SetMode(const std::string& mode) { std::ofstream(m_modeFile) << mode << "\n"; }
    void ResetCount() { std::ofstream(m_modeFile + ".count", std::ios::trunc); }
    int Requests() const {
        std::ifstream in(m_modeFile + ".count");
        int lines = 0;
        for (std::string line; std::getline(in, line);) ++lines;
        return lines;
    }
    uint16_t Port() const { return m_port; }

private:
    std::string m_modeFile;
    pid_t m_pid = -1;
    uint16_t m_port = 0;
};

// A loopback port that was free a moment ago: connecting to it is refused.
uint16_t ClosedLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// A probe clock that moves only when the test advances it.
class FakeProbeClock final : public ProbeClock {
public:
    TimePoint Now() override {
        std::lock_guard lock(m_mutex);
        return m_now;
    }
    bool WaitUntil(std::future<boost::system::error_code>& end, TimePoint deadline) override {
        {
            std::lock_guard lock(m_mutex);
            m_waits.push_back(deadline - m_now);
            m_changed.notify_all();
        }
        for (;;) {
            if (end.wait_for(std::chrono::milliseconds(2)) == std::future_status::ready) return true;
            std::lock_guard lock(m_mutex);
            if (m_now >= deadline) return false;
        }
    }
    void Advance(std::chrono::milliseconds step) {
        std::lock_guard lock(m_mutex);
        m_now += step;
    }
    // The time-outs of the waits begun so far, after waiting (up to 10 s) for the first.
    std::vector<std::chrono::steady_clock::duration> Waits() {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return !m_waits.empty(); });
        return m_waits;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    TimePoint m_now{};
    std::vector<std::chrono::steady_clock::duration> m_waits;
};

class NetworkStateTest : public ::testing::Test {
protected:
    // One probe peer for the whole suite; each test sets its mode and counts from zero.
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/veyra-netstate-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        s_dir = pattern;
        s_server = std::make_unique<ProbeServer>(s_dir);
    }
    static void TearDownTestSuite() {
        s_server.reset();
        const std::string command = "rm -rf '" + s_dir + "'";
        [[maybe_unused]] int ignored = std::system(command.c_str());
    }
    void SetUp() override {
        ASSERT_TRUE(s_server);
        ASSERT_NE(s_server->Port(), 0);
        m_server = s_server.get();
        m_server->SetMode("ok");
        m_server->ResetCount();
        logging::TraceEnabled() = true;
        logging::SetTraceSink(&m_log);
        m_routes = std::make_shared<platform::FakeDefaultRouteReader>();
        m_routes->SetReachable(true);
        SetNetworkStateRouteReader(m_routes);
        SetCaptiveProbeHost("127.0.0.1", m_server->Port());
        ResetNetworkStateForTesting();
    }
    void TearDown() override {
        SetProbeClock(nullptr);
        SetNetworkStateRouteReader(nullptr);
        SetCaptiveProbeHost(kDefaultCaptiveProbeHost);
        ResetNetworkStateForTesting();
        logging::SetTraceSink(nullptr);
        logging::TraceEnabled() = false;
    }
    size_t Probes() { return m_log.LinesContaining("Checking directly for captive redirection").size(); }

    static inline std::string s_dir;
    static inline std::unique_ptr<ProbeServer> s_server;
    ProbeServer* m_server = nullptr;
    platform::RecordingSystemLog m_log;
    std::shared_ptr<platform::FakeDefaultRouteReader> m_routes;
};

TEST(NetworkStateNameTest, PrintsItsNames) {
    std::ostringstream text;
    text << NetworkState::Error << "|" << NetworkState::Disconnected << "|" << NetworkState::Connected << "|"
         << NetworkState::Captive << "|" << static_cast<NetworkState>(9) << "|";
    EXPECT_EQ(text.str(), "Error|Disconnected|Connected|Captive||");
}

TEST_F(NetworkStateTest, ExpectedPageIsConnectedAndLaterCallsDoNotProbe) {
    EXPECT_EQ(GetNetworkState(), NetworkState::Connected);
    EXPECT_EQ(m_server->Requests(), 1);
    EXPECT_EQ(m_log.LinesContaining("Captive check succeeded").size(), 1u);
    EXPECT_EQ(m_log.LinesContaining("Reachability flags: R--------").size(), 1u);
    EXPECT_EQ(GetNetworkState(), NetworkState::Connected);
    EXPECT_EQ(GetNetworkState(), NetworkState::Connected);
    EXPECT_EQ(m_server->Requests(), 1);
    EXPECT_EQ(Probes(), 1u);
}

TEST_F(NetworkStateTest, AnotherPageWithStatus200IsNotCaptive) {
    m_server->SetMode("other");  // the body is not examined
    EXPECT_EQ(GetNetworkState(), NetworkState::Connected);
    EXPECT_EQ(m_server->Requests(), 1);
}

TEST_F(NetworkStateTest, RedirectIsCaptiveUntilThePageAnswers) {
    m_server->SetMode("redirect");
    EXPECT_EQ(GetNetworkState(), NetworkState::Captive);
    EXPECT_EQ(m_log.LinesContaining("HTTP requests are being redirected - treating as captive").size(), 1u);
    EXPECT_EQ(GetNetworkState(), NetworkState::Captive);  // probes again while captive
    EXPECT_EQ(m_server->Requests(), 2);
    m_server->SetMode("ok");
    EXPECT_EQ(GetNetworkState(), NetworkState::Connected);
    EXPECT_EQ(GetNetworkState(), NetworkState::Connected);
    EXPECT_EQ(m_server->Requests(), 3);
}

TEST_F(NetworkStateTest, ErrorStatusesAreNotCaptive) {
    for (const char* status : {"404", "500"}) {
        ResetNetworkStateForTesting();
        m_server->SetMode(status);
        EXPECT_EQ(GetNetworkState(), NetworkState::Connected) << status;
        const std::string warning =
            std::string("Error HTTP Response:") + status + " checking for captive network - treating as non-captive";
        EXPECT_EQ(m_log.LinesContaining(warning).size(), 1u) << status;
    }
}

TEST_F(NetworkStateTest, FailingNameLookupIsCaptive) {
    // A label longer than 63 characters: the resolver refuses it without sending a query.
    SetCaptiveProbeHost(std::string(64, 'a') + ".invalid", m_server->Port());
    EXPECT_EQ(GetNetworkState(), NetworkState::Captive);
    EXPECT_EQ(m_log.LinesContaining("DNS resolution being blocked - treating as captive").size(), 1u);
}

TEST_F(NetworkStateTest, RefusedConnectionIsNotCaptive) {
    SetCaptiveProbeHost("127.0.0.1", ClosedLoopbackPort());
    EXPECT_EQ(GetNetworkState(), NetworkState::Connected);
    EXPECT_EQ(m_log.LinesContaining("checking for captive network - treating as non-captive").size(), 1u);
}

TEST_F(NetworkStateTest, SilentPeerIsNotCaptiveAfterFiveSeconds) {
    using std::chrono::milliseconds;
    const auto clock = std::make_shared<FakeProbeClock>();
    SetProbeClock(clock);
    m_server->SetMode("silent");
    auto state = std::async(std::launch::async, [] { return GetNetworkState(); });
    const auto waits = clock->Waits();
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0], milliseconds(5000));

    clock->Advance(milliseconds(4999));
    EXPECT_EQ(state.wait_for(milliseconds(100)), std::future_status::timeout) << "ended before its time-out";
    clock->Advance(milliseconds(1));
    const bool ended = state.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    clock->Advance(milliseconds(3600 * 1000));  // never leave the probe waiting past the test
    ASSERT_TRUE(ended);
    EXPECT_EQ(state.get(), NetworkState::Connected);
    EXPECT_EQ(m_log.LinesContaining("Timed out checking for captive network - treating as non-captive").size(), 1u);
}

TEST_F(NetworkStateTest, NoDefaultRouteIsDisconnectedWithoutProbe) {
    m_routes->SetReachable(false);
    EXPECT_EQ(GetNetworkState(), NetworkState::Disconnected);
    EXPECT_EQ(Probes(), 0u);
    m_routes->SetReachable(true);
    EXPECT_EQ(GetNetworkState(), NetworkState::Connected);
    EXPECT_EQ(Probes(), 1u);
    // Disconnected in between: the next reachable call probes again.
    m_routes->SetReachable(false);
    EXPECT_EQ(GetNetworkState(), NetworkState::Disconnected);
    m_routes->SetReachable(true);
    EXPECT_EQ(GetNetworkState(), NetworkState::Connected);
    EXPECT_EQ(Probes(), 2u);
}

TEST_F(NetworkStateTest, UnreadableReachabilityIsErrorAndProbesAfterwards) {
    EXPECT_EQ(GetNetworkState(), NetworkState::Connected);
    m_routes->SetError(boost::system::error_code(EACCES, boost::system::system_category()));
    EXPECT_EQ(GetNetworkState(), NetworkState::Error);
    m_routes->SetReachable(true);
    EXPECT_EQ(GetNetworkState(), NetworkState::Connected);
    EXPECT_EQ(Probes(), 2u);
}

TEST_F(NetworkStateTest, ProbeHostIsAddedOnce) {
    SetCaptiveProbeHost(kDefaultCaptiveProbeHost);
    std::set<std::string> hosts{"example.org"};
    AddCaptivePortalDetectionHosts(hosts);
    AddCaptivePortalDetectionHosts(hosts);
    EXPECT_EQ(hosts, (std::set<std::string>{"example.org", kDefaultCaptiveProbeHost}));
}

TEST(ProbeErrorCodeTest, CourierResultsMapToCodes) {
    EXPECT_FALSE(MakeProbeErrorCode(0, 200));
    EXPECT_EQ(MakeProbeErrorCode(0, 302), MakeHttpResponseError(302));
    EXPECT_EQ(MakeProbeErrorCode(-1003, 0), boost::asio::error::host_not_found);
    EXPECT_EQ(MakeProbeErrorCode(-1001, 0).value(), -1001);
}

}  // namespace
}  // namespace veyra::util
