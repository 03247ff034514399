// The status model against a fake agent: documents kept and announced on the main loop, the settings
// request, route detection, the lost connection as the model and the icon both show it, the user's
// commands, a stop from the client's own thread, the installer's notifications and their paths.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "status_us/ModelTestSupport.h"
#include "status_us/StatusHolder.h"
#include "support/TraceCapture.h"

namespace veyra::status {
namespace {

using namespace std::chrono_literals;
using test::Byte;
using test::Int32Bytes;
using test::Num;
using test::Str;

// Drives the status model through a fake agent: a test publishes an encoded notification, pumps
// the main loop until the model posts its event, then checks the model's getters or the commands
// the agent received. Both the event list and the command list grow through a test, so checks
// start from a mark or count the commands from the beginning. Clock, network state, configuration
// and factories are replaced through the rig. The last tests build their own rig, because their
// hooks have to be in place before the model is created.
std::vector<std::string> Parts(std::initializer_list<std::string> parts) { return parts; }

// The tests compare this text with GetStatusInfoJSON character for character, so the model must
// keep the document as it came. Its cs of 3 is what the icon tests expect to see as connected.
constexpr const char* kFullStatus = R"({"cs":3,"ct":"2024-05-01T10:20:30Z","ama":"true","ztna":"","m":[]})";

class VeyraModelTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_rig.Start()); }
    // The parts are joined as they are, so callers must encode each one with Str, Num or Byte.
    // Nothing is waited for here; the caller waits for the event it expects.
    void Publish(const std::vector<std::string>& parts) {
        std::string json = "[" + Str("ALL");
        for (const auto& part : parts) json += "," + part;
        m_rig.agent->Publish(json + "]");
    }
    test::ModelRig m_rig;
};

TEST_F(VeyraModelTest, DocumentsAreKeptAndAnnouncedOnceEachAndSettingsAreAskedForUntilTheyCome) {
    auto& model = *m_rig.model;
    EXPECT_TRUE(model.ConnectedToDaemon());
    // The connection must be the very first event posted, before any document.
    EXPECT_EQ(m_rig.PostedSoFar()[0].info.at(kConnectedKey), "1");
    const auto used = m_rig.agent->WaitForCommands(2001, 1, 5s);
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0].parts, Parts({Int32Bytes(2001), "true", "Using network extension"}));

    const std::size_t mark = m_rig.PostedSoFar().size();
    Publish({Num(1), Str(kFullStatus)});
    ASSERT_GE(m_rig.WaitPosted(kVeyraStatusChanged, 5s, mark), 0);
    EXPECT_EQ(model.GetStatusInfoJSON(), kFullStatus);
    EXPECT_EQ(m_rig.agent->WaitForCommands(2002, 1, 5s).size(), 1u);
    // Repeats of a document already held are dropped: two equal status documents and two equal
    // settings documents end in one announcement of each kind.
    Publish({Num(1), Str(kFullStatus)});
    Publish({Num(2), Str("")});
    Publish({Num(2), Str("{\"p\":[]}")});
    Publish({Num(2), Str("{\"p\":[]}")});
    m_rig.Pump(1500ms);
    EXPECT_EQ(m_rig.Count(kVeyraStatusChanged, mark), 1u);
    EXPECT_EQ(m_rig.Count(kVeyraSettingsChanged, mark), 1u);
    EXPECT_EQ(model.GetSettingsJSON(), "{\"p\":[]}");
    // Each status document asked until the settings came (the repeated one too); now a new status
    // asks for nothing.
    EXPECT_EQ(m_rig.agent->WaitForCommands(2002, 2, 3s).size(), 2u);
    Publish({Num(1), Str("{\"cs\":4}")});
    // The search starts at mark + 2 to pass the status and the settings event already counted.
    // From mark, the old status event would end the wait at once.
    ASSERT_GE(m_rig.WaitPosted(kVeyraStatusChanged, 5s, mark + 2), 0);
    m_rig.Pump(300ms);
    // Asking for a third 2002 with a short wait and still getting two shows that no further
    // request went out.
    EXPECT_EQ(m_rig.agent->WaitForCommands(2002, 3, 100ms).size(), 2u);
    // An empty status document after a non-empty one is kept and announced.
    const std::size_t empty = m_rig.PostedSoFar().size();
    Publish({Num(1), Str("")});
    ASSERT_GE(m_rig.WaitPosted(kVeyraStatusChanged, 5s, empty), 0);
    EXPECT_EQ(model.GetStatusInfoJSON(), "");
}

