// Flow decisions answered by the real routing engine of the provider end of the channel: rules
// and modes arrive as the core's commands, flows are decided through the adapter and through the
// PacketProvider that holds it.

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <condition_variable>
#include <mutex>

#include "kcomm/CommandChannel.h"
#include "kcomm/CommandPayloads.h"
#include "providers/logic/AppComm.h"
#include "providers/logic/CommandRelayOSX.h"
#include "providers/logic/RouterFlowAdapter.h"

namespace veyra::provider {
namespace {

using kcomm::Command;
using util::AutoBuffer;

// Sends rules and modes to a real router as relay commands and checks what it then decides for TCP
// and UDP flows. Each test builds its own Fixture, whose relay, router and PacketProvider share
// one routing state, so a command sent through Run shows up in the next router call. The DNS tests
// also attach a channel with a recording core. There a snooped query raises a domain check, the
// test waits for its request id, and a routing decision carrying that id settles the query. The
// DNS answer is matched to a query snooped earlier, so the query has to go in first.
IpAddr Ip(const char* text) { return IpAddr(boost::asio::ip::make_address(text)); }

class Tunnel : public PacketTunnelHooks {
public:
    void WriteInboundPacket(const AutoBuffer&, uint8_t) override {}
    bool ChangeTunnelSettings(bool, uint16_t) override { return true; }
};

class Reader : public ProviderSettingsReader {
public:
    boost::system::error_code Read(ProviderSettings& s) override {
        // The settings are reset before the one override, so nothing the caller held survives.
        // Because QUIC is not allowed here, the "udp quic" row expects 3 for port 443, while port
        // 5000 gives 2.
        s = ProviderSettings{};
        s.allowAllQuicTraffic = false;
        return {};
    }
};

// The core end: records the domain checks (204) the snooper asks for.
class Core : public kcomm::CoreCommandHandler {
public:
    void HandleAvailableCmd(Command command, AutoBuffer* payload) override {
        // The request id takes the first two bytes, so a missing or shorter payload is dropped
        // before the read. Other commands are ignored without a trace.
        if (command != kcomm::eCheckDomainBypass || payload == nullptr || payload->Size() < 2) return;
        std::lock_guard lock(m_lock);
        m_checks.push_back(payload->Get16bitField(0, false));
        m_changed.notify_all();
    }
    // The request id of the first domain check; false when none came within 5 s.
    bool WaitForCheck(uint16_t& id) {
        // The check may arrive before or after this call. The predicate looks at the list first,
        // so an id already recorded is returned without waiting for another notification.
        std::unique_lock lock(m_lock);
        if (!m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return !m_checks.empty(); })) return false;
        // The id is read but not removed, so a second call would return the same one. Each test
        // therefore snoops a single query per Core.
        id = m_checks.front();
        return true;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<uint16_t> m_checks;
};

struct Fixture {
    // The body runs after the members below are built, so the tunnel and router pointers placed in
    // deps are already valid. The relay is passed twice, once as the shared pointer and once by
    // reference.
    Fixture() {
        PacketProvider::Dependencies deps;
        deps.tunnel = &tunnel;
        deps.router = router.get();
        appComm = std::make_unique<AppComm>(relay, *relay, reader, deps);
    }
    // A true result from the handler counts as a failure. ASSERT_FALSE returns only from Run, so
    // the calling test carries on with its next line even when a command was refused.
    void Run(Command command, const AutoBuffer& payload) {
        ASSERT_FALSE(relay->HandleAvailableCmd(command, &payload)) << command;
    }
    // The byte is sent without a range check, which lets a test send a mode the router does not
    // know.
    void Mode(uint8_t mode) { Run(kcomm::eSetDriverOperationMode, kcomm::MakeDriverOperationMode(mode)); }
    PacketProvider& Provider() { return appComm->GetPacketProvider(); }

