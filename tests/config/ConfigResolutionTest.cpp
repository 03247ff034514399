// Reading by precedence, typed readings, writing, and what construction does with the identity.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "ConfigTestFixture.h"
#include "config/ConfigCoordinatorTesting.h"
#include "config/ConfigStore.h"
#include "util/obfuscation_us/Obfuscation.h"

namespace veyra::config {
namespace {

using test::ConfigTestBase;

class ConfigResolutionTest : public ConfigTestBase {
protected:
    // A store as the launcher leaves it, tamper protection on or off.
    void MakeStore(bool tamperProtection, uint32_t customerId = kNoCustomerId) {
        // The first argument asks for a new record instead of loading the stored one, so this also
        // works when the preferences file is absent.
        ConfigStore store(true, 0);
        store.SetCustomerID(customerId);
        // The second argument forces the write past a sticky value. Fail open is stored as true on
        // purpose: the precedence test expects "true" for it, and the tampering test needs a store
        // that disagrees with the answer.
        store.SetFailOpen(true, true);
        store.SetBlockIPv6(true, true);
        store.SetAllowAllQUICTraffic(true, true);
        store.SetIgnoreProxySettings(false, true);
        store.SetAllowUserDisable(false);
        store.SetTamperProtectionState(tamperProtection ? eTamperProtectionEnabled : eTamperProtectionDisabled);
        // Commit puts the record into the preferences file, where the coordinator built afterwards
        // finds it. A fatal assertion leaves only this helper, and the calling test goes on.
        ASSERT_TRUE(store.Commit());
    }
};

// The times the preferences file is opened, as the kernel reports them (a watch on its directory:
// the file is replaced by each commit; closes are watched too, as the kernel merges repeated events
// that were not read yet).
class FileOpens {
public:
    // Events on a watched directory carry the bare file name, so only that part of the path is
    // kept for comparison. IN_NONBLOCK lets Take() end once the queue is drained instead of
    // waiting for the next event.
    explicit FileOpens(const std::string& path)
        : m_name(std::filesystem::path(path).filename().string()), m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        // The directory must exist by now. Otherwise m_watch stays negative and Ok() reports it.
        if (m_fd >= 0)
            m_watch = ::inotify_add_watch(m_fd, std::filesystem::path(path).parent_path().c_str(), IN_OPEN | IN_CLOSE);
    }
    // Closing the inotify descriptor also drops its watch.
    ~FileOpens() {
        if (m_fd >= 0) ::close(m_fd);
    }
    // Test this before relying on Take(): with a bad descriptor its read fails at once and the
    // count is 0, which looks just like a file nobody opened.
    bool Ok() const { return m_fd >= 0 && m_watch >= 0; }
    // Opens since the last call.
    std::size_t Take() {
        std::size_t opens = 0;
        // The events are used in place through a cast, so the buffer needs the alignment of
        // inotify_event.
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
            // An empty queue shows up as a failed read (EAGAIN), which is the normal way out.
            // Opens counted in earlier passes are still returned.
            if (got <= 0) return opens;
            // One read can deliver several events of different lengths, so they are walked by byte
            // offset.
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // Events about the directory itself have len 0 and no name to look at. Close
                // events arrive as well but are not counted, and neither are other files in the
                // directory, such as the lock file.
                if ((event->mask & IN_OPEN) && event->len > 0 && m_name == event->name) ++opens;
                // len covers the name with its padding, so header plus len is where the next event
                // begins.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    std::string m_name;
    int m_fd;
    int m_watch = -1;
};

// Settings asked for again and again (every second by the status record, by every packet path's
// refresh) come from the file as it was last read: it is read again once it changed, through the
// coordinator or by another program, and the next question sees the change.
TEST_F(ConfigResolutionTest, ThePreferencesFileIsReadOncePerChange) {
    SetPreference("autoSamlLoginUrl", "https://one.test/");
    ConfigCoordinator coordinator;
    // The watch starts after the coordinator is built, so opens made during construction are not
    // in its queue.
    FileOpens opens(m_plist);
    ASSERT_TRUE(opens.Ok());
    // First throws away the opens caused by the step before, then asks 100 times and allows one
    // open in total. The bound is "at most one" because a round may be served wholly from text
    // that was read before it began.
    const auto askMany = [&](const std::string& expected) {
        (void)opens.Take();
        for (int i = 0; i < 100; ++i) ASSERT_EQ(coordinator.GetConfig("autoSamlLoginUrl", ""), expected);
        EXPECT_LE(opens.Take(), 1u) << "100 questions for " << expected;
    };
    askMany("https://one.test/");
    ASSERT_TRUE(coordinator.SetConfig("autoSamlLoginUrl", "https://two.test/"));
    askMany("https://two.test/");
    // Another program (the launcher) commits a new value.
    SetPreference("autoSamlLoginUrl", "https://three.example.test/");
    askMany("https://three.example.test/");
    // Or rewrites the file where it stands.
    {
        // This value is never asked for, so the coordinator still knows the "three" text when the
        // file is next edited in place.
        auto prefs = util::Preferences::Create(util::kVeyraAppKey);
        ASSERT_TRUE(prefs->SetPref(util::kVeyraAppKey, "autoSamlLoginUrl", "https://four.test/"));
        ASSERT_TRUE(prefs->Commit(util::kVeyraAppKey));
    }
    std::string text;
    {
        std::ifstream in(m_plist);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const auto at = text.find("https://four.test/");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 18, "https://five.test/");
    {
        // Opening with in and out keeps the existing file and does not truncate it, unlike a
        // commit, which replaces the file. As the text has the same length, no old bytes are left
        // at the end.
        std::ofstream out(m_plist, std::ios::in | std::ios::out);
        out << text;
    }
    askMany("https://five.test/");
    // With the file gone the last value must not live on: the answer falls back to the caller's
    // default, here "".
    std::filesystem::remove(m_plist);
    askMany("");
}

// Each flag set, each source set or unset, tamper protection on and off.
TEST_F(ConfigResolutionTest, PrecedenceOfSources) {
    // One key for each of the eight flag values that the table allows. The flags are repeated here
    // by hand and only select the expected result, so an entry must follow when its key moves to
    // another flag set. With two states each for tamper protection, preference and cloud, this
    // makes 64 cases.
    const struct {
        const char* key;
        uint32_t flags;
    } keys[] = {{"disableZTNA", 40}, {"failOpen", 4},          {"opMode", 1},      {"deviceTags", 2},
                {"BETG", 34},        {"skipDisableReason", 3}, {"dpOverride", 18}, {"eventReceiver", 19}};
    for (const bool tamper : {false, true}) {
        // Removing the file also drops the preferences left by the previous pass, so the second
        // pass starts with nothing but its new store.
        std::filesystem::remove(m_plist);
        MakeStore(tamper);
        ConfigCoordinator coordinator;
        // The default is the opposite of the wanted answer, so merely falling back to it would
        // fail here.
        ASSERT_EQ(coordinator.GetConfig("tamperProtection", !tamper), tamper);
        for (const auto& k : keys) {
            for (const bool prefSet : {false, true}) {
                for (const bool cloudSet : {false, true}) {
                    SCOPED_TRACE(std::string(k.key) + " tamper=" + std::to_string(tamper) +
                                 " pref=" + std::to_string(prefSet) + " cloud=" + std::to_string(cloudSet));
                    if (prefSet) {
                        SetPreference(k.key, "P");
                    } else {
                        RemovePreference(k.key);
                    }
                    // The map replaces the whole earlier set of cloud values. An empty map is what
                    // makes the key unset again after a round that had "C".
                    std::map<std::string, std::string> cloud;
                    if (cloudSet) cloud[k.key] = "C";
                    coordinator.SetConfigsFromTolk(cloud, false);
                    // Bit 8 marks a key held in memory; among these keys only 40 (32 + 8) has it.
                    // Such a value has no way to be unset here, so "" stands for it.
                    if (k.flags & 8) {
                        ASSERT_TRUE(coordinator.SetConfig(k.key, prefSet ? "M" : ""));
                    }

                    std::string expected = "DEF";
                    switch (k.flags) {
                        case 40:
                            // The stored "" is served as a value, so the result is empty and not
                            // "DEF". Preference and cloud play no part.
                            expected = prefSet ? "M" : "";
                            break;
                        case 4:
                            expected = "true";
                            break;  // the store's, whatever else says
                        case 1:
                            expected = cloudSet ? "C" : "DEF";
                            break;
                        case 2:
                        case 34:
                            // Cloud values are ignored for these flags: with only "C" set the
                            // result is still "DEF".
                            expected = prefSet ? "P" : "DEF";
                            break;
                        case 3:
                            // Both sources count and tamper protection decides the order. With "P"
                            // and "C" both set the result is "C" when it is on and "P" when it is
                            // off. A preference alone is served either way.
                            expected = tamper ? (cloudSet  ? "C"
                                                 : prefSet ? "P"
                                                           : "DEF")
                                              : (prefSet    ? "P"
                                                 : cloudSet ? "C"
                                                            : "DEF");
                            break;
                        case 18:
                            // The cloud value is ignored, and the preference counts only while
                            // tamper protection is off.
                            expected = (prefSet && !tamper) ? "P" : "DEF";
                            break;
                        case 19:
                            // Differs from flags 3 in one case: with tamper protection on and only
                            // the preference set, the result is "DEF" and not "P".
                            expected = tamper ? (cloudSet ? "C" : "DEF") : (prefSet ? "P" : cloudSet ? "C" : "DEF");
                            break;
                    }
                    EXPECT_EQ(coordinator.GetConfig(k.key, "DEF"), expected);
                }
            }
        }
    }
}

TEST_F(ConfigResolutionTest, WithoutAStoreTamperProtectionCountsAsOn) {
    ConfigCoordinator coordinator;
    // An unknown name is no failure for the reader: it gets its own default back, and the trace
    // names the field.
    EXPECT_EQ(coordinator.GetConfig("nope", "D"), "D");
    EXPECT_EQ(Traced("Field nope is an invalid field"), 1u);
    EXPECT_EQ(coordinator.GetConfig("allowQUIC", true), true);
    EXPECT_EQ(coordinator.GetConfig("disableTamperProtection", "x"), "x");

    SetPreference("dpOverride", "10.1.2.3");
    // Asked three times but traced once, as the count below shows.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(coordinator.GetConfig("dpOverride", "D"), "D");
    EXPECT_EQ(Traced("Option dpOverride is protected - returning default"), 1u);
    SetPreference("eventReceiver", "pref-host");
    // With protection counted as on, a preference does not stand in for a missing cloud value.
    // Once the cloud value is there, it is served.
    EXPECT_EQ(coordinator.GetConfig("eventReceiver", "D"), "D");
    coordinator.SetConfigsFromTolk({{"eventReceiver", "cloud-host"}}, true);
    EXPECT_EQ(coordinator.GetConfig("eventReceiver", "D"), "cloud-host");
    // Store keys without a store: the readers' defaults, except the machine ID entry.
    EXPECT_EQ(coordinator.GetConfig("custID", 4294967295u), 4294967295u);
    EXPECT_EQ(coordinator.GetConfig("machineID", "D"), "");
}

TEST_F(ConfigResolutionTest, OverrideAndProtectionMessagesOncePerEpisode) {
    MakeStore(false);
    {
        ConfigCoordinator off;
        SetPreference("eventReceiver", "pref-host");
        off.SetConfigsFromTolk({{"eventReceiver", "cloud-host"}}, false);
        EXPECT_EQ(off.GetConfig("eventReceiver", "D"), "pref-host");
        EXPECT_EQ(Traced("Found field eventReceiver in registry - overriding Tolk"), 1u);
    }
    // Starts over with a new store and no preferences. Trace counts are not reset, but the two
    // halves look for different messages.
    std::filesystem::remove(m_plist);
    MakeStore(true);
    ConfigCoordinator on;
    SetPreference("eventReceiver", "pref-host");
    on.SetConfigsFromTolk({{"eventReceiver", "cloud-host"}}, false);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(on.GetConfig("eventReceiver", "D"), "cloud-host");
    EXPECT_EQ(Traced("Option eventReceiver is Tolk-based - returning Tolk value"), 1u);
    RemovePreference("eventReceiver");
    // This read happens while the preference is gone, and that ends the episode. When the
    // preference returns, the next read writes the message a second time.
    EXPECT_EQ(on.GetConfig("eventReceiver", "D"), "cloud-host");
    SetPreference("eventReceiver", "pref-host");
    EXPECT_EQ(on.GetConfig("eventReceiver", "D"), "cloud-host");
    EXPECT_EQ(Traced("Option eventReceiver is Tolk-based - returning Tolk value"), 2u);

    // The same sequence on the path that returns the default, where the count ends at one instead
    // of two.
    SetPreference("tolkhost", "h");
    on.GetConfig("tolkhost", "D");
    on.GetConfig("tolkhost", "D");
    RemovePreference("tolkhost");
    EXPECT_EQ(on.GetConfig("tolkhost", "D"), "D");
    SetPreference("tolkhost", "h");
    on.GetConfig("tolkhost", "D");
    // Removing the preference does not end the episode on the preferences path: the message was
    // written once only.
    EXPECT_EQ(Traced("Option tolkhost is protected - returning default"), 1u);
}

TEST_F(ConfigResolutionTest, SamlWebAuthServesOnlyKnownValues) {
    ConfigCoordinator coordinator;
    // The order matters. The second "system" comes after values that were served, so it opens a
    // new episode and its message count reaches 2. Matching is case-sensitive, and an empty text
    // is served as it is instead of giving the default.
    const struct {
        const char* value;
        const char* expected;
    } cases[] = {{"Ephemeral", "D"}, {"ephemeral", "ephemeral"},
                 {"system", "D"},    {"non-ephemeral", "non-ephemeral"},
                 {"", ""},           {"system", "D"}};
    for (const auto& c : cases) {
        SetPreference("samlWebAuth", c.value);
        EXPECT_EQ(coordinator.GetConfig("samlWebAuth", "D"), c.expected) << c.value;
        // The second question gets the same answer and must not add a message.
        EXPECT_EQ(coordinator.GetConfig("samlWebAuth", "D"), c.expected) << c.value;
    }
    EXPECT_EQ(Traced("Invalid value 'Ephemeral' for samlWebAuth - using WebView"), 1u);
    // Once per episode: each served value ends one.
    EXPECT_EQ(Traced("Invalid value 'system' for samlWebAuth - using WebView"), 2u);
}

TEST_F(ConfigResolutionTest, TypedReadings) {
    ConfigCoordinator coordinator;
    // The one rule for every boolean text of the agent (settings, policies and requests alike).
    for (const char* text : {"true", "TRUE", "yes", "On", "1", "enable", "ENABLE", "t", "Y"}) {
        SetPreference("cloudFirst", text);
        // The default is the opposite of the expected result in both loops, so the answer has to
        // come from the text.
        EXPECT_TRUE(coordinator.GetConfig("cloudFirst", false)) << text;
    }
    // A text that is not recognised reads as false, not as the default. "enabled" and " true" show
    // that the match is on whole words without trimming. Only a missing preference gives the
    // default.
    for (const char* text : {"enabled", "0", "no", "off", " true", "false", ""}) {
        SetPreference("cloudFirst", text);
        EXPECT_FALSE(coordinator.GetConfig("cloudFirst", true)) << text;
    }
    RemovePreference("cloudFirst");
    EXPECT_TRUE(coordinator.GetConfig("cloudFirst", true));

    // A bad text gives the default and a message. 65536 is one above the range, while "-1" is
    // accepted and wraps to 65535. A plus sign is allowed; a hex prefix, a leading space and an
    // empty text are not.
    const struct {
        const char* text;
        uint16_t expected;
        bool traced;
    } u16[] = {{"65536", 443, true}, {"-1", 65535, false}, {"80", 80, false}, {"+81", 81, false},
               {"0x50", 443, true},  {" 80", 443, true},   {"", 443, true}};
    for (const auto& c : u16) {
        SetPreference("localProxyPort", c.text);
        // Messages pile up over the cases, so the check is on the growth within this one.
        const std::size_t before = Traced("Invalid uint16 '");
        EXPECT_EQ(coordinator.GetConfig("localProxyPort", static_cast<uint16_t>(443)), c.expected) << c.text;
        EXPECT_EQ(Traced("Invalid uint16 '"), before + (c.traced ? 1 : 0)) << c.text;
    }
    SetPreference("statsRetentionDays", "");
    EXPECT_EQ(coordinator.GetConfig("statsRetentionDays", 5), 5);
    EXPECT_EQ(Traced("Invalid integer '' found in config"), 1u);
    SetPreference("statsRetentionDays", "-30");
    EXPECT_EQ(coordinator.GetConfig("statsRetentionDays", 5), -30);
    // 4294967296 is 2 to the power of 32, one more than a uint32 holds, so the default 15 is
    // served. "-1" below wraps to the largest value, as it does for uint16.
    SetPreference("bypassCheck", "4294967296");
    EXPECT_EQ(coordinator.GetConfig("bypassCheck", 15u), 15u);
    EXPECT_EQ(Traced("Invalid uint32 '4294967296' found in config"), 1u);
    SetPreference("bypassCheck", "-1");
    EXPECT_EQ(coordinator.GetConfig("bypassCheck", 15u), 4294967295u);
}

TEST_F(ConfigResolutionTest, WritingAndRemoving) {
    ConfigCoordinator coordinator;
    EXPECT_TRUE(coordinator.SetConfig("disableZTNA", "yes"));
    EXPECT_EQ(coordinator.GetConfig("disableZTNA", "D"), "yes");
    // Success here means kept in memory: nothing may reach the preferences file.
    EXPECT_FALSE(HasPreference("disableZTNA"));
    // A known key whose value lives in the store is refused just like an unknown name.
    EXPECT_FALSE(coordinator.SetConfig("failOpen", "false"));
    EXPECT_FALSE(coordinator.SetConfig("nope", "1"));
    EXPECT_FALSE(HasPreference("failOpen"));
    EXPECT_TRUE(coordinator.SetConfig("deviceTags", "a:b"));
    EXPECT_EQ(coordinator.GetConfig("deviceTags", "D"), "a:b");
    EXPECT_TRUE(coordinator.RemoveConfig("deviceTags"));
    EXPECT_TRUE(coordinator.RemoveConfig("deviceTags"));  // absent is fine
    EXPECT_EQ(coordinator.GetConfig("deviceTags", "D"), "D");
    // Removing works on preferences only, so a key held in memory is refused although it has a
    // value.
    EXPECT_FALSE(coordinator.RemoveConfig("disableZTNA"));

    // A commit whose lock cannot be taken leaves the file as it is: both writers fail and say so.
    veyra::test::WriteFile(m_plist, "damaged");
    // Earlier commits may have left a lock file, and create_directories fails on a regular file. A
    // directory in its place cannot be opened for writing even by root, whom plain file
    // permissions would not stop.
    std::filesystem::remove(m_plist + ".lock");
    std::filesystem::create_directories(m_plist + ".lock");
    EXPECT_FALSE(coordinator.SetConfig("deviceTags", "x"));
    // One failure leaves two messages, one about the preferences commit and one from the
    // coordinator. The match is on part of the text.
    EXPECT_EQ(Traced("prefs commit failed for deviceTags"), 1u);
    EXPECT_EQ(Traced("Error: Could not commit config deviceTags to the registry"), 1u);
    EXPECT_FALSE(coordinator.RemoveConfig("deviceTags"));
    EXPECT_EQ(Traced("Error: Could not remove pref deviceTags"), 1u);
    EXPECT_EQ(veyra::test::ReadFile(m_plist), "damaged");
}

// ---- Construction and the customer identity ----

TEST_F(ConfigResolutionTest, AFreshMachineGetsNoTamperMessage) {
    // There is neither a store nor a customer ID file, so there is nothing to compare and no
    // tampering to report. Construction still writes x-guid.
    ConfigCoordinator coordinator;
    EXPECT_EQ(coordinator.GetTamperMessage(), "");
    EXPECT_EQ(Traced("): CS does not exist"), 1u);
    EXPECT_EQ(Traced("Not checking machine hash - CS does not exist"), 1u);
    EXPECT_TRUE(HasPreference("x-guid"));
}

TEST_F(ConfigResolutionTest, AnUnreadableCustomerIdFileIsRestoredFromTheStore) {
    MakeStore(true, 4711);
    // The restored file needs an environment beside the customer ID. The ID comes back from the
    // store and the environment from this preference, as the checks at the end show.
    SetPreference("tolkenv", "qa1");
    veyra::test::WriteFile(m_dataDir + "/cid.lic", "not obfuscated at all");
    ConfigCoordinator coordinator;
    EXPECT_EQ(Traced("Warning: Customer ID restored from backup"), 1u);
    EXPECT_EQ(coordinator.GetTamperMessage(), "");
    EXPECT_EQ(coordinator.GetConfig("custID", 0u), 4711u);
    EXPECT_EQ(coordinator.GetConfig("tolkenv", "D"), "qa1");
    // Read from disk again, to show that the file itself was rewritten and not only the answers of
    // the coordinator.
    std::string id, env, user;
    ASSERT_TRUE(ConfigStore::GetCustomerIDFromFile(id, env, user));
    EXPECT_EQ(id, "4711");
    EXPECT_EQ(env, "qa1");
}

TEST_F(ConfigResolutionTest, ACustomerIdFileWithoutAStoreCreatesTheStore) {
    // The reverse direction: the file is there and the store is missing, so construction builds a
    // store around the ID in the file.
    ASSERT_TRUE(ConfigStore::CreateCustomerIDFile("99", "stage", "unauthenticated"));
    ConfigCoordinator coordinator;
    ConfigStore store(false, 0);
    // GetStatus returns an error code, which is false when the load succeeded.
    ASSERT_FALSE(store.GetStatus());
    EXPECT_EQ(store.GetCustomerID(), 99u);
    EXPECT_EQ(coordinator.GetConfig("custID", 0u), 99u);
    EXPECT_EQ(coordinator.GetConfig("x-assignedUser", "D"), "unauthenticated");
    EXPECT_EQ(coordinator.GetConfig("machineID", "D"), store.GetMachineID());
    std::string guid;
    // The coordinator, the store and the x-guid preference must all give the same machine ID.
    ASSERT_TRUE(util::Preferences::Create(util::kVeyraAppKey)->GetPref(util::kVeyraAppKey, "x-guid", guid));
    EXPECT_EQ(guid, store.GetMachineID());
    EXPECT_EQ(coordinator.GetConfig("tamperProtectionState", "D"), "enabled");
    EXPECT_TRUE(coordinator.GetConfig("failOpen", false));

    // A customer id is set only once.
    ConfigCoordinator::InitializeConfigStoreWith(5, true);
    EXPECT_EQ(Traced("Cannot initialize CS, customer id is already set"), 1u);
    EXPECT_EQ(ConfigStore(false, 0).GetCustomerID(), 99u);
}

// Replaces the file reader and reports failure whatever is on disk. Unlike in the restore test
// above, a customer ID file written during construction cannot be read back either, and this leads
// to the tamper message.
bool NeverReadable(std::string&, std::string&, std::string&) { return false; }

TEST_F(ConfigResolutionTest, TamperingKeepsTheAgentFromFailingOpen) {
    MakeStore(true, 4711);
    SetCustomerIdFileReaderForTest(&NeverReadable);
    ConfigCoordinator coordinator;
    // The hook is global, so it is taken out right after construction and before the first check.
    // Later tests then get the real reader.
    SetCustomerIdFileReaderForTest(nullptr);
    EXPECT_EQ(coordinator.GetTamperMessage(),
              "**** An external process has modified the Veyr Agent configuration - reinstallation is required ****");
    // The store says fail open; the tamper response stands through construction and later answers.
    EXPECT_FALSE(coordinator.GetConfig("failOpen", true));
    // The cloud value goes from false to true, a real change that would normally turn failing open
    // back on. Both updates succeed, and the answer must still be false.
    coordinator.SetConfigsFromTolk({{"failOpen", "false"}}, false);
    EXPECT_TRUE(coordinator.UpdateConfigStoreFromTolk());
    coordinator.SetConfigsFromTolk({{"failOpen", "true"}}, false);
    EXPECT_TRUE(coordinator.UpdateConfigStoreFromTolk());
    EXPECT_FALSE(coordinator.GetConfig("failOpen", true));
}

TEST_F(ConfigResolutionTest, HelpersUseTheSingletonAndRebuildIt) {
    SetPreference("cloudFirst", "yes");
    EXPECT_TRUE(GetBoolConfig("cloudFirst", false));
    EXPECT_EQ(GetConfigValue("deviceTags", "none"), "none");
    // The type is spelled out because a plain 443 is an int, and the type selects which typed
    // reading is used.
    EXPECT_EQ(GetConfigValue<uint16_t>("dpPort", 443), 443);
    EXPECT_EQ(GetConfigValue<int>("qaaPort", 2222), 2222);
    EXPECT_EQ(GetConfigValue<uint32_t>("bypassCheck", 15u), 15u);
    const auto first = ConfigCoordinator::GetInstance();
    // Passing true still gives back the existing instance and does not build another.
    EXPECT_EQ(first, ConfigCoordinator::GetInstance(true));
    ConfigCoordinator::ResetInstance();
    // Construction writes x-guid. With the entry removed after the reset, finding it again at the
    // end shows that the helper call built a new coordinator.
    RemovePreference("x-guid");
    EXPECT_TRUE(GetBoolConfig("cloudFirst", false));
    EXPECT_NE(ConfigCoordinator::GetInstance(), first);
    EXPECT_TRUE(HasPreference("x-guid"));
}

}  // namespace
}  // namespace veyra::config
