// What the coordinator keeps of the lookup answers, and the settings it reads for others.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "ConfigTestFixture.h"
#include "config/ConfigKeys.h"
#include "config/ConfigStore.h"
#include "support/ChildProcesses.h"
#include "util/obfuscation_us/Obfuscation.h"

namespace veyra::config {
namespace {

using test::ConfigTestBase;

// The address must be a valid literal, as make_address throws on a malformed one. The three
// remaining fields stay unset, so lists built here differ in name and address alone.
DatapodConnectionListItem Item(const char* name, const char* address) {
    return {name, util::IP::IpAddr_t(boost::asio::ip::make_address(address)), std::nullopt, std::nullopt, std::nullopt};
}

class ConfigCloudIntakeTest : public ConfigTestBase {
protected:
    // Tests that need a given starting state call this before they construct a coordinator.
    // ASSERT_TRUE returns from this helper only, so after a failed commit the calling test still
    // runs on, with the failure recorded.
    void MakeStore(bool tamperProtection, bool allowUserDisable) {
        ConfigStore store(true, 0);
        store.SetCustomerID(kNoCustomerId);
        store.SetAllowUserDisable(allowUserDisable);
        store.SetTamperProtectionState(tamperProtection ? eTamperProtectionEnabled : eTamperProtectionDisabled);
        ASSERT_TRUE(store.Commit());
    }
};

// Setting a list moves the current one into the previous slot, but an empty current list is not
// moved. Traced here: a, then b gives previous a; then an empty list gives previous b; then c
// leaves previous at b.
TEST_F(ConfigCloudIntakeTest, ConnectListsKeepTheirPredecessor) {
    ConfigCoordinator coordinator;
    const std::vector<DatapodConnectionListItem> a = {Item("dp-a", "198.51.100.7"), Item("dp-b", "2001:db8::1")};
    const std::vector<DatapodConnectionListItem> b = {Item("dp-c", "203.0.113.9")};
    const std::vector<DatapodConnectionListItem> c = {Item("dp-d", "203.0.113.10")};
    std::vector<DatapodConnectionListItem> previous;
    EXPECT_TRUE(coordinator.IsDPConnectListEmpty());
    coordinator.SetDPConnectList(a);
    std::string text;
    coordinator.GetDPConnectListString(text);
    // Each entry is written as name-address and entries are joined by two spaces. Both address
    // families appear, so the colons of the IPv6 form must come through unchanged.
    EXPECT_EQ(text, "dp-a-198.51.100.7  dp-b-2001:db8::1");
    coordinator.SetDPConnectList(b);
    coordinator.GetPreviousDPConnectList(previous);
    EXPECT_EQ(previous, a);
    // An empty list is a valid value to set: it pushes b into the previous slot like any other
    // list and makes the text form empty.
    coordinator.SetDPConnectList({});
    coordinator.GetPreviousDPConnectList(previous);
    EXPECT_EQ(previous, b);
    coordinator.GetDPConnectListString(text);
    EXPECT_EQ(text, "");
    // The list being replaced is the empty one. If it were kept as predecessor, the last list with
    // entries would be lost, so previous must still be b.
    coordinator.SetDPConnectList(c);
    coordinator.GetPreviousDPConnectList(previous);
    EXPECT_EQ(previous, b);
    std::vector<DatapodConnectionListItem> current;
    coordinator.GetDPConnectList(current);
    EXPECT_EQ(current, c);
    // The two slots are cleared by separate calls: this one empties the predecessor, and
    // ClearDPConnectList below empties the current list.
    coordinator.ClearPreviousDPConnectList();
    coordinator.GetPreviousDPConnectList(previous);
    EXPECT_TRUE(previous.empty());
    coordinator.ClearDPConnectList();
    EXPECT_TRUE(coordinator.IsDPConnectListEmpty());
}

// The second argument of SetConfigsFromTolk chooses the mode: false replaces the whole map, true
// merges into it. After the merge, opMode survives from the first call while siteID takes the new
// value s2.
TEST_F(ConfigCloudIntakeTest, CloudMapMergesOrReplacesAndKeepsTokensOutOfTheLog) {
    ConfigCoordinator coordinator;
    coordinator.SetConfigsFromTolk({{"opMode", "active"}, {"siteID", "s1"}}, false);
    coordinator.SetConfigsFromTolk({{"siteID", "s2"}, {"bt", "bearer-secret"}, {"et", "enroll-secret"}}, true);
    EXPECT_EQ(coordinator.GetConfig("opMode", "D"), "active");
    EXPECT_EQ(coordinator.GetConfig("siteID", "D"), "s2");
    EXPECT_EQ(coordinator.GetConfig("bt", "D"), "bearer-secret");
    // An ordinary key is traced with its value, while bt is traced by key alone. Both token values
    // contain the word "secret", so the single search for it below covers the two of them.
    EXPECT_EQ(Traced("Updating key siteID to s2"), 1u);
    EXPECT_EQ(Traced("Updating key bt"), 1u);
    EXPECT_EQ(Traced("secret"), 0u);
    coordinator.SetConfigsFromTolk({{"siteID", "s3"}}, false);
    // The replacing call carried no opMode, so the lookup falls through to the caller's default
    // "D".
    EXPECT_EQ(coordinator.GetConfig("opMode", "D"), "D");
    // Three calls were made and two of them replaced the map, which matches the two trace lines.
    EXPECT_EQ(Traced("updating to new tolkconfigMap"), 2u);
}

TEST_F(ConfigCloudIntakeTest, DisableReasonsNeedPermissionAndNoSkip) {
    for (const bool allow : {false, true}) {
        // Each pass starts without a store file, so the permission written by the previous pass
        // cannot carry over.
        std::filesystem::remove(m_plist);
        MakeStore(true, allow);
        ConfigCoordinator coordinator;
        coordinator.SetDisableReasonsList({"meeting", "travel"});
        coordinator.SetConfigsFromTolk({}, false);
        // The reasons were handed over in both passes, but they are given out only when the store
        // allows the user to disable the agent: 2 with permission, 0 without.
        EXPECT_EQ(coordinator.GetDisableReasonsList().size(), allow ? 2u : 0u);
        // skipDisableReason from the cloud empties the answer even in the pass where the user has
        // permission.
        coordinator.SetConfigsFromTolk({{"skipDisableReason", "true"}}, false);
        EXPECT_TRUE(coordinator.GetDisableReasonsList().empty());
    }
}

TEST_F(ConfigCloudIntakeTest, SamlRequirementHostsAndTags) {
    ConfigCoordinator coordinator;
    EXPECT_FALSE(coordinator.IsSamlAuthRequired());
    // The cloud setting alone is enough to require the login, before any customer file has been
    // written.
    coordinator.SetConfigsFromTolk({{"samlAuth", "true"}}, false);
    EXPECT_TRUE(coordinator.IsSamlAuthRequired());
    coordinator.SetConfigsFromTolk({}, false);
    for (const auto& [file, required] : std::vector<std::pair<std::string, bool>>{
             {"Unauthenticated", true}, {"unauthenticated-user", false}, {"alice", false}}) {
        // The third argument decides the outcome. Only the exact text "Unauthenticated" demands a
        // login; the lower-case "unauthenticated-user" counts as a user name like "alice".
        ASSERT_TRUE(ConfigStore::CreateCustomerIDFile("1", "", file));
        // A new coordinator is built for each value, so the answer comes from the file just
        // written and not from anything an earlier instance held.
        ConfigCoordinator reread;
        EXPECT_EQ(reread.IsSamlAuthRequired(), required) << file;
    }

    // Environment names are matched without regard to case. qa1 and qa2 have hosts of their own,
    // "None" gives the literal host "none", and an unknown or empty name falls back to the default
    // host.
    EXPECT_EQ(ConfigCoordinator::GetTolkHostForEnvironment("QA2"), ConfigCoordinator::GetTolkHostForEnvironment("qa2"));
    EXPECT_NE(ConfigCoordinator::GetTolkHostForEnvironment("qa2"), kDefaultTolkHost);
    EXPECT_NE(ConfigCoordinator::GetTolkHostForEnvironment("qa2"), ConfigCoordinator::GetTolkHostForEnvironment("qa1"));
    EXPECT_EQ(ConfigCoordinator::GetTolkHostForEnvironment("None"), "none");
    EXPECT_EQ(ConfigCoordinator::GetTolkHostForEnvironment("prod"), kDefaultTolkHost);
    EXPECT_EQ(ConfigCoordinator::GetTolkHostForEnvironment(""), kDefaultTolkHost);

    std::string tags;
    EXPECT_FALSE(coordinator.GetDeviceTags(tags));
    // The preference is written after the coordinator was constructed, yet the next call sees it.
    // Tags are stored with colons and given out with commas, so a:b:c becomes a,b,c.
    SetPreference("deviceTags", "a:b:c");
    EXPECT_TRUE(coordinator.GetDeviceTags(tags));
    EXPECT_EQ(tags, "a,b,c");
}

TEST_F(ConfigCloudIntakeTest, GeoAndSpeedtestRequest) {
    ConfigCoordinator coordinator;
    std::optional<GeoStruct> geo;
    coordinator.GetGeoInfo(geo);
    EXPECT_FALSE(geo);
    // The middle field is left unset on purpose: a partly filled location must still be stored and
    // handed back.
    coordinator.SetGeoInfo(GeoStruct{"DE", std::nullopt, "Berlin"});
    coordinator.GetGeoInfo(geo);
    ASSERT_TRUE(geo);
    EXPECT_EQ(geo->city, "Berlin");
    std::optional<SpeedtestRequest> request;
    coordinator.SetSpeedtestRequest(SpeedtestRequest{3, "now"});
    coordinator.GetSpeedtestRequest(request);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->value, 3u);
    coordinator.ClearSpeedtestRequest();
    // The variable still holds the request from the previous read, so the getter has to reset it
    // when nothing is pending, not merely leave it alone.
    coordinator.GetSpeedtestRequest(request);
    EXPECT_FALSE(request);
}

TEST_F(ConfigCloudIntakeTest, InterceptModeReachesMapAndStore) {
    MakeStore(true, false);
    ConfigCoordinator coordinator;
    coordinator.SetInterceptMode(true);
    // The default passed is the opposite of the expected value, here and after switching off, so a
    // missing key would fail the check. The separate ConfigStore object shows that the change was
    // also written to the store.
    EXPECT_TRUE(coordinator.GetConfig("interceptMode", false));
    EXPECT_TRUE(ConfigStore(false, 0).GetInterceptMode());
    coordinator.SetInterceptMode(false);
    EXPECT_FALSE(coordinator.GetConfig("interceptMode", true));
    EXPECT_FALSE(ConfigStore(false, 0).GetInterceptMode());
}

// Run only as a child process of the test below: two writers of the store on two threads, each
// looping; both must finish, and reads must go on.
TEST(ConfigWritersChild, TwoWriterThreads) {
    const char* root = std::getenv("VEYRA_WRITERS_ROOT");
    // In an ordinary run of the whole program the variable is absent and the test skips itself.
    if (!root) GTEST_SKIP() << "runs as a child process only";
    // The resolver and the machine information are process-wide, so they are set before the
    // coordinator is constructed and taken back only after the inner block has destroyed it.
    platform::SetPathResolver(std::make_shared<platform::FixedRootPathResolver>(root));
    auto machine = std::make_shared<platform::FakeMachineInfo>();
    machine->SetPlatformUUID(test::kTestMachineUuid);
    platform::SetMachineInfo(machine);
    util::ResetSystemInfoCachesForTest();
    {
        ConfigCoordinator coordinator;
        // Both threads run to the same end time, 1.5 seconds away, so their writes overlap for
        // nearly the whole period.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        std::thread tokens([&] {
            for (int i = 0; std::chrono::steady_clock::now() < until; ++i)
                coordinator.SetEnrollmentToken("enrollment-" + std::to_string(i));
        });
        // Even rounds switch the mode on and odd rounds switch it off, so each write differs from
        // the one before.
        std::thread modes([&] {
            for (int i = 0; std::chrono::steady_clock::now() < until; ++i) coordinator.SetInterceptMode(i % 2 == 0);
        });
        tokens.join();
        modes.join();
        (void)coordinator.GetConfig("interceptMode", false);
        // How many tokens were written depends on timing, so only the start of the text is
        // checked: rfind with position 0 returns 0 exactly when the value begins with
        // "enrollment-".
        EXPECT_EQ(ConfigStore(false, 0).GetEnrollmentToken().rfind("enrollment-", 0), 0u);
    }
    platform::SetMachineInfo(nullptr);
    util::ResetSystemInfoCachesForTest();
    platform::SetPathResolver(nullptr);
}

