// The extension's provider end: core commands reach the routing engine that is the same object,
// the DNS snooper's delegate face sends through the channel, and the router's hooks reach the
// PacketProvider.

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <future>

#include "kcomm/CommandChannel.h"
#include "kcomm/CommandPayloads.h"
#include "providers/logic/AppComm.h"
#include "providers/logic/CommandRelayOSX.h"
#include "support/TraceCapture.h"

namespace veyra::provider {
namespace {

using kcomm::Command;
using util::AutoBuffer;
using IpAddr_t = util::IP::IpAddr_t;

IpAddr_t RelayIp(const char* text) { return IpAddr_t(boost::asio::ip::make_address(text)); }

AutoBuffer Byte(uint8_t value) {
    AutoBuffer b(1);
    b.Set8bitField(0, value);
    return b;
}

// Records what reaches the tunnel so that tests can count and compare it. Of a packet only the
// size is kept, and a settings change is always reported as done.
class RelayTunnel : public PacketTunnelHooks {
public:
    void WriteInboundPacket(const AutoBuffer& packet, uint8_t) override { written.push_back(packet.Size()); }
    bool ChangeTunnelSettings(bool includeRules, uint16_t port) override {
        changes.push_back({includeRules, port});
        return true;
    }
    void SetTunnelMtu(uint16_t mtu) override { mtus.push_back(mtu); }
    // uid and keep are stored at the same index, so resets[i] and kept[i] describe the same call.
    void ResetTunnelledFlows(std::optional<uint32_t> uid, const std::vector<uint32_t>& keep) override {
        resets.push_back(uid);
        kept.push_back(keep);
    }
    std::vector<uint32_t> written;
    std::vector<std::optional<uint32_t>> resets;
    std::vector<std::vector<uint32_t>> kept;
    std::vector<uint16_t> mtus;
    std::vector<std::pair<bool, uint16_t>> changes;
};

class RelayReader : public ProviderSettingsReader {
public:
    boost::system::error_code Read(ProviderSettings& s) override {
        ++reads;
        s = settings;
        return {};
    }
    ProviderSettings settings;
    int reads = 0;
};

// Wires one relay to an AppComm in two roles: as the relay it is given and as the routing settings
// it writes to. appComm is declared last and so destroyed first, while the relay, tunnel and
// reader it was built with still exist.
struct RelayFixture {
    RelayFixture() {
        PacketProvider::Dependencies deps;
        deps.tunnel = &tunnel;
        appComm = std::make_unique<AppComm>(relay, *relay, reader, deps);
    }
    // Expects a false result, which stands for no error. ASSERT_FALSE returns from Run only, so
    // the test itself goes on after a failed command.
    void Run(Command command, const AutoBuffer* payload) { ASSERT_FALSE(relay->HandleAvailableCmd(command, payload)); }

