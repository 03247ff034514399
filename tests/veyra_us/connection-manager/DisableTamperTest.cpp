// The tunnel-mode rules, disable and enable, reconnect requests, tamper reasons, the latest-version
// notice and the forced update.

#include <algorithm>

#include "ManagerFakes.h"

namespace veyra::test {
namespace {

// Drives a VeyrConnectionManager by direct calls and single monitor passes, with its surroundings
// replaced by fakes. A test sets up settings, lookup answers or connection results, acts, and then
// reads the tunnel mode and the recorder, which keeps side effects as text lines. Take returns
// those lines and empties the list, so it also marks the point from which the next step is judged;
// Count and Contains leave the list as it is. Some requests take effect only in a later
// RunMonitorPass, so the number and order of passes is part of what is tested.
class ModeTest : public ManagerTest {};

TEST_F(ModeTest, ModeRules) {
    Make();
    recorder->Take();
    manager->SetTunnelMode(eTunnelDenied);
    EXPECT_EQ(recorder->Take(), (std::vector<std::string>{"ExemptSplitDns", "Driver 3"}));
    // A denial is not replaced by the failed mode, and the refused change has no side effects at
    // all.
    manager->SetTunnelMode(eTunnelFailedMode);
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelDenied);
    EXPECT_TRUE(recorder->Take().empty());

    services->networkConnected = true;
    // With the network connected, a no-network request turns into eTunnelFailedMode, and this way
    // it does leave the denial that the direct request above could not.
    manager->SetTunnelMode(ePassiveNoNetwork);
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelFailedMode);
    EXPECT_EQ(recorder->Take(), (std::vector<std::string>{"Driver 2", "Event 16"}));

    manager->SetTunnelMode(eDisabledByUser);
    recorder->Take();
    // A user's disable holds against a plain retry; only the forced one, with true as second
    // argument, ends it.
    manager->SetTunnelMode(eTunnelRetry);
    EXPECT_EQ(manager->GetTunnelMode(), eDisabledByUser);
    // No new manager is made, so the setting is read when the mode changes: this retry already
    // sends driver mode 3.
    settings->Set("failOpen", "false");
    manager->SetTunnelMode(eTunnelRetry, true);
    EXPECT_EQ(recorder->Take(), (std::vector<std::string>{"ExemptSplitDns", "Driver 3", "Event 15"}));
    manager->SetTunnelMode(eTunnelConnected);
    EXPECT_EQ(recorder->Take(), (std::vector<std::string>{"Driver 1", "FlushDnsCache", "Event 4"}));
    // A denial that carries an error reports an event first; the one at the start of the test,
    // without an error, reported none.
    manager->SetTunnelMode(eTunnelDenied, false, util::eClientAuthDeny);
    EXPECT_EQ(recorder->Take(), (std::vector<std::string>{"Event 18", "ExemptSplitDns", "Driver 3"}));
    // The driver mode is passed on as given, with no event and no change to the number.
    manager->SetDriverMode(7);
    EXPECT_EQ(recorder->Take(), (std::vector<std::string>{"Driver 7"}));
    EXPECT_STREQ(TunnelModeName(10), "eTunnelFailed");
    EXPECT_STREQ(TunnelModeName(11), "Unrecognized TunnelMode, code needs to be updated");
}

TEST_F(ModeTest, NoNetworkBlocksWhenFailClosed) {
    // Passes in fail-open; in fail-closed nothing may leave directly when the network comes back
    // before the tunnel is up.
    for (const char* failOpen : {"true", "false"}) {
        settings->Set("failOpen", failOpen);
        // A new manager for each round, so the second does not start in the mode the first one
        // ended in.
        Make();
        services->networkConnected = false;
        recorder->Take();
        manager->SetTunnelMode(ePassiveNoNetwork);
        EXPECT_EQ(manager->GetTunnelMode(), ePassiveNoNetwork);
        const auto calls = recorder->Take();
        const bool open = std::string(failOpen) == "true";
        // Both driver modes are counted, so a round also fails when the wrong one is sent beside
        // the right one.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "Driver 2"), open ? 1 : 0) << failOpen;
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "Driver 3"), open ? 0 : 1) << failOpen;
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "Event 9"), 1) << failOpen;
    }
}