    // Declaration order matters: the router is made from the relay, and appComm is built from all
    // the members above it. Destruction runs in reverse, so appComm goes first, while what it
    // refers to still exists.
    std::shared_ptr<CommandRelayOSX> relay = std::make_shared<CommandRelayOSX>();
    std::unique_ptr<FlowRouter> router = MakeFlowRouter(*relay);
    Tunnel tunnel;
    Reader reader;
    std::unique_ptr<AppComm> appComm;
};

// In the expected action, 1 means the flow is tunnelled, 2 that it goes out directly and 3 that it
// is blocked.
struct FlowCase {
    const char* name;
    int protocol;  // 6 or 17
    const char* remote;
    uint16_t port;
    uint8_t mode;         // driver operation mode sent by the core
    bool sendAllTraffic;  // command 208
    bool selective;       // command 212
    uint32_t action;      // expected
    bool needLocalEp = false;
};

TEST(RouterFlowAdapterTest, FlowsAreDecidedByTheRulesTheCoreSent) {
    const FlowCase cases[] = {
        {"tcp forward port", 6, "198.51.100.7", 443, 1, false, false, 1},
        {"tcp other port", 6, "198.51.100.7", 8081, 1, false, false, 2},
        {"tcp other port, send all traffic", 6, "198.51.100.7", 8081, 1, true, false, 1},
        {"tcp added forward port", 6, "198.51.100.7", 9443, 1, false, false, 1},
        {"tcp net bypass", 6, "93.184.1.2", 443, 1, false, false, 2},
        {"tcp net bypass, selective", 6, "93.184.1.2", 443, 1, false, true, 2},
        {"tcp intercepted, selective", 6, "8.8.4.4", 443, 1, false, true, 1},
        {"tcp not intercepted, selective", 6, "198.51.100.7", 443, 1, false, true, 2},
        {"tcp dns flow goes out directly", 6, "9.9.9.9", 53, 1, false, false, 2, true},
        {"tcp passthru mode", 6, "198.51.100.7", 443, 2, false, false, 2},
        {"tcp block mode", 6, "198.51.100.7", 443, 3, false, false, 3},
        {"udp other port", 17, "198.51.100.7", 5000, 1, false, false, 2},
        {"udp send all traffic", 17, "198.51.100.7", 5000, 1, true, false, 1},
        {"udp quic", 17, "198.51.100.7", 443, 1, false, false, 3},
        {"udp net bypass", 17, "93.184.1.2", 5000, 1, true, false, 2},
        {"udp passthru mode", 17, "198.51.100.7", 5000, 2, true, false, 2},
        {"udp block mode", 17, "198.51.100.7", 5000, 3, true, false, 3},
    };
    for (const FlowCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new router for each row keeps rules, flags and modes of one row from reaching the
        // next.
        Fixture f;
        f.Run(kcomm::eAddIPBypassRule, kcomm::MakeIpRuleRecord({config::RuleAction::Bypass, Ip("93.184.0.0"), 16}));
        f.Run(kcomm::eAddIPInterceptRule, kcomm::MakeIpRuleRecord({config::RuleAction::Intercept, Ip("8.8.4.4"), 32}));
        f.Run(kcomm::eAddForwardPortRule, kcomm::MakeForwardPortRecord({config::RuleAction::ForwardPort, 9443, 9443}));
        f.Run(kcomm::eSetSendAllTraffic, kcomm::MakeFlag(c.sendAllTraffic));
        f.Run(kcomm::eSetInterceptMode, kcomm::MakeFlag(c.selective));
        f.Mode(c.mode);
        FlowRouter& router = *f.router;
        EXPECT_EQ(router.GetDriverOpMode(), static_cast<config::DriverOpMode>(c.mode));
        EXPECT_EQ(router.IsSendAllTraffic(), c.sendAllTraffic);
        EXPECT_EQ(router.GetInterceptMode(), c.selective);
        // Starting from the opposite of the expected value means a call that never writes the flag
        // fails the check below.
        bool needLocalEp = !c.needLocalEp;
        uint8_t reason = 0xff;
        IpAddr remote = Ip(c.remote);
        // UDP rows pass an empty payload with length 0, so their verdicts, QUIC included, come
        // from addresses, ports and mode rather than from packet content.
        const uint32_t action = c.protocol == 6 ? router.ActionOnTCPPacket(remote, c.port, 100, needLocalEp, reason)
                                                : router.ActionOnUDPPacket(40000, Ip("10.4.0.102"), c.port, remote, 100,
                                                                           AutoBuffer(), 0, needLocalEp, reason);
        EXPECT_EQ(action, c.action);
        // The router takes the remote address as a variable it could rewrite. None of these flows
        // may have its destination changed.
        EXPECT_EQ(remote, Ip(c.remote));
        EXPECT_EQ(needLocalEp, c.needLocalEp);
    }
}

TEST(RouterFlowAdapterTest, ModesAndQueriesAreTheRelaysRouter) {
    Fixture f;
    FlowRouter& router = *f.router;
    EXPECT_EQ(router.GetDriverOpMode(), config::eModeNormal);  // the router starts in Normal
    f.Mode(7);                                                 // unknown: not set
    EXPECT_EQ(router.GetDriverOpMode(), config::eModeNotInitialized);
    // The fail mode is set on the relay directly, without a command, and must be visible through
    // the adapter because both use the same router.
    f.relay->SetDriverFailMode(2);
    EXPECT_EQ(router.GetDriverFailMode(), 2);
    f.Run(kcomm::eSetLogRoutingDecision, kcomm::MakeFlag(true));
    EXPECT_TRUE(router.IsLogRoutingDecision());
    EXPECT_FALSE(router.IsForwardPort(9443));
    f.Run(kcomm::eAddForwardPortRule, kcomm::MakeForwardPortRecord({config::RuleAction::ForwardPort, 9443, 9443}));
    EXPECT_TRUE(router.IsForwardPort(9443));
    EXPECT_FALSE(router.IsForwardPort(9444));
    f.Run(kcomm::eAddIPBypassRule, kcomm::MakeIpRuleRecord({config::RuleAction::Bypass, Ip("93.184.0.0"), 16}));
    f.Run(kcomm::eAddIPInterceptRule, kcomm::MakeIpRuleRecord({config::RuleAction::Intercept, Ip("8.8.4.4"), 32}));
    EXPECT_TRUE(router.IsNetBypass(Ip("93.184.1.2")));
    EXPECT_FALSE(router.IsNetBypass(Ip("8.8.4.4")));
    EXPECT_TRUE(router.IsIPIntercept(Ip("8.8.4.4")));
    EXPECT_FALSE(router.IsIPIntercept(Ip("93.184.1.2")));
    f.Run(kcomm::eAddMarkIPRule, kcomm::MakeIpRuleRecord({config::RuleAction::MarkIp, Ip("100.64.0.0"), 10}));
    EXPECT_EQ(router.IsMarkIpAddr(Ip("100.64.3.3")), f.relay->config::Router::IsMarkIpAddr(Ip("100.64.3.3")));
    EXPECT_FALSE(router.IsVeyrInternalAddr(Ip("203.0.113.9")));
    // The address is added through the adapter and then read from both sides, which shows that
    // writes reach the relay's router and not a copy.
    router.AddVeyrInternalAddr(Ip("203.0.113.9"));
    EXPECT_TRUE(router.IsVeyrInternalAddr(Ip("203.0.113.9")));
    EXPECT_TRUE(f.relay->config::Router::IsVeyrInternalAddr(Ip("203.0.113.9")));

    // Addresses learned for bypassed and always-tunnel domains steer the next flows.
    f.Mode(1);
    // Port 8081 has no forward rule and would give 2 anyway, so the reason is what proves the
    // bypass. For the always-tunnel address the action itself changes, from 2 to 1.
    router.AddDomainBypassIp(Ip("198.51.100.20"));
    router.AddAlwaysTunnelDomainIp(Ip("198.51.100.21"));
    bool needLocalEp = false;
    uint8_t reason = 0;
    IpAddr bypassed = Ip("198.51.100.20");
    EXPECT_EQ(router.ActionOnTCPPacket(bypassed, 8081, 100, needLocalEp, reason), 2u);
    EXPECT_EQ(reason, config::eReasonBypass);
    IpAddr tunnelled = Ip("198.51.100.21");
    EXPECT_EQ(router.ActionOnTCPPacket(tunnelled, 8081, 100, needLocalEp, reason), 1u);
    EXPECT_EQ(reason, config::eReasonAlwaysTunnel);
}

// DNS query for "a.example" A, and its answer 198.51.100.99.
AutoBuffer Query(uint16_t id) {
    const uint8_t bytes[] = {0, 0,   0x01, 0x00, 0,   1,   0,   0,   0, 0, 0, 0, 1, 'a',
                             7, 'e', 'x',  'a',  'm', 'p', 'l', 'e', 0, 0, 1, 0, 1};
    AutoBuffer b(bytes, sizeof bytes);
    // The array starts with two zero bytes that are overwritten here, so each test can pick its
    // own id.
    b.Set16bitField(0, id, true);
    return b;
}
// An answer pairs with a query only when both carry the same id, so tests pass the same number to
// Query and Answer.
AutoBuffer Answer(uint16_t id) {
    const uint8_t bytes[] = {0,   0,   0x81, 0x80, 0,   1,   0,   1, 0, 0,   0,  0,   1,    'a', 7,
                             'e', 'x', 'a',  'm',  'p', 'l', 'e', 0, 0, 1,   0,  1,   0xc0, 12,  0,
                             1,   0,   1,    0,    0,   1,   44,  0, 4, 198, 51, 100, 99};
    AutoBuffer b(bytes, sizeof bytes);
    b.Set16bitField(0, id, true);
    return b;
}

TEST(RouterFlowAdapterTest, SnoopedDnsRequestAndItsAnswerFollowTheCoresDecision) {
    for (const bool bypass : {true, false}) {
        SCOPED_TRACE(bypass ? "bypassed domain" : "tunnelled domain");
        Fixture f;
        auto channel = kcomm::CommandChannel::Create();
        auto core = std::make_shared<Core>();
        // The core is in place before the relay gets the channel, so the domain check raised by
        // the query has a receiver.
        channel->SetCore(core);
        f.relay->SetChannel(channel);

        const AutoBuffer query = Query(0x4242);
        bool needLocalEp = false, failOpen = false;
        std::string remoteIp = "8.8.8.8";
        // This call returns its action without waiting for the core's decision, which the test has
        // not sent yet. The domain check is picked up separately afterwards.
        const uint32_t action = f.Provider().evalUdpEndpoint(query.Data(), query.Size(), "8.8.8.8", "53", 5, 100,
                                                             needLocalEp, remoteIp, "10.4.0.102", "40000", failOpen);
        EXPECT_EQ(action, 2u);  // DNS goes out directly unless all traffic is sent
        EXPECT_TRUE(failOpen);
        EXPECT_EQ(remoteIp, "8.8.8.8");  // no split-DNS server
        uint16_t requestId = 0;
        // Without the id no decision could be addressed to this query, so the test ends here if
        // none came.
        ASSERT_TRUE(core->WaitForCheck(requestId));

        // The decision comes first; the answer is then finished at once and handed back.
        f.Run(kcomm::eRoutingDecision, kcomm::MakeRoutingDecision({requestId, bypass, false, false}));
        const AutoBuffer answer = Answer(0x4242);
        std::optional<boost::asio::ip::address> deNatIp;
        // Server, client port 40000 and protocol 17 repeat those of the query, so the answer finds
        // the request that was snooped above.
        const AutoBuffer delivered = f.Provider().HandleInboundDnsData(answer.Data(), answer.Size(), Ip("8.8.8.8"), 53,
                                                                       Ip("10.4.0.102"), 40000, 17, deNatIp);
        EXPECT_FALSE(delivered.Empty());
        EXPECT_EQ(delivered.Size(), answer.Size());
        EXPECT_EQ(delivered.Get16bitField(0, true), 0x4242);
        EXPECT_FALSE(deNatIp);
        // The channel can stop before the last check, because the address was learned while the
        // answer was handled and the TCP decision needs nothing more from the core.
        channel->Stop();

        // The answered address now follows the domain's decision.
        uint8_t reason = 0;
        IpAddr answered = Ip("198.51.100.99");
        const uint32_t next = f.router->ActionOnTCPPacket(answered, 443, 100, needLocalEp, reason);
        // No mode was sent, so the router is still in Normal, where port 443 is normally
        // tunnelled. Getting 2 for the bypassed domain therefore comes from the learned address.
        EXPECT_EQ(next, bypass ? 2u : 1u);
        if (bypass) {
            EXPECT_EQ(reason, config::eReasonBypass);
        }
    }
}

// DNS over TCP: each message after its two-byte length.
AutoBuffer Stream(const AutoBuffer& message) {
    // The 27-byte query becomes 29 bytes, with 27 in the first two. The length counts the message
    // alone, not its own two bytes.
    AutoBuffer b(message.Size() + 2);
    b.Set16bitField(0, static_cast<uint16_t>(message.Size()), true);
    b.SetData(2, message.Data(), message.Size());
    return b;
}

TEST(RouterFlowAdapterTest, DnsOverTcpRequestIsSnoopedAsAStream) {
    Fixture f;
    auto channel = kcomm::CommandChannel::Create();
    auto core = std::make_shared<Core>();
    channel->SetCore(core);
    f.relay->SetChannel(channel);

    const AutoBuffer request = Stream(Query(0x5151));
    (void)f.Provider().CheckOutboundData(request.Data(), request.Size(), Ip("8.8.8.8"), 53, 100, Ip("10.4.0.102"),
                                         40001, true);
    uint16_t requestId = 0;
    ASSERT_TRUE(core->WaitForCheck(requestId));
    f.Run(kcomm::eRoutingDecision, kcomm::MakeRoutingDecision({requestId, true, false, false}));
    const AutoBuffer answer = Stream(Answer(0x5151));
    std::optional<boost::asio::ip::address> deNatIp;
    // Protocol 6 and client port 40001 match the outbound call, and the data keeps its length
    // prefix on the way in.
    const AutoBuffer delivered = f.Provider().HandleInboundDnsData(answer.Data(), answer.Size(), Ip("8.8.8.8"), 53,
                                                                   Ip("10.4.0.102"), 40001, 6, deNatIp);
    ASSERT_EQ(delivered.Size(), answer.Size());
    // The id sits at offset 2 because the length comes first, whereas in the UDP test it is at
    // offset 0.
    EXPECT_EQ(delivered.Get16bitField(2, true), 0x5151);
    channel->Stop();
    bool needLocalEp = false;
    uint8_t reason = 0;
    IpAddr answered = Ip("198.51.100.99");
    EXPECT_EQ(f.router->ActionOnTCPPacket(answered, 443, 100, needLocalEp, reason), 2u);
}

// Held for the core's decision: the caller waits, and keeps the answer as it came for a decision
// that never comes; the same answer again is a duplicate with nothing to wait for.
TEST(RouterFlowAdapterTest, AnswerHeldForTheDecisionAsksTheCallerToWait) {
    Fixture f;
    auto channel = kcomm::CommandChannel::Create();
    auto core = std::make_shared<Core>();
    channel->SetCore(core);
    f.relay->SetChannel(channel);
    (void)f.router->SnoopDns(Query(0x6161), Ip("8.8.8.8"), Ip("10.4.0.102"), 40002);
    // The id is awaited only to know that the query is pending at the core. No decision is sent,
    // which is what keeps the answer held.
    uint16_t requestId = 0;
    ASSERT_TRUE(core->WaitForCheck(requestId));

    const AutoBuffer answer = Answer(0x6161);
    AutoBuffer buffer(answer);
    IpAddr remote = Ip("8.8.8.8");
    bool wait = false;
    // True says the router took the answer, and wait tells the caller that it is not finished. The
    // buffer must still equal the original so it can be delivered as it came.
    EXPECT_TRUE(f.router->HandleDnsResponse(buffer, remote, 17, Ip("10.4.0.102"), 40002, wait));
    EXPECT_TRUE(wait);
    EXPECT_EQ(buffer, answer);

    AutoBuffer again(answer);
    // Preset to true so that the false expected below has to be written by the call.
    wait = true;
    EXPECT_TRUE(f.router->HandleDnsResponse(again, remote, 17, Ip("10.4.0.102"), 40002, wait));
    EXPECT_FALSE(wait);
    channel->Stop();
}

TEST(RouterFlowAdapterTest, AnswerWithoutWaitingRequestIsNotTaken) {
    Fixture f;
    const AutoBuffer answer = Answer(0x7777);
    AutoBuffer buffer(answer);
    IpAddr remote = Ip("8.8.8.8");
    bool wait = true;
    // No query with id 0x7777 was snooped, so the result is false, and buffer and remote stay as
    // they were for the caller to pass on.
    EXPECT_FALSE(f.router->HandleDnsResponse(buffer, remote, 17, Ip("10.4.0.102"), 40000, wait));
    EXPECT_EQ(buffer, answer);
    EXPECT_EQ(remote, Ip("8.8.8.8"));
}

}  // namespace
}  // namespace veyra::provider
