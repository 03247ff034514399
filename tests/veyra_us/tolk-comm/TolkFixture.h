/*
 * Gives each lookup test a real client talking HTTPS to an emulator, while configuration, peers,
 * proxy settings and the monitor's clock are fakes in the test's hands. SetUp builds the platform
 * pieces; Start creates the client from Environment and returns once its monitor rests on the
 * clock. A test then drives lookups one at a time with Lookup or TimedPass. It reads the outcome
 * from the client, the emulator's requests, the trace sink or the diagnostic log files.
 * Configuration, peers and clock are shared with the client, so a test can change them between
 * lookups.
 */
#pragma once
// A lookup client wired to the cloud emulator over HTTPS on 127.0.0.1, with configuration in
// memory, recording peers, a fake monitor clock and its own data directory.

#include <gtest/gtest.h>

#include <boost/algorithm/string/predicate.hpp>
#include <filesystem>
#include <thread>

#include "fake/proxy/FakeSystemProxySettings.h"
#include "fake/syslog/RecordingSystemLog.h"
#include "linux/pac/PacParserEvaluator.h"
#include "linux/urlsession/CurlUrlSession.h"
#include "logging/DiagnosticLogUS.h"
#include "logging/TraceLog.h"
#include "tests/fixtures/CloudEmulator.h"
#include "tests/veyra_us/tolk-comm/TolkTestSupport.h"
#include "veyra_us/tolk-comm/TolkComm.h"