TEST_F(ModeTest, UserDisableWaitsForTheConnectPassAndEnableForcesRetry) {
    settings->Set("enableUDP", "false");
    Make();
    EnterRetry();
    manager->RunMonitorPass();
    ASSERT_EQ(manager->GetTunnelMode(), eTunnelConnected);
    // The mode goes back to retry while tunnel 1 still exists; the disable below has to arrive in
    // this state.
    manager->SetTunnelMode(eTunnelRetry);
    recorder->Take();

    // Name and reason come before DisableByUser, because the disconnect event it sends at once is
    // built from them.
    manager->SetDisabledByUserName("alice");
    manager->SetDisableReason("meeting");
    manager->DisableByUser(0);
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelRetry);
    EXPECT_EQ(recorder->Count("Disconnect Tunnel#1 Disabled by alice: meeting|alice|Disabled|meeting|now"), 1);
    // The status shows the disable at once.
    delegate->status = 2;
    manager->SendStatusToNotifier();
    EXPECT_NE(services->Records().back().first.find("\"cs\":10"), std::string::npos);

    manager->RunMonitorPass();
    EXPECT_EQ(manager->GetTunnelMode(), eDisabledByUser);
    EXPECT_TRUE(manager->Pool().Empty());
    // The pass reconnected before the disable took effect: the event goes out again on the new tunnel.
    EXPECT_TRUE(recorder->Contains("Disconnect Tunnel#2 Disabled by alice: meeting|alice|Disabled|meeting|now"));
    EXPECT_FALSE(recorder->Contains("Event 5"));

    // A second disable and new texts change nothing while disabled; a reconnect only notifies.
    manager->SetDisabledByUserName("bob");
    manager->DisableByUser(0);
    manager->TryToReconnect("bob");
    EXPECT_TRUE(recorder->Contains(
        "NotifyUser Veyr Agent disabled: Veyr Agent is currently disabled. No reconnect will occur"));
    EXPECT_EQ(manager->GetTunnelMode(), eDisabledByUser);

    recorder->Take();
    // This leaves the disabled mode, which a plain SetTunnelMode(eTunnelRetry) cannot do.
    manager->EnableByUser();
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelRetry);
    EXPECT_TRUE(recorder->Contains("RequestTolkCheck"));
    EXPECT_TRUE(recorder->Contains("Event 15"));
}

TEST_F(ModeTest, AutoEnableAfterTheConfiguredMinutesCappedAtOneDay) {
    struct Case {
        const char* minutes;
        int64_t enableAfterMinutes;  // 0: never
    } cases[] = {{"0", 0}, {"5", 5}, {"5000", 1440}};
    for (const auto& c : cases) {
        settings->Set("autoEnableMinutes", c.minutes);
        Make();
        // The mode changes within the call here, with no monitor pass, unlike the disable that
        // arrives during a retry.
        manager->DisableByUser(1);
        ASSERT_EQ(manager->GetTunnelMode(), eDisabledByUser);
        const int64_t minute = 60LL * 1000000000LL;
        // The ticker counts nanoseconds. It is moved to one minute before the limit and then two
        // further: for "5" to 4 and 6 minutes, for "5000" to 1439 and 1441 because of the cap, and
        // for "0" to 2999 and 3001, where neither may enable.
        ticker->now += (c.enableAfterMinutes == 0 ? 3000 : c.enableAfterMinutes) * minute - minute;
        EXPECT_FALSE(manager->ShouldAutoEnable(eDisabledByUser)) << c.minutes;
        ticker->now += 2 * minute;
        EXPECT_EQ(manager->ShouldAutoEnable(eDisabledByUser), c.enableAfterMinutes != 0) << c.minutes;
        if (c.enableAfterMinutes != 0) {
            // Emptied first, so the message must come from the pass itself and not from the
            // questions asked above.
            recorder->Take();
            manager->RunMonitorPass();
            EXPECT_EQ(manager->GetTunnelMode(), eTunnelRetry) << c.minutes;
            EXPECT_TRUE(recorder->Contains("DIAG Automatically reenabled Veyr Agent"));
        }
    }
}

TEST_F(ModeTest, ReconnectRequesters) {
    settings->Set("enableUDP", "false");
    settings->hideNames = true;
    // An empty requester counts as a program. With names hidden "bob" becomes "Suppressed", while
    // "__GRDUser__" goes out unchanged. The fourth field, which holds the reason in a disable,
    // stays empty.
    struct Case {
        std::string requester;
        std::string event;
        std::string diag;
    } cases[] = {
        {"__GRDUser__", "Manually reconnected by user|__GRDUser__|Reconnect||queued",
         "Manual reconnect to Veyr initiated"},
        {"", "Programmatically Reconnected||Reconnect||queued", "Programmatic reconnect to Veyr initiated"},
        {"bob", "Reconnected by Suppressed|Suppressed|Reconnect||queued", "Manual reconnect to Veyr initiated"},
    };
    for (const auto& c : cases) {
        Make();
        EnterRetry();
        manager->RunMonitorPass();
        recorder->Take();
        manager->TryToReconnect(c.requester);
        // Tunnels are numbered as they are created, so the count names the newest one, which has
        // to get the event.
        EXPECT_TRUE(recorder->Contains("Disconnect Tunnel#" + std::to_string(factory->created.size()) + " " + c.event))
            << c.requester;
        EXPECT_TRUE(recorder->Contains("DIAG " + c.diag));
        EXPECT_TRUE(
            recorder->Contains("DIAG Veyr Agent has closed the connection. A new connection attempt will be made."));
        EXPECT_EQ(manager->GetTunnelMode(), eTunnelRetry);
    }
}

