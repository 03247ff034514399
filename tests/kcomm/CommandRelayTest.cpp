/*
 * Sends commands to a relay and checks which operations it asks for, by comparing the text lines
 * that RecordingRelay keeps. A table covers single commands, with a fresh relay and a fresh log
 * capture for each row, while the mode, hook and group tests keep one relay over several commands
 * because the outcome there depends on what came before. Payloads are built by the Make functions
 * and then shortened, or given the wrong action, to get a refusal. A refused command still returns
 * no error: it shows as an empty call list, and in the table mostly also as a log line.
 */
#include <gtest/gtest.h>

#include "kcomm/CommandPayloads.h"
#include "support/TraceCapture.h"
#include "tests/kcomm/RecordingRelay.h"
#include "util/error_us/ApplicationCategory.h"

namespace veyra::kcomm {
namespace {

using util::AutoBuffer;
using Calls = std::vector<std::string>;

// Takes literal addresses, IPv4 or IPv6. make_address throws on text it can't parse, so a mistyped
// address ends the test with an exception instead of passing on an empty address.
IpAddr RelayIp(const char* text) { return IpAddr(boost::asio::ip::make_address(text)); }

// One row of the dispatch table: a command goes in, and the recorded calls and the log text must
// come out. The rows are filled by position, so a new field has to go in the same place in each of
// them.
struct DispatchCase {
    const char* name;
    Command command;
    AutoBuffer payload;
    // Tells a missing payload from one that is present: false makes the test pass a null pointer,
    // and the payload field is then ignored. The proxies row relies on this, since a null payload
    // there still gives "AddKnownProxies 0".
    bool hasPayload;
    // The complete list in order, not a subset: clearing the always-tunnel rules, for one, must
    // give ClearAlwaysTunnel and then ClearAlwaysTunnelTrie.
    Calls calls;
    const char* logLine;  // nullptr: nothing at WARNING or above expected
};

// Pairs accepted payloads with near misses of the same command, so that a row fails for one
// reason: a byte too few, a wrong action, a missing payload or a value out of range. Recorded
// buffer calls carry the payload size, which is why a change to a record's layout shows up here as
// a changed number.
std::vector<DispatchCase> DispatchCases() {
    using config::RuleAction;
    // A whole rule record is 22 bytes, as "AddNetBypass 22" shows. The same record is the
    // wrong-action input for the mark, always-tunnel and local-segment commands, whose log lines
    // report it as action 0.
    const AutoBuffer bypass = MakeIpRuleRecord({RuleAction::Bypass, RelayIp("10.0.0.0"), 8});
    // Differs from the bypass record in its action alone, so when eAddIPBypassRule refuses it as
    // action 4, the cause can't be the size or the address.
    const AutoBuffer tunnel = MakeIpRuleRecord({RuleAction::AlwaysTunnel, RelayIp("10.0.0.0"), 8});
    // One byte less than the 22 of a whole record, the closest size that must be refused.
    const AutoBuffer cut(bypass.Data(), 21);
    // Sizes worth knowing when a row changes: a split DNS payload is 18 bytes plus the name, so
    // "corp" gives 22 and "x" gives 19, and 21 bytes of the former lack the last one. Zero is
    // treated differently by two settings: a zero MTU is refused though its 2 bytes are the right
    // size, while a zero proxy port is passed on but isn't followed by ChangeTunnelSettings. Byte
    // literals with zeros inside need their explicit length, because a length found by searching
    // for the terminator would stop at the first zero.
    return {
        {"packet out", eInjectIntoOutbound, AutoBuffer(40), true, {"SendPacketToDriver 40 3"}, nullptr},
        {"packet in", eInjectIntoInbound, AutoBuffer(40), true, {"InjectInbound 40"}, nullptr},
        {"packet in missing", eInjectIntoInbound, {}, false, {}, "eInjectIntoInbound payload was invalid (0 bytes)"},
        {"bypass ports", eAddBypassPorts, MakeBypassPorts({1, 2}), true, {"AddBypassPorts 8"}, nullptr},
        {"bypass ports short",
         eAddBypassPorts,
         AutoBuffer(MakeBypassPorts({1, 2}).Data(), 7),
         true,
         {},
         "bypass port data was invalid"},
        {"clear mark", eClearMarkIPRules, {}, false, {"ClearMarkIpAddrs"}, nullptr},
        {"mark",
         eAddMarkIPRule,
         MakeIpRuleRecord({RuleAction::MarkIp, RelayIp("1.2.3.4"), 32}),
         true,
         {"AddMarkIpAddr 22"},
         nullptr},
        {"mark wrong action", eAddMarkIPRule, bypass, true, {}, "Invalid action(0) sent for eAddMarkIPRule"},
        {"bypass", eAddIPBypassRule, bypass, true, {"AddNetBypass 22"}, nullptr},
        {"bypass missing", eAddIPBypassRule, {}, false, {}, "IP bypass rule data was invalid"},
        {"bypass short", eAddIPBypassRule, cut, true, {}, "IP bypass rule data was invalid"},
        {"bypass wrong action", eAddIPBypassRule, tunnel, true, {}, "Invalid action(4) sent for eAddIPBypassRule"},
        {"remove bypass", eRemoveIPBypassRule, bypass, true, {"RemoveNetBypass 22"}, nullptr},
        {"always tunnel", eAddIPAlwaysTunnelRule, tunnel, true, {"AddAlwaysTunnel 22"}, nullptr},
        {"always tunnel wrong",
         eAddIPAlwaysTunnelRule,
         bypass,
         true,
         {},
         "Invalid action(0) sent for eAddAlwaysTunnelRule"},
        {"clear always tunnel",
         eClearIPAlwaysTunnelRules,
         {},
         false,
         {"ClearAlwaysTunnel", "ClearAlwaysTunnelTrie"},
         nullptr},
        {"local segment",
         eAddLocalSegmentRule,
         MakeIpRuleRecord({RuleAction::LocalSegment, RelayIp("::"), 0}),
         true,
         {"AddLocalSegment 22"},
         nullptr},
        {"local segment wrong", eAddLocalSegmentRule, bypass, true, {}, "Invalid action(0) sent for eLocalSegment"},
        {"intercept",
         eAddIPInterceptRule,
         MakeIpRuleRecord({RuleAction::Intercept, RelayIp("8.8.8.8"), 32}),
         true,
         {"AddIPIntercept 22"},
         nullptr},
        {"remove intercept",
         eRemoveIPInterceptRule,
         MakeIpRuleRecord({RuleAction::Intercept, RelayIp("8.8.8.8"), 32}),
         true,
         {"RemoveIPIntercept 22"},
         nullptr},
        {"forward port",
         eAddForwardPortRule,
         MakeForwardPortRecord({RuleAction::ForwardPort, 81, 0}),
         true,
         {"AddForwardPortRange 6"},
         nullptr},
        {"forward port wrong",
         eAddForwardPortRule,
         MakeForwardPortRecord({RuleAction::Bypass, 81, 0}),
         true,
         {},
         "Invalid action(0) sent for eAddForwardPortRule"},
        {"forward port short", eAddForwardPortRule, AutoBuffer(5), true, {}, "Forward port rule data was invalid"},
        {"clear forward", eClearForwardPortRules, {}, false, {"ClearForwardPortRanges 1"}, nullptr},
        {"remove domains",
         eRemoveDomainBypass,
         MakeRemoveDomainBypass({RelayIp("1.1.1.1"), RelayIp("::2")}),
         true,
         {"RemoveDomainBypass 1.1.1.1", "RemoveDomainBypass ::2"},
         nullptr},
        {"remove domains none", eRemoveDomainBypass, MakeRemoveDomainBypass({}), true, {}, nullptr},
        {"remove domains lying count",
         eRemoveDomainBypass,
         AutoBuffer(MakeBypassPorts({1}).Data(), 4),
         true,
         {},
         "Remove domain bypass data was invalid"},
        {"mode", eSetDriverOperationMode, MakeDriverOperationMode(2), true, {"SetDriverOperationMode 2"}, nullptr},
        {"mode missing",
         eSetDriverOperationMode,
         {},
         false,
         {},
         "Set driver operation mode failed because mode was invalid"},
        {"routing decision",
         eRoutingDecision,
         MakeRoutingDecision({9, true, false, true}),
         true,
         {"RoutingDecision 9 101"},
         nullptr},
        {"routing decision short",
         eRoutingDecision,
         AutoBuffer(4),
         true,
         {},
         "eRoutingDecision payload was invalid (4 bytes)"},
        {"split dns", eSplitDns, MakeSplitDns({RelayIp("10.0.0.53"), "corp"}), true, {"AddSplitDns 22"}, nullptr},
        {"split dns no nul",
         eSplitDns,
         AutoBuffer(MakeSplitDns({RelayIp("10.0.0.53"), "corp"}).Data(), 21),
         true,
         {},
         "SplitDns was invalid"},
        {"exempt", eExemptSplitDns, MakeSplitDns({RelayIp("192.0.2.0"), "x"}), true, {"AddExemptSplitDns 19"}, nullptr},
        {"send all", eSetSendAllTraffic, MakeFlag(true), true, {"SetSendAllTraffic 1"}, nullptr},
        {"send all missing", eSetSendAllTraffic, {}, false, {}, "eSetSendAllTraffic payload was invalid (0 bytes)"},
        {"pid decision",
         ePIDBypassDecision,
         MakePidBypassDecision({{5, RelayIp("1.2.3.4"), 80}, true}),
         true,
         {"PIDBypassDecision 5 1"},
         nullptr},
        {"auth", eSetAuthenticated, MakeFlag(false), true, {"SetAuthenticated 0"}, nullptr},
        {"intercept mode", eSetInterceptMode, MakeFlag(true), true, {"SetInterceptMode 1"}, nullptr},
        {"remove pid",
         eRemovePIDBypass,
         MakePidEndpoint({77, RelayIp("1.2.3.4"), 443}),
         true,
         {"RemovePidBypass 77 1.2.3.4 443"},
         nullptr},
        {"remove pid long",
         eRemovePIDBypass,
         AutoBuffer(24),
         true,
         {},
         "eRemovePIDBypass payload was invalid (24 bytes)"},
        {"unload", eSetDriverUnload, MakeFlag(true), true, {"SetDriverUnload 1"}, nullptr},
        {"ztna", eDisableZTNA, MakeFlag(true), true, {"SetDisableZTNA 1"}, nullptr},
        {"log routing", eSetLogRoutingDecision, MakeFlag(true), true, {"SetLogRoutingDecision 1"}, nullptr},
        {"proxies", eProxiesInfo, MakeProxiesInfo({{RelayIp("1.2.3.4"), 3128}}), true, {"AddKnownProxies 19"}, nullptr},
        {"proxies none", eProxiesInfo, {}, false, {"AddKnownProxies 0"}, nullptr},
        {"proxy port",
         eSetVeyrClientProxyPort,
         MakeClientProxyPort(9000),
         true,
         {"SetVeyrClientProxyPort 9000", "ChangeTunnelSettings 1"},
         nullptr},
        {"proxy port zero",
         eSetVeyrClientProxyPort,
         MakeClientProxyPort(0),
         true,
         {"SetVeyrClientProxyPort 0"},
         nullptr},
        {"tunnel mtu", eSetTunnelMtu, MakeTunnelMtu(1300), true, {"SetTunnelMtu 1300"}, nullptr},
        {"tunnel mtu zero", eSetTunnelMtu, MakeTunnelMtu(0), true, {}, "eSetTunnelMtu payload was invalid (2 bytes)"},
        {"tunnel mtu long", eSetTunnelMtu, AutoBuffer(4), true, {}, "eSetTunnelMtu payload was invalid (4 bytes)"},
        {"reset tunnelled flows",
         eResetTunnelledFlows,
         MakeTunnelledFlowsReset(std::nullopt),
         true,
         {"ResetTunnelledFlows all"},
         nullptr},
        {"reset one user's tunnelled flows",
         eResetTunnelledFlows,
         MakeTunnelledFlowsReset(1000u),
         true,
         {"ResetTunnelledFlows 1000"},
         nullptr},
        {"reset tunnelled flows of everyone but two users",
         eResetTunnelledFlows,
         MakeTunnelledFlowsReset(std::nullopt, {1000u, 1001u}),
         true,
         {"ResetTunnelledFlows all but 1000 but 1001"},
         nullptr},
        {"reset tunnelled flows keeping a count beyond the payload",
         eResetTunnelledFlows,
         AutoBuffer("\x02\x02\0\0\0\xe8\x03\0\0", 9),
         true,
         {},
         "eResetTunnelledFlows payload was invalid (9 bytes)"},
        {"reset tunnelled flows short",
         eResetTunnelledFlows,
         AutoBuffer(4),
         true,
         {},
         "eResetTunnelledFlows payload was invalid (4 bytes)"},
        {"reset tunnelled flows bad kind",
         eResetTunnelledFlows,
         AutoBuffer("\x02\0\0\0\0", 5),
         true,
         {},
         "eResetTunnelledFlows payload was invalid (5 bytes)"},
        {"service domains",
         eServiceDomainBypass,
         MakeServiceDomainBypass("a.example"),
         true,
         {"AddServiceDomainBypass 10"},
         nullptr},
        {"service domains unterminated",
         eServiceDomainBypass,
         AutoBuffer("abc", 3),
         true,
         {},
         "eServiceDomainBypass payload was invalid (3 bytes)"},
        {"cs settings", eCSSettingChanged, {}, false, {"CSSettingChanged"}, nullptr},
        {"network changed", eNetworkChanged, {}, false, {}, nullptr},
        {"provider-to-core number", eSendPacket, AutoBuffer(40), true, {}, "Unknown command (102) on queue"},
        {"not a command", static_cast<Command>(116), {}, false, {}, "Unknown command (116) on queue"},
    };
}

// Runs the table through HandleAvailableCmd. Unknown commands are part of it: 102 is a real
// command number that this end doesn't handle, 116 isn't one, and both end in the same kind of log
// line.
TEST(CommandRelayTest, EachCommandReachesItsOperationOrIsRefused) {
    for (auto& c : DispatchCases()) {
        SCOPED_TRACE(c.name);
        // Created inside the loop, so that the count below sees the messages of this row and none
        // from an earlier one.
        veyra::test::TraceCapture trace;
        test::RecordingRelay relay;
        // No error is expected for refused rows either. A bad payload is dropped with a log line
        // and isn't reported to the caller.
        EXPECT_FALSE(relay.HandleAvailableCmd(c.command, c.hasPayload ? &c.payload : nullptr));
        // Compares the whole list, so an extra operation fails the row just as a missing one does;
        // a refused row must leave it empty.
        EXPECT_EQ(relay.Calls(), c.calls);
        if (c.logLine != nullptr) {
            // Exactly once: a refusal logged at two levels of the dispatcher would fail here.
            EXPECT_EQ(trace.Count(c.logLine), 1u);
        }
    }
}

// The hook command is the one here that answers: the relay records the endpoint first and then
// sends the same command number, 109, back with a 19-byte payload. Unlike a refused payload, a
// failed reply does come back as the handler's error.
TEST(CommandRelayTest, HookInboundIsRecordedAndSentBack) {
    veyra::test::TraceCapture trace;
    test::RecordingRelay relay;
    const AutoBuffer hook = MakeHookInbound({RelayIp("10.1.1.1"), 8080});
    EXPECT_FALSE(relay.HandleAvailableCmd(eHookInbound, &hook));
    EXPECT_EQ(relay.Calls(), (Calls{"AddInboundIntercept 10.1.1.1 8080", "SendCommand 109 19"}));
    // RecordingRelay::SendCommand returns this value while useChannel is false, so setting it
    // makes the next reply fail without a real channel.
    relay.sendResult = util::MakeErrorCode(util::eNotInitialized);
    EXPECT_EQ(relay.HandleAvailableCmd(eHookInbound, &hook), util::MakeErrorCode(util::eNotInitialized));
    EXPECT_EQ(trace.Count("Sending eHookInbound reply up to service failed"), 1u);
    // 18 of the record's 19 bytes: too short to be read, so there must be neither an intercept nor
    // a reply.
    const AutoBuffer shortHook(hook.Data(), 18);
    // A relay of its own, because the first one already holds the calls of the two earlier
    // commands and could not show an empty list.
    test::RecordingRelay quiet;
    EXPECT_FALSE(quiet.HandleAvailableCmd(eHookInbound, &shortHook));
    EXPECT_TRUE(quiet.Calls().empty());
}

// The relay's own driver-mode handling (the recording relay only records the call).
class ModeRelay : public test::RecordingRelay {
public:
    // The qualified call skips the recorder's override and runs the base class's handling.
    // ChangeTunnelSettings, which that handling calls, is still the recorder's, so its effects
    // appear in Calls().
    void SetDriverOperationMode(uint8_t mode) override { ProviderChannelRelay::SetDriverOperationMode(mode); }
};

// The steps share one relay and run in order, since what a mode change does depends on the mode
// before it. Going to 2 withdraws the tunnel settings (ChangeTunnelSettings 0), a second 2 changes
// nothing, and 3 applies them again (ChangeTunnelSettings 1). Going from 3 to 1 needs no call, and
// the unknown value 7 ends as mode 0.
TEST(CommandRelayTest, DriverModeChangesWithdrawAndReapplyTunnelSettings) {
    veyra::test::TraceCapture trace;
    ModeRelay relay;
    // The value sent, the mode the relay must then report, and the calls this step alone adds.
    // Payload and mode are separate because they differ for a value out of range: 7 is sent and 0
    // is reported.
    struct Step {
        uint8_t payload;
        uint8_t mode;
        Calls calls;
    };
    const std::vector<Step> steps{{1, 1, {}}, {2, 2, {"ChangeTunnelSettings 0"}},
                                  {2, 2, {}}, {3, 3, {"ChangeTunnelSettings 1"}},
                                  {1, 1, {}}, {7, 0, {}}};
    for (const auto& step : steps) {
        // The cast makes the trace show a number; a uint8_t would be streamed as a character.
        SCOPED_TRACE(int(step.payload));
        // The relay's list grows over the steps, so its length before the command marks where this
        // step's calls begin.
        const auto before = relay.Calls().size();
        const AutoBuffer payload = MakeDriverOperationMode(step.payload);
        EXPECT_FALSE(relay.HandleAvailableCmd(eSetDriverOperationMode, &payload));
        EXPECT_EQ(relay.GetDriverOpMode(), step.mode);
        // Calls() returns a new copy on each call, so both iterators of the range below must come
        // from this one copy.
        const auto calls = relay.Calls();
        // For the step to mode 3, one call is already there from the step to mode 2, so the range
        // starts at index 1 and holds just "ChangeTunnelSettings 1".
        EXPECT_EQ(Calls(calls.begin() + static_cast<long>(before), calls.end()), step.calls);
    }
    // Counted over the whole run, not per step, so a message repeated by a later step would fail.
    EXPECT_EQ(trace.Count("Setting driver operation mode to Passthru"), 1u);
    EXPECT_EQ(trace.Count("SetDriverMode called with notInitialized"), 1u);
}

// Values from the DNS side are checked against what the relay accepts, and others become 0 instead
// of being refused: command 204 is kept and 303 is sent as 0, tag 9 becomes 0 and tag 4 is kept.
// The sends still happen, and none of them returns an error.
TEST(CommandRelayTest, DnsSendsAreNormalised) {
    test::RecordingRelay relay;
    EXPECT_FALSE(relay.SendCommandFromDns(204, nullptr));
    EXPECT_FALSE(relay.SendCommandFromDns(303, nullptr));
    relay.SendPacketFromDns(AutoBuffer(20), 9, 0);
    relay.SendPacketFromDns(AutoBuffer(20), 4, 0);
    EXPECT_EQ(relay.Calls(),
              (Calls{"SendCommand 204 0", "SendCommand 0 0", "SendPacketToDriver 20 0", "SendPacketToDriver 20 4"}));
}

// In a group, a list's clear and the rules after it are held until the group ends and then put in
// force together (the default replacement: the clear, then the rules; the routing engine does it in
// one step); a removal in the group takes its rule out of what is held. What the group does to
// other lists, and what runs outside a group, acts at once.
TEST(CommandRelayTest, AGroupHoldsEachClearedListUntilItEnds) {
    using config::RuleAction;
    // One list with its clear and add commands and two rules for it. The first rule is sent twice,
    // before the clear and after it; the second follows later and is removed again where the list
    // has a removal command.
    struct Case {
        const char* name;
        Command clear;
        Command add;
        AutoBuffer first;
        AutoBuffer second;
        // eNetworkChanged can stand for "none" because it isn't the removal command of any list in
        // the table.
        Command remove;  // eNetworkChanged: the list has no removal
        // The calls that EndCommandGroup must produce, clear first. Lists with a removal expect
        // one add, as the second rule was taken out while held; the others expect two.
        Calls inForce;   // as the group ends
    };
    // The action has to match the list's add command: a mismatch would be refused with a log line
    // and no error, and the case would then fail on its counts and not on the assertion around the
    // command.
    const auto rule = [](RuleAction action, const char* address) {
        return MakeIpRuleRecord({action, RelayIp(address), 32});
    };
    // Where the two rules differ in size, the sizes also prove their order: "a.example" gives 27
    // bytes and "bb.example" 28, a single port 6 and a port range 8.
    const Case cases[] = {
        {"bypass",
         eClearIPByassRules,
         eAddIPBypassRule,
         rule(RuleAction::Bypass, "192.0.2.1"),
         rule(RuleAction::Bypass, "192.0.2.2"),
         eRemoveIPBypassRule,
         {"ClearNetBypass", "AddNetBypass 22"}},
        {"intercept",
         eClearIPInterceptRules,
         eAddIPInterceptRule,
         rule(RuleAction::Intercept, "192.0.2.1"),
         rule(RuleAction::Intercept, "192.0.2.2"),
         eRemoveIPInterceptRule,
         {"ClearIPIntercept", "AddIPIntercept 22"}},
        {"always tunnel",
         eClearIPAlwaysTunnelRules,
         eAddIPAlwaysTunnelRule,
         rule(RuleAction::AlwaysTunnel, "192.0.2.1"),
         rule(RuleAction::AlwaysTunnel, "192.0.2.2"),
         eNetworkChanged,
         {"ClearAlwaysTunnel", "ClearAlwaysTunnelTrie", "AddAlwaysTunnel 22", "AddAlwaysTunnel 22"}},
        {"mark",
         eClearMarkIPRules,
         eAddMarkIPRule,
         rule(RuleAction::MarkIp, "192.0.2.1"),
         rule(RuleAction::MarkIp, "192.0.2.2"),
         eNetworkChanged,
         {"ClearMarkIpAddrs", "AddMarkIpAddr 22", "AddMarkIpAddr 22"}},
        {"local segments",
         eClearLocalSegment,
         eAddLocalSegmentRule,
         rule(RuleAction::LocalSegment, "192.0.2.1"),
         rule(RuleAction::LocalSegment, "192.0.2.2"),
         eNetworkChanged,
         {"ClearLocalSegments", "AddLocalSegment 22", "AddLocalSegment 22"}},
        {"split DNS",
         eClearSplitDns,
         eSplitDns,
         MakeSplitDns({RelayIp("192.0.2.53"), "a.example"}),
         MakeSplitDns({RelayIp("192.0.2.53"), "bb.example"}),
         eNetworkChanged,
         {"ClearSplitDns", "AddSplitDns 27", "AddSplitDns 28"}},
        {"forward ports",
         eClearForwardPortRules,
         eAddForwardPortRule,
         MakeForwardPortRecord({RuleAction::ForwardPort, 80, 0}),
         MakeForwardPortRecord({RuleAction::ForwardPortRange, 9000, 9002}),
         eNetworkChanged,
         {"ClearForwardPortRanges 1", "AddForwardPortRange 6", "AddForwardPortRange 8"}},
    };
    // A command that belongs to none of the lists. It is sent between two held rules, to show that
    // holding one list doesn't delay other commands.
    const AutoBuffer mtu = MakeTunnelMtu(1400);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new relay for each list, so nothing held or recorded for one case reaches the next.
        test::RecordingRelay relay;
        relay.BeginCommandGroup();
        // Inside a group an add is held only once its list has been cleared there.
        ASSERT_FALSE(relay.HandleAvailableCmd(c.add, &c.first));  // no clear before it: at once
        const std::size_t atOnce = relay.Calls().size();
        EXPECT_EQ(atOnce, 1u);
        // From here on the list's commands are held, so neither this clear nor the adds and the
        // removal below may be recorded yet.
        ASSERT_FALSE(relay.HandleAvailableCmd(c.clear, nullptr));
        ASSERT_FALSE(relay.HandleAvailableCmd(c.add, &c.first));
        ASSERT_FALSE(relay.HandleAvailableCmd(eSetTunnelMtu, &mtu));
        ASSERT_FALSE(relay.HandleAvailableCmd(c.add, &c.second));
        // The removal must act on the held rules. If it ran at once it would add a line such as
        // "RemoveNetBypass 22" and break the count that follows.
        if (c.remove != eNetworkChanged) {
            ASSERT_FALSE(relay.HandleAvailableCmd(c.remove, &c.second));
        }
        // Two lines in total: the add before the clear, and the MTU.
        EXPECT_EQ(relay.Calls().size(), atOnce + 1) << "only the other list's command acted in the group";
        EXPECT_EQ(relay.Calls().back(), "SetTunnelMtu 1400");
        // Puts the held list in force; the lines it adds are compared below.
        relay.EndCommandGroup();
        const Calls calls = relay.Calls();
        // Skips the two lines checked above (atOnce is 1, plus the MTU), leaving what the end of
        // the group produced.
        EXPECT_EQ(Calls(calls.begin() + static_cast<std::ptrdiff_t>(atOnce) + 1, calls.end()), c.inForce);

        // Outside a group the clear acts at once.
        ASSERT_FALSE(relay.HandleAvailableCmd(c.clear, nullptr));
        // Clearing the always-tunnel list takes two operations, the list and its trie; the other
        // clears take one.
        EXPECT_EQ(relay.Calls().size(), calls.size() + (c.clear == eClearIPAlwaysTunnelRules ? 2u : 1u));
    }
}

}  // namespace
}  // namespace veyra::kcomm