namespace veyra {

class TolkFixture : public ::testing::Test {
protected:
    void SetUp() override {
        logging::SetTraceSink(&m_sink);
        logging::TraceEnabled() = true;
        std::filesystem::create_directories(m_dir / "data");
        std::filesystem::create_directories(m_dir / "log");
        logging::DiagnosticLogUS::Initialize(m_dir / "log", "veyr-agent-log");
        // The emulator has to exist before its CA file and host are read below, and the proxy
        // settings and PAC evaluator before the session factory that takes them.
        m_emulator = std::make_unique<test::CloudEmulator>(m_dir);
        platform::CurlUrlSessionFactory::Options options;
        options.trustedRootsFile = m_emulator->CaFile();
        m_platform.proxySettings = m_proxies;
        m_platform.pacEvaluator = std::make_shared<platform::PacParserEvaluator>();
        m_platform.sessions =
            std::make_shared<platform::CurlUrlSessionFactory>(m_proxies, m_platform.pacEvaluator, options);
        m_config->Set("custID", "1234");
        m_config->Set("machineID", "machine-1");
        m_config->Set("tolkhost", m_emulator->Host());
    }
    void TearDown() override {
        if (HasFailure() && getenv("VEYRA_TOLK_DUMP"))
            for (const auto& line : m_sink.Lines()) fprintf(stderr, "%s\n", line.c_str());
        // The client is stopped before the wait for URL session workers, so it can start no new
        // ones meanwhile. The log and the sink go last because the client and the workers may
        // still write to them, and m_sink dies with the fixture.
        if (m_tolk) m_tolk->Shutdown();
        m_tolk.reset();
        EXPECT_TRUE(platform::WaitForUrlSessionWorkers(std::chrono::seconds(20)));
        logging::DiagnosticLogUS::Shutdown();
        logging::TraceEnabled() = false;
        logging::SetTraceSink(nullptr);
    }
    TolkCommEnvironment Environment() {
        TolkCommEnvironment env;
        env.config = m_config;
        env.peers = m_peers;
        env.clock = m_clock;
        // The lambda captures a copy of the platform, so the client's courier factory doesn't
        // reach back into the fixture.
        auto platform = m_platform;
        env.createCourier = [platform](const std::string& ua) { return util::HttpCourier::Create(ua, platform); };
        env.dataDirectory = m_dir / "data";
        env.hostsFilePath = m_dir / "hosts";
        // Names under .invalid never resolve, so a lookup that ignored the tolkhost setting would
        // fail instead of reaching a real host.
        env.defaultTolkHost = "tolk.example.invalid";
        return env;
    }
    // Starts a client whose console user is logged in.
    std::shared_ptr<TolkComm> Start() {
        m_tolk = TolkComm::Create(Environment());
        m_tolk->HandleConsoleUserNotification({1000, "alice", ""});
        // Counted before Startup, so that a wait the monitor enters at once isn't missed. The
        // count is relative because a second Start in the same test goes on with the same clock.
        const size_t waits = m_clock->WaitCount();
        m_tolk->Startup();
        EXPECT_TRUE(m_clock->WaitForWaits(waits + 1));
        return m_tolk;
    }
    // Until the result is final (neither requested nor in progress).
    TolkResult WaitForResult() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            const TolkResult r = m_tolk->GetTolkResult();
            if (r != eTolkResultRequested && r != eTolkResultInProgress) return r;
            // At the deadline the unfinished result is returned, so the caller's assertion shows
            // it instead of the test hanging.
            if (std::chrono::steady_clock::now() > deadline) return r;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Until the result has the given value.
    bool WaitForResultValue(TolkResult expected) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (m_tolk->GetTolkResult() != expected)
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return true;
    }
    // A forced lookup, to its end.
    TolkResult Lookup() {
        // Taken before the request for the same reason as in Start. The monitor has to be waiting
        // again on return, since a following TimedPass runs out the current wait.
        const size_t waits = m_clock->WaitCount();
        m_tolk->RequestTolkCheck();
        EXPECT_TRUE(m_clock->WaitForWaits(waits + 1));
        return WaitForResult();
    }
    // Lets the monitor's current wait run out; a timed retry follows when the last lookup failed.
    TolkResult TimedPass() {
        EXPECT_TRUE(m_clock->RunOutCurrentWait());
        return WaitForResult();
    }
    std::vector<boost::json::object> Requests() { return m_emulator->Requests(); }
    std::string Header(const boost::json::object& request, const std::string& name) {
        const auto& headers = request.at("headers").as_object();
        for (const auto& h : headers)
            if (boost::iequals(std::string(h.key()), name)) return std::string(h.value().as_string());
        return "<none>";
    }
    std::string DiagnosticLog() {
        // The writer wakes for every queued line; give it a moment to reach the file.
        std::string all;
        for (int i = 0; i < 200; ++i) {
            all.clear();
            for (const auto& e : std::filesystem::directory_iterator(m_dir / "log"))
                all += test::ReadFileText(e.path().string());
            // Even when text is there at once, about 20 more passes of 5 ms go by, so later lines
            // can arrive. That makes the result fit for checking that a text is absent.
            if (!all.empty() && i > 20) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return all;
    }
    bool DiagnosticHas(const std::string& text) {
        // Polls for up to about two seconds. The files keep the lines of the whole test, so a text
        // logged by an earlier lookup matches too.
        for (int i = 0; i < 400; ++i) {
            std::string all;
            for (const auto& e : std::filesystem::directory_iterator(m_dir / "log"))
                all += test::ReadFileText(e.path().string());
            if (all.find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    bool HasState(uint32_t type, const std::string& text) {
        std::vector<TolkState> states;
        m_tolk->GetTolkStates(states);
        for (const auto& s : states)
            if (s.type == type && s.text == text) return true;
        return false;
    }
    static boost::json::object Body(const std::string& name, const std::string& ip) {
        return boost::json::object{
            {"opMode", "ACTIVE"},
            {"egressIP", "198.51.100.7"},
            {"connectList", boost::json::array{boost::json::object{{"name", name}, {"IP", ip}}}}};
    }

    // Members are destroyed in reverse order: m_tolk goes first, the emulator goes before the
    // directory it was given, and the sink goes last.
    platform::RecordingSystemLog m_sink;
    test::TempDir m_dir;
    std::unique_ptr<test::CloudEmulator> m_emulator;
    std::shared_ptr<platform::FakeSystemProxySettings> m_proxies =
        std::make_shared<platform::FakeSystemProxySettings>();
    util::HttpCourierPlatform m_platform;
    std::shared_ptr<test::InMemoryTolkConfig> m_config = std::make_shared<test::InMemoryTolkConfig>();
    std::shared_ptr<test::RecordingPeers> m_peers = std::make_shared<test::RecordingPeers>();
    std::shared_ptr<test::FakeMonitorClock> m_clock = std::make_shared<test::FakeMonitorClock>();
    std::shared_ptr<TolkComm> m_tolk;
};

}  // namespace veyra
