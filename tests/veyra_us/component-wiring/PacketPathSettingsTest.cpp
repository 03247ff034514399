// The settings that the packet paths read: answered from a snapshot, never from the preferences
// file for each packet, and fresh again within the snapshot's age.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "util/buffer_us/AutoBuffer.h"
#include "util/userinfo_us/UserInfo.h"
#include "veyra_us/component-wiring/PacketPathSettings.h"
#include "veyra_us/component-wiring/ServiceTunnelServices.h"
#include "veyra_us/openvpn-comm/in-tunnel/InTunnelFakes.h"
#include "veyra_us/openvpn-comm/in-tunnel/InTunnelServices.h"

namespace veyra::wiring {
namespace {

using namespace std::chrono_literals;

// Settings that stand for the preferences file: every read is a load of the file, and counted.
class CountingSettings final : public openvpn::TunnelSettings {
public:
    void Set(const std::string& key, const std::string& value) {
        std::lock_guard lock(m_lock);
        m_values[key] = value;
    }
    int Loads(const std::string& key) const {
        std::lock_guard lock(m_lock);
        const auto it = m_loads.find(key);
        return it == m_loads.end() ? 0 : it->second;
    }
    std::string Report() const {
        std::lock_guard lock(m_lock);
        std::string text;
        for (const auto& [key, count] : m_loads) text += key + "=" + std::to_string(count) + " ";
        return text;
    }
    int AllLoads() const {
        std::lock_guard lock(m_lock);
        int total = 0;
        for (const auto& [key, count] : m_loads) total += count;
        return total;
    }
    std::string GetString(const std::string& key, const std::string& defaultValue) override {
        std::lock_guard lock(m_lock);
        ++m_loads[key];
        const auto it = m_values.find(key);
        return it == m_values.end() ? defaultValue : it->second;
    }
    uint32_t GetU32(const std::string& key, uint32_t defaultValue) override {
        const std::string text = GetString(key, "");
        return text.empty() ? defaultValue : static_cast<uint32_t>(std::stoul(text));
    }
    bool GetBool(const std::string& key, bool defaultValue) override {
        const std::string text = GetString(key, "");
        return text.empty() ? defaultValue : text == "true";
    }
    bool SkipCertValidationFromRootPreferences() override { return false; }

private:
    mutable std::mutex m_lock;
    std::map<std::string, std::string> m_values;
    std::map<std::string, int> m_loads;
};

struct ManualClock {
    std::atomic<int64_t> ms{0};
    PacketPathSettings::Clock Function() {
        return [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms.load())); };
    }
};

TEST(PacketPathSettingsTest, CachedKeysAreLoadedOncePerAgeAndFollowChanges) {
    auto inner = std::make_shared<CountingSettings>();
    ManualClock clock;
    PacketPathSettings settings(inner, {"samlSystemBrowser", "podCheckHost"}, 1000ms, clock.Function());

    for (int i = 0; i < 10000; ++i) ASSERT_FALSE(settings.GetBool("samlSystemBrowser", false));
    EXPECT_EQ(inner->Loads("samlSystemBrowser"), 1);

    // A change is seen once the snapshot has aged, with one more load.
    inner->Set("samlSystemBrowser", "true");
    clock.ms = 999;
    EXPECT_FALSE(settings.GetBool("samlSystemBrowser", false));
    clock.ms = 1000;
    EXPECT_TRUE(settings.GetBool("samlSystemBrowser", false));
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(settings.GetBool("samlSystemBrowser", false));
    EXPECT_EQ(inner->Loads("samlSystemBrowser"), 2);

    // The default is part of the question: a missing key answers each caller's own default.
    EXPECT_EQ(settings.GetString("podCheckHost", "a.example"), "a.example");
    EXPECT_EQ(settings.GetString("podCheckHost", "b.example"), "b.example");

    // An invalidation is followed at once.
    inner->Set("samlSystemBrowser", "false");
    settings.Invalidate();
    EXPECT_FALSE(settings.GetBool("samlSystemBrowser", false));

    // Keys that are not cached are asked every time.
    for (int i = 0; i < 5; ++i) (void)settings.GetString("dpPort", "443");
    EXPECT_EQ(inner->Loads("dpPort"), 5);
}

