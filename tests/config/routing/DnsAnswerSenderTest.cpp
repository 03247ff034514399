// Who answered: a domain's answer teaches the snooper (its address tables, the listener, the core's
// domain map) only when it came from a server the machine uses or from a split-DNS server of the
// policy; any other server's answer goes to the application as it came and leaves no trace. The
// answers here travel as the flows carry them (payload only, the server's address beside them).
#include <gtest/gtest.h>

#include <set>

#include "config/routing/DnsSnooper.h"
#include "config/routing/Router.h"
#include "kcomm/Command.h"
#include "tests/config/routing/RoutingTestSupport.h"

namespace veyra::config {
namespace {

using test::Ip;

constexpr const char* kClient = "10.0.0.5";
constexpr uint16_t kClientPort = 40000;
constexpr const char* kMachineResolver = "198.51.100.2";
constexpr const char* kOwnServer = "198.51.100.99";
constexpr const char* kSplitServer = "10.53.0.1";

void PutName(std::string& message, const std::string& name) {
    std::size_t begin = 0;
    while (begin < name.size()) {
        std::size_t end = name.find('.', begin);
        if (end == std::string::npos) end = name.size();
        message.push_back(static_cast<char>(end - begin));
        message += name.substr(begin, end - begin);
        begin = end + 1;
    }
    message.push_back('\0');
}

std::string Header(uint16_t id, uint16_t flags, uint16_t answers) {
    const unsigned char bytes[] = {static_cast<unsigned char>(id >> 8),
                                   static_cast<unsigned char>(id),
                                   static_cast<unsigned char>(flags >> 8),
                                   static_cast<unsigned char>(flags),
                                   0,
                                   1,
                                   static_cast<unsigned char>(answers >> 8),
                                   static_cast<unsigned char>(answers),
                                   0,
                                   0,
                                   0,
                                   0};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// A query for the name's IPv4 addresses.
util::AutoBuffer Query(uint16_t id, const std::string& name) {
    std::string message = Header(id, 0x0100, 0);
    PutName(message, name);
    message += std::string("\0\1\0\1", 4);
    return test::Bytes(message);
}

// Its answer: the addresses, each with the TTL (the 68 years an account's own server may give).
util::AutoBuffer Answer(uint16_t id, const std::string& name, const std::vector<std::string>& addresses,
                        uint32_t ttl = 0x7FFFFFFFu) {
    std::string message = Header(id, 0x8180, static_cast<uint16_t>(addresses.size()));
    PutName(message, name);
    message += std::string("\0\1\0\1", 4);
    for (const auto& text : addresses) {
        message += std::string("\xc0\x0c\0\1\0\1", 6);
        for (int shift = 24; shift >= 0; shift -= 8) message.push_back(static_cast<char>(ttl >> shift));
        message += std::string("\0\4", 2);
        const auto bytes = boost::asio::ip::make_address_v4(text).to_bytes();
        message.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    return test::Bytes(message);
}

class LearnedLines : public LearnedAddressListener {
public:
    void Learned(const std::vector<LearnedIp>& addresses) override {
        for (const auto& a : addresses)
            lines.push_back(std::string(a.bypass ? "pass " : "proxy ") + util::IP::IpAddrToString(a.address));
    }
    void Forgotten(bool, const util::IP::IpAddr_t*) override {}
    std::vector<std::string> lines;
};

class AnswerSenderTest : public testing::Test {
protected:
    AnswerSenderTest() : router(&clock) {
        delegate.router = &router;
        router.SetDriverOpMode(eModeNormal);
        router.Snooper().SetLearnedAddressListener(listener);
        // As the agent wires it: the machine's resolvers (here one) and the policy's split-DNS servers.
        router.Snooper().SetAnswerSenderCheck([this](const IpAddr_t& server) {
            asked.insert(util::IP::IpAddrToString(server));
            return util::IP::IpAddrToString(server) == kMachineResolver || router.IsSplitDnsServer(server);
        });
        util::AutoBuffer split(static_cast<uint32_t>(17 + sizeof "corp.example.test"));
        split.SerializeIpAddr(0, Ip(kSplitServer));
        split.SetData(17, "corp.example.test", sizeof "corp.example.test");
        router.AddSplitDns(split);
    }
    // The application's query to the server it chose, as its flow carries it.
    void Ask(uint16_t id, const std::string& name, const std::string& server) {
        util::AutoBuffer query = Query(id, name);
        IpAddr_t destination = Ip(server);
        uint16_t transactionId = 0;
        ASSERT_TRUE(router.SnoopDns(delegate, query, destination, true, 17, Ip(kClient), kClientPort, transactionId));
        // The flow's decision: a split-DNS name's query is sent to the policy's server instead.
        IpAddr_t target = Ip(server);
        util::AutoBuffer datagram = Query(id, name);
        bool ruleFlag = false, direct = false;
        RoutingReason reason = eReasonNone;
        router.ActionOnUDPPacket(kClientPort, Ip(kClient), 53, target, ruleFlag, 0, datagram, direct, nullptr,
                                 transactionId, reason);
    }
    // The answer as the flow received it from `sender`; whether the snooper took it over (else the
    // buffer left is what the application gets).
    bool Receive(util::AutoBuffer& answer, const std::string& sender) {
        IpAddr_t from = Ip(sender);
        bool complete = true;
        return router.HandleDnsResponse(delegate, answer, from, true, 17, 0, Ip(kClient), kClientPort, complete);
    }
    void Decide(bool bypass, bool alwaysTunnel) {
        router.RoutingDecision(delegate, delegate.LastCheckId(), bypass, alwaysTunnel, false);
    }

    ManualSecondsClock clock{1000};
    Router router;
    test::RecordingDelegate delegate;
    std::shared_ptr<LearnedLines> listener = std::make_shared<LearnedLines>();
    std::set<std::string> asked;
};

// An account's own server answers a bypassed (or always-tunnelled) name with another domain's
// address: the answer reaches the application byte for byte, at once, and nothing is learned,
// whichever comes first, the core's decision or the answer. The machine's resolver's same answer
// teaches as before.
TEST_F(AnswerSenderTest, OnlyTheMachinesResolverTeachesADomainsAddresses) {
    const struct {
        const char* name;
        const char* server;
        bool bypass;
        bool decisionFirst;
        bool learned;
    } cases[] = {
        {"own server, bypassed, answer first", kOwnServer, true, false, false},
        {"own server, bypassed, decision first", kOwnServer, true, true, false},
        {"own server, always tunnelled", kOwnServer, false, false, false},
        {"machine resolver, bypassed, answer first", kMachineResolver, true, false, true},
        {"machine resolver, bypassed, decision first", kMachineResolver, true, true, true},
        {"machine resolver, always tunnelled", kMachineResolver, false, false, true},
    };
    uint16_t id = 0x4100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        router.Snooper().ClearDomainBypass();
        router.Snooper().ClearAlwaysTunnel();
        listener->lines.clear();
        delegate.TakeDelivered();
        const size_t reportsBefore = delegate.Commands(kcomm::eIPsForDomain).size();
        ++id;

        Ask(id, "bypass.example.test", c.server);
        if (c.decisionFirst) Decide(c.bypass, !c.bypass);
        const util::AutoBuffer sent = Answer(id, "bypass.example.test", {"198.51.100.4"});
        util::AutoBuffer answer = sent;
        const bool taken = Receive(answer, c.server);
        if (!c.decisionFirst && c.learned) {
            EXPECT_TRUE(taken);  // held until the decision
            EXPECT_TRUE(delegate.TakeDelivered().empty());
        }
        if (!c.decisionFirst) Decide(c.bypass, !c.bypass);

        EXPECT_EQ(router.Snooper().WaitingCount(), 0u);
        const auto delivered = delegate.TakeDelivered();
        const std::string blocked = c.bypass ? "pass 198.51.100.4" : "proxy 198.51.100.4";
        if (c.learned) {
            ASSERT_EQ(delivered.size(), 1u);
            EXPECT_EQ(delivered[0].bytes.substr(0, 2), test::Str(sent).substr(0, 2));
            EXPECT_EQ(listener->lines, std::vector<std::string>{blocked});
            EXPECT_EQ(delegate.Commands(kcomm::eIPsForDomain).size(), reportsBefore + 1);
        } else {
            EXPECT_FALSE(taken);
            EXPECT_EQ(test::Str(answer), test::Str(sent));
            EXPECT_TRUE(delivered.empty());
            EXPECT_TRUE(listener->lines.empty());
            EXPECT_EQ(delegate.Commands(kcomm::eIPsForDomain).size(), reportsBefore);
        }
        EXPECT_EQ(router.Snooper().IsBypassed(Ip("198.51.100.4")), c.learned && c.bypass);
        EXPECT_EQ(router.Snooper().IsAlwaysTunneled(Ip("198.51.100.4")), c.learned && !c.bypass);
        // The next flow to the address is decided by the address alone.
        IpAddr_t destination = Ip("198.51.100.4");
        bool ruleFlag = false, direct = false;
        RoutingReason reason = eReasonNone;
        util::AutoBuffer none;
        (void)router.ActionOnTCPPacket(0, Ip(kClient), 443, destination, ruleFlag, none, 0, direct, nullptr, reason);
        EXPECT_EQ(reason == eReasonBypass, c.learned && c.bypass);
    }
    EXPECT_EQ(asked, (std::set<std::string>{kOwnServer, kMachineResolver}));
}

// A split-DNS name asked of the account's own server is sent to the policy's server: that server's
// answer teaches (and reaches the application as from the server it asked).
TEST_F(AnswerSenderTest, ThePolicysSplitDnsServerTeaches) {
    Ask(0x5200, "www.corp.example.test", kOwnServer);
    ASSERT_EQ(util::IP::IpAddrToString(router.NatDnsReq(Ip(kClient), kClientPort, 0x5200)), kSplitServer);
    Decide(true, false);
    util::AutoBuffer answer = Answer(0x5200, "www.corp.example.test", {"10.77.0.8"});
    IpAddr_t from = Ip(kSplitServer);
    bool complete = true;
    EXPECT_TRUE(router.HandleDnsResponse(delegate, answer, from, true, 17, 0, Ip(kClient), kClientPort, complete));
    EXPECT_EQ(util::IP::IpAddrToString(from), kOwnServer);
    EXPECT_EQ(delegate.TakeDelivered().size(), 1u);
    EXPECT_TRUE(router.Snooper().IsBypassed(Ip("10.77.0.8")));
    EXPECT_EQ(listener->lines, std::vector<std::string>{"pass 10.77.0.8"});
    EXPECT_EQ(asked, std::set<std::string>{kSplitServer});
    // The policy no longer names it: its answers are any server's.
    router.ClearSplitDns();
    EXPECT_FALSE(router.IsSplitDnsServer(Ip(kSplitServer)));
}

// Without a check (as before it is installed) every server's answer teaches.
TEST_F(AnswerSenderTest, WithoutACheckEveryServerTeaches) {
    router.Snooper().SetAnswerSenderCheck(nullptr);
    Ask(0x5300, "bypass.example.test", kOwnServer);
    Decide(true, false);
    util::AutoBuffer answer = Answer(0x5300, "bypass.example.test", {"198.51.100.4"});
    EXPECT_TRUE(Receive(answer, kOwnServer));
    EXPECT_TRUE(router.Snooper().IsBypassed(Ip("198.51.100.4")));
}

}  // namespace
}  // namespace veyra::config
