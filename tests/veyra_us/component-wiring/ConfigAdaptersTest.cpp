// The components' configuration views against a real configuration coordinator on a temporary data
// directory: values and writes, tamper protection, change events, cloud intake, tokens and the
// tunnel's settings.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "config/routing/EndpointPolicy.h"
#include "tests/veyra_us/component-wiring/CoordinatorFixture.h"
#include "veyra_us/component-wiring/CoordinatorConfigAccess.h"
#include "veyra_us/component-wiring/CoordinatorTolkConfig.h"
#include "veyra_us/component-wiring/CoordinatorTunnelSettings.h"

namespace veyra::wiring {
namespace {

class ConfigAdaptersTest : public test::CoordinatorTestBase {};

TEST_F(ConfigAdaptersTest, ConfigAccessReadsAndWritesThroughTheKeyTable) {
    CoordinatorConfigAccess access(m_source);
    // A preference key written through the view lands in the preferences file and reads back.
    EXPECT_TRUE(access.SetConfig("deviceTags", "a:b"));
    // HasPreference looks at the stored preferences apart from the view, so a value held in memory
    // alone would not pass here.
    EXPECT_TRUE(HasPreference("deviceTags"));
    EXPECT_EQ(access.GetConfigValue("deviceTags", "x"), "a:b");
    EXPECT_TRUE(access.RemoveConfig("deviceTags"));
    EXPECT_FALSE(HasPreference("deviceTags"));
    // With the key removed the caller's default comes back, which also shows that the earlier
    // "a:b" was not kept in memory.
    EXPECT_EQ(access.GetConfigValue("deviceTags", "x"), "x");
    // Memory keys stay out of the file.
    EXPECT_TRUE(access.SetConfig("disableZTNA", "true"));
    EXPECT_FALSE(HasPreference("disableZTNA"));
    // The value was written as the text "true" and is read as a boolean; the default of false
    // rules out a pass by fallback.
    EXPECT_TRUE(access.GetBoolConfig("disableZTNA", false));
    // Keys the table does not know are refused rather than written.
    EXPECT_FALSE(access.SetConfig("noSuchKeyAnywhere", "1"));
    EXPECT_FALSE(HasPreference("noSuchKeyAnywhere"));
}

TEST_F(ConfigAdaptersTest, ConfigAccessShieldsProtectedKeysWhileTamperProtectionIsOn) {
    SetPreference("signalAction", "startTracing");
    SetPreference("qaa", "true");
    CoordinatorConfigAccess access(m_source);
    // Both stored values differ from the defaults passed here, so getting the default back proves
    // that the stored one was passed over.
    EXPECT_EQ(access.GetConfigValue("signalAction", "dflt"), "dflt");
    EXPECT_FALSE(access.GetBoolConfig("qaa", false));
    // An unprotected preference is read as written.
    SetPreference("cloudFirst", "yes");
    // The boolean read accepts "yes" as true, not just the word "true".
    EXPECT_TRUE(access.GetBoolConfig("cloudFirst", false));
}

TEST_F(ConfigAdaptersTest, ConfigAccessWithoutCoordinatorGivesDefaults) {
    // With a null coordinator a read returns whatever default the caller gave, so failOpen gives
    // true here, and writes and removals report false.
    CoordinatorConfigAccess access([] { return std::shared_ptr<config::ConfigCoordinator>(); });
    EXPECT_EQ(access.GetConfigValue("deviceTags", "d"), "d");
    EXPECT_TRUE(access.GetBoolConfig("failOpen", true));
    EXPECT_FALSE(access.SetConfig("deviceTags", "x"));
    EXPECT_FALSE(access.RemoveConfig("deviceTags"));
}

// Records the forward-port rules it hears.
class PortRecorder final : public config::ForwardPortHandler {
public:
    // The list is rebuilt for each event, so Ports() shows the latest event and not a running
    // total. An event whose rules are all skipped still counts as heard.
    void Handle(const EventType& rules) override {
        std::lock_guard lock(m_mutex);
        m_ports.clear();
        for (const auto& rule : rules) {
            uint32_t action = 0;
            uint16_t first = 0;
            uint16_t last = 0;
            // The order of the tests matters: the null check guards the dereference, and action
            // has a meaningful value only after ReadForwardPortRule has succeeded. Rules with an
            // action other than 2 are left out.
            if (rule && config::ReadForwardPortRule(*rule, action, first, last) && action == 2)
                m_ports.push_back(first);
        }
        // Counted under the same lock after the list is filled, so a waiter that sees the new
        // count also finds that event's ports.
        ++m_events;
        m_changed.notify_all();
    }
    bool WaitForEvents(int count) {
        std::unique_lock lock(m_mutex);
        // The predicate is checked before sleeping, so an event that came before this call is not
        // missed. The result is false if the count is not reached within ten seconds.
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_events >= count; });
    }
    std::vector<uint16_t> Ports() {
        // Returns a copy made under the lock, so the caller can compare it while another event
        // arrives.
        std::lock_guard lock(m_mutex);
        return m_ports;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<uint16_t> m_ports;
    int m_events = 0;
};

TEST_F(ConfigAdaptersTest, ForwardPortsFromTheLookupReachSubscribersAsRuleRecords) {
    CoordinatorConfigEvents events(m_source);
    CoordinatorTolkConfig tolk(m_source);
    auto recorder = std::make_shared<PortRecorder>();
    // The handler subscribes before the ports are set; otherwise the wait below could miss the
    // event it counts on.
    events.ConnectForwardPorts(recorder);
    // 65535 is the largest value a uint16_t holds, so the upper end of the port range is shown to
    // survive the trip through the rule records.
    tolk.SetForwardPorts({80, 8080, 65535});
    ASSERT_TRUE(recorder->WaitForEvents(1));
    EXPECT_EQ(recorder->Ports(), (std::vector<uint16_t>{80, 8080, 65535}));
    // The stored rules are the same records.
    EXPECT_EQ(m_coordinator->GetForwardPorts().size(), 3u);
    // A handler that is gone is no longer called; the post still succeeds.
    recorder.reset();
    tolk.SetForwardPorts({443});
    EXPECT_EQ(m_coordinator->GetForwardPorts().size(), 1u);
}

TEST_F(ConfigAdaptersTest, DisableReasonsComeFromTheCoordinator) {
    CoordinatorConfigEvents events(m_source);
    CoordinatorTolkConfig tolk(m_source);
    SetPreference("allowUserDisable", "true");  // a store key: the preference alone does not allow it
    tolk.SetDisableReasonsList({"travel", "meeting"});
    // The two views are compared with each other and not with a fixed list, so the test does not
    // state which reasons are returned.
    EXPECT_EQ(events.GetDisableReasonsList(), m_coordinator->GetDisableReasonsList());
}

TEST_F(ConfigAdaptersTest, TolkConfigCloudIntakeAndConnectLists) {
    CoordinatorTolkConfig tolk(m_source);
    tolk.SetConfigsFromTolk({{"cloudProxy", "10.9.0.1"}, {"egressIP", "198.51.100.7"}}, false);
    EXPECT_EQ(tolk.GetConfig("cloudProxy", ""), "10.9.0.1");
    tolk.SetConfigsFromTolk({{"egressIP", "198.51.100.8"}}, true);
    EXPECT_EQ(tolk.GetConfig("cloudProxy", ""), "10.9.0.1");
    EXPECT_EQ(tolk.GetConfig("egressIP", ""), "198.51.100.8");
    tolk.SetConfigsFromTolk({{"egressIP", "198.51.100.9"}}, false);
    EXPECT_EQ(tolk.GetConfig("cloudProxy", "none"), "none");

    config::DatapodConnectionListItem first;
    first.name = "pod-a";
    first.address = util::IP::IpAddr_t(boost::asio::ip::make_address("10.20.0.2"));
    config::DatapodConnectionListItem second;
    second.name = "pod-b";
    second.address = util::IP::IpAddr_t(boost::asio::ip::make_address("10.20.0.3"));
    tolk.SetDPConnectList({first});
    // Setting a second list moves the first one to the previous slot: pod-b becomes current and
    // pod-a previous.
    tolk.SetDPConnectList({second});
    std::vector<config::DatapodConnectionListItem> current;
    std::vector<config::DatapodConnectionListItem> previous;
    tolk.GetDPConnectList(current);
    tolk.GetPreviousDPConnectList(previous);
    ASSERT_EQ(current.size(), 1u);
    ASSERT_EQ(previous.size(), 1u);
    EXPECT_EQ(current[0].name, "pod-b");
    EXPECT_EQ(previous[0].name, "pod-a");
    tolk.ClearDPConnectList();
    tolk.ClearPreviousDPConnectList();
    // The local vectors still hold pod-b and pod-a from the first reads; they are emptied so that
    // the checks below cannot be misled by old entries.
    current.clear();
    previous.clear();
    tolk.GetDPConnectList(current);
    tolk.GetPreviousDPConnectList(previous);
    EXPECT_TRUE(current.empty());
    EXPECT_TRUE(previous.empty());

    // Before any location is set the result is an empty optional, which a caller can tell from a
    // location whose fields are blank.
    EXPECT_FALSE(tolk.GetGeoInfo().has_value());
    config::GeoStruct geo;
    geo.city = "Lyon";
    tolk.SetGeoInfo(geo);
    ASSERT_TRUE(tolk.GetGeoInfo().has_value());
    EXPECT_EQ(tolk.GetGeoInfo()->city.value_or(""), "Lyon");

    SetPreference("deviceTags", "x:y");
    std::string tags;
    EXPECT_TRUE(tolk.GetDeviceTags(tags));
    // Tags are stored with colons and handed to the lookup with commas, so "x:y" becomes "x,y".
    EXPECT_EQ(tags, "x,y");
    EXPECT_EQ(tolk.GetTolkHostForEnvironment("none"), "none");
    // The expected host is asked from the coordinator's static function, so the test checks that
    // the view agrees with it without fixing a host name.
    EXPECT_EQ(tolk.GetTolkHostForEnvironment("stage"), config::ConfigCoordinator::GetTolkHostForEnvironment("stage"));
}

TEST_F(ConfigAdaptersTest, TolkConfigBearerTokenStates) {
    CoordinatorTolkConfig tolk(m_source);
    tolk.UpdateBearerToken("tok-1");
    // A new token starts unconfirmed, yet the next line shows that it is already handed out for
    // lookups.
    EXPECT_FALSE(tolk.IsBearerTokenConfirmed());
    EXPECT_EQ(tolk.GetBearerToken("tolk.invalid", "user"), "tok-1");
    tolk.SetBearerTokenConfirmed();
    EXPECT_TRUE(tolk.IsBearerTokenConfirmed());
    // A refused token makes the lookups use version 1 (no bearer token) until it is cleared.
    tolk.SetBearerTokenExpired(true);
    EXPECT_EQ(tolk.GetBearerToken("tolk.invalid", "user"), "");
    // Expiry is a mark on the token and not its removal: clearing the mark brings back tok-1
    // without another update.
    tolk.SetBearerTokenExpired(false);
    EXPECT_EQ(tolk.GetBearerToken("tolk.invalid", "user"), "tok-1");
    tolk.SetTolkVersionReason("Using Tolkv1 (bad bearer token)");
    EXPECT_EQ(m_coordinator->GetTolkVersionReason(), "Using Tolkv1 (bad bearer token)");
    std::string plain;
    // Text that is no valid token must come back as a failed status; the content of plain is not
    // checked.
    EXPECT_TRUE(tolk.UnobfuscateEnrollmentToken(1234, "not-base64-and-not-a-token", plain).failed());
}

TEST_F(ConfigAdaptersTest, TolkConfigUninstallToken) {
    CoordinatorTolkConfig tolk(m_source);
    // The token's existence is checked in all three states: before it is set, after setting and
    // after deletion.
    EXPECT_FALSE(tolk.UninstallTokenExists());
    EXPECT_TRUE(tolk.SetUninstallToken("hash", "salt"));
    EXPECT_TRUE(tolk.UninstallTokenExists());
    tolk.DeleteUninstallToken();
    EXPECT_FALSE(tolk.UninstallTokenExists());
}

TEST_F(ConfigAdaptersTest, TunnelSettingsFromTheKeyTableElseThePreferences) {
    auto preferences = std::make_shared<openvpn::MapTunnelSettings>();
    // This key is held in the map alone, so reading "cred" below shows the fallback to the
    // preferences object at work.
    preferences->Set("keyExchangeCredential", "cred");
    preferences->Set("dpPort", "9999");  // not read: the coordinator owns this key
    CoordinatorTunnelSettings settings(m_source, preferences);
    SetPreference("udpRecvBufferSize", "4096");
    SetPreference("duDomain", "on");
    // The text "4096" is converted to a number, and "on" in the next check counts as true; each
    // differs from its default.
    EXPECT_EQ(settings.GetU32("udpRecvBufferSize", 1), 4096u);
    EXPECT_TRUE(settings.GetBool("duDomain", false));
    EXPECT_EQ(settings.GetString("keyExchangeCredential", "d"), "cred");
    EXPECT_EQ(settings.GetU32("dpPort", 443), 443u);  // protected, and shielded while tamper protection is on
    EXPECT_FALSE(settings.SkipCertValidationFromRootPreferences());
    // The flag is set after settings was built and still shows, so it is read from the preferences
    // object at each call and not copied at construction.
    preferences->SetRootSkipCertValidation(true);
    EXPECT_TRUE(settings.SkipCertValidationFromRootPreferences());
}

TEST_F(ConfigAdaptersTest, TunnelSettingsReadTheAgentPreferencesFileByDefault) {
    SetPreference("keyExchangeCredential", "from-file");
    // Without a second argument the fallback is the agent's own preferences file, so the value
    // written there just before must be found.
    CoordinatorTunnelSettings settings(m_source);
    EXPECT_EQ(settings.GetString("keyExchangeCredential", "d"), "from-file");
}

}  // namespace
}  // namespace veyra::wiring
