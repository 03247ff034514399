/*
 * Gives each test one component built around fakes, and puts the process-wide logging and HTTP
 * settings back afterwards. A test adjusts the shared configuration, peers and clock, then builds
 * the component with Make or Start. The component holds the same shared objects, so later changes
 * by the test reach it too. Results are read back from the trace sink, the diagnostic log files
 * and the peers' record.
 */
#pragma once
// A bypass component with configuration in memory, recording peers, a clock the test moves and
// its own data and log directories. The fetch tests add the cloud emulator over HTTPS.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "fake/proxy/FakeSystemProxySettings.h"
#include "fake/syslog/RecordingSystemLog.h"
#include "linux/pac/PacParserEvaluator.h"
#include "linux/urlsession/CurlUrlSession.h"
#include "logging/DiagnosticLogUS.h"
#include "logging/TraceLog.h"
#include "tests/fixtures/CloudEmulator.h"
#include "tests/veyra_us/bypass-component/BypassTestSupport.h"
#include "util/http-courier_us_apl/HttpCourier.h"
#include "util/httpclient_us/HttpCourierTransport.h"
#include "veyra_us/bypass-component/BypassComponent.h"

namespace veyra {

class BypassFixture : public ::testing::Test {
protected:
    void SetUp() override {
        logging::SetTraceSink(&m_sink);
        logging::TraceEnabled() = true;
        std::filesystem::create_directories(m_dir / "data");
        std::filesystem::create_directories(m_dir / "log");
        logging::DiagnosticLogUS::Initialize(m_dir / "log", "veyr-agent-log");
    }
    void TearDown() override {
        // The dump needs both a failed test and the environment variable, and runs while the sink
        // still holds the lines.
        if (HasFailure() && getenv("VEYRA_BYPASS_DUMP"))
            for (const auto& line : m_sink.Lines()) fprintf(stderr, "%s\n", line.c_str());
        // The component goes first, while the sink, the diagnostic log and the courier factory it
        // may still use are in place.
        m_component.reset();
        if (m_emulator) {
            EXPECT_TRUE(platform::WaitForUrlSessionWorkers(std::chrono::seconds(20)));
            // The empty function replaces the lambda from StartEmulator, which would otherwise
            // keep its proxy settings and session factory alive for later tests.
            util::HttpCourierTransport::SetCourierFactory({});
        }
        logging::DiagnosticLogUS::Shutdown();
        logging::TraceEnabled() = false;
        // The sink is a member of this fixture, so the global pointer must not outlive the test.
        logging::SetTraceSink(nullptr);
    }

    // Starts the emulator and points the configuration and the lookup client at it.
    void StartEmulator() {
        m_emulator = std::make_unique<test::CloudEmulator>(m_dir);
        platform::CurlUrlSessionFactory::Options options;
        options.trustedRootsFile = m_emulator->CaFile();
        util::HttpCourierPlatform platform;
        platform.proxySettings = m_proxies;
        platform.pacEvaluator = std::make_shared<platform::PacParserEvaluator>();
        platform.sessions =
            std::make_shared<platform::CurlUrlSessionFactory>(m_proxies, platform.pacEvaluator, options);
        // The lambda copies the platform because the local ends with this method; all couriers
        // then share one session factory.
        util::HttpCourierTransport::SetCourierFactory(
            [platform](const std::string& ua) { return util::HttpCourier::Create(ua, platform); });
        m_peers->tolkHost = m_emulator->Host();
    }

    BypassComponentEnvironment Environment() {
        BypassComponentEnvironment env;
        env.config = m_config;
        env.peers = m_peers;
        env.dataDirectory = m_dir / "data";
        // Names under the reserved .invalid domain never resolve, so a request to this host cannot
        // reach a real server.
        env.defaultTolkHost = "tolk.example.invalid";
        env.probeHosts = std::set<std::string>{"captive.example.test"};
        // The lambda reads m_now through this, so a component must not outlive the fixture.
        env.nowSeconds = [this] { return m_now.load(); };
        env.requestTimeout = std::chrono::seconds(10);
        // Without the monitor thread a test runs a pass itself with RunMonitor and can check the
        // result at once.
        env.startMonitor = false;
        return env;
    }
    // Both identifiers are overwritten here, before construction, so a test that needs other
    // values must set them after this call.
    BypassComponent& Make() {
        m_config->Set("custID", "1234");
        m_config->Set("machineID", "machine-1");
        m_component = std::make_unique<BypassComponent>(Environment());
        return *m_component;
    }
    BypassComponent& Start(const std::string& staticList = "") {
        Make();
        m_component->Startup(staticList);
        return *m_component;
    }

    std::string DiagnosticLog() {
        std::string all;
        for (const auto& e : std::filesystem::directory_iterator(m_dir / "log"))
            all += test::ReadFileText(e.path().string());
        return all;
    }
    // Polls for at least two seconds (400 waits of 5 ms), because lines are written by another
    // thread. A false result only means the text did not appear in that time.
    bool DiagnosticHas(const std::string& text) {
        for (int i = 0; i < 400; ++i) {
            if (DiagnosticLog().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    size_t DiagnosticCount(const std::string& text) {
        // Lines reach the file on the writer thread: wait until a marker written last is there.
        static int marker = 0;
        const std::string mark = "-- marker " + std::to_string(++marker) + " --";
        logging::DiagnosticLogUS::Instance().Log(true, "%s", mark.c_str());
        EXPECT_TRUE(DiagnosticHas(mark));
        const std::string all = DiagnosticLog();
        size_t count = 0;
        // The search resumes one character further on, so overlapping matches count too: "aa"
        // occurs twice in "aaa".
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
        return count;
    }
    // Looks once without waiting, so it suits lines traced on the calling thread.
    bool TraceHas(const std::string& text) {
        for (const auto& line : m_sink.Lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    platform::RecordingSystemLog m_sink;
    test::TempDir m_dir;
    std::unique_ptr<test::CloudEmulator> m_emulator;
    std::shared_ptr<platform::FakeSystemProxySettings> m_proxies =
        std::make_shared<platform::FakeSystemProxySettings>();
    std::shared_ptr<test::InMemoryBypassConfig> m_config = std::make_shared<test::InMemoryBypassConfig>();
    // Copies m_config, which must therefore be declared above; the peers read the bearer token
    // from it.
    std::shared_ptr<test::RecordingBypassPeers> m_peers = std::make_shared<test::RecordingBypassPeers>(m_config);
    std::atomic<int64_t> m_now{1000};
    std::unique_ptr<BypassComponent> m_component;
};

}  // namespace veyra
