// The five change events: on the coordinator's own thread, in posting order, once each.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "ConfigTestFixture.h"
#include "config/ConfigStore.h"
#include "util/buffer_us/AutoBuffer.h"

namespace veyra::config {
namespace {

using test::ConfigTestBase;
using namespace std::chrono_literals;

// Records every event it hears as one line of text, with the thread it arrived on. A gate lets a
// test hold the coordinator's thread inside a handler.
class Recorder final : public ConnectListHandler,
                       public ForwardPortHandler,
                       public CSSettingsHandler,
                       public SettingsUsedByUIHandler,
                       public EtagSettingHandler {
public:
    // The names go into the line, so a test can tell one list from another: a list of a1 and a2 is
    // recorded as "ConnectList a1 a2".
    void Handle(const ConnectListHandler::EventType& list) override {
        std::string line = "ConnectList";
        for (const auto& item : list) line += " " + item.name;
        Record(line);
    }
    void Handle(const ForwardPortHandler::EventType& rules) override {
        Record("ForwardPort " + std::to_string(rules.size()));
    }
    void Handle(const CSSettingsHandler::EventType&) override { Record("CSSettings"); }
    void Handle(const SettingsUsedByUIHandler::EventType&) override { Record("SettingsUsedByUI"); }
    void Handle(const EtagSettingHandler::EventType&) override { Record("EtagSetting"); }

    // self must own this same object. Each cast selects the Subscribe overload for one of the five
    // interfaces, and all five pointers share ownership with self.
    void Subscribe(ConfigCoordinator& coordinator, const std::shared_ptr<Recorder>& self) {
        coordinator.Subscribe(std::shared_ptr<ConnectListHandler>(self));
        coordinator.Subscribe(std::shared_ptr<ForwardPortHandler>(self));
        coordinator.Subscribe(std::shared_ptr<CSSettingsHandler>(self));
        coordinator.Subscribe(std::shared_ptr<SettingsUsedByUIHandler>(self));
        coordinator.Subscribe(std::shared_ptr<EtagSettingHandler>(self));
    }
    // Waits until n events have arrived (false after 10 s).
    bool WaitFor(std::size_t n) {
        // The test is for at least n lines, so the call returns at once if they are already there.
        // Extra events do not fail it; tests find those by comparing Lines afterwards.
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [&] { return m_lines.size() >= n; });
    }
    std::vector<std::string> Lines() {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    // Being a set, it has exactly one element when every event arrived on the same thread.
    std::set<std::thread::id> Threads() {
        std::lock_guard lock(m_mutex);
        return m_threads;
    }
    // While closed, the first handler call blocks until Open.
    void Close() {
        std::lock_guard lock(m_mutex);
        m_gateClosed = true;
    }
    void Open() {
        std::lock_guard lock(m_mutex);
        m_gateClosed = false;
        m_changed.notify_all();
    }
    // m_blocked is not set back when the gate opens, so the answer is meaningful only for the
    // first time a recorder is held.
    bool WaitUntilBlocked() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [&] { return m_blocked; });
    }

private:
    // The line is stored before the gate is looked at, so an event held inside its handler already
    // counts for WaitFor and Lines. Waiting on the condition variable releases the mutex, which is
    // what lets the test thread call those methods and Open meanwhile.
    void Record(const std::string& line) {
        std::unique_lock lock(m_mutex);
        m_lines.push_back(line);
        m_threads.insert(std::this_thread::get_id());
        m_changed.notify_all();
        if (m_gateClosed) {
            m_blocked = true;
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return !m_gateClosed; });
        }
    }
    std::mutex m_mutex;
    // One condition variable serves three kinds of waiters: for a line count, for the blocked
    // state and for the open gate. Every change therefore wakes them all, and each checks its own
    // condition.
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    std::set<std::thread::id> m_threads;
    bool m_gateClosed = false;
    bool m_blocked = false;
};

// All entries share one address, so lists made here differ by their names and order alone.
std::vector<DatapodConnectionListItem> List(std::initializer_list<const char*> names) {
    std::vector<DatapodConnectionListItem> list;
    for (const char* name : names) {
        list.emplace_back(name, util::IP::IpAddr_t(boost::asio::ip::make_address("192.0.2.1")), std::nullopt,
                          std::nullopt, std::nullopt);
    }
    return list;
}

