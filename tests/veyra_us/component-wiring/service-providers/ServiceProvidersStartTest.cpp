// The service's providers started as the service starts them: the packet tunnel on the recording
// tunnel platform, the routine standing in for the core, and the transparent proxy with its real
// listeners against the recording interception rules. What the routine finds when its start report
// returns is what the core builds on (it looks up, connects and reports "connected" right after).
// The listeners are transparent sockets: root.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake/ifaddrs/FakeInterfaceAddressReader.h"
#include "fake/interception/RecordingInterceptionRules.h"
#include "fake/interception/SlowInterceptionRules.h"
#include "fake/tunnel/RecordingPacketTunnelPlatform.h"
#include "netbind/AgentSocketMark.h"
#include "providers/logic/AppComm.h"
#include "veyra_us/component-wiring/ServiceProviders.h"

namespace veyra::wiring {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The configuration store's routing settings: fail-closed.
class FailClosedSettings final : public provider::ProviderSettingsReader {
public:
    boost::system::error_code Read(provider::ProviderSettings& settings) override {
        settings = provider::ProviderSettings{};
        settings.failOpen = false;
        return {};
    }
};

// What the routine saw when its start report returned.
struct AtStartReport {
    bool rulesInstalled = false;
    std::optional<bool> failClosed;
    int32_t proxyState = eProviderInvalid;
};

class ServiceProvidersStartTest : public ::testing::Test {
protected:
    // The providers, as the service has them, are made once for the program and never deleted: the
    // provider logic they install stays with the process and keeps using their relay and settings
    // (a second set would no longer be the one the start report and the proxy's rules read, as
    // with --gtest_repeat, which sets each suite up again).
    static void SetUpTestSuite() {
        if (::geteuid() != 0 || s_providers != nullptr) return;
        s_rules = std::make_shared<platform::SlowInterceptionRules>();
        s_tunnel = std::make_shared<platform::RecordingPacketTunnelPlatform>();
        auto addresses = std::make_shared<platform::FakeInterfaceAddressReader>();
        addresses->SetAddresses({platform::FakeInterfaceAddressReader::V4("veyra0", "10.4.0.102", "255.255.255.255")});
        ServiceProvidersOptions options;
        options.proxy.rules = s_rules;
        options.proxy.interception.tableName = "veyra_wire_start";
        options.proxy.interception.agentMark = 0x2b;
        options.settings = &s_settings;
        options.tunnelPlatform = s_tunnel;
        options.interfaceAddresses = addresses;
        s_providers = new ServiceProviders(std::move(options));
    }
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "[needs root] for transparent listeners";
        s_rules->recorded = std::make_shared<platform::RecordingInterceptionRules>();
    }
    void TearDown() override { platform::SetAgentSocketMark(0); }

    // Runs the providers with a routine that reports its start, notes what it finds, and runs until
    // stopped. Returns Run's exit code (nullopt when it did not return in time).
    std::optional<int> RunOnce(std::string& error) {
        {
            std::lock_guard lock(m_mutex);
            m_stopAsked = false;
            m_seen.reset();
        }
        auto run = std::async(std::launch::async, [this, &error] {
            return s_providers->Run(
                [this] {
                    s_providers->ReportAppStart(true);
                    AtStartReport seen;
                    seen.rulesInstalled = !s_rules->recorded->State().empty();
                    seen.failClosed = s_rules->recorded->InstalledFailClosed({});
                    seen.proxyState = s_providers->States().proxy;
                    std::unique_lock lock(m_mutex);
                    m_seen = seen;
                    m_changed.notify_all();
                    m_changed.wait(lock, [this] { return m_stopAsked; });
                    return 0;
                },
                [this] { AskStop(); }, error);
        });
        {
            std::unique_lock lock(m_mutex);
            // The routine goes on once its report returns; the test's end stands for the service's stop.
            m_changed.wait_for(lock, seconds(20), [this] { return m_seen.has_value(); });
        }
        AskStop();
        if (run.wait_for(seconds(30)) != std::future_status::ready) return std::nullopt;
        return run.get();
    }
    void AskStop() {
        std::lock_guard lock(m_mutex);
        m_stopAsked = true;
        m_changed.notify_all();
    }
    std::optional<AtStartReport> Seen() {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

    static inline FailClosedSettings s_settings;
    static inline std::shared_ptr<platform::SlowInterceptionRules> s_rules;
    static inline std::shared_ptr<platform::RecordingPacketTunnelPlatform> s_tunnel;
    static inline ServiceProviders* s_providers = nullptr;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stopAsked = false;
    std::optional<AtStartReport> m_seen;
};

// The core goes on from its start report (to look up, connect and say "connected") only once the
// proxy diverts new flows, however long its rules take; and those first rules already follow the
// configured failure mode, which the report has read.
TEST_F(ServiceProvidersStartTest, TheStartReportReturnsOnceTheProxysRulesHoldInTheConfiguredFailureMode) {
    s_rules->slow = true;
    std::string error;
    const std::optional<int> code = RunOnce(error);
    s_rules->slow = false;
    ASSERT_TRUE(code.has_value()) << "the run did not end";
    EXPECT_EQ(*code, 0) << error;
    EXPECT_TRUE(error.empty()) << error;
    const std::optional<AtStartReport> seen = Seen();
    ASSERT_TRUE(seen.has_value()) << "the routine's start report never returned";
    EXPECT_TRUE(seen->rulesInstalled) << "the core went on before the proxy's rules were installed";
    EXPECT_EQ(seen->proxyState, eProviderConnected);
    EXPECT_EQ(seen->failClosed, std::optional<bool>(true)) << "the first rules did not follow the configured mode";
    // Stopped: the proxy's fail-closed rules stay, the packet tunnel's device is gone.
    EXPECT_EQ(s_rules->recorded->InstalledFailClosed({}), std::optional<bool>(true));
    EXPECT_EQ(s_tunnel->OpenDevices(), 0);
    EXPECT_EQ(s_providers->States().proxy, eProviderDisconnected);
    EXPECT_EQ(s_providers->States().tunnel, eProviderDisconnected);
}

// A proxy that cannot start ends the run with its error; the routine's start report returns all
// the same and the routine is stopped, so nothing hangs.
TEST_F(ServiceProvidersStartTest, AProxyThatCannotStartEndsTheRunAndReleasesTheStartReport) {
    s_rules->recorded->FailNextApply(boost::system::errc::make_error_code(boost::system::errc::operation_not_permitted),
                                     "nft: Operation not permitted");
    std::string error;
    const auto started = std::chrono::steady_clock::now();
    const std::optional<int> code = RunOnce(error);
    ASSERT_TRUE(code.has_value()) << "the run did not end";
    EXPECT_EQ(*code, 1);
    EXPECT_EQ(error.rfind("cannot start the transparent proxy: ", 0), 0u) << error;
    const std::optional<AtStartReport> seen = Seen();
    ASSERT_TRUE(seen.has_value()) << "the routine's start report never returned";
    EXPECT_FALSE(seen->proxyState == eProviderConnected);
    EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(15));
    EXPECT_EQ(s_tunnel->OpenDevices(), 0);

    // The next run starts normally.
    error.clear();
    const std::optional<int> again = RunOnce(error);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, 0) << error;
    ASSERT_TRUE(Seen().has_value());
    EXPECT_TRUE(Seen()->rulesInstalled);
}

}  // namespace
}  // namespace veyra::wiring