// The writers run in a child process, so that a deadlock fails the test instead of hanging it.
TEST_F(ConfigCloudIntakeTest, StoreWritersOnTwoThreadsNeverDeadlock) {
    MakeStore(true, false);
    // The child works on the store just made under this test's root. The variable carries that
    // path and also keeps the child test from skipping itself.
    const pid_t child = veyra::test::SpawnThisProgram("ConfigWritersChild.TwoWriterThreads",
                                                      {"VEYRA_WRITERS_ROOT=" + m_root.Path().string()});
    ASSERT_GT(child, 0);
    int status = 0;
    pid_t done = 0;
    // The child needs about 1.5 seconds for its loops, so 60 seconds leaves ample room for a slow
    // machine before a deadlock is assumed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // With WNOHANG, waitpid returns 0 while the child runs, its pid once it has ended and -1 on an
    // error. The last two both leave the loop, and the comparison with child below tells them
    // apart.
    while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Still 0 here means that the deadline passed. The child is killed and then waited for again,
    // so that it does not stay behind as a zombie.
    if (done == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the two store writers deadlocked";
    }
    ASSERT_EQ(done, child);
    // A child ended by a signal has no exit status, so this must hold before WEXITSTATUS is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ConfigCloudIntakeTest, StateDumpIsObfuscatedPrivateAndLeavesOutWhatItShould) {
    // Both states are needed because dpOverride appears in the dump only while tamper protection
    // is off.
    for (const bool tamper : {true, false}) {
        SCOPED_TRACE(tamper);
        std::filesystem::remove(m_plist);
        MakeStore(tamper, false);
        ConfigCoordinator coordinator;
        coordinator.SetConfigsFromTolk({{"opMode", "active"}, {"bt", "bearer-secret"}, {"et", "enroll-secret"}}, false);
        SetPreference("deviceTags", "a:b");
        // This value, signalAction, skipDisableReason and BETG must all be missing from the dump,
        // whichever state the store is in.
        SetPreference("cloudFirst", "-default-");
        SetPreference("signalAction", "dump");
        SetPreference("dpOverride", "10.0.0.1");
        SetPreference("skipDisableReason", "true");
        SetPreference("BETG", "etag");
        coordinator.WriteToObufscatedFile();
        const std::string path = m_dataDir + "/cgdp.lic";
        // The mask keeps the permission bits alone, so the file must be readable and writable by
        // its owner and closed to everyone else.
        EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        EXPECT_EQ(veyra::test::ReadFile(path).find("opMode"), std::string::npos);
        std::string text;
        // The call returns an error code, so false means success.
        ASSERT_FALSE(util::crypto::ReadObfuscatedFileContents(path, text));
        // The keys come in sorted order, and both tokens are shown as four asterisks in place of
        // their values.
        std::string expected = "-- CM state --\n-- Tolk --\nbt:****\net:****\nopMode:active\n-- registry --\n";
        expected += "deviceTags:a:b\n";
        // The deviceTags line is cut off and put back together with the dpOverride line, so the
        // net effect is one more line at the end.
        if (!tamper)
            expected = expected.substr(0, expected.size() - std::string("deviceTags:a:b\n").size()) +
                       "deviceTags:a:b\ndpOverride:10.0.0.1\n";
        EXPECT_EQ(text, expected);
    }
}

}  // namespace
}  // namespace veyra::config