class ConfigEventsTest : public ConfigTestBase {
protected:
    // The store has to exist before the coordinator is constructed, and the recorder subscribes
    // before a test posts its first event.
    void SetUp() override {
        ConfigTestBase::SetUp();
        ConfigStore::CreateOrUpgradeStoreIfNeeded();
        m_coordinator = std::make_unique<ConfigCoordinator>();
        m_recorder->Subscribe(*m_coordinator, m_recorder);
    }
    void TearDown() override {
        // A test that stopped early may have left the gate closed. Destroying the coordinator
        // waits for its handlers, so without this the reset below would never return.
        m_recorder->Open();
        m_coordinator.reset();
        ConfigTestBase::TearDown();
    }
    std::unique_ptr<ConfigCoordinator> m_coordinator;
    std::shared_ptr<Recorder> m_recorder = std::make_shared<Recorder>();
};

TEST_F(ConfigEventsTest, EveryKindArrivesInPostingOrderOnTheCoordinatorsThreadOnce) {
    // The calls up to the second list post seven events: one each for the list, the ports and the
    // tag, two for the store update, one for the disable reasons and one for the last list.
    m_coordinator->SetDPConnectList(List({"a1", "a2"}));
    m_coordinator->SetForwardPorts({std::make_shared<util::AutoBuffer>(6), std::make_shared<util::AutoBuffer>(6)});
    ASSERT_TRUE(m_coordinator->SetConfig("BETG", "etag-1"));
    m_coordinator->SetConfigsFromTolk({{"failOpen", "false"}}, false);
    // This one call posts two events, CSSettings and then SettingsUsedByUI, because the changed
    // failOpen matters to both groups of listeners.
    ASSERT_TRUE(m_coordinator->UpdateConfigStoreFromTolk());
    m_coordinator->SetDisableReasonsList({"meeting"});
    m_coordinator->SetDisableReasonsList({"meeting"});         // unchanged: nothing
    ASSERT_TRUE(m_coordinator->RemoveConfig("BETG"));          // removal: nothing
    // The store already matches the cloud values, so the update reports false and posts nothing.
    EXPECT_FALSE(m_coordinator->UpdateConfigStoreFromTolk());  // nothing changed: nothing
    m_coordinator->SetDPConnectList(List({"b1"}));
    ASSERT_TRUE(m_recorder->WaitFor(7));
    // One more event, so that anything posted twice before it would be seen.
    m_coordinator->SignalSettingUsedByUIChanged();
    ASSERT_TRUE(m_recorder->WaitFor(8));
    const std::vector<std::string> expected = {"ConnectList a1 a2", "ForwardPort 2",    "EtagSetting",
                                               "CSSettings",        "SettingsUsedByUI", "SettingsUsedByUI",
                                               "ConnectList b1",    "SettingsUsedByUI"};
    EXPECT_EQ(m_recorder->Lines(), expected);
    const auto threads = m_recorder->Threads();
    // One thread delivered everything, and the next check shows that it is not the thread which
    // made the calls.
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
    std::vector<DatapodConnectionListItem> previous;
    m_coordinator->GetPreviousDPConnectList(previous);
    EXPECT_EQ(previous, List({"a1", "a2"}));
}

