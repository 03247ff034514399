// The transparent proxy started after the packet tunnel, against the recording interception: the
// agent's socket mark set before the proxy starts, the packet tunnel's settings changes routed to
// the proxy, the proxy stopped before the packet tunnel, and a failed start leaving nothing behind.
// The listeners are transparent sockets: root.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fake/interception/RecordingInterceptionRules.h"
#include "netbind/AgentSocketMark.h"
#include "providers/transparent-proxy/TransparentProxyProvider.h"
#include "tests/providers/flow-core/FakeFlowBridge.h"
#include "veyra_us/component-wiring/ServiceProviderSide.h"

namespace veyra::wiring {
namespace {

// Runs a TransparentProxyStage on closures that stand for the packet tunnel and on rules kept in
// memory. The fixture and the stage share one rules object, and the closures write into one event
// list, so a test can read both what happened and in which order. One test takes the stage through
// start, second start, stop and second stop; the other makes the rules fail during the start and
// checks what remains.
class TransparentProxyStageTest : public ::testing::Test {
protected:
    // A skip returns from here and the test body does not run, but TearDown still does.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "[needs root] for transparent listeners";
        m_options.rules = m_rules;
        m_options.interception.tableName = "veyra_wire2_stage";
        m_options.interception.agentMark = 0x2a;
    }
    // The mark belongs to the process, not to the stage, so it is put back to 0, the value the
    // first test requires before it starts.
    void TearDown() override { platform::SetAgentSocketMark(0); }

    // The closures capture the fixture, so a stage built on them must go first; as a local of the
    // test body it does.
    TransparentProxyStage::PacketTunnel Tunnel() {
        TransparentProxyStage::PacketTunnel tunnel;
        tunnel.tunnelInterface = [] { return std::optional<std::string>("lo"); };
        tunnel.setTunnelSettingsHandler = [this](std::function<bool(bool, uint16_t)> handler) {
            // The event is noted before the move, because a moved-from std::function can no longer
            // be relied on to tell set from cleared.
            m_events.push_back(handler ? "handler set" : "handler cleared");
            m_handler = std::move(handler);
        };
        tunnel.stopTunnel = [this](int reason) {
            // The rules are looked at while the tunnel is being stopped, so the text itself tells
            // whether they were already gone.
            m_events.push_back("tunnel stopped " + std::to_string(reason) +
                               (m_rules->State().empty() ? " after the rules" : " with rules left"));
        };
        return tunnel;
    }

    provider::test::FakeFlowBridge m_bridge;
    std::shared_ptr<platform::RecordingInterceptionRules> m_rules =
        std::make_shared<platform::RecordingInterceptionRules>();
    TransparentProxyOptions m_options;
    std::vector<std::string> m_events;
    std::function<bool(bool, uint16_t)> m_handler;
};

TEST_F(TransparentProxyStageTest, StartsMarkedRoutesSettingsAndStopsBeforeThePacketTunnel) {
    ASSERT_EQ(platform::GetAgentSocketMark(), 0u);
    TransparentProxyStage stage(m_bridge, Tunnel(), m_options);
    // Start answers with an error: false is success here, and the true of the second start below
    // is a refusal.
    ASSERT_FALSE(stage.Start());
    EXPECT_EQ(platform::GetAgentSocketMark(), 0x2au);
    EXPECT_TRUE(stage.IsStarted());
    EXPECT_FALSE(m_rules->State().empty());
    EXPECT_EQ(m_rules->State()[0].rfind("table inet veyra_wire2_stage", 0), 0u) << m_rules->State()[0];
    ASSERT_TRUE(m_handler);
    EXPECT_TRUE(m_handler(true, 8080)) << "the packet tunnel's settings change reaches the started proxy";
    EXPECT_TRUE(stage.Start()) << "a second start is refused";

    stage.Stop(3);
    EXPECT_FALSE(stage.IsStarted());
    // The handler is cleared first, then the rules go, and only then is the tunnel stopped with
    // the reason given to Stop.
    EXPECT_EQ(m_events,
              (std::vector<std::string>{"handler set", "handler cleared", "tunnel stopped 3 after the rules"}));
    EXPECT_FALSE(provider::TransparentProxyProvider::ChangeTunnelSettings(true, 8080));
    stage.Stop(4);
    EXPECT_EQ(m_events.size(), 3u) << "a second stop does nothing";
}

TEST_F(TransparentProxyStageTest, RefusedRulesLeaveNothingStarted) {
    m_rules->FailNextApply(boost::system::errc::make_error_code(boost::system::errc::operation_not_permitted),
                           "nft: Operation not permitted");
    {
        // The inner scope destroys the stage before the events are checked, so its destructor must
        // not stop the tunnel either.
        TransparentProxyStage stage(m_bridge, Tunnel(), m_options);
        EXPECT_TRUE(stage.Start());
        EXPECT_FALSE(stage.IsStarted());
        EXPECT_TRUE(m_rules->State().empty());
        EXPECT_FALSE(m_handler);
    }
    EXPECT_TRUE(m_events.empty()) << "the packet tunnel is left to its owner";
}

}  // namespace
}  // namespace veyra::wiring
