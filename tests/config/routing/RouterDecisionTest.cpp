// The decision table of the routing engine: each step of the packet decision, and the TCP and UDP
// forms with their forward ports, QUIC blocking and the final IPv6 and block-mode changes.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <tuple>

#include "config/routing/Router.h"
#include "kcomm/CommandPayloads.h"
#include "support/TraceCapture.h"
#include "tests/config/routing/RoutingTestSupport.h"
#include "util/packet_us/PacketHeaders.h"

namespace veyra::config {
namespace {

using test::Ip;
using test::Rule;

// A router whose provider hooks answer from fields.
class TestRouter : public Router {
public:
    using Router::Router;
    // The default of -1 matches neither pid 0 nor pid 77, the two pids the table uses, so a row
    // gets a process bypass only when its setup sets these fields.
    bool IsPidBypass(int32_t pid) override { return pid == bypassPid; }
    bool IsSamlAuthPid(int32_t pid) override { return pid == samlPid; }
    int32_t bypassPid = -1;
    int32_t samlPid = -1;
};

// What one decision yields: the returned action and the three values the router reports through
// reference parameters. The rows give them in this order.
struct Outcome {
    RouterAction action;
    RoutingReason reason;
    bool ruleFlag;
    bool direct;
};

// One row of the table. The setup runs on a fresh router before the decision. The last two members
// have defaults so that rows can leave them out; the service-bypass and endpoint-bypass rows
// register port 40000 and match only because of that default.
struct Case {
    const char* name;
    std::function<void(TestRouter&)> setup;
    int protocol;  // 6 or 17
    const char* destination;
    uint16_t port;
    int32_t pid;
    Outcome expected;
    const char* source = "10.0.0.5";
    uint16_t sourcePort = 40000;
};

// Runs the TCP or the UDP form for a row and collects the results. The packet stays empty, so the
// outcome rests on addresses, ports, pid and the router's settings. The destination is a local
// copy because the router takes it by reference and can replace it, as it does for split DNS.
Outcome Decide(TestRouter& router, const Case& c) {
    IpAddr_t destination = Ip(c.destination);
    util::AutoBuffer packet;
    bool ruleFlag = false;
    bool direct = false;
    RoutingReason reason = eReasonNone;
    RouterAction action;
    if (c.protocol == 6) {
        action = router.ActionOnTCPPacket(c.sourcePort, Ip(c.source), c.port, destination, ruleFlag, packet, c.pid,
                                          direct, nullptr, reason);
    } else {
        action = router.ActionOnUDPPacket(c.sourcePort, Ip(c.source), c.port, destination, ruleFlag, c.pid, packet,
                                          direct, nullptr, 0x1234, reason);
    }
    return Outcome{action, reason, ruleFlag, direct};
}

// Setup for the rows that test a router with its default settings.
void Nothing(TestRouter&) {}

const Case kCases[] = {
    // 1. pass-through mode, also for service addresses
    {"passthru mode",
     [](TestRouter& r) { r.SetDriverOpMode(eModePassthru); },
     6,
     "198.18.0.10",
     443,
     0,
     {eActionPassthru, eReasonPassthruMode, false, false}},
    // 3. service addresses and service-internal list
    {"built-in service address",
     Nothing,
     6,
     "198.18.0.10",
     443,
     0,
     {eActionCapture, eReasonServiceInternal, true, false}},
    {"service-internal list",
     [](TestRouter& r) { r.AddVeyrInternalAddr(Ip("203.0.113.7")); },
     17,
     "203.0.113.7",
     9999,
     0,
     {eActionCapture, eReasonServiceInternal, true, false}},
    // 4. the direct-or-cloud address block
    {"cdq stream", Nothing, 6, "192.0.2.7", 1234, 0, {eActionCapture, eReasonHooked, true, false}},
    // The tunnel carries IPv4 only: an IPv6-form destination that a rule captured passes.
    {"cdq stream mapped v6", Nothing, 6, "::ffff:192.0.2.7", 1234, 0, {eActionPassthru, eReasonHooked, true, false}},
    // 5. inbound intercept
    {"inbound intercept",
     [](TestRouter& r) { r.AddInboundIntercept(Ip("203.0.113.9"), 8000); },
     6,
     "203.0.113.9",
     8000,
     0,
     {eActionCapture, eReasonHooked, true, false}},
    // 6. always tunnel address, normal and block mode, DNS while unauthenticated
    {"always tunnel",
     [](TestRouter& r) { r.AddAlwaysTunnel(Rule(AlwaysTunnel, "10.20.0.0", 16)); },
     6,
     "10.20.1.1",
     22,
     0,
     {eActionCapture, eReasonAlwaysTunnel, true, false}},
    {"always tunnel in block mode",
     [](TestRouter& r) {
         // The same rule and destination as in the row before, where they give a capture. In block
         // mode the traffic passes instead of being dropped, unlike an ordinary capture, which the
         // last row shows as eActionDrop.
         r.AddAlwaysTunnel(Rule(AlwaysTunnel, "10.20.0.0", 16));
         r.SetDriverOpMode(eModeBlock);
     },
     6,
     "10.20.1.1",
     22,
     0,
     {eActionPassthru, eReasonAlwaysTunnel, true, false}},
    {"always tunnel dns unauthenticated",
     [](TestRouter& r) {
         r.AddAlwaysTunnel(Rule(AlwaysTunnel, "10.20.0.0", 16));
         r.SetAuthenticated(false);
     },
     17,
     "10.20.1.1",
     53,
     0,
     {eActionPassthru, eReasonLocalOrPrivate, false, false}},
    // 7. always-tunnel domain address
    {"always tunnel domain",
     [](TestRouter& r) { r.AddAlwaysTunnelDomainIp(Ip("93.184.216.34")); },
     6,
     "93.184.216.34",
     443,
     0,
     {eActionCapture, eReasonAlwaysTunnel, true, false}},
    {"always tunnel domain block mode",
     [](TestRouter& r) {
         // An address learned from a domain behaves like an always-tunnel network here: block mode
         // turns its capture into a pass and keeps the reason and the ruleFlag.
         r.AddAlwaysTunnelDomainIp(Ip("93.184.216.34"));
         r.SetDriverOpMode(eModeBlock);
     },
     6,
     "93.184.216.34",
     443,
     0,
     {eActionPassthru, eReasonAlwaysTunnel, true, false}},
    // 8. service bypass by source port
    {"service bypass",
     [](TestRouter& r) { r.AddServiceBypass(Ip("93.184.216.34"), 40000); },
     6,
     "93.184.216.34",
     443,
     0,
     {eActionPassthru, eReasonServiceBypass, false, false}},
    // 9. the local client proxy
    {"client proxy",
     [](TestRouter& r) { r.SetVeyrClientProxyPort(3129); },
     6,
     "127.0.0.1",
     3129,
     0,
     {eActionPassthru, eReasonServiceBypass, false, true}},
    // 10. process bypass, SAML process DNS, endpoint bypass with pid 0
    {"pid bypass",
     [](TestRouter& r) { r.bypassPid = 77; },
     6,
     "93.184.216.34",
     443,
     77,
     {eActionPassthru, eReasonPidBypass, false, false}},
    {"saml pid dns direct",
     [](TestRouter& r) {
         // Both pids are needed: the bypass pid gives the pass and its reason, and the SAML pid
         // adds direct for port 53.
         r.bypassPid = 77;
         r.samlPid = 77;
     },
     17,
     "8.8.8.8",
     53,
     77,
     {eActionPassthru, eReasonPidBypass, false, true}},
    {"pid endpoint bypass",
     [](TestRouter& r) { r.AddPidBypass(Ip("10.0.0.5"), 40000, true); },
     6,
     "93.184.216.34",
     443,
     0,
     {eActionPassthru, eReasonPidBypass, false, false}},
    {"pid 0 without entry", Nothing, 6, "93.184.216.34", 443, 0, {eActionCapture, eReasonCaptured, false, false}},
    // 11. domain bypass and net bypass (direct for DNS), not in selective mode
    {"domain bypass",
     [](TestRouter& r) { r.AddDomainBypassIp(Ip("93.184.216.34")); },
     6,
     "93.184.216.34",
     443,
     0,
     {eActionPassthru, eReasonBypass, false, false}},
    {"domain bypass dns direct",
     [](TestRouter& r) { r.AddDomainBypassIp(Ip("9.9.9.9")); },
     17,
     "9.9.9.9",
     53,
     0,
     {eActionPassthru, eReasonBypass, false, true}},
    {"net bypass",
     [](TestRouter& r) { r.AddNetBypass(Rule(Bypass, "93.184.0.0", 16)); },
     6,
     "93.184.216.34",
     443,
     0,
     {eActionPassthru, eReasonBypass, false, false}},
    {"net bypass ignored in selective mode",
     [](TestRouter& r) {
         // The same rule gives eReasonBypass in the row before. Selective mode does not consult
         // it, so the address counts as not selected and passes with eReasonInterceptMode.
         r.AddNetBypass(Rule(Bypass, "93.184.0.0", 16));
         r.SetInterceptMode(true);
     },
     6,
     "93.184.216.34",
     443,
     0,
     {eActionPassthru, eReasonInterceptMode, false, false}},
    // 12. bypass ports
    {"bypass port",
     [](TestRouter& r) { r.AddBypassPorts(test::Bytes(std::string("\x00\x00\x00\x01\x1f\x90", 6))); },
     6,
     "93.184.216.34",
     8080,
     0,
     {eActionPassthru, eReasonBypass, false, false}},
    // 13. ZTNA mark addresses
    {"mark address",
     [](TestRouter& r) { r.AddMarkIpAddr(Rule(MarkIp, "100.64.0.0", 10)); },
     6,
     "100.64.1.1",
     22,
     0,
     {eActionCapture, eReasonMarkIp, false, false}},
    {"mark address dns not redirected",
     [](TestRouter& r) { r.AddMarkIpAddr(Rule(MarkIp, "100.64.0.0", 10)); },
     17,
     "100.64.1.1",
     53,
     0,
     {eActionPassthru, eReasonDefault, false, false}},
    {"mark address ztna disabled",
     [](TestRouter& r) {
         // With ZTNA disabled the mark step is skipped. The packet is still captured, but because
         // 443 is a forward port, so only the reason shows the difference.
         r.AddMarkIpAddr(Rule(MarkIp, "100.64.0.0", 10));
         r.SetDisableZTNA(true);
     },
     6,
     "100.64.1.1",
     443,
     0,
     {eActionCapture, eReasonCaptured, false, false}},
    {"mark address in local segment",
     [](TestRouter& r) {
         r.AddMarkIpAddr(Rule(MarkIp, "100.64.0.0", 10));
         r.AddLocalSegment(Rule(LocalSegment, "100.64.1.0", 24));
     },
     6,
     "100.64.1.1",
     22,
     0,
     {eActionPassthru, eReasonLocalSegment, false, false}},
    // 14. known proxies
    {"known proxy",
     [](TestRouter& r) { r.AddDiscoveredProxy(Ip("203.0.113.3"), 3128); },
     6,
     "203.0.113.3",
     3128,
     0,
     {eActionCapture, eReasonKnownProxy, false, false}},
    // 15. a DNS flow (only the flow variant has them; the packet router passes DNS as undecided)
    {"dns packet", Nothing, 17, "8.8.8.8", 53, 0, {eActionPassthru, eReasonDefault, false, false}},
    // 16. loopback and private
    {"private", Nothing, 6, "192.168.1.10", 443, 0, {eActionPassthru, eReasonLocalOrPrivate, false, false}},
    {"loopback", Nothing, 6, "127.0.0.1", 443, 0, {eActionPassthru, eReasonLocalOrPrivate, false, false}},
    // 17. undecided: forward port capture, local segment reason, selective intercept list
    {"forward port 8443", Nothing, 6, "93.184.216.34", 8443, 0, {eActionCapture, eReasonCaptured, false, false}},
    {"no forward port", Nothing, 6, "93.184.216.34", 22, 0, {eActionPassthru, eReasonDefault, false, false}},
    {"local segment reason",
     [](TestRouter& r) { r.AddLocalSegment(Rule(LocalSegment, "93.184.0.0", 16)); },
     6,
     "93.184.216.34",
     22,
     0,
     {eActionPassthru, eReasonLocalSegment, false, false}},
    {"selective intercept listed",
     [](TestRouter& r) {
         r.SetInterceptMode(true);
         r.AddIPIntercept(Rule(Intercept, "93.184.216.0", 24));
     },
     6,
     "93.184.216.34",
     443,
     0,
     {eActionCapture, eReasonCaptured, false, false}},
    {"selective intercept domain list",
     [](TestRouter& r) {
         // In selective mode the domain list changes its meaning: an address that would pass in
         // normal mode is now selected for capture.
         r.SetInterceptMode(true);
         r.AddDomainBypassIp(Ip("93.184.216.34"));
     },
     6,
     "93.184.216.34",
     443,
     0,
     {eActionCapture, eReasonCaptured, false, false}},
    // 18. selective mode, not selected
    {"selective not selected",
     [](TestRouter& r) { r.SetInterceptMode(true); },
     6,
     "93.184.216.34",
     443,
     0,
     {eActionPassthru, eReasonInterceptMode, false, false}},
    // UDP: QUIC blocking before send-all-traffic
    {"quic blocked", Nothing, 17, "93.184.216.34", 443, 0, {eActionDrop, eReasonQuicBlocked, false, false}},
    {"quic blocked with send all",
     [](TestRouter& r) { r.SetSendAllTraffic(true); },
     17,
     "93.184.216.34",
     443,
     0,
     {eActionDrop, eReasonQuicBlocked, false, false}},
    {"quic allowed",
     [](TestRouter& r) { r.SetAllowAllQUICTraffic(true); },
     17,
     "93.184.216.34",
     443,
     0,
     {eActionPassthru, eReasonDefault, false, false}},
    {"udp send all",
     [](TestRouter& r) { r.SetSendAllTraffic(true); },
     17,
     "93.184.216.34",
     5000,
     0,
     {eActionCapture, eReasonCaptured, false, false}},
    {"udp send all dns unauthenticated",
     [](TestRouter& r) {
         // Send-all-traffic captures UDP, as the row before shows for port 5000, but DNS of an
         // unauthenticated client still passes.
         r.SetSendAllTraffic(true);
         r.SetAuthenticated(false);
     },
     17,
     "8.8.8.8",
     53,
     0,
     {eActionPassthru, eReasonDefault, false, false}},
    // TCP: no forward ports at all
    {"forward ports cleared",
     [](TestRouter& r) { r.ClearForwardPortRanges(true); },
     6,
     "93.184.216.34",
     443,
     0,
     {eActionPassthru, eReasonDefault, false, false}},
    {"forward port range added",
     [](TestRouter& r) {
         // A range record has 8 bytes: the 4-byte action word, then the first and the last port.
         // The tested port 9005 is neither bound, so it matches only if the record is taken as a
         // range.
         util::AutoBuffer range(8);
         range.Set32bitField(0, ForwardPortRange, false);
         range.Set16bitField(4, 9000, false);
         range.Set16bitField(6, 9010, false);
         r.AddForwardPortRange(range);
     },
     6,
     "93.184.216.34",
     9005,
     0,
     {eActionCapture, eReasonCaptured, false, false}},
    // ModifyAction: IPv6 captures and block mode
    {"ipv6 capture passes", Nothing, 6, "2606:2800:220:1::1", 443, 0, {eActionPassthru, eReasonCaptured, false, false}},
    {"ipv6 capture blocked",
     [](TestRouter& r) { r.SetIPv6Blocking(true); },
     6,
     "2606:2800:220:1::1",
     443,
     0,
     {eActionDrop, eReasonCaptured, false, false}},
    {"block mode drops captures",
     [](TestRouter& r) { r.SetDriverOpMode(eModeBlock); },
     6,
     "93.184.216.34",
     443,
     0,
     {eActionDrop, eReasonCaptured, false, false}},
};

// Carries one row to the test body; the suite below creates one test for each row.
class DecisionTable : public testing::TestWithParam<Case> {};

TEST_P(DecisionTable, Decides) {
    const Case& c = GetParam();
    // A new router for each row, so no rule or mode of one row reaches the next.
    TestRouter router;
    c.setup(router);
    const Outcome got = Decide(router, c);
    EXPECT_EQ(got.action, c.expected.action);
    EXPECT_EQ(static_cast<int>(got.reason), static_cast<int>(c.expected.reason));
    EXPECT_EQ(got.ruleFlag, c.expected.ruleFlag);
    EXPECT_EQ(got.direct, c.expected.direct);
}

// Builds the test name from the row's text, because gtest accepts only letters, digits and
// underscores: "saml pid dns direct" becomes saml_pid_dns_direct. Names must also be unique, so
// two rows may not differ in punctuation alone.
INSTANTIATE_TEST_SUITE_P(Steps, DecisionTable, testing::ValuesIn(kCases), [](const testing::TestParamInfo<Case>& info) {
    std::string name = info.param.name;
    for (char& ch : name) {
        // The cast is required: isalnum is undefined for negative values other than EOF, which a
        // plain char can hold.
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
});

// Counterpart of the table's DNS rows. With an empty buffer the packet router leaves port 53 to a
// mark address undecided and passes it; the flow variant has to take the port alone as the sign of
// DNS, so it captures the first flow and sends the second one direct.
TEST(RouterTest, FlowVariantTreatsADataLessPort53FlowAsDns) {
    RouterOSX router;
    router.AddMarkIpAddr(Rule(MarkIp, "100.64.0.0", 10));
    IpAddr_t destination = Ip("100.64.1.1");
    util::AutoBuffer empty;
    bool ruleFlag = false;
    bool direct = false;
    RoutingReason reason = eReasonNone;
    // A DNS flow to a mark address is marked.
    EXPECT_EQ(
        router.ActionOnUDPPacket(40000, Ip("0.0.0.0"), 53, destination, ruleFlag, 0, empty, direct, nullptr, 7, reason),
        eActionCapture);
    EXPECT_EQ(reason, eReasonMarkIp);
    destination = Ip("8.8.8.8");
    EXPECT_EQ(
        router.ActionOnUDPPacket(40000, Ip("0.0.0.0"), 53, destination, ruleFlag, 0, empty, direct, nullptr, 7, reason),
        eActionPassthru);
    EXPECT_EQ(reason, eReasonDefault);
    EXPECT_TRUE(direct);
}

// Results remembered per destination follow every change of the lists.
TEST(RouterTest, RepeatedDestinationSeesRuleChanges) {
    Router router;
    // Asks for the same client, port and pid each time and returns the reason. The other values
    // are made anew for each call, so a changed reason can come only from the router's own state.
    auto decide = [&router](const char* address) {
        IpAddr_t destination = Ip(address);
        util::AutoBuffer empty;
        bool ruleFlag = false;
        bool direct = false;
        RoutingReason reason = eReasonNone;
        router.ActionOnTCPPacket(40000, Ip("10.0.0.5"), 443, destination, ruleFlag, empty, 0, direct, nullptr, reason);
        return reason;
    };
    EXPECT_EQ(decide("93.184.216.34"), eReasonCaptured);
    // The first call has already decided this address as captured, so a result kept from before
    // the rule was added would show here.
    router.AddNetBypass(Rule(Bypass, "93.184.0.0", 16));
    EXPECT_EQ(decide("93.184.216.34"), eReasonBypass);
    // Always-tunnel comes before the net bypass, so it wins although the bypass still holds.
    // Clearing it must bring eReasonBypass back, not the first result.
    router.AddAlwaysTunnel(Rule(AlwaysTunnel, "93.184.216.34", 32));
    EXPECT_EQ(decide("93.184.216.34"), eReasonAlwaysTunnel);
    router.ClearAlwaysTunnelTrie();
    EXPECT_EQ(decide("93.184.216.34"), eReasonBypass);
    router.RemoveNetBypass(Rule(Bypass, "93.184.0.0", 16));
    EXPECT_EQ(decide("93.184.216.34"), eReasonCaptured);
    // With its port ranges cleared, 443 no longer leads to a capture. The packet stays undecided
    // and the local segment supplies the reason.
    router.AddLocalSegment(Rule(LocalSegment, "93.184.216.0", 24));
    router.ClearForwardPortRanges(true);
    EXPECT_EQ(decide("93.184.216.34"), eReasonLocalSegment);
    router.ClearLocalSegments();
    EXPECT_EQ(decide("93.184.216.34"), eReasonDefault);
}

// A replacement of the forward ports: exactly the rules' ports afterwards (a refused record left
// out, with its warning), and a port of the old and the new set forwarded at every moment of it.
TEST(RouterTest, ReplacingTheForwardPortsKeepsThePortsBothSetsForward) {
    // Must exist before the replacements so that it sees their warnings.
    test::TraceCapture trace;
    Router router;
    // A single-port record has 6 bytes, the action word and one port; a range record has 8, with
    // two ports.
    util::AutoBuffer port80(6);
    port80.Set32bitField(0, ForwardPort, false);
    port80.Set16bitField(4, 80, false);
    util::AutoBuffer range(8);
    range.Set32bitField(0, ForwardPortRange, false);
    range.Set16bitField(4, 9000, false);
    range.Set16bitField(6, 9002, false);
    // Neither ForwardPort nor ForwardPortRange, so this record is refused while the two valid ones
    // in the same list are taken.
    util::AutoBuffer wrong(6);
    wrong.Set32bitField(0, 9, false);
    std::atomic<bool> done{false};
    std::atomic<bool> out{false};
    // Polls port 80 during the replacements. It can run before the first one, so port 80 must be
    // in the router's default set as well. The flags are atomic because both threads use them.
    std::thread watcher([&] {
        while (!done)
            if (!router.IsForwardPort(80)) out = true;
    });
    for (int round = 0; round < 200; ++round) router.ReplaceForwardPortRanges({port80, range, wrong});
    // The watcher loops until this is set, so it must precede the join; the result is read after
    // the join, when no more polls can happen.
    done = true;
    watcher.join();
    EXPECT_FALSE(out) << "port 80 was out of the forward ports during a replacement";
    // The single port is kept as the range 80 to 80. Comparing the whole list also shows that the
    // default ports, such as 443, are gone.
    EXPECT_EQ(router.ForwardPortRanges(), (std::vector<std::pair<uint16_t, uint16_t>>{{80, 80}, {9000, 9002}}));
    // One warning for the refused record in each of the 200 rounds.
    EXPECT_EQ(trace.Count("Invalid action(9) sent for eAddForwardPortRule"), 200u);
    router.ReplaceForwardPortRanges({});
    EXPECT_TRUE(router.ForwardPortRanges().empty());
}

// A replacement of an IP rule list, of the bypass ports or of the known proxies: exactly the new
// entries afterwards (a refused record left out, with its warning), and an entry of the old and the
// new list matched at every moment of it.
TEST(RouterTest, ReplacingAListKeepsTheEntriesBothListsHold) {
    // One kind of list: how to replace it, and two probes of its contents. These functions take
    // the router as a parameter, so each row can run on a fresh one.
    struct Case {
        const char* name;
        std::function<void(Router&, int)> replace;  // round: even and odd rounds differ
        // True after each round, even or odd. The watcher calls it while a replacement is running
        // on the other thread.
        std::function<bool(const Router&)> kept;
        std::function<bool(const Router&)> dropped;  // held by the even rounds only
    };
    // Makes the replace function for one IP rule list. The inner lambda copies the action, because
    // it is kept in the table and runs after this call has returned.
    const auto ipList = [](RuleAction action) {
        return [action](Router& router, int round) {
            std::vector<util::AutoBuffer> rules;
            for (int i = 0; i < 300; ++i)
                rules.push_back(Rule(action, "44.0." + std::to_string(i / 250) + "." + std::to_string(i % 250), 32));
            if (round % 2 == 0) rules.push_back(Rule(action, "93.184.217.35", 32));
            // A record with another list's action, which must be refused without stopping the
            // rest. Bypass itself needs a different wrong action, hence the choice.
            rules.push_back(Rule(Bypass == action ? Intercept : Bypass, "93.184.216.36", 32));
            rules.push_back(Rule(action, "93.184.216.0", 24));
            // ASSERT_TRUE returns from the enclosing function on failure, so it needs a void one;
            // here it leaves the lambda, not the test.
            ASSERT_TRUE(router.ReplaceIpRules(action, rules));
        };
    };
    const auto proxies = [](Router& router, int round) {
        util::AutoBuffer records(19 * (round % 2 == 0 ? 3 : 2));
        const char* addresses[] = {"10.1.0.1", "10.1.0.2", "10.1.0.3"};
        // The buffer size sets the count: 57 bytes give i = 0, 1, 2 and 38 bytes give i = 0, 1.
        for (uint32_t i = 0; i * 19 < records.Size(); ++i) {
            records.SerializeIpAddr(i * 19, Ip(addresses[i]));
            records.Set16bitField(i * 19 + 17, 3128, true);
        }
        router.AddKnownProxies(records);
    };
    // AddBypassPorts also replaces its list. The probe for kept entries uses 2299, the last of the
    // 300 filler ports, and 5000 is there in even rounds only.
    const auto ports = [](Router& router, int round) {
        std::vector<uint16_t> list;
        for (uint16_t port = 2000; port < 2300; ++port) list.push_back(port);
        if (round % 2 == 0) list.push_back(5000);
        router.AddBypassPorts(kcomm::MakeBypassPorts(list));
    };
    const Case cases[] = {
        {"bypass", ipList(Bypass), [](const Router& r) { return r.IsNetBypass(Ip("93.184.216.34")); },
         [](const Router& r) {
             return r.Rules().IsNetBypass(Ip("93.184.217.35")) && r.Rules().NetBypassCount() == 302;
         }},
        {"intercept", ipList(Intercept), [](const Router& r) { return r.IsIPIntercept(Ip("93.184.216.34")); },
         [](const Router& r) { return r.IsIPIntercept(Ip("93.184.217.35")); }},
        {"always tunnel", ipList(AlwaysTunnel),
         [](const Router& r) { return r.Rules().IsAlwaysTunnelIp(Ip("93.184.216.34")); },
         [](const Router& r) { return r.Rules().IsAlwaysTunnelIp(Ip("93.184.217.35")); }},
        {"mark", ipList(MarkIp), [](const Router& r) { return r.Rules().IsMarkIp(Ip("93.184.216.34")); },
         [](const Router& r) { return r.Rules().IsMarkIp(Ip("93.184.217.35")); }},
        {"local segments", ipList(LocalSegment), [](const Router& r) { return r.IsLocalSegment(Ip("93.184.216.34")); },
         [](const Router& r) { return r.IsLocalSegment(Ip("93.184.217.35")); }},
        {"known proxies", proxies, [](const Router& r) { return r.IsKnownProxy(Ip("10.1.0.1"), 3128); },
         [](const Router& r) { return r.IsKnownProxy(Ip("10.1.0.3"), 3128); }},
        {"bypass ports", ports, [](const Router& r) { return r.IsBypassPort(2299); },
         [](const Router& r) { return r.IsBypassPort(5000); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TraceCapture trace;
        Router router;
        // An even round before the watcher starts. On an empty router the kept entry would be
        // missing and the watcher would report a gap that no replacement caused.
        c.replace(router, 0);
        ASSERT_TRUE(c.kept(router));
        ASSERT_TRUE(c.dropped(router));
        std::atomic<bool> done{false};
        std::atomic<bool> out{false};
        std::thread watcher([&] {
            while (!done)
                if (!c.kept(router)) out = true;
        });
        // Ends with round 101, an odd one, so the entry of the even rounds must be gone
        // afterwards. The further round 0 then shows that a dropped entry can be added again.
        for (int round = 1; round <= 101; ++round) c.replace(router, round);
        done = true;
        watcher.join();
        EXPECT_FALSE(out) << "an entry of both lists was out during a replacement";
        EXPECT_TRUE(c.kept(router));
        EXPECT_FALSE(c.dropped(router));
        c.replace(router, 0);
        EXPECT_TRUE(c.dropped(router));
    }
    // A record of another action is refused with its warning; an action with no list changes nothing.
    test::TraceCapture trace;
    Router router;
    // An entry the replacement below does not contain, so it has to disappear.
    router.AddNetBypass(Rule(Bypass, "93.184.216.34", 32));
    // A refused record does not make the call fail: it returns true, logs one warning and stores
    // the valid rule, which leaves a count of 1.
    EXPECT_TRUE(router.ReplaceIpRules(Bypass, {Rule(Intercept, "10.0.0.0", 8), Rule(Bypass, "10.0.0.0", 8)}));
    EXPECT_EQ(trace.Count("Invalid action(7) sent for eAddIPBypassRule"), 1u);
    EXPECT_EQ(router.Rules().NetBypassCount(), 1u);
    EXPECT_FALSE(router.IsNetBypass(Ip("93.184.216.34")));
    EXPECT_FALSE(router.ReplaceIpRules(ForwardPort, {Rule(Bypass, "10.0.0.0", 8)}));
    EXPECT_TRUE(router.IsNetBypass(Ip("10.1.2.3")));
}

// The split-DNS table replaced: exactly the new domains afterwards, and a domain of both tables
// found at every moment of it.
TEST(RouterTest, ReplacingTheSplitDnsTableKeepsTheDomainsBothHold) {
    Router router;
    // Builds 300 filler domains, then old.example if asked for, then corp.example. With
    // corp.example last, a table that was emptied and refilled in place would lack it for most of
    // the refill.
    const auto table = [](bool withOld) {
        std::vector<util::AutoBuffer> records;
        for (int i = 0; i < 300; ++i)
            records.push_back(kcomm::MakeSplitDns({Ip("10.1.1.1"), "host" + std::to_string(i) + ".example"}));
        if (withOld) records.push_back(kcomm::MakeSplitDns({Ip("10.9.9.9"), "old.example"}));
        records.push_back(kcomm::MakeSplitDns({Ip("10.9.9.9"), "corp.example"}));
        return records;
    };
    // Filled before the watcher starts, since a lookup in an empty table would count as a gap.
    router.ReplaceSplitDns(table(true));
    EXPECT_EQ(util::IP::IpAddrToString(router.LookupSplitDns("www.old.example")), "10.9.9.9");
    std::atomic<bool> done{false};
    std::atomic<bool> out{false};
    std::thread watcher([&] {
        while (!done)
            if (!router.LookupSplitDns("www.corp.example").IsValid()) out = true;
    });
    // old.example is in the even rounds. The last round is 101, so the final table lacks it and
    // its lookup gives an invalid address.
    for (int round = 1; round <= 101; ++round) router.ReplaceSplitDns(table(round % 2 == 0));
    done = true;
    watcher.join();
    EXPECT_FALSE(out) << "a domain of both tables was out during a replacement";
    EXPECT_FALSE(router.LookupSplitDns("www.old.example").IsValid());
    EXPECT_EQ(util::IP::IpAddrToString(router.LookupSplitDns("www.corp.example")), "10.9.9.9");
}

// Each intake function accepts only records whose action word fits its own list. A record with
// another action is not stored and leaves a warning that names the received number and the
// command, such as action 4 for an AlwaysTunnel record sent to the bypass list.
TEST(RouterTest, RuleIntakeChecksTheActionWord) {
    test::TraceCapture trace;
    Router router;
    router.AddNetBypass(Rule(AlwaysTunnel, "93.184.0.0", 16));
    EXPECT_FALSE(router.IsNetBypass(Ip("93.184.216.34")));
    EXPECT_EQ(trace.Count("Invalid action(4) sent for eAddIPBypassRule"), 1u);
    router.AddIPIntercept(Rule(Bypass, "93.184.0.0", 16));
    EXPECT_EQ(trace.Count("Invalid action(0) sent for eAddIPInterceptRule"), 1u);
    router.AddNetBypass(util::AutoBuffer(10));  // short record: ignored
    // Has the full length of a single-port record, so it is refused for its action word and not
    // for its size.
    util::AutoBuffer wrong(6);
    wrong.Set32bitField(0, 9, false);
    router.AddForwardPortRange(wrong);
    EXPECT_EQ(trace.Count("Invalid action(9) sent for eAddForwardPortRule"), 1u);
    router.AddNetBypass(Rule(Bypass, "93.184.0.0", 16));
    // Removal needs the same network and prefix as the stored rule. Removing the /32 does not cut
    // a hole into the /16 around it, so the address still matches until the /16 itself is removed.
    router.RemoveNetBypass(Rule(Bypass, "93.184.216.34", 32));
    EXPECT_TRUE(router.IsNetBypass(Ip("93.184.216.34")));
    router.RemoveNetBypass(Rule(Bypass, "93.184.0.0", 16));
    EXPECT_FALSE(router.IsNetBypass(Ip("93.184.216.34")));
}

// A record whose prefix length does not fit its address is refused with a warning; stored, it
// would match every address.
TEST(RouterTest, RuleWithAnOutOfRangePrefixIsRefused) {
    // One intake function with the matching query. The name is the command name expected in the
    // warning, and the action is the one the function accepts, so that a refusal can come only
    // from the prefix.
    struct Case {
        const char* name;
        RuleAction action;
        void (Router::*add)(const util::AutoBuffer&);
        bool (*matches)(const Router&, const IpAddr_t&);
    };
    const Case cases[] = {
        {"eAddIPBypassRule", Bypass, &Router::AddNetBypass,
         [](const Router& r, const IpAddr_t& a) { return r.IsNetBypass(a); }},
        {"eAddIPInterceptRule", Intercept, &Router::AddIPIntercept,
         [](const Router& r, const IpAddr_t& a) { return r.IsIPIntercept(a); }},
        {"eLocalSegment", LocalSegment, &Router::AddLocalSegment,
         [](const Router& r, const IpAddr_t& a) { return r.IsLocalSegment(a); }},
        {"eAddAlwaysTunnelRule", AlwaysTunnel, &Router::AddAlwaysTunnel,
         [](const Router& r, const IpAddr_t& a) { return r.IsAlwaysTunnelIp(a, 443); }},
        {"eMarkIpAddr", MarkIp, &Router::AddMarkIpAddr,
         [](const Router& r, const IpAddr_t& a) { return r.IsRawMarkIpAddr(a); }},
    };
    // Each kind of list is tried with three bad prefixes, then with the largest good one for IPv4.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 33 and 129 are the first values past the 32 bits of IPv4 and the 128 bits of IPv6, and
        // 255 is the largest a byte can hold. The third element is an unrelated address of the
        // same family.
        for (const auto& [address, prefix, other] :
             {std::tuple{"93.184.0.0", 33, "8.8.8.8"}, std::tuple{"93.184.0.0", 255, "1.1.1.1"},
              std::tuple{"2001:db8::", 129, "2606:4700::1111"}}) {
            test::TraceCapture trace;
            Router router;
            util::AutoBuffer record = Rule(c.action, address, 8);
            // Overwrites the valid prefix 8. The prefix byte stands at offset 21, after the 4-byte
            // action word and the 17-byte address.
            record.Set8bitField(21, static_cast<uint8_t>(prefix));
            (router.*c.add)(record);
            // The unrelated address would match if the rule had been stored as one that covers
            // everything; the record's own address would match if it had been stored in any usable
            // form.
            EXPECT_FALSE(c.matches(router, Ip(other))) << address << "/" << prefix;
            EXPECT_FALSE(c.matches(router, Ip(address))) << address << "/" << prefix;
            EXPECT_EQ(trace.Count(std::string("IP rule record for ") + c.name + " refused: prefix length " +
                                  std::to_string(prefix)),
                      1u);
        }
        // The largest prefix that fits is taken.
        Router router;
        (router.*c.add)(Rule(c.action, "93.184.216.34", 32));
        EXPECT_TRUE(c.matches(router, Ip("93.184.216.34")));
    }
}

TEST(RouterTest, BypassPortsAreReplacedAndShortPayloadsRefused) {
    Router router;
    // The payload is a 4-byte count and then 2-byte ports, high byte first: count 2, 0x0016 is 22
    // and 0x0017 is 23. The explicit string length is needed because the data contains zero bytes.
    router.AddBypassPorts(test::Bytes(std::string("\x00\x00\x00\x02\x00\x16\x00\x17", 8)));
    EXPECT_TRUE(router.IsBypassPort(22));
    EXPECT_TRUE(router.IsBypassPort(23));
    // 4096 ports would need 4 + 8192 bytes and only 6 are given. The size has to be checked before
    // the old list is dropped, or port 22 would be lost.
    router.AddBypassPorts(test::Bytes(std::string("\x00\x00\x10\x00\x00\x19", 6)));  // count 4096, one port
    EXPECT_TRUE(router.IsBypassPort(22));                                            // unchanged
    EXPECT_FALSE(router.IsBypassPort(25));
    // A valid payload replaces the list: 0x0019 is port 25, and 22 is gone.
    router.AddBypassPorts(test::Bytes(std::string("\x00\x00\x00\x01\x00\x19", 6)));
    EXPECT_FALSE(router.IsBypassPort(22));
    EXPECT_TRUE(router.IsBypassPort(25));
}

TEST(RouterTest, ModesAndFlags) {
    test::TraceCapture trace;
    Router router;
    // The defaults before any command: normal mode, fail open, and 8080 among the forward ports.
    EXPECT_EQ(router.GetDriverOpMode(), eModeNormal);
    EXPECT_EQ(router.GetDriverFailMode(), eFailOpen);
    EXPECT_TRUE(router.IsForwardPort(8080));
    router.SetDriverOpMode(eModeBlock);
    EXPECT_EQ(trace.Count("Setting driver operation mode to Block"), 1u);
    // Setting the mode it already has logs nothing, so the count stays at 1.
    router.SetDriverOpMode(eModeBlock);
    EXPECT_EQ(trace.Count("Setting driver operation mode to Block"), 1u);
    router.SetDriverFailMode(eFailClose);
    EXPECT_EQ(trace.Count("Setting driver failure mode to Fail Close"), 1u);
    router.SetIPv6Blocking(true);
    EXPECT_EQ(trace.Count("Turning DNS IPv6 Blocking on"), 1u);
    // 19 characters and the terminating zero. The stored list comes back without that zero.
    router.AddServiceDomainBypass(test::Bytes(std::string("a.example,b.example\0", 20)));
    EXPECT_EQ(*router.GetServiceDomainBypass(), "a.example,b.example");
}

// A redirected DNS request of the packet router: the packet's destination is rewritten with valid
// checksums, the request is dropped from the direct path (the provider sends the rewritten packet),
// and the caller's destination becomes the split-DNS server.
TEST(RouterTest, SplitDnsRewritesThePacketWithValidChecksums) {
    Router router;
    test::RecordingDelegate delegate;
    delegate.router = &router;
    // The address takes 17 bytes, the domain with its terminating zero 12.
    util::AutoBuffer split(17 + 12);
    split.SerializeIpAddr(0, Ip("10.53.0.1"));
    split.SetData(17, "example.com", 12);
    router.AddSplitDns(split);

    // A whole IP packet, unlike a bare DNS message, so SnoopDns gets false for its data-only
    // argument and the headers are there to be rewritten.
    util::AutoBuffer query = test::DnsPacket("q_a");
    IpAddr_t server;  // whole packet: the server is taken from it
    // Filled in by SnoopDns. With the client's address and port it identifies the request in the
    // calls below.
    uint16_t id = 0;
    // Has to run first: it finds the split-DNS server for the queried name and records it for this
    // client and id. Without that record the later calls have no redirection to apply.
    EXPECT_TRUE(router.SnoopDns(delegate, query, server, false, 17, Ip("10.0.0.5"), 40000, id));
    EXPECT_EQ(util::IP::IpAddrToString(server), "10.0.0.53");
    EXPECT_EQ(util::IP::IpAddrToString(router.NatDnsReq(Ip("10.0.0.5"), 40000, id)), "10.53.0.1");

    // Starts as the server the client addressed; the action below replaces it.
    IpAddr_t destination = Ip("10.0.0.53");
    bool ruleFlag = false;
    bool direct = false;
    RoutingReason reason = eReasonNone;
    // Finds the record made by SnoopDns and rewrites query in place. The same buffer is checked
    // with tshark at the end.
    const RouterAction action = router.ActionOnUDPPacket(40000, Ip("10.0.0.5"), 53, destination, ruleFlag, 0, query,
                                                         direct, nullptr, id, reason);
    EXPECT_EQ(action, eActionDrop);  // the packet router's NAT action
    EXPECT_EQ(util::IP::IpAddrToString(destination), "10.53.0.1");

    // The answer comes back from the split-DNS server and is made to come from 10.0.0.53.
    std::string answer = test::DnsPackets().at("r_a_ttl");
    util::AutoBuffer fromTarget = test::Bytes(answer);
    // Makes the answer look as if the split-DNS server had sent it. Both checksums are recomputed
    // after the change because the IP header checksum and the UDP pseudo-header cover the source
    // address.
    util::IP::SetSourceIp(fromTarget, Ip("10.53.0.1"));
    util::IP::UpdateIpHeaderChecksum(fromTarget);
    util::IP::CalcProtocolChecksum(fromTarget);
    IpAddr_t responseServer;
    bool complete = true;
    // True means the router has taken the packet, so the caller must not deliver it itself.
    const bool taken =
        router.HandleDnsResponse(delegate, fromTarget, responseServer, false, 17, 9, Ip("10.0.0.5"), 40000, complete);
    EXPECT_TRUE(taken);  // held until the decision arrives
    // Answers the check the delegate received last, which releases the held answer to the
    // delegate; exactly one packet must arrive.
    router.RoutingDecision(delegate, delegate.LastCheckId(), false, false, false);
    const auto delivered = delegate.TakeDelivered();
    ASSERT_EQ(delivered.size(), 1u);

    // An independent decoder reads both packets, so the checksums are not judged by the code that
    // wrote them. A status of 1 means good.
    const auto lines = test::TsharkFields({test::Str(query), delivered[0].bytes},
                                          {"ip.src", "ip.dst", "ip.checksum.status", "udp.checksum.status"});
    ASSERT_EQ(lines.size(), 2u);
    // The request now goes from the client to the split-DNS server. The answer in the next line
    // carries the address the client asked, as a resolver would otherwise reject it.
    EXPECT_EQ(lines[0], "10.0.0.5|10.53.0.1|1|1");
    EXPECT_EQ(lines[1], "10.0.0.53|10.0.0.5|1|1");
    // No request record is left once the exchange is over, though the split-DNS table itself was
    // not cleared.
    EXPECT_EQ(router.SplitDnsRecordCount(), 0u);
}

}  // namespace
}  // namespace veyra::config
