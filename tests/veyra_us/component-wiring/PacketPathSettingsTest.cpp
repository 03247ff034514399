// The settings that the packet paths read: answered from a snapshot, never from the preferences
// file for each packet, and fresh again within the snapshot's age.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/buffer_us/AutoBuffer.h"
#include "util/consoleuser_us/ConsoleUserInfo.h"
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

// Each question (kind, key, default) gets the answer the settings underneath give it, from the
// snapshot as on the first read: keys of one length that differ in a letter, the same key asked
// as text, number and flag, a missing key with different defaults.
TEST(PacketPathSettingsTest, EachQuestionIsAnsweredAsTheSettingsUnderneathAnswerIt) {
    auto inner = std::make_shared<CountingSettings>();
    inner->Set("keyA1", "7");
    inner->Set("keyB1", "true");
    ManualClock clock;
    PacketPathSettings settings(inner, {"keyA1", "keyB1", "keyC1"}, 1000ms, clock.Function());
    enum class Kind { eString, eU32, eBool };
    const struct Case {
        Kind kind;
        std::string key;
        std::string defaultText;
    } cases[] = {
        {Kind::eU32, "keyA1", "3"},
        {Kind::eString, "keyA1", "x"},
        {Kind::eBool, "keyB1", "0"},
        {Kind::eString, "keyB1", ""},
        {Kind::eBool, "keyC1", "1"},
        {Kind::eBool, "keyC1", "0"},
        {Kind::eU32, "keyC1", "9"},
        {Kind::eU32, "keyC1", "10"},
        {Kind::eString, "keyC1", "a.example"},
        {Kind::eString, "keyC1", "b"},
        {Kind::eString, "keyC1", std::string(40, 'l')},
    };
    const auto ask = [](openvpn::TunnelSettings& from, const Case& c) {
        switch (c.kind) {
            case Kind::eU32:
                return std::to_string(from.GetU32(c.key, static_cast<uint32_t>(std::stoul(c.defaultText))));
            case Kind::eBool:
                return std::string(from.GetBool(c.key, c.defaultText == "1") ? "true" : "false");
            case Kind::eString:
                break;
        }
        return from.GetString(c.key, c.defaultText);
    };
    for (int pass = 0; pass < 2; ++pass) {
        const int loads = inner->AllLoads();
        for (const Case& c : cases) {
            const std::string expected = ask(*inner, c);
            EXPECT_EQ(ask(settings, c), expected) << c.key << " default " << c.defaultText << " pass " << pass;
        }
        // The second pass answers every question from the snapshot (only the direct asks load).
        if (pass == 1) {
            EXPECT_EQ(inner->AllLoads() - loads, static_cast<int>(std::size(cases))) << inner->Report();
        }
    }
}

std::atomic<uint64_t> g_changes{0};
uint64_t CountedChanges() { return g_changes.load(); }