TEST_F(ModeTest, AdministratorDisableAndItsExpiry) {
    settings->Set("enableUDP", "false");
    Make();
    EnterRetry();
    // The pass takes the end time from the lookup and, as it lies ahead of the clock, disables
    // instead of making an attempt.
    lookup->disabledUntil = clock->SystemNow() + std::chrono::minutes(10);
    manager->RunMonitorPass();
    EXPECT_EQ(manager->GetTunnelMode(), eDisabledByAdmin);
    EXPECT_TRUE(recorder->Contains("Event 10"));
    EXPECT_TRUE(factory->Attempts().empty());
    // Eleven minutes pass the ten-minute limit, but the mode changes only when the next pass looks
    // at the clock.
    clock->Advance(std::chrono::minutes(11));
    recorder->Take();
    manager->RunMonitorPass();
    EXPECT_TRUE(recorder->Contains("DIAG Administrator disable expired"));
    EXPECT_TRUE(recorder->Contains("RequestTolkCheck"));
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelRetry);
    // The pass that saw the expiry only went back to retry; connecting takes another one.
    manager->RunMonitorPass();
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelConnected);
}

class TamperTest : public ManagerTest {};

// The reasons are bits in one mask: hosts file 1, configuration store 2, certificate 4. Here 2 is
// set, then 1 gives 3; clearing 1 leaves 2 and the denial, and clearing 2 leaves 0, which returns
// the manager to retry.
TEST_F(TamperTest, EachBitSetAndCleared) {
    Make();
    EnterRetry();
    // Configuration store: always denied, reported once.
    manager->SetTamperDetectionReason(eTamperConfigStore);
    manager->SetTamperDetectionReason(eTamperConfigStore);
    EXPECT_EQ(recorder->Count("DIAG Connection to Veyr will not be attempted because of CS tampering"), 1);
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelDenied);
    EXPECT_TRUE(recorder->Contains("Event 17"));
    // Hosts file on top; clearing it keeps the denial while bit 2 remains.
    manager->SetTamperDetectionReason(eTamperHostsFile);
    EXPECT_EQ(manager->GetTamperDetectionReason(), 3u);
    manager->ClearTamperDetectionReason(eTamperHostsFile);
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelDenied);
    manager->ClearTamperDetectionReason(eTamperConfigStore);
    EXPECT_EQ(manager->GetTamperDetectionReason(), 0u);
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelRetry);

    // Hosts file: the monitor clears it once a lookup succeeds again.
    lookup->lastError = AgentError(util::eHostFileTampering);
    lookup->result = 7;
    // The pass sets the hosts file bit itself from the lookup's error; nobody calls
    // SetTamperDetectionReason here.
    manager->RunMonitorPass();
    EXPECT_EQ(manager->GetTamperDetectionReason(), 1u);
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelDenied);
    manager->RunMonitorPass();
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelDenied);
    lookup->lastError = {};
    lookup->result = 9;
    // The lookup is also made while denied, or the recovery would go unnoticed. This pass only
    // clears the bit and returns to retry.
    manager->RunMonitorPass();
    EXPECT_EQ(manager->GetTamperDetectionReason(), 0u);
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelRetry);
}

TEST_F(TamperTest, InvalidCertificateClearedByALaterValidOneAndReportedAgain) {
    settings->Set("enableUDP", "false");
    Make();
    EnterRetry();
    // One result is used up by one attempt; with none left an attempt succeeds, which is how the
    // next pass connects.
    factory->results = {AgentError(util::eInvalidServerCertificate)};
    manager->RunMonitorPass();
    EXPECT_EQ(manager->GetTamperDetectionReason(), 4u);
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelDenied);
    EXPECT_EQ(recorder->Count("DIAG Veyr connection failure - certificate is invalid"), 1);

    // The user asks for a reconnect; the datapod now shows a valid certificate.
    manager->TryToReconnect("");
    manager->RunMonitorPass();
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelConnected);
    EXPECT_EQ(manager->GetTamperDetectionReason(), 0u);

    // A later bad certificate is reported again.
    manager->TryToReconnect("");
    factory->results = {AgentError(util::eInvalidServerCertificate)};
    manager->RunMonitorPass();
    EXPECT_EQ(manager->GetTamperDetectionReason(), 4u);
    // The recorder is not emptied in this test, so 2 includes the first report. The second is due
    // because the valid certificate had cleared the bit.
    EXPECT_EQ(recorder->Count("DIAG Veyr connection failure - certificate is invalid"), 2);
}

