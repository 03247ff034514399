/*
 * Follows a console change from the notification to the subscriber: the fake session wakes a
 * watch, the event signaler passes the event on, and the user signaler reads the console again and
 * emits only if the user differs. A timed check does the same without a notification. Emissions
 * come from other threads, so the tests wait on recorders or log lines with a time limit, and use
 * a short sleep to show that nothing more arrives. Session and trace sink are process-wide and are
 * removed after each test, so a signaler's threads must have ended by then.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "fake/console/FakeConsoleSession.h"
#include "fake/syslog/RecordingSystemLog.h"
#include "logging/TraceLog.h"
#include "util/consoleuser_us/ConsoleUserInfoSignaler_dsk.h"

namespace veyra::util {
namespace {

using namespace std::chrono_literals;
using platform::ConsoleUser;

// Collects what a subscriber receives.
template <typename Event>
class Recorder {
public:
    // Called on the signaler's threads while the test thread reads, hence the lock.
    void Add(const Event& event) {
        std::lock_guard lock(m_mutex);
        m_events.push_back(event);
        m_cv.notify_all();
    }
    // Waits (up to 10 s) until at least `count` events arrived.
    bool WaitFor(std::size_t count) {
        std::unique_lock lock(m_mutex);
        // The count is the total since the recorder was made. The predicate looks at the stored
        // events, so those that came before the wait are not missed; false means that the time ran
        // out.
        return m_cv.wait_for(lock, 10s, [&] { return m_events.size() >= count; });
    }
    // Returns a copy, so the test can look through it while more events arrive.
    std::vector<Event> Events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Event> m_events;
};

// The subscriber as a handler object; the signaler also takes a shared std::function, as other
// tests do.
class UserRecorder final : public ConsoleUserInfoHandler_dsk, public Recorder<ConsoleUserInfo> {
public:
    void Handle(const ConsoleUserInfo& user) override { Add(user); }
};

class ConsoleUserSignalerTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::SetConsoleSession(m_session);
        logging::SetTraceSink(&m_log);
        logging::TraceEnabled() = true;
    }
    void TearDown() override {
        logging::TraceEnabled() = false;
        logging::SetTraceSink(nullptr);
        platform::SetConsoleSession(nullptr);
    }
    // Waits until the log holds `count` lines with the text.
    bool WaitForLines(const std::string& text, std::size_t count) {
        // 1000 tries of 10 ms give up after about 10 seconds. Lines from before the call count
        // too, so the caller needs the total and not the number of new lines.
        for (int i = 0; i < 1000; ++i) {
            if (m_log.LinesContaining(text).size() >= count) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    std::shared_ptr<platform::FakeConsoleSession> m_session = std::make_shared<platform::FakeConsoleSession>();
    platform::RecordingSystemLog m_log;
};

TEST_F(ConsoleUserSignalerTest, EventSignalerEmitsOnNotificationsUntilStopped) {
    const auto signaler = impl::CreateConsoleUserEventSignaler(m_session);
    Recorder<impl::ConsoleUserEvent> events;
    auto handler = std::make_shared<std::function<void(const impl::ConsoleUserEvent&)>>(
        [&events](const impl::ConsoleUserEvent& event) { events.Add(event); });
    signaler->Connect(handler);
    signaler->Start();
    EXPECT_EQ(m_session->LiveWatches(), 1u);
    EXPECT_EQ(m_log.LinesContaining("Registering dynamic store change handler").size(), 1u);
    EXPECT_EQ(m_log.LinesContaining("Thread ").size(), 1u);

    m_session->NotifyChange();
    ASSERT_TRUE(events.WaitFor(1));
    // Sent only after the first event has arrived, so the two cannot be handled in one wake-up and
    // the counts of 2 are exact.
    m_session->NotifyChange();
    ASSERT_TRUE(events.WaitFor(2));
    EXPECT_EQ(m_log.LinesContaining("Dynamic store change callback called").size(), 2u);

    signaler->Stop();
    // Checked without waiting: the watch must be gone by the time Stop returns.
    EXPECT_EQ(m_session->LiveWatches(), 0u);
    EXPECT_EQ(m_log.LinesContaining("Unregistering dynamic store change handler").size(), 1u);
    m_session->NotifyChange();
    // Gives an unwanted event time to arrive before the count is compared.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(events.Events().size(), 2u);
    // The whole list of requests: one watch and its end. The event signaler does not read the
    // console user; that is left to its subscriber.
    EXPECT_EQ(m_session->Requests(), (std::vector<std::string>{"watch", "unwatch"}));
}

TEST_F(ConsoleUserSignalerTest, EventSignalerWithoutRegistrationLogsAndStaysQuiet) {
    // The watch cannot be set up, yet Start reports nothing to its caller; the log line is the
    // only sign.
    m_session->SetWatchError(boost::system::error_code(EACCES, boost::system::system_category()));
    const auto signaler = impl::CreateConsoleUserEventSignaler(m_session);
    signaler->Start();
    EXPECT_EQ(m_log.LinesContaining("Error setting callback: Permission denied").size(), 1u);
    EXPECT_EQ(m_session->LiveWatches(), 0u);
    // With no watch to end, Stop must still return, and a second call must do no harm.
    signaler->Stop();
    signaler->Stop();
}

TEST_F(ConsoleUserSignalerTest, LoginAfterLoginWindowIsPublishedOnce) {
    // The login window counts as no user, so the signaler begins with an invalid value.
    m_session->SetConsoleUser({ConsoleUser::eLoginWindow, ""});
    const auto signaler = ConsoleUserInfoSignaler_dsk::Create();
    EXPECT_FALSE(signaler->GetValue().IsValid());
    EXPECT_FALSE(signaler->GetLastError());  // cleared after the read at construction

    auto recorder = std::make_shared<UserRecorder>();
    signaler->Connect(std::shared_ptr<ConsoleUserInfoHandler_dsk>(recorder));
    signaler->Start();
    ASSERT_TRUE(recorder->WaitFor(1));  // the initial emission, from the pool
    // The first emission comes although nothing has changed, so a subscriber learns the state at
    // the start even if it is that nobody is there.
    EXPECT_FALSE(recorder->Events()[0].IsValid());
    // Unlike the read at construction, the one after Start leaves its error for callers to see.
    EXPECT_EQ(signaler->GetLastError(), boost::system::error_code(ENOTCONN, boost::system::generic_category()));
    EXPECT_EQ(m_log.LinesContaining("Thread ").size(), 3u);  // pool, event signaler, monitor

    // The state must change before the notification, because the signaler reads the console when
    // woken. The other way round, it could read the old user and emit nothing.
    m_session->SetConsoleUser({ConsoleUser::eUser, "alice"});
    m_session->NotifyChange();
    ASSERT_TRUE(recorder->WaitFor(2));
    EXPECT_EQ(recorder->Events()[1], (ConsoleUserInfo{-1, "alice", ""}));
    EXPECT_EQ(signaler->GetValue(), (ConsoleUserInfo{-1, "alice", ""}));
    EXPECT_FALSE(signaler->GetLastError());
    EXPECT_EQ(m_log.LinesContaining("Current console user changed.  Was: ; Is: alice; Err: system:0").size(), 1u);

    // A notification without a change: a line, no emission.
    m_session->NotifyChange();
    // There is no event to wait for here, so the log line is what tells that the notification was
    // handled.
    ASSERT_TRUE(WaitForLines("Current console user did not change (alice)", 1));
    EXPECT_EQ(recorder->Events().size(), 2u);

    // Logout to the login window.
    m_session->SetConsoleUser({ConsoleUser::eLoginWindow, ""});
    m_session->NotifyChange();
    ASSERT_TRUE(recorder->WaitFor(3));
    EXPECT_FALSE(recorder->Events()[2].IsValid());
    EXPECT_EQ(m_log.LinesContaining("Was: alice; Is: ; Err: generic:107").size(), 1u);

    signaler->Stop();
    EXPECT_EQ(m_session->LiveWatches(), 0u);
    m_session->SetConsoleUser({ConsoleUser::eUser, "bob"});
    // A real change with a notification, but after Stop, so neither may reach the subscriber.
    m_session->NotifyChange();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(recorder->Events().size(), 3u);
    EXPECT_EQ(signaler->GetState(), AutoMonitor::eIdle);
}

TEST_F(ConsoleUserSignalerTest, PeriodicCheckFindsChangesWithoutNotificationsAndQuietlyOtherwise) {
    m_session->SetConsoleUser({ConsoleUser::eUser, "alice"});
    const auto signaler = ConsoleUserInfoSignaler_dsk::Create();
    EXPECT_EQ(signaler->GetPeriod(), 60000);
    EXPECT_EQ(signaler->GetName(), "ConsoleUserInfoSignaler_dsk");
    // Shortened before Start, so that timed checks fall well within the test's waits. No
    // notification is sent in this test, so each change has to be found by such a check.
    signaler->SetPeriod(5ms);

    Recorder<ConsoleUserInfo> received;
    // The test's pointer is what keeps this subscription alive; resetting it further down ends it.
    auto function = std::make_shared<std::function<void(const ConsoleUserInfo&)>>(
        [&received](const ConsoleUserInfo& user) { received.Add(user); });
    signaler->Connect(function);
    signaler->Start();
    signaler->Start();  // a second start does nothing
    ASSERT_TRUE(received.WaitFor(1));
    EXPECT_EQ(received.Events()[0].m_userName, "alice");

    // Several timed checks without a change write nothing.
    const auto reads = [&] {
        const auto requests = m_session->Requests();
        return std::count(requests.begin(), requests.end(), "read console user");
    };
    const auto before = reads();
    // Waits for three more reads, for up to 500 times 5 ms, or about 2.5 seconds.
    for (int i = 0; i < 500 && reads() < before + 3; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_GE(reads(), before + 3);
    // A notification without a change writes such a line, but a timed check must not, or the log
    // would grow with every period.
    EXPECT_TRUE(m_log.LinesContaining("did not change").empty());

    m_session->SetConsoleUser({ConsoleUser::eUser, "bob"});
    ASSERT_TRUE(received.WaitFor(2));
    EXPECT_EQ(received.Events()[1].m_userName, "bob");

    function.reset();  // unsubscribed by release
    m_session->SetConsoleUser({ConsoleUser::eUser, "carol"});
    // The log proves that the signaler saw carol, so a count still at 2 means that the subscriber
    // was gone and not that the check came late.
    ASSERT_TRUE(WaitForLines("Is: carol", 1));
    EXPECT_EQ(received.Events().size(), 2u);
    signaler->Stop();
    signaler->Stop();
}

TEST_F(ConsoleUserSignalerTest, ProcessWideInstance) {
    auto pool = std::make_shared<ThreadPool>("TestPool", 1);
    const auto first = ConsoleUserInfoSignaler_dsk::GetInstance(pool);
    // No pool is given here, and the instance made with the first call's pool is returned.
    const auto second = ConsoleUserInfoSignaler_dsk::GetInstance();
    EXPECT_EQ(first, second);
    first->Start();
    // Drops only the process-wide hold: the object lives on through `first`, and the next
    // GetInstance makes a new one.
    ConsoleUserInfoSignaler_dsk::ReleaseInstance();
    const auto third = ConsoleUserInfoSignaler_dsk::GetInstance();
    EXPECT_NE(third, first);
    EXPECT_EQ(first->GetState(), AutoMonitor::eRunning);  // its holders keep it alive
    // Releasing the instance did not stop it, so it is stopped here, before the pool it was
    // created with.
    first->Stop();
    // Drops the instance made for `third`, so that a later test does not get it.
    ConsoleUserInfoSignaler_dsk::ReleaseInstance();
    pool->Stop();
}

TEST_F(ConsoleUserSignalerTest, DestroyedWhileRunning) {
    auto recorder = std::make_shared<UserRecorder>();
    std::weak_ptr<ConsoleUserInfoSignaler_dsk> weak;
    {
        // The only strong hold lies in this block, so leaving it destroys the signaler while it
        // runs and has a notification to deal with.
        const auto signaler = ConsoleUserInfoSignaler_dsk::Create();
        weak = signaler;
        signaler->Connect(std::shared_ptr<ConsoleUserInfoHandler_dsk>(recorder));
        signaler->Start();
        m_session->NotifyChange();
    }
    // Its threads ended with it: nothing writes into this test's log after the test.
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(m_session->LiveWatches(), 0u);
    // Counted once the signaler is gone; a thread that outlived it would add lines after the
    // notification.
    const auto lines = m_log.Lines().size();
    m_session->NotifyChange();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(m_log.Lines().size(), lines);
}

// A subscriber whose first call waits until the test lets it go.
class HeldRecorder final : public ConsoleUserInfoHandler_dsk {
public:
    // Keeps the calling thread inside the handler until Release. The wait gives up the mutex, so
    // WaitForCall and Release can take it meanwhile. m_released stays true, so later calls return
    // at once.
    void Handle(const ConsoleUserInfo&) override {
        std::unique_lock lock(m_mutex);
        ++m_calls;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_released; });
    }
    bool WaitForCall() {
        std::unique_lock lock(m_mutex);
        // Tests the counter and not just the wake-up, so a call made before this wait is seen as
        // well.
        return m_changed.wait_for(lock, 10s, [this] { return m_calls > 0; });
    }
    void Release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_calls = 0;
    bool m_released = false;
};

TEST_F(ConsoleUserSignalerTest, OwnersReleaseWaitsForTheFirstEmissionAndEndsTheSignaler) {
    auto held = std::make_shared<HeldRecorder>();
    auto signaler = ConsoleUserInfoSignaler_dsk::Create();
    // Shows whether the signaler still exists without keeping it alive.
    const std::weak_ptr<ConsoleUserInfoSignaler_dsk> weak = signaler;
    signaler->Connect(std::shared_ptr<ConsoleUserInfoHandler_dsk>(held));
    signaler->Start();
    ASSERT_TRUE(held->WaitForCall());  // the first emission is running on the pool

    std::atomic<bool> released{false};
    // The reset is expected to block until the handler returns. On the test's own thread it would
    // never get to the Release that ends the wait.
    std::thread owner([&signaler, &released] {
        signaler.reset();  // the last hold of its owner
        released = true;
    });
    // Long enough for the owner to get through the reset if it did not wait.
    std::this_thread::sleep_for(100ms);
    // Had the reset returned during the emission, the pool thread would have the last hold and
    // would have to destroy the signaler from inside its own work.
    EXPECT_FALSE(released.load()) << "the signaler was left to the pool thread";
    held->Release();
    owner.join();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(m_session->LiveWatches(), 0u);
}

TEST_F(ConsoleUserSignalerTest, StopFromTheFirstEmissionsHandlerDoesNotWaitForItself) {
    const auto signaler = ConsoleUserInfoSignaler_dsk::Create();
    Recorder<ConsoleUserInfo> received;
    auto function = std::make_shared<std::function<void(const ConsoleUserInfo&)>>(
        [&received, raw = signaler.get()](const ConsoleUserInfo& user) {
            // Runs inside the first emission, so a Stop that waited for that emission to finish
            // would never return. The event is recorded only afterwards, so its arrival proves
            // that Stop came back.
            raw->Stop();
            received.Add(user);
        });
    signaler->Connect(function);
    signaler->Start();
    ASSERT_TRUE(received.WaitFor(1));
    EXPECT_EQ(signaler->GetState(), AutoMonitor::eIdle);
    EXPECT_EQ(m_session->LiveWatches(), 0u);
}

}  // namespace
}  // namespace veyra::util