// Copies of settings kept for the packet paths are taken again once the change count moved: every
// way a setting changes through the coordinator moves it, after the change is in place.
TEST_F(ConfigEventsTest, EveryWayASettingChangesMovesTheChangeCount) {
    // change performs one kind of modification, and inPlace then reads the setting back to show
    // that the new value is already visible.
    struct Case {
        const char* name;
        std::function<void(ConfigCoordinator&)> change;
        std::function<bool(ConfigCoordinator&)> inPlace;
    };
    // The cases run in this order on one coordinator and build on each other: the removal needs
    // the value set just before it, and the merge turns over the samlAuth value which the
    // replacement put there.
    const std::vector<Case> cases = {
        {"a preference set", [](ConfigCoordinator& c) { ASSERT_TRUE(c.SetConfig("samlSystemBrowser", "true")); },
         [](ConfigCoordinator& c) { return c.GetConfig("samlSystemBrowser", false); }},
        {"a preference removed", [](ConfigCoordinator& c) { ASSERT_TRUE(c.RemoveConfig("samlSystemBrowser")); },
         [](ConfigCoordinator& c) { return !c.GetConfig("samlSystemBrowser", false); }},
        {"an in-memory value set", [](ConfigCoordinator& c) { ASSERT_TRUE(c.SetConfig("disableZTNA", "true")); },
         [](ConfigCoordinator& c) { return c.GetConfig("disableZTNA", std::string()) == "true"; }},
        {"the lookup service's settings replaced",
         [](ConfigCoordinator& c) {
             c.SetConfigsFromTolk({{"samlAuth", "true"}}, false);
         },
         [](ConfigCoordinator& c) { return c.GetConfig("samlAuth", false); }},
        {"the lookup service's settings merged",
         [](ConfigCoordinator& c) {
             // The value is now the text "false", and the check passes true as its default, so a
             // missing key would not pass for a merged one.
             c.SetConfigsFromTolk({{"samlAuth", "false"}}, true);
         },
         [](ConfigCoordinator& c) { return !c.GetConfig("samlAuth", true); }},
        {"the store written from them",
         [](ConfigCoordinator& c) {
             // The cloud's name for this setting is allowQUIC, while the stored value is read back
             // as allowAllQUICTraffic. The check therefore proves that the store was written, not
             // only the map.
             c.SetConfigsFromTolk({{"allowQUIC", "true"}}, true);
             ASSERT_TRUE(c.UpdateConfigStoreFromTolk());
         },
         [](ConfigCoordinator& c) { return c.GetConfig("allowAllQUICTraffic", false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter belongs to the class and not to one coordinator, so it is compared with its
        // value just before the change instead of with a fixed number.
        const uint64_t before = ConfigCoordinator::ChangeCount();
        c.change(*m_coordinator);
        // Only growth is required, since a single change may move the counter more than once.
        EXPECT_GT(ConfigCoordinator::ChangeCount(), before);
        EXPECT_TRUE(c.inPlace(*m_coordinator));
    }
    // Reading changes nothing.
    const uint64_t before = ConfigCoordinator::ChangeCount();
    // If reading moved the counter, every holder of a copy would fetch it again after each read,
    // and the copies would save nothing.
    for (int i = 0; i < 100; ++i) (void)m_coordinator->GetConfig("samlAuth", false);
    EXPECT_EQ(ConfigCoordinator::ChangeCount(), before);
}

TEST_F(ConfigEventsTest, CloudChangesPostOnlyWhatChanged) {
    // A new store blocks QUIC; the cloud allowing it alone changes the store settings,, nothing the status application
    // shows.
    m_coordinator->SetConfigsFromTolk({{"allowQUIC", "true"}, {"allowUserDisable", "false"}}, false);
    // Posts CSSettings alone. allowUserDisable is sent as false, which is what the new store
    // already holds.
    ASSERT_TRUE(m_coordinator->UpdateConfigStoreFromTolk());
    EXPECT_TRUE(m_coordinator->GetConfig("allowAllQUICTraffic", false));
    // Tamper protection switched off by the cloud.
    m_coordinator->SetConfigsFromTolk({{"allowQUIC", "true"}, {"disableTamperProtection", "TRUE"}}, false);
    // The upper-case "TRUE" is accepted as true. Again only CSSettings is posted.
    ASSERT_TRUE(m_coordinator->UpdateConfigStoreFromTolk());
    // The same state is seen in three ways: as a flag, as text and in a separately opened store.
    // The defaults differ from the expected values, so a missing key cannot pass.
    EXPECT_FALSE(m_coordinator->GetConfig("tamperProtection", true));
    EXPECT_EQ(m_coordinator->GetConfig("tamperProtectionState", "D"), "disabled");
    EXPECT_EQ(ConfigStore(false, 0).GetTamperProtectionState(), eTamperProtectionDisabled);
    // allowUserDisable: shown by the status application.
    m_coordinator->SetConfigsFromTolk(
        {{"allowQUIC", "true"}, {"disableTamperProtection", "true"}, {"allowUserDisable", "true"}}, false);
    // This update posts both kinds of event. Together with the two CSSettings before it and the
    // signal below, that makes the five lines waited for.
    ASSERT_TRUE(m_coordinator->UpdateConfigStoreFromTolk());
    m_coordinator->SignalSettingUsedByUIChanged();
    ASSERT_TRUE(m_recorder->WaitFor(5));
    EXPECT_EQ(m_recorder->Lines(), (std::vector<std::string>{"CSSettings", "CSSettings", "CSSettings",
                                                             "SettingsUsedByUI", "SettingsUsedByUI"}));
}

TEST_F(ConfigEventsTest, StickySettingsAndStickyDisabledProtectionHold) {
    {
        // The inner block commits the administrator's choices and lets go of the store before the
        // new coordinator is constructed.
        ConfigStore store(false, 0);
        store.SetStickyFailOpen(false);
        store.SetTamperProtectionState(eTamperProtectionStickyDisabled);
        ASSERT_TRUE(store.Commit());
    }
    m_coordinator = std::make_unique<ConfigCoordinator>();
    // Subscriptions belong to a coordinator, and the one made in SetUp is gone, so the recorder
    // has to subscribe again.
    m_recorder->Subscribe(*m_coordinator, m_recorder);
    EXPECT_FALSE(m_coordinator->GetConfig("failOpen", true));
    // The cloud asks for fail open and tamper protection: the administrator's choices stand, and
    // as nothing can change, nothing is posted, however often the cloud asks.
    m_coordinator->SetConfigsFromTolk({{"failOpen", "true"},
                                       {"allowQUIC", "false"},
                                       {"blockIpv6Traffic", "true"},
                                       {"disableTamperProtection", "false"}},
                                      false);
    // False means that no store value changed: failOpen and tamper protection are held, and the
    // other two entries bring nothing new. The second call shows that a refused wish is not
    // counted as a change later either.
    EXPECT_FALSE(m_coordinator->UpdateConfigStoreFromTolk());
    EXPECT_FALSE(m_coordinator->UpdateConfigStoreFromTolk());
    ConfigStore store(false, 0);
    EXPECT_EQ(store.GetTamperProtectionState(), eTamperProtectionStickyDisabled);
    EXPECT_FALSE(store.GetFailOpen());
    EXPECT_TRUE(store.IsFailOpenSticky());
    EXPECT_FALSE(m_coordinator->GetConfig("failOpen", true));
    // Events arrive in posting order, so this one serves as a marker. If it is the first line
    // recorded, nothing was posted before it.
    m_coordinator->SignalSettingUsedByUIChanged();
    ASSERT_TRUE(m_recorder->WaitFor(1));
    EXPECT_EQ(m_recorder->Lines(), std::vector<std::string>{"SettingsUsedByUI"});
}

TEST_F(ConfigEventsTest, EachEventCarriesItsOwnCopyAndSkipsDestroyedHandlers) {
    m_recorder->Close();
    m_coordinator->SignalSettingUsedByUIChanged();  // holds the pool thread
    // From here on the delivering thread is held, so the events posted next stay in the queue
    // until Open.
    ASSERT_TRUE(m_recorder->WaitUntilBlocked());
    auto late = std::make_shared<Recorder>();
    late->Subscribe(*m_coordinator, late);
    std::vector<DatapodConnectionListItem> list = List({"x"});
    m_coordinator->SetDPConnectList(list);
    // The local list is changed, and the coordinator's own list replaced, while the first event is
    // still waiting. Its line must nevertheless say x, which shows that the event carries its own
    // copy.
    list = List({"y"});
    m_coordinator->SetDPConnectList(list);
    late.reset();  // destroyed after the events were posted, before they are delivered
    m_recorder->Open();
    // Queued behind both lists, so its arrival shows that delivery went on past the handlers that
    // no longer exist.
    m_coordinator->SignalSettingUsedByUIChanged();
    ASSERT_TRUE(m_recorder->WaitFor(4));
    EXPECT_EQ(m_recorder->Lines(),
              (std::vector<std::string>{"SettingsUsedByUI", "ConnectList x", "ConnectList y", "SettingsUsedByUI"}));
}

TEST_F(ConfigEventsTest, AFailedEtagWriteDeliversNothing) {
    // A damaged file alone is moved aside and replaced; a commit fails when its lock cannot be taken.
    std::filesystem::remove(m_plist + ".lock");
    // A directory under the name of the lock file keeps the lock from being taken, so the write of
    // the tag fails.
    std::filesystem::create_directories(m_plist + ".lock");
    EXPECT_FALSE(m_coordinator->SetConfig("BETG", "etag"));
    // Used as a marker: had the failed write posted an EtagSetting event, that line would come
    // before this one.
    m_coordinator->SignalSettingUsedByUIChanged();
    ASSERT_TRUE(m_recorder->WaitFor(1));
    EXPECT_EQ(m_recorder->Lines(), std::vector<std::string>{"SettingsUsedByUI"});
}

TEST_F(ConfigEventsTest, DestructionDeliversWhatWasQueued) {
    m_recorder->Close();
    m_coordinator->SignalSettingUsedByUIChanged();
    ASSERT_TRUE(m_recorder->WaitUntilBlocked());
    // This event is still waiting behind the held handler when the destruction starts.
    m_coordinator->SetDPConnectList(List({"q"}));
    // The reset waits for the held handler, so it runs on another thread; on this one, Open would
    // never be reached. Whether Open or the reset comes first does not change the expected lines.
    auto destroyed = std::async(std::launch::async, [this] { m_coordinator.reset(); });
    m_recorder->Open();
    // Returns once the destructor has finished. No WaitFor follows, because by then the queued
    // list must already have been delivered.
    destroyed.get();
    EXPECT_EQ(m_recorder->Lines(), (std::vector<std::string>{"SettingsUsedByUI", "ConnectList q"}));
}

}  // namespace
}  // namespace veyra::config