// A change counted by the configuration is seen by the next read, long before the snapshot ages;
// until one is counted, reads answer from the snapshot without a load.
TEST(PacketPathSettingsTest, ACountedChangeIsSeenByTheNextRead) {
    auto inner = std::make_shared<CountingSettings>();
    ManualClock clock;
    PacketPathSettings settings(inner, {"samlAuth"}, 1000ms, clock.Function(), &CountedChanges);
    for (int i = 0; i < 1000; ++i) ASSERT_FALSE(settings.GetBool("samlAuth", false));
    EXPECT_EQ(inner->Loads("samlAuth"), 1);

    inner->Set("samlAuth", "true");
    EXPECT_FALSE(settings.GetBool("samlAuth", false)) << "nothing counted, the snapshot is fresh";
    ++g_changes;
    EXPECT_TRUE(settings.GetBool("samlAuth", false));
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(settings.GetBool("samlAuth", false));
    EXPECT_EQ(inner->Loads("samlAuth"), 2);

    // Without a count (another process edited the file), the age still brings the change.
    inner->Set("samlAuth", "false");
    clock.ms = 1000;
    EXPECT_FALSE(settings.GetBool("samlAuth", false));
    EXPECT_EQ(inner->Loads("samlAuth"), 3);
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

// The service's own packet hooks of one tunnel over the given settings, with its in-tunnel services.
struct ServiceHooks {
    explicit ServiceHooks(std::shared_ptr<openvpn::TunnelSettings> settings, bool signedIn) {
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
        inTunnel = openvpn::InTunnelServices::Create(facts, user, ports);
        if (signedIn) inTunnel->SetSamlAuthState(true);
        hooks = MakeServicePacketHooks(inTunnel, nullptr, settings, user, facts.tunnelId);
    }
    // Runs the hooks of both directions over count packets; the number the SAML gate passed.
    int Run(int count) {
        auto packet = TcpPacket(192, 0, 2, 99);
        int passed = 0;
        for (int i = 0; i < count; ++i) {
            if (hooks->CheckForSaml(packet)) ++passed;
            hooks->CheckForSpeedtest(packet);
            (void)hooks->IsMarkIpAddress(packet);
            (void)hooks->OnInboundPacket(packet);
        }
        return passed;
    }
    std::shared_ptr<openvpn::InTunnelServices> inTunnel;
    std::shared_ptr<openvpn::TunnelPacketHooks> hooks;
};

// The service's own packet hooks over many packets read the settings' file a bounded number of
// times, whether the user has signed in (the gate passes) or not yet (the gate drops).
TEST(PacketPathSettingsTest, TheServicePacketHooksReadNoSettingsFilePerPacket) {
    for (const bool signedIn : {true, false}) {
        SCOPED_TRACE(signedIn ? "signed in" : "not signed in");
        auto inner = std::make_shared<CountingSettings>();
        inner->Set("samlAuth", "true");
        auto settings = MakePacketPathSettings(inner);
        ServiceHooks service(settings, signedIn);

        const int before = inner->AllLoads();
        const int passed = service.Run(20000);
        EXPECT_EQ(passed, signedIn ? 20000 : 0);
        // A few loads when the keys are first asked (and once a second after): never one a packet.
        EXPECT_LE(inner->AllLoads() - before, 20) << inner->Report();
    }
}

// The generation stays while the snapshot does, and changes with each new one: after a counted
// change, once the snapshot aged, after an invalidation (each read of it refreshes a stale one).
TEST(PacketPathSettingsTest, TheGenerationChangesExactlyWhenTheSnapshotIsTakenAgain) {
    auto inner = std::make_shared<CountingSettings>();
    ManualClock clock;
    PacketPathSettings settings(inner, {"samlAuth"}, 1000ms, clock.Function(), &CountedChanges);
    EXPECT_EQ(openvpn::MapTunnelSettings().Generation(), 0u) << "settings without a snapshot have none";
    (void)settings.GetBool("samlAuth", false);
    const uint64_t first = settings.Generation();
    EXPECT_NE(first, 0u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(settings.Generation(), first);
    EXPECT_EQ(inner->Loads("samlAuth"), 1);

    uint64_t last = first;
    for (const char* cause : {"counted change", "age", "invalidation"}) {
        SCOPED_TRACE(cause);
        if (std::string(cause) == "counted change") ++g_changes;
        if (std::string(cause) == "age") clock.ms += 1000;
        if (std::string(cause) == "invalidation") settings.Invalidate();
        const uint64_t now = settings.Generation();
        EXPECT_NE(now, last);
        EXPECT_EQ(settings.Generation(), now);
        last = now;
    }
    EXPECT_EQ(inner->Loads("samlAuth"), 4) << "each new snapshot reads the key once";
}

// The sign-in check keeps what it read of its settings for the snapshot's generation: a change of
// either setting it reads on every packet ("samlSystemBrowser", and "samlAuth" while the SAML state
// is not known) is followed by the next packet once the change is counted.
TEST(PacketPathSettingsTest, TheSignInCheckFollowsEachChangeOfItsSettingsAtOnce) {
    auto inner = std::make_shared<CountingSettings>();
    inner->Set("samlAuth", "true");
    ManualClock clock;
    auto settings = std::make_shared<PacketPathSettings>(inner, PacketPathSettings::PacketPathKeys(), 1000ms,
                                                         clock.Function(), &CountedChanges);
    ServiceHooks service(settings, /*signedIn=*/false);
    ASSERT_EQ(service.Run(100), 0) << "SAML required and not signed in: the gate drops";
    // An assigned user passes the gate while nobody is logged in on the machine.
    std::set<std::string> loggedIn;
    util::GetUsersCurrentlyLoggedIn(loggedIn);
    const int assignedPasses = loggedIn.empty() ? 100 : 0;
    const struct {
        const char* key;
        const char* value;
        int passed;
    } steps[] = {
        {"samlSystemBrowser", "true", 100},
        {"samlSystemBrowser", "false", 0},
        {"samlAuth", "false", 100},
        // "unauthenticated" as the assigned user requires SAML too.
        {"x-assignedUser", "unauthenticated", assignedPasses},
        {"x-assignedUser", "", 100},
        {"samlAuth", "true", 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.key) + "=" + step.value);
        inner->Set(step.key, step.value);
        ++g_changes;
        EXPECT_EQ(service.Run(100), step.passed);
    }
    // The edit of another process (no change counted) is seen once the snapshot aged.
    inner->Set("samlAuth", "false");
    inner->Set("x-assignedUser", "");
    EXPECT_EQ(service.Run(100), 0);
    clock.ms += 1000;
    EXPECT_EQ(service.Run(100), 100);
}

// A packet's read takes no lock: while another thread holds the lock under which the snapshot is
// taken again (as a refresh reading a slow preferences file does), the service's hooks run their
// packets to the end, on the values they had, even once the snapshot is stale or invalidated.
TEST(PacketPathSettingsTest, ThePacketReadTakesNoLockWhileTheSnapshotIsRefreshed) {
    for (const bool signedIn : {true, false}) {
        SCOPED_TRACE(signedIn ? "signed in" : "not signed in");
        auto inner = std::make_shared<CountingSettings>();
        inner->Set("samlAuth", "true");
        ManualClock clock;
        auto settings =
            std::make_shared<PacketPathSettings>(inner, PacketPathSettings::PacketPathKeys(), 1000ms, clock.Function());
        ServiceHooks service(settings, signedIn);
        // The keys are asked once (their first question is the only one that may wait).
        ASSERT_EQ(service.Run(1), signedIn ? 1 : 0);
        const int loads = inner->AllLoads();

        for (const char* phase : {"fresh", "stale", "invalidated"}) {
            SCOPED_TRACE(phase);
            if (std::string(phase) == "stale") clock.ms += 5000;
            if (std::string(phase) == "invalidated") settings->Invalidate();
            // A change underneath that the gate would follow after a refresh.
            inner->Set("samlSystemBrowser", "true");
            std::unique_lock held(settings->RefreshLockForTest());
            auto run = std::async(std::launch::async, [&] { return service.Run(10000); });
            const bool finished = run.wait_for(60s) == std::future_status::ready;
            // Released before anything can return: a blocked run ends then, and the test with it.
            held.unlock();
            EXPECT_TRUE(finished) << "a packet waited for the refresh lock";
            EXPECT_EQ(run.get(), signedIn ? 10000 : 0);
            EXPECT_EQ(inner->AllLoads(), loads) << inner->Report();
            inner->Set("samlSystemBrowser", "false");
        }
        // Once the lock is free, the next packet takes the snapshot again.
        inner->Set("samlSystemBrowser", "true");
        EXPECT_EQ(service.Run(10), 10);
        EXPECT_GT(inner->AllLoads(), loads);
    }
}

// Readers on several threads while a writer changes the settings and the snapshot is taken again,
// by age and by invalidation: every answer is one the settings held, each reader sees the last
// change once it is made and nothing is read through a snapshot being replaced (run under TSan).
TEST(PacketPathSettingsTest, ConcurrentRefreshAndReadsSeeOnlyWholeAnswers) {
    auto inner = std::make_shared<CountingSettings>();
    inner->Set("podHost", "pod-0.example");
    ManualClock clock;
    PacketPathSettings settings(inner, {"podHost", "samlAuth"}, 1000ms, clock.Function());
    constexpr int kChanges = 200;
    std::atomic<int> published{0};
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            int last = 0;
            // What the thread read while the generation stayed: the same generation, the same answer.
            uint64_t keptGeneration = 0;
            std::string keptHost;
            while (!done.load()) {
                const uint64_t before = settings.Generation();
                const std::string host = settings.GetString("podHost", "none");
                (void)settings.GetBool("samlAuth", false);
                if (settings.Generation() == before) {
                    if (before == keptGeneration && host != keptHost) ++wrong;
                    keptGeneration = before;
                    keptHost = host;
                }
                int index = -1;
                if (std::sscanf(host.c_str(), "pod-%d.example", &index) != 1 || index < 0 || index > kChanges) ++wrong;
                // Answers never go back to an older change than one this thread has seen.
                if (index < last) ++wrong;
                last = std::max(last, index);
            }
            // The last change, invalidated, is seen.
            if (settings.GetString("podHost", "none") != "pod-" + std::to_string(kChanges) + ".example") ++wrong;
        });
    }
    for (int change = 1; change <= kChanges; ++change) {
        inner->Set("podHost", "pod-" + std::to_string(change) + ".example");
        if (change % 2)
            settings.Invalidate();
        else
            clock.ms += 1000;
        published = change;
        std::this_thread::yield();
    }
    settings.Invalidate();
    // Let every reader refresh at least once after the last change before it stops.
    while (settings.GetString("podHost", "none") != "pod-" + std::to_string(kChanges) + ".example")
        std::this_thread::yield();
    settings.Invalidate();
    done = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(published.load(), kChanges);
}

}  // namespace
}  // namespace veyra::wiring