// Without the protection the bit is not kept: the mask stays 0 and the mode is passive instead of
// denied.
TEST_F(TamperTest, InvalidCertificateWithoutTamperProtectionGoesPassive) {
    settings->Set("tamperProtection", "false");
    Make();
    manager->SetTamperDetectionReason(eTamperCertificate);
    EXPECT_EQ(manager->GetTunnelMode(), ePassiveTampering);
    EXPECT_EQ(manager->GetTamperDetectionReason(), 0u);
    EXPECT_TRUE(recorder->Contains("DIAG Veyr connection failure - certificate is invalid but TD is disabled"));
    EXPECT_TRUE(recorder->Contains("Event 11"));
}

class UpdateNoticeTest : public ManagerTest {};

TEST_F(UpdateNoticeTest, LatestVersionNoticeOncePerVersion) {
    Make();
    settings->Set("latestVeyraVersion", "4.2.0");
    manager->SendLVIToNotifiers();  // no address: nothing
    settings->Set("latestVeyraUrl", "https://updates.example/4.2.0");
    for (int tick = 0; tick < 5; ++tick) manager->SendLVIToNotifiers();
    EXPECT_EQ(recorder->Count("LVI 4.2.0 https://updates.example/4.2.0 prompt"), 1);
    // Version and address change with no call between them, so the manager does not see the new
    // version with the old address.
    settings->Set("latestVeyraVersion", "4.3.0");
    settings->Set("latestVeyraUrl", "https://updates.example/4.3.0");
    for (int tick = 0; tick < 5; ++tick) manager->SendLVIToNotifiers();
    EXPECT_EQ(recorder->Count("LVI 4.3.0 https://updates.example/4.3.0 prompt"), 1);
}

TEST_F(UpdateNoticeTest, ForcedUpdateIsRefusedWithoutAnUpdater) {
    Make();
    settings->Set("latestVeyraVersion", "9.9.9");
    settings->Set("latestVeyraUrl", "https://updates.example/9.9.9");
    settings->Set("latestVeyraForceUpdate", "true");
    for (int tick = 0; tick < 3; ++tick) manager->SendLVIToNotifiers();
    EXPECT_EQ(recorder->Count("DIAG Forced update to version 9.9.9 refused: no updater that checks the installer's "
                              "signature is available"),
              1);
    // Take empties the list, so this comes after the count. With position 0, rfind gives npos
    // unless the line begins with "LVI": a refused update is not offered as a notice instead.
    for (const auto& line : recorder->Take()) EXPECT_EQ(line.rfind("LVI", 0), std::string::npos) << line;
}

// Counts the downloads and notes each path it is told to start. Download hands out the path preset
// in file, and Start succeeds unless startResult is set.
class RecordingUpdater final : public ForcedUpdater {
public:
    error_code Download(std::string& path) override {
        ++downloads;
        path = file;
        return {};
    }
    error_code Start(const std::string& path) override {
        started.push_back(path);
        return startResult;
    }
    std::string file;
    int downloads = 0;
    std::vector<std::string> started;
    error_code startResult;
};

TEST_F(UpdateNoticeTest, ForcedUpdateThroughTheUpdaterDownloadsOnceAndPausesWithoutTheLock) {
    auto updater = std::make_shared<RecordingUpdater>();
    char pattern[] = "/tmp/connmgr-updater-XXXXXX";
    // mkstemp writes the name it chose into pattern, so from here on pattern is the path of an
    // existing, empty file.
    const int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    updater->file = pattern;
    settings->Set("enableUDP", "false");
    settings->Set("latestVeyraVersion", "9.9.9");
    // No address is set, unlike in the tests above: with an updater present the forced update goes
    // ahead without one.
    settings->Set("latestVeyraForceUpdate", "true");
    // The updater is part of the environment the manager is created from, so it is added before
    // Create.
    auto env = Environment();
    env.updater = updater;
    manager = VeyrConnectionManager::Create(delegate.get(), env);
    for (int tick = 0; tick < 3; ++tick) manager->SendLVIToNotifiers();
    EXPECT_EQ(updater->downloads, 1);
    EnterRetry();
    manager->RunMonitorPass();
    // The ticks above do the download; after the monitor pass the updater has been started exactly
    // once, with the downloaded path.
    EXPECT_EQ(updater->started, std::vector<std::string>{pattern});
    EXPECT_EQ(clock->sleeps, std::vector<std::chrono::milliseconds>{std::chrono::seconds(5)});
    EXPECT_TRUE(recorder->Contains("DIAG Starting update (forced) to version 9.9.9"));
    ::unlink(pattern);
}

}  // namespace
}  // namespace veyra::test