    std::shared_ptr<CommandRelayOSX> relay = std::make_shared<CommandRelayOSX>();
    RelayTunnel tunnel;
    RelayReader reader;
    std::unique_ptr<AppComm> appComm;
};

TEST(CommandRelayOSXTest, RuleCommandsReachTheRouterOfTheSameObject) {
    RelayFixture f;
    const AutoBuffer bypass = kcomm::MakeIpRuleRecord({config::RuleAction::Bypass, RelayIp("93.184.0.0"), 16});
    const AutoBuffer intercept = kcomm::MakeIpRuleRecord({config::RuleAction::Intercept, RelayIp("8.8.8.8"), 32});
    const AutoBuffer mark = kcomm::MakeIpRuleRecord({config::RuleAction::MarkIp, RelayIp("100.64.0.0"), 10});
    f.Run(kcomm::eAddIPBypassRule, &bypass);
    f.Run(kcomm::eAddIPInterceptRule, &intercept);
    f.Run(kcomm::eAddMarkIPRule, &mark);
    EXPECT_TRUE(f.relay->IsNetBypass(RelayIp("93.184.1.2")));
    EXPECT_TRUE(f.relay->IsIPIntercept(RelayIp("8.8.8.8")));
    EXPECT_TRUE(f.relay->IsRawMarkIpAddr(RelayIp("100.64.3.3")));
    // Removal takes the same record that added the rule, while a clear needs no payload.
    f.Run(kcomm::eRemoveIPBypassRule, &bypass);
    EXPECT_FALSE(f.relay->IsNetBypass(RelayIp("93.184.1.2")));
    f.Run(kcomm::eClearIPInterceptRules, nullptr);
    EXPECT_FALSE(f.relay->IsIPIntercept(RelayIp("8.8.8.8")));

    // Switches: intercept mode, routing log, authentication, client proxy port.
    const AutoBuffer on = Byte(1);
    f.Run(kcomm::eSetInterceptMode, &on);
    f.Run(kcomm::eSetLogRoutingDecision, &on);
    EXPECT_TRUE(f.relay->GetInterceptMode());
    // The relay has a GetInterceptMode from more than one base, so the cast and the qualified call
    // below each pick a particular one. A single command must show in all of them, or the DNS side
    // and the router would disagree.
    EXPECT_TRUE(static_cast<config::DnsDelegate&>(*f.relay).GetInterceptMode());
    EXPECT_EQ(f.relay->config::Router::GetInterceptMode(), config::eInterceptSelective);
    EXPECT_TRUE(f.relay->IsLogRoutingDecision());

    // 112 leaves the forward ports empty; the defaults come back with false.
    f.Run(kcomm::eClearForwardPortRules, nullptr);
    EXPECT_FALSE(f.relay->IsForwardPort(443));
    f.relay->ClearForwardPortRanges(false);
    for (uint16_t port : {80, 443, 8080, 8443}) EXPECT_TRUE(f.relay->IsForwardPort(port)) << port;
}

// A domain list longer than one payload holds reaches the snooper whole, in several commands: the
// removed domains forget their addresses, and the policy's domains keep their restored ones, the
// last part's as the first's.
TEST(CommandRelayOSXTest, DomainListsPastOnePayloadReachTheSnooperWhole) {
    RelayFixture f;
    std::vector<std::string> domains;
    // Counting from 100000 keeps every name at 31 characters, so 5000 of them come to 155,000
    // characters, enough to need at least three payloads.
    for (int i = 0; i < 5000; ++i) domains.push_back("domain-" + std::to_string(100000 + i) + ".long-list.example");
    config::DnsSnooper& snooper = f.relay->Snooper();
    // Picks a domain from the start, the middle and the end of the list, so that a part which was
    // lost, or which replaced an earlier one, shows. The fourth name is not in the list and serves
    // as the counter-check.
    const auto restore = [&] {
        snooper.Restore({{RelayIp("198.51.100.1"), true, domains.front(), 600},
                         {RelayIp("198.51.100.2"), true, domains[2500], 600},
                         {RelayIp("198.51.100.3"), true, domains.back(), 600},
                         {RelayIp("198.51.100.4"), true, "elsewhere.example", 600}});
    };
    const auto payloads = kcomm::MakeForgetDomainAddresses(domains);
    ASSERT_GE(payloads.size(), 3u);

    restore();
    // The payloads are fed one by one. Were each taken as a complete list of its own, a later part
    // would drop the address of the first domain and the first probe below would fail.
    for (const auto& payload : payloads) f.Run(kcomm::eKeepDomainAddresses, &payload);
    for (const char* kept : {"198.51.100.1", "198.51.100.2", "198.51.100.3"})
        EXPECT_TRUE(snooper.IsBypassed(RelayIp(kept))) << kept;
    EXPECT_FALSE(snooper.IsBypassed(RelayIp("198.51.100.4")));

    // Restored again because the keep pass has dropped the fourth address, which the last check
    // needs.
    restore();
    for (const auto& payload : payloads) f.Run(kcomm::eForgetDomainAddresses, &payload);
    for (const char* gone : {"198.51.100.1", "198.51.100.2", "198.51.100.3"})
        EXPECT_FALSE(snooper.IsBypassed(RelayIp(gone))) << gone;
    EXPECT_TRUE(snooper.IsBypassed(RelayIp("198.51.100.4")));
}

TEST(CommandRelayOSXTest, DriverModeIsTheRoutersAndPassthruWithdrawsTheTunnelSettings) {
    veyra::test::TraceCapture trace;
    RelayFixture f;
    EXPECT_EQ(f.relay->GetDriverOpMode(), config::eModeNormal);  // the router's initial mode
    const AutoBuffer passthru = Byte(2);
    f.Run(kcomm::eSetDriverOperationMode, &passthru);
    // The number of trace lines per change is left open; what counts is that the repeated command
    // below adds none.
    const auto lines = trace.Count("Setting driver operation mode to Passthru");
    EXPECT_GE(lines, 1u);
    f.Run(kcomm::eSetDriverOperationMode, &passthru);  // the same mode again: nothing
    EXPECT_EQ(trace.Count("Setting driver operation mode to Passthru"), lines);
    ASSERT_EQ(f.tunnel.changes.size(), 1u);
    // Passthru changes the tunnel settings without the rules, and block brings the rules back.
    EXPECT_FALSE(f.tunnel.changes[0].first);
    EXPECT_EQ(f.relay->config::Router::GetDriverOpMode(), config::eModePassthru);

    const AutoBuffer block = Byte(3);
    f.Run(kcomm::eSetDriverOperationMode, &block);
    ASSERT_EQ(f.tunnel.changes.size(), 2u);
    EXPECT_TRUE(f.tunnel.changes[1].first);

    // An unknown mode is stored as "not initialised" in the router.
    const AutoBuffer bad = Byte(7);
    f.Run(kcomm::eSetDriverOperationMode, &bad);
    EXPECT_EQ(trace.Count("SetDriverMode called with notInitialized"), 1u);
    EXPECT_EQ(f.relay->config::Router::GetDriverOpMode(), config::eModeNotInitialized);

    // The router's own setter takes the same road.
    config::Router& router = *f.relay;
    // Called through the base class, the change must still end in the tunnel hook, as it does when
    // the mode comes in as a command.
    router.SetDriverOpMode(config::eModePassthru);
    EXPECT_EQ(f.relay->GetDriverOpMode(), config::eModePassthru);
    // Three changes, not four: passthru, block and passthru again. The unknown mode 7 did not
    // touch the tunnel.
    EXPECT_EQ(f.tunnel.changes.size(), 3u);
}

TEST(CommandRelayOSXTest, InboundPacketsAndSettingChangesReachTheProvider) {
    RelayFixture f;
    AutoBuffer packet(40);
    packet.Set8bitField(0, 0x45);
    f.Run(kcomm::eInjectIntoInbound, &packet);
    EXPECT_EQ(f.tunnel.written, std::vector<uint32_t>{40});
    f.Run(kcomm::eInjectIntoOutbound, &packet);  // 100: tag 3, not written
    EXPECT_EQ(f.tunnel.written.size(), 1u);
    const AutoBuffer mtu = kcomm::MakeTunnelMtu(1300);
    f.Run(kcomm::eSetTunnelMtu, &mtu);
    EXPECT_EQ(f.tunnel.mtus, std::vector<uint16_t>{1300});
    const AutoBuffer mine = kcomm::MakeTunnelledFlowsReset(1000u), everyone = kcomm::MakeTunnelledFlowsReset({}),
                     others = kcomm::MakeTunnelledFlowsReset({}, {1000u, 1001u});
    f.Run(kcomm::eResetTunnelledFlows, &mine);
    f.Run(kcomm::eResetTunnelledFlows, &everyone);
    f.Run(kcomm::eResetTunnelledFlows, &others);
    EXPECT_EQ(f.tunnel.resets, (std::vector<std::optional<uint32_t>>{1000u, std::nullopt, std::nullopt}));
    EXPECT_EQ(f.tunnel.kept, (std::vector<std::vector<uint32_t>>{{}, {}, {1000u, 1001u}}));

    // Building the AppComm has already read the store, so the count is compared with this
    // baseline.
    const int readsBefore = f.reader.reads;
    f.reader.settings.allowAllQuicTraffic = false;
    f.Run(kcomm::eCSSettingChanged, nullptr);
    EXPECT_EQ(f.reader.reads, readsBefore + 1);
    EXPECT_FALSE(f.relay->IsQuicTrafficAllowed());
    EXPECT_FALSE(f.relay->IsAllowAllQUICTraffic());
}

TEST(CommandRelayOSXTest, DnsDelegateFaceSendsThroughTheChannel) {
    // The promise takes one value, and a second command would make set_value throw, so this core
    // is good for a single command.
    struct Core : kcomm::CoreCommandHandler {
        void HandleAvailableCmd(Command command, AutoBuffer* payload) override {
            seen.set_value({static_cast<int>(command), payload ? payload->Size() : 0u});
        }
        std::promise<std::pair<int, uint32_t>> seen;
    };
    RelayFixture f;
    auto channel = kcomm::CommandChannel::Create();
    auto core = std::make_shared<Core>();
    channel->SetCore(core);
    f.relay->SetChannel(channel);
    config::DnsDelegate& delegate = *f.relay;
    AutoBuffer payload(6);
    EXPECT_FALSE(delegate.SendCommandFromDns(kcomm::eCheckDomainBypass, &payload));
    auto future = core->seen.get_future();
    // The wait is bounded so that a command which never arrives fails the test instead of hanging
    // it. 204 is the number of eCheckDomainBypass and 6 the payload size.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(future.get(), (std::pair<int, uint32_t>{204, 6u}));
    channel->Stop();

    // A whole packet from the snooper keeps its completion tag; only tag 0 is written.
    delegate.SendPacketFromDns(payload, 9, 42);
    EXPECT_EQ(f.tunnel.written.size(), 1u);
    delegate.SendPacketFromDns(payload, 1, 42);
    EXPECT_EQ(f.tunnel.written.size(), 1u);
}

TEST(CommandRelayOSXTest, WithoutAppCommTheProviderOperationsDoNothing) {
    auto relay = std::make_shared<CommandRelayOSX>();
    AutoBuffer packet(20);
    // There is nothing to check here but that the call returns; the two below must answer false.
    relay->InjectInbound(packet);
    EXPECT_FALSE(relay->ChangeTunnelSettings(true));
    EXPECT_FALSE(relay->IsPidBypass(1));
    {
        // The fixture has a relay of its own, so the outer one stays without an AppComm
        // throughout, also for the last call.
        RelayFixture f;  // attaches, then detaches when its AppComm goes
        EXPECT_FALSE(f.relay->IsSamlAuthPid(1));
    }
    relay->CSSettingChanged();
}

}  // namespace
}  // namespace veyra::provider