TEST_F(VeyraModelTest, TheOtherNotificationsAreKeptAndAnnounced) {
    auto& model = *m_rig.model;
    const std::size_t mark = m_rig.PostedSoFar().size();
    Publish({Num(12), Byte(1)});
    Publish({Num(5), Str("T"), Str("M"), Str("https://x"), Num(0)});
    Publish({Num(11)});
    Publish({Num(14)});
    Publish({Num(15), Str("/home/u/saml")});
    Publish({Num(16), Str("/home/u/../../etc/cookies")});
    // The cookie event belongs to the last document published, so once it is there the earlier
    // ones can be compared as one ordered list.
    ASSERT_GE(m_rig.WaitPosted(kVeyraDumpCookies, 5s, mark), 0);
    std::vector<std::string> names;
    for (std::size_t i = mark; i < m_rig.PostedSoFar().size(); ++i) names.push_back(m_rig.PostedSoFar()[i].name);
    EXPECT_EQ(names, (std::vector<std::string>{kVeyraAuthRequired, kVeyraUserNotification, kVeyraEmulateUpdateClick,
                                               kVeyraEnableWebViewDevTools, kVeyraSamlLogout, kVeyraDumpCookies}));
    EXPECT_TRUE(model.SkipAuthCertValidation());
    EXPECT_EQ(m_rig.PostedSoFar()[mark + 1].info, (UserInfo{{"title", "T"}, {"message", "M"}, {"url", "https://x"}}));
    EXPECT_EQ(model.GetSamlSessionPath(), "/home/u/saml");
    // A path that climbs out is not passed on.
    EXPECT_EQ(model.GetDumpCookiesPath(), "");
    // The trace switch follows the agent.
    Publish({Num(8), Byte(1)});
    // Polls for up to 2 seconds (200 times 10 ms) without pumping, so the switch has to take
    // effect without help from the main loop.
    for (int i = 0; i < 200 && !logging::TraceEnabled().load(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(logging::TraceEnabled().load());
    Publish({Num(8), Byte(0)});
    for (int i = 0; i < 200 && logging::TraceEnabled().load(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(logging::TraceEnabled().load());
}

TEST_F(VeyraModelTest, RouteDetectionReloadsAfterTheFourthNoNetworkStatusAndThenRestsAMinute) {
    const std::size_t mark = m_rig.PostedSoFar().size();
    // The counter n makes each document different, since an equal one would be dropped as a
    // repeat. These three stay one short of the reload.
    for (int i = 0; i < 3; ++i) Publish({Num(1), Str("{\"cs\":5,\"n\":" + std::to_string(i) + "}")});
    m_rig.Pump(1000ms);
    EXPECT_EQ(m_rig.Count(kVeyraReloadExt, mark), 0u);
    // Without a network of the machine's own the document neither counts nor resets.
    m_rig.network = util::NetworkState::Disconnected;
    Publish({Num(1), Str("{\"cs\":5,\"n\":9}")});
    m_rig.Pump(500ms);
    m_rig.network = util::NetworkState::Connected;
    // This is the fourth document that counts: n of 0, 1 and 2 came before, and the one with 9
    // arrived while the machine was offline.
    Publish({Num(1), Str("{\"cs\":5,\"n\":3}")});
    ASSERT_GE(m_rig.WaitPosted(kVeyraReloadExt, 5s, mark), 0);
    const auto logged = m_rig.agent->WaitForCommands(2001, 2, 5s);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[1].parts, Parts({Int32Bytes(2001), "true", "Reloading network extension for VPN"}));
    // Within the minute a good status resets the count but reloading stays barred.
    m_rig.clock += 30;
    Publish({Num(1), Str("{\"cs\":3}")});
    for (int i = 0; i < 5; ++i) Publish({Num(1), Str("{\"cs\":5,\"m\":" + std::to_string(i) + "}")});
    m_rig.Pump(1000ms);
    EXPECT_EQ(m_rig.Count(kVeyraReloadExt, mark), 1u);
    // After it, a good status allows it again; a limit of 1 reloads on the first.
    m_rig.clock += 61;
    m_rig.SetConfig("uiRouteDetectRetries", "1");
    Publish({Num(1), Str("{\"cs\":3,\"again\":1}")});
    Publish({Num(1), Str("{\"cs\":5,\"again\":1}")});
    // The inner call finds the index of the first reload without waiting, and the outer one
    // searches from the place after it, so the old event can't pass for the new one.
    ASSERT_GE(m_rig.WaitPosted(kVeyraReloadExt, 5s,
                               static_cast<std::size_t>(m_rig.WaitPosted(kVeyraReloadExt, 0ms, mark)) + 1),
              0);
}

TEST_F(VeyraModelTest, ALostConnectionShowsTheSameStateInTheModelAndTheIcon) {
    auto& model = *m_rig.model;
    // The holder reads from the same model, and the test calls ParseStatusInfo before it looks at
    // the holder's status or icon.
    StatusHolder holder(m_rig.model);
    Publish({Num(1), Str(kFullStatus)});
    ASSERT_GE(m_rig.WaitPosted(kVeyraStatusChanged, 5s), 0);
    EXPECT_TRUE(holder.ParseStatusInfo());
    EXPECT_EQ(holder.Icon(), eIconConnected);
    EXPECT_EQ(model.GetConnectionStatus(), 3);

    // Each case gives the state at the moment the connection drops and the status both sides must
    // then show. Of the three, only load state 2 with no network gives 5 and the passive icon; the
    // other two give 12.
    struct Case {
        int32_t loadState;
        util::NetworkState network;
        int64_t status;
        ConnStatusIcon icon;
    };
    for (const Case c : {Case{1, util::NetworkState::Disconnected, 12, eIconDisconnected},
                         Case{2, util::NetworkState::Disconnected, 5, eIconPassive},
                         Case{2, util::NetworkState::Connected, 12, eIconDisconnected}}) {
        SCOPED_TRACE(c.status);
        // Load state and network are set before the agent stops, because the status shown after
        // the loss depends on them.
        model.SetNetextLoadState(c.loadState, "");
        m_rig.network = c.network;
        const std::size_t mark = m_rig.PostedSoFar().size();
        m_rig.agent->Stop();
        const int lost = m_rig.WaitPosted(kVeyraStatusChanged, 15s, mark);
        ASSERT_GE(lost, 0);
        // A wait of 0 ms requires the connection event to be there already when the status event
        // arrives, and the comparison below fixes their order.
        const int conn = m_rig.WaitPosted(kVeyraDCommConnChanged, 0ms, mark);
        ASSERT_GE(conn, 0);
        EXPECT_LT(conn, lost);
        EXPECT_EQ(m_rig.PostedSoFar()[static_cast<std::size_t>(conn)].info.at(kConnectedKey), "0");
        EXPECT_FALSE(model.ConnectedToDaemon());
        EXPECT_EQ(model.GetStatusInfoJSON(), "");
        holder.ParseStatusInfo();
        EXPECT_EQ(model.GetConnectionStatus(), c.status);
        EXPECT_EQ(holder.CurrentStatus().connectionStatus, c.status);
        EXPECT_EQ(holder.Icon(), c.icon);
        // Ties the holder's icon to the mapping applied to the model's own status, so the two
        // can't drift apart unnoticed.
        EXPECT_EQ(holder.Icon(), IconKindFor(model.GetConnectionStatus()));
        // Back again.
        m_rig.agent = std::make_unique<test::FakeAgent>(m_rig.RunPath());
        // Starting at the status event of the loss skips the earlier "0" event, so this one has to
        // be the reconnection.
        ASSERT_GE(m_rig.WaitPosted(kVeyraDCommConnChanged, 15s, static_cast<std::size_t>(lost)), 0);
        // The agent must have its subscriber back before the next document is published, or the
        // document could reach nobody.
        ASSERT_TRUE(m_rig.WaitSubscribed());
        const std::size_t back = m_rig.PostedSoFar().size();
        Publish({Num(1), Str(kFullStatus)});
        ASSERT_GE(m_rig.WaitPosted(kVeyraStatusChanged, 5s, back), 0);
        holder.ParseStatusInfo();
        EXPECT_EQ(holder.Icon(), eIconConnected);
    }
    // A document that does not decode sets both to 0.
    const std::size_t bad = m_rig.PostedSoFar().size();
    // Here cs is a string, where the other documents carry a number. The document is still
    // announced, but the status falls to 0 instead of being read as 3.
    Publish({Num(1), Str("{\"cs\":\"3\"}")});
    ASSERT_GE(m_rig.WaitPosted(kVeyraStatusChanged, 5s, bad), 0);
    holder.ParseStatusInfo();
    EXPECT_EQ(holder.CurrentStatus().connectionStatus, 0);
    EXPECT_EQ(model.GetConnectionStatus(), 0);
    EXPECT_EQ(holder.Icon(), eIconDisconnected);
}

TEST_F(VeyraModelTest, CommandsGoToTheAgentWhileConnectedAndOtherwiseOnlyTraceAndAlert) {
    auto& model = *m_rig.model;
    model.SendReconnect();
    model.SendDisableCommand(true, "meeting");
    model.SendDisableAcceleratedMode(false);
    model.SendDisableZTNA(true);
    model.SendDiagLogMessage("a line");
    // The commands travel asynchronously. Waiting for the 2012 and for the last 2001 ensures that
    // all of them have arrived before the list is copied.
    const auto ztna = m_rig.agent->WaitForCommands(2012, 1, 5s);
    ASSERT_EQ(ztna.size(), 1u);
    // The diagnostic line is the third 2001, after the connection's own "Using network extension".
    ASSERT_EQ(m_rig.agent->WaitForCommands(2001, 3, 5s).size(), 3u);
    std::vector<std::vector<std::string>> sent;
    for (const auto& command : m_rig.agent->Commands())
        if (command.Id() > 2000 && command.Id() != 2006) sent.push_back(command.parts);
    // Five calls make six commands, since a reconnect sends a log line and then 2004; the
    // connection's own line is the seventh. The check also keeps size() - 6 below from wrapping
    // around.
    ASSERT_GE(sent.size(), 7u);
    EXPECT_EQ(sent[sent.size() - 6], Parts({Int32Bytes(2001), "false", "The reconnect button was just hit"}));
    EXPECT_EQ(sent[sent.size() - 5], Parts({Int32Bytes(2004), "Tester"}));
    EXPECT_EQ(sent[sent.size() - 4], Parts({Int32Bytes(2008), "true", "meeting", "Tester"}));
    EXPECT_EQ(sent[sent.size() - 3], Parts({Int32Bytes(2003), "false", "Tester"}));
    EXPECT_EQ(sent[sent.size() - 2], Parts({Int32Bytes(2012), "true", "Tester"}));
    EXPECT_EQ(sent[sent.size() - 1], Parts({Int32Bytes(2001), "true", "a line"}));

    test::TraceCapture trace;
    // After Stop there is no connector. The four action calls must each leave a trace line, and
    // the user gets an alert.
    model.Stop();
    const std::size_t mark = m_rig.PostedSoFar().size();
    model.SendReconnect();
    model.SendDisableCommand(false, "");
    model.SendDisableZTNA(false);
    model.SendDisableAcceleratedMode(true);
    model.SendDiagLogMessage("dropped");
    ASSERT_GE(m_rig.WaitPosted(kVeyraShowAlert, 2s, mark), 0);
    // Reading at mark expects the alert to be the first event posted after the stop.
    EXPECT_EQ(m_rig.PostedSoFar()[mark].info.at("message"),
              "This action can't be performed because the Veyr Agent daemon is not currently running.");
    EXPECT_EQ(trace.Count("Connector is NULL, can't send reconnect"), 1u);
    EXPECT_EQ(trace.Count("Connector is NULL, can't send disable command"), 1u);
    EXPECT_EQ(trace.Count("Connector is NULL, can't send disable ZTNA command"), 1u);
    EXPECT_EQ(trace.Count("Connector is NULL, can't send disable accelerated mode command"), 1u);
}

// An action the agent refuses is told to the user with the agent's reason (an alert, which the
// application shows on the desktop) and written to the agent's diagnostic log.
TEST_F(VeyraModelTest, AnActionTheAgentRefusesIsToldToTheUserWithTheReason) {
    auto& model = *m_rig.model;
    // Tells the agent how to answer each command id from now on. Code and type are the same in all
    // four, so the different texts can only come from the reason.
    m_rig.agent->Control(R"({"op":"refuse","id":2012,"code":6,"type":1,"reason":"no login session"})");
    m_rig.agent->Control(R"({"op":"refuse","id":2004,"code":6,"type":1,"reason":"not allowed by policy"})");
    // No reason is given here, which must produce the general wording that the daemon refused it.
    m_rig.agent->Control(R"({"op":"refuse","id":2008,"code":6,"type":1})");
    m_rig.agent->Control(R"({"op":"refuse","id":2003,"code":6,"type":1,"reason":"for another user"})");
    struct Case {
        std::function<void()> send;
        std::string message;
    };
    // The flag also shapes the text: SendDisableCommand(false) is a request to enable, so its
    // refusal says "can't be enabled".
    const std::vector<Case> cases = {
        {[&] { model.SendDisableZTNA(true); },
         "ZTNA can't be disabled because your account has no login session on this computer."},
        {[&] { model.SendReconnect(); },
         "The tunnel can't be reconnected because your organisation's policy does not allow it."},
        {[&] { model.SendDisableCommand(false, ""); },
         "Orvalle Veyr Agent can't be enabled because the Veyr Agent daemon refused it."},
        {[&] { model.SendDisableAcceleratedMode(true); },
         "Accelerated mode can't be disabled because it was asked for another user."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const std::size_t mark = m_rig.PostedSoFar().size();
        c.send();
        const int alert = m_rig.WaitPosted(kVeyraShowAlert, 5s, mark);
        ASSERT_GE(alert, 0);
        EXPECT_EQ(m_rig.PostedSoFar()[static_cast<std::size_t>(alert)].info.at("message"), c.message);
        bool logged = false;
        // The log line is a separate command and may arrive after the alert, so it is looked for
        // up to 100 times at 50 ms, about 5 seconds.
        for (int i = 0; i < 100 && !logged; ++i) {
            for (const auto& command : m_rig.agent->Commands())
                logged = logged || command.parts == Parts({Int32Bytes(2001), "true", c.message});
            if (!logged) std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(logged);
    }
    // An accepted action tells nothing: the refusal after it is the only alert (commands are answered
    // in order).
    m_rig.agent->Control(R"({"op":"refuse","id":2012,"code":0})");
    const std::size_t mark = m_rig.PostedSoFar().size();
    model.SendDisableZTNA(false);
    model.SendReconnect();
    ASSERT_GE(m_rig.WaitPosted(kVeyraShowAlert, 5s, mark), 0);
    EXPECT_EQ(m_rig.Count(kVeyraShowAlert, mark), 1u);
    // The first 2012 is the refused one from the loop above, the second the accepted one.
    EXPECT_EQ(m_rig.agent->WaitForCommands(2012, 2, 5s).size(), 2u);
}

TEST_F(VeyraModelTest, QueriesOfTheInterfaceCode) {
    auto& model = *m_rig.model;
    // Values outside the range are stored as 0: 17 and -1 fall back, while 16 is kept as it is. Of
    // the values tried, only 10 counts as disabled.
    for (const auto& [value, expected] :
         std::vector<std::pair<int64_t, int64_t>>{{17, 0}, {-1, 0}, {16, 16}, {10, 10}}) {
        model.SetConnectionStatus(value);
        EXPECT_EQ(model.GetConnectionStatus(), expected);
        EXPECT_EQ(model.CurrentlyDisabled(), value == 10);
    }
    // Before a load state has been set, the model already reports that the user must allow the
    // extension; state 2 ends that.
    EXPECT_TRUE(model.UserNeedsToAllowNetext());
    model.SetNetextLoadState(3, "failed to start");
    EXPECT_EQ(model.GetNetextLoadState(), 3);
    EXPECT_EQ(model.GetNetextLoadDesc(), "failed to start");
    model.SetNetextLoadState(2, "");
    EXPECT_FALSE(model.UserNeedsToAllowNetext());
    // A non-empty text turns the session on, even "false". The ephemeral kind needs the exact
    // lower-case word, so "Ephemeral" gives an ordinary session.
    for (const auto& [value, use, ephemeral] : std::vector<std::tuple<std::string, bool, bool>>{
             {"", false, false}, {"false", true, false}, {"ephemeral", true, true}, {"Ephemeral", true, false}}) {
        m_rig.SetConfig("samlWebAuth", value);
        EXPECT_EQ(model.UseAuthSession(), use) << value;
        EXPECT_EQ(model.AuthSessionIsEphemeral(), ephemeral) << value;
    }
    const std::string data = m_rig.Scratch() + "/data";
    std::ofstream(data + "/veyr-agent-log-20240101.log") << std::string(600000, 'a');
    std::ofstream(data + "/veyr-agent-log-20240102.log") << std::string(500000, 'b');
    std::ofstream(data + "/veyr-agent.log") << std::string(5000000, 'c');
    // The two dated logs add up to 1,100,000 bytes, which is 1 MB rounded down, though neither
    // reaches it alone: sizes are summed before dividing. The 5,000,000 bytes of the undated log
    // would give more, so that file is not counted.
    EXPECT_EQ(model.GetTotalSizeOfDiagLogsInMB(), 1u);
    const std::size_t mark = m_rig.PostedSoFar().size();
    model.DoUserNotification("Title", "Text");
    ASSERT_GE(m_rig.WaitPosted(kVeyraUserNotification, 2s, mark), 0);
    EXPECT_EQ(m_rig.PostedSoFar()[mark].info, (UserInfo{{"title", "Title"}, {"message", "Text"}, {"url", ""}}));
}

// Posts synchronously on the posting thread: an observer then runs on the client's command thread.
class SynchronousBus final : public ModelEventBus {
public:
    void Post(const std::string& name, UserInfo info) override {
        if (observer) observer(name, info);
    }
    // Ignores the name and keeps a single observer: a later registration replaces the earlier one,
    // and every event goes to it. Post drops events while none is set.
    void AddObserver(const std::string&, Observer o) override { observer = std::move(o); }
    Observer observer;
};

TEST(VeyraModelLifecycleTest, StoppedFromItsOwnNotificationTheClientEndsOnAnotherThread) {
    test::ModelRig rig;
    auto bus = std::make_shared<SynchronousBus>();
    rig.environment.bus = bus;
    // A weak pointer lets the test see when the last owner lets go of the connector without
    // keeping it alive itself.
    std::weak_ptr<NotificationClientConnector> connector;
    // The rig's own factory is kept and wrapped, so the connector is still the usual one and the
    // test merely notes it.
    auto make = rig.environment.makeConnector;
    rig.environment.makeConnector = [&](NotificationClientDelegate* delegate) {
        auto made = make(delegate);
        connector = made;
        return made;
    };
    std::atomic<bool> stopped{false};
    std::mutex mutex;
    std::shared_ptr<VeyraModel> model;
    bus->observer = [&](const std::string& name, const UserInfo&) {
        std::shared_ptr<VeyraModel> target;
        {
            // The pointer is copied under the lock and Stop is called after releasing it. An event
            // posted synchronously from within Stop would otherwise lock the same mutex again on
            // the same thread. The copy also keeps the model alive during the call.
            std::lock_guard lock(mutex);
            target = model;
        }
        // The exchange lets Stop run once, even if further connection events arrive during or
        // after it.
        if (name == kVeyraDCommConnChanged && target && !stopped.exchange(true)) target->Stop();
    };
    {
        // Create runs before the mutex is taken, so an event during construction can enter the
        // observer without blocking. It finds a null model and does nothing.
        auto made = VeyraModel::Create(rig.environment);
        std::lock_guard lock(mutex);
        model = made;
    }
    rig.model = model;
    // The agent comes once the model is known to the observer.
    rig.agent = std::make_unique<test::FakeAgent>(rig.RunPath());
    // Stop was called on the client's own thread, which can't join itself, so the connector may be
    // released a little later and the test polls for up to 10 seconds.
    const auto deadline = test::Clock::now() + 10s;
    while (!connector.expired() && test::Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(stopped.load());
    EXPECT_TRUE(connector.expired());
}

TEST_F(VeyraModelTest, InstallerNotificationsAndTheirPaths) {
    // Updater errors and their texts; 3 ends a running installer first.
    struct Case {
        int error;
        std::string description;
    };
    // Codes 1 and 2 share the file error text, while 0 and 7 get the general one without a cause.
    // Code 3 has its own test, since it also signals processes.
    for (const auto& c : {Case{1, "Installation failed: File error"}, Case{2, "Installation failed: File error"},
                          Case{0, "Installation failed"}, Case{7, "Installation failed"}}) {
        const std::size_t mark = m_rig.PostedSoFar().size();
        Publish({Num(6), Num(c.error)});
        ASSERT_GE(m_rig.WaitPosted(kVeyraUpdaterFailed, 5s, mark), 0);
        EXPECT_EQ(m_rig.model->GetUpdaterErrorDescription(), c.description);
    }
    const std::string data = m_rig.Scratch() + "/data";
    const std::string volume = data + "/veyra-updater-volume";
    std::filesystem::create_directories(volume);
    // Outside the data directory: nothing is opened or reported.
    test::TraceCapture trace;
    std::size_t mark = m_rig.PostedSoFar().size();
    Publish({Num(7), Str(m_rig.Scratch() + "/tmp")});
    // This path begins with the data directory's name and leaves it through "..", so comparing
    // prefixes of the raw text would not be enough to refuse it.
    Publish({Num(7), Str(data + "/../tmp")});
    m_rig.Pump(800ms);
    EXPECT_EQ(m_rig.Count(kVeyraOpenApplication, mark), 0u);
    EXPECT_EQ(trace.Count("Refusing to launch an installer outside the data directory"), 2u);
    // Inside, without the application: the agent hears of it.
    Publish({Num(7), Str(volume)});
    // The first 2001 is the line sent on connecting, so the message about the absent application
    // is the second.
    const auto logged = m_rig.agent->WaitForCommands(2001, 2, 5s);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[1].parts, Parts({Int32Bytes(2001), "true", "Can't launch, app doesn't exist: " + volume}));
    // Inside, with it: opened by its file URL.
    std::filesystem::create_directories(volume + "/veyra-setup.app");
    // A fresh mark, so that the wait below sees only what the second announcement of the volume
    // brings.
    mark = m_rig.PostedSoFar().size();
    Publish({Num(7), Str(volume)});
    const int opened = m_rig.WaitPosted(kVeyraOpenApplication, 5s, mark);
    ASSERT_GE(opened, 0);
    EXPECT_EQ(m_rig.PostedSoFar()[static_cast<std::size_t>(opened)].info.at("url"),
              "file://" + volume + "/veyra-setup.app");
}

TEST(VeyraModelInstallerTest, UpdaterError3EndsTheRunningInstallerFirst) {
    test::ModelRig rig;
    std::vector<std::pair<pid_t, int>> signals;
    std::atomic<int> lookups{0};
    // Both hooks are replaced before the model starts, so no real process is looked up or
    // signalled. The lookup returns 4242 each time, as if the installer had ignored SIGTERM.
    rig.environment.findInstaller = [&] {
        ++lookups;
        return std::vector<pid_t>{4242};  // still running after SIGTERM
    };
    rig.environment.signalProcess = [&](pid_t pid, int signal) { signals.emplace_back(pid, signal); };
    ASSERT_TRUE(rig.Start());
    const std::size_t mark = rig.PostedSoFar().size();
    rig.agent->Publish("[" + Str("ALL") + "," + Num(6) + "," + Num(3) + "]");
    ASSERT_GE(rig.WaitPosted(kVeyraUpdaterFailed, 5s, mark), 0);
    EXPECT_EQ(rig.model->GetUpdaterErrorDescription(), "Installation failed: Installer could not be started");
    // The order counts: SIGTERM first, then SIGKILL for the process that is still found. Both are
    // recorded by the time the failure event has been seen.
    EXPECT_EQ(signals, (std::vector<std::pair<pid_t, int>>{{4242, SIGTERM}, {4242, SIGKILL}}));
}

}  // namespace
}  // namespace veyra::status
