#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "fake/netlink/FakeNetworkChangeNotifier.h"
#include "fake/syslog/RecordingSystemLog.h"
#include "logging/TraceLog.h"
#include "tests/util/netchange_us/CountingHandler.h"
#include "util/netchange_us/NetworkChangeSignalerImpl.h"

namespace veyra::util {
namespace {

using namespace std::chrono_literals;

using test::CountingHandler;

class NetworkChangeSignalerTest : public ::testing::Test {
protected:
    void SetUp() override {
        logging::TraceEnabled() = true;
        logging::SetTraceSink(&m_log);
        m_notifier = std::make_shared<platform::FakeNetworkChangeNotifier>();
        m_signaler = NetworkChangeSignaler::Create(m_notifier);
    }
    void TearDown() override {
        m_signaler.reset();
        logging::SetTraceSink(nullptr);
        logging::TraceEnabled() = false;
    }

    platform::RecordingSystemLog m_log;
    std::shared_ptr<platform::FakeNetworkChangeNotifier> m_notifier;
    std::shared_ptr<NetworkChangeSignaler> m_signaler;
};

TEST(QEventTest, PrintsItsNames) {
    std::ostringstream text;
    text << eReachabilityChanged << "|" << eDynamicStoreChanged << "|" << static_cast<QEvent>(7) << "|";
    EXPECT_EQ(text.str(), "Reachability Changed|Dynamic Store Changed||");
}

TEST_F(NetworkChangeSignalerTest, RegistersOnlyWhileRunning) {
    EXPECT_TRUE(m_notifier->Calls().empty());
    m_signaler->Start();
    EXPECT_EQ(m_notifier->Calls(),
              (std::vector<std::string>{"create callback queue", "set reachability callback", "schedule reachability",
                                        "set global state callback", "schedule global state"}));
    EXPECT_EQ(m_log.LinesContaining("Registering reachability change handler").size(), 1u);
    EXPECT_EQ(m_log.LinesContaining("Registering dynamic store change handler").size(), 1u);
    m_notifier->ClearCalls();
    m_signaler->Stop();
    EXPECT_EQ(m_notifier->Calls(),
              (std::vector<std::string>{"remove reachability", "remove global state", "release callback queue"}));
    EXPECT_FALSE(m_notifier->FireReachability());
    EXPECT_FALSE(m_notifier->FireGlobalState());

    m_notifier->ClearCalls();
    m_signaler->Start();
    EXPECT_EQ(m_notifier->Calls().size(), 5u);
    EXPECT_TRUE(m_notifier->FireReachability());
}

TEST_F(NetworkChangeSignalerTest, EveryNotificationIsOneEmissionInOrder) {
    auto handler = std::make_shared<CountingHandler>();
    auto second = std::make_shared<CountingHandler>();
    m_signaler->Connect(handler);
    m_signaler->Connect(second);
    m_signaler->Start();
    ASSERT_TRUE(m_notifier->FireReachability());
    ASSERT_TRUE(m_notifier->FireGlobalState());
    ASSERT_TRUE(handler->WaitFor(2));
    ASSERT_TRUE(second->WaitFor(2));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(handler->Count(), 2);
    EXPECT_EQ(second->Count(), 2);
    const auto lines = m_log.LinesContaining("Triggering (");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("Triggering (Reachability Changed)"), std::string::npos);
    EXPECT_NE(lines[1].find("Triggering (Dynamic Store Changed)"), std::string::npos);
    EXPECT_EQ(m_log.LinesContaining("INFO").size() - m_log.LinesContaining("Registering").size() -
                  m_log.LinesContaining("Triggering").size(),
              2u);  // the two callback lines
}

TEST_F(NetworkChangeSignalerTest, FailedGlobalStateRegistrationLeavesReachabilityWorking) {
    m_notifier->FailStep("set global state callback",
                         boost::system::error_code(EACCES, boost::system::system_category()));
    auto handler = std::make_shared<CountingHandler>();
    m_signaler->Connect(handler);
    m_signaler->Start();
    const auto errors = m_log.LinesContaining("Error setting callback: ");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("ERROR", 0), 0u);
    EXPECT_FALSE(m_notifier->FireGlobalState());
    EXPECT_TRUE(m_notifier->FireReachability());
    EXPECT_TRUE(handler->WaitFor(1));
}

TEST_F(NetworkChangeSignalerTest, FailedSchedulingRemovesTheSource) {
    m_notifier->FailStep("schedule reachability", boost::system::error_code(ENXIO, boost::system::system_category()));
    m_signaler->Start();
    EXPECT_EQ(m_log.LinesContaining("Error setting dispatch queue: ").size(), 1u);
    const auto calls = m_notifier->Calls();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls[3], "remove reachability");
    EXPECT_FALSE(m_notifier->FireReachability());
    EXPECT_TRUE(m_notifier->FireGlobalState());
}

TEST_F(NetworkChangeSignalerTest, CallbackWithoutContextIsDropped) {
    auto handler = std::make_shared<CountingHandler>();
    m_signaler->Connect(handler);
    m_signaler->Start();
    ASSERT_TRUE(m_notifier->FireReachabilityWithoutContext());
    NetworkChangeSignalerImpl::DynamicStoreCallback(nullptr);
    EXPECT_EQ(m_log.LinesContaining("WARNING").size(), 2u);
    EXPECT_EQ(m_log.LinesContaining("Reachability callback called without context").size(), 1u);
    EXPECT_EQ(m_log.LinesContaining("Dynamic store callback called without context").size(), 1u);
    EXPECT_FALSE(handler->WaitFor(1, 100ms));
}

TEST_F(NetworkChangeSignalerTest, LateOrReleasedHandlersMissEvents) {
    auto early = std::make_shared<CountingHandler>();
    auto released = std::make_shared<CountingHandler>();
    m_signaler->Connect(early);
    m_signaler->Connect(released);
    m_signaler->Start();
    ASSERT_TRUE(m_notifier->FireReachability());
    ASSERT_TRUE(early->WaitFor(1));
    auto late = std::make_shared<CountingHandler>();
    m_signaler->Connect(late);
    std::weak_ptr<CountingHandler> weak = released;
    ASSERT_TRUE(released->WaitFor(1));
    released.reset();
    ASSERT_TRUE(m_notifier->FireGlobalState());
    ASSERT_TRUE(early->WaitFor(2));
    ASSERT_TRUE(late->WaitFor(1));
    EXPECT_EQ(late->Count(), 1);
    EXPECT_TRUE(weak.expired());
}

TEST_F(NetworkChangeSignalerTest, EventsQueuedBeforeStartAreDeliveredAtStart) {
    auto handler = std::make_shared<CountingHandler>();
    m_signaler->Connect(handler);
    NetworkChangeSignalerImpl::ReachabilityCallback(
        m_signaler.get() ? dynamic_cast<NetworkChangeSignalerImpl*>(m_signaler.get()) : nullptr);
    EXPECT_FALSE(handler->WaitFor(1, 50ms));
    m_signaler->Start();
    EXPECT_TRUE(handler->WaitFor(1, 500ms));  // well before the 1-second period
}

}  // namespace
}  // namespace veyra::util