TEST(PacketPathSettingsTest, ConcurrentReadersLoadOncePerAge) {
    auto inner = std::make_shared<CountingSettings>();
    inner->Set("samlAuth", "true");
    ManualClock clock;
    PacketPathSettings settings(inner, {"samlAuth"}, 1000ms, clock.Function());
    std::atomic<bool> wrong{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < 50000; ++i)
                if (!settings.GetBool("samlAuth", false)) wrong = true;
        });
    }
    for (int step = 1; step <= 10; ++step) {
        std::this_thread::sleep_for(1ms);
        clock.ms = step * 1000;
    }
    for (auto& reader : readers) reader.join();
    EXPECT_FALSE(wrong.load());
    // One load per age step at most (a first question may race with a retake once).
    EXPECT_LE(inner->Loads("samlAuth"), 10 + 1);
}

// A TCP segment from 10.4.0.102:40000 to the given address.
util::AutoBuffer TcpPacket(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    std::vector<uint8_t> bytes(40, 0);
    bytes[0] = 0x45;
    bytes[3] = 40;
    bytes[8] = 64;
    bytes[9] = 6;
    const uint8_t source[4] = {10, 4, 0, 102};
    const uint8_t destination[4] = {a, b, c, d};
    std::copy(source, source + 4, bytes.begin() + 12);
    std::copy(destination, destination + 4, bytes.begin() + 16);
    bytes[20] = 0x9c;
    bytes[21] = 0x40;
    bytes[23] = 80;
    bytes[32] = 0x50;
    return util::AutoBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// The service's own packet hooks over many packets read the settings' file a bounded number of
// times, whether the user has signed in (the gate passes) or not yet (the gate drops).
TEST(PacketPathSettingsTest, TheServicePacketHooksReadNoSettingsFilePerPacket) {
    for (const bool signedIn : {true, false}) {
        SCOPED_TRACE(signedIn ? "signed in" : "not signed in");
        auto inner = std::make_shared<CountingSettings>();
        inner->Set("samlAuth", "true");
        auto settings = MakePacketPathSettings(inner);

        openvpn::TunnelFacts facts;
        facts.tunnelId = 3;
        facts.tunnelName = "Tunnel(3)";
        facts.userName = "alice";
        facts.hasUser = true;
        facts.interactiveUser = true;
        auto user = std::make_shared<util::UserInfo>(1000, "", "alice", "alice", true);
        openvpn::InTunnelPorts ports;
        ports.settings = settings;
        ports.rootPreferences = std::make_shared<openvpn::fakes::MapRootPreferences>();
        ports.interceptor = std::make_shared<openvpn::fakes::FakeInterceptorPort>();
        ports.diagnostics = std::make_shared<openvpn::fakes::RecordingDiagnostics>();
        ports.scheduler = std::make_shared<openvpn::fakes::ManualScheduler>();
        ports.http = std::make_shared<openvpn::fakes::ScriptedHttp>();
        ports.reporter = std::make_shared<openvpn::fakes::RecordingReporter>();
        ports.system = std::make_shared<openvpn::fakes::FakeClientContextSystem>();
        ports.localProxy = std::make_shared<openvpn::fakes::FakeLocalProxy>();
        ports.notifications = std::make_shared<openvpn::fakes::FakeNotificationService>();
        ports.assignedUser = [settings] { return settings->GetString("x-assignedUser", ""); };
        auto inTunnel = openvpn::InTunnelServices::Create(facts, user, ports);
        if (signedIn) inTunnel->SetSamlAuthState(true);
        auto hooks = MakeServicePacketHooks(inTunnel, nullptr, settings, user, facts.tunnelId);

        const int before = inner->AllLoads();
        auto packet = TcpPacket(192, 0, 2, 99);
        int passed = 0;
        for (int i = 0; i < 20000; ++i) {
            if (hooks->CheckForSaml(packet)) ++passed;
            hooks->CheckForSpeedtest(packet);
            (void)hooks->IsMarkIpAddress(packet);
            (void)hooks->OnInboundPacket(packet);
        }
        EXPECT_EQ(passed, signedIn ? 20000 : 0);
        // A few loads when the keys are first asked (and once a second after): never one a packet.
        EXPECT_LE(inner->AllLoads() - before, 20) << inner->Report();
    }
}

}  // namespace
}  // namespace veyra::wiring
