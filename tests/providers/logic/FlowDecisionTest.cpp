/*
 * Tests how the packet provider decides on flows and what it does with DNS answers, discovered
 * proxies and cached pid decisions. A TCP flow goes from its host text to an address, then to the
 * routing engine, and comes back as an action and an address to connect to. The fakes note the
 * questions they are asked as lines of text, so tests can compare their order as well as their
 * content. Time moves only through the fake clock, so a test of a timeout first waits until the
 * other thread is waiting and then advances it.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "fake/process/FakeProcessTable.h"
#include "kcomm/CommandQueue.h"
#include "providers/logic/PacketProvider.h"
#include "support/TraceCapture.h"
#include "tests/kcomm/RecordingRelay.h"
#include "tests/providers/logic/FakeProviderClock.h"

namespace veyra::provider {
namespace {

using Calls = std::vector<std::string>;
IpAddr DecisionIp(const char* text) { return IpAddr(boost::asio::ip::make_address(text)); }
std::string Text(const IpAddr& a) { return util::IP::IpAddrToString(a); }

// The routing engine as the core would answer; records every question.
class FakeRouter : public FlowRouter {
public:
    config::DriverOpMode GetDriverOpMode() override { return mode; }
    int GetDriverFailMode() override { return failMode; }
    bool IsForwardPort(uint16_t port) override { return port == 80 || port == 443; }
    bool IsSendAllTraffic() override { return false; }
    bool GetInterceptMode() override { return selective; }
    bool IsLogRoutingDecision() override { return logRouting; }
    config::RouterAction ActionOnTCPPacket(IpAddr& remote, uint16_t port, int32_t pid, bool& needLocalEp,
                                           uint8_t& reason) override {
        calls.push_back("tcp " + Text(remote) + ":" + std::to_string(port) + " pid " + std::to_string(pid));
        if (rewriteTo.IsValid()) remote = rewriteTo;
        needLocalEp = true;
        reason = 7;
        return action;
    }
    // Notes the datagram's size and the DNS id, which lets a test tell a snooped request (size 12,
    // id 4660) from a flow without data (size 0, id 0).
    config::RouterAction ActionOnUDPPacket(uint16_t localPort, const IpAddr& local, uint16_t remotePort,
                                           const IpAddr& remote, int32_t, const util::AutoBuffer& datagram,
                                           uint16_t dnsId, bool&, uint8_t&) override {
        calls.push_back("udp " + Text(local) + ":" + std::to_string(localPort) + " -> " + Text(remote) + ":" +
                        std::to_string(remotePort) + " data " + std::to_string(datagram.Size()) + " id " +
                        std::to_string(dnsId));
        return action;
    }
    uint16_t SnoopDns(const util::AutoBuffer& request, const IpAddr&, const IpAddr&, uint16_t) override {
        // Takes the transaction id from the first two bytes in network order, so 0x12 0x34 gives
        // 0x1234, which is 4660.
        return request.Get16bitField(0, true);
    }
    IpAddr NatDnsReq(const IpAddr&, uint16_t, uint16_t dnsId) override {
        // Only the id 0x1234 has a split-DNS server. For another id the address is invalid, and
        // the provider then leaves the destination alone.
        return dnsId == 0x1234 ? DecisionIp("10.0.0.53") : IpAddr();
    }
    void AddAlwaysTunnelDomainIp(const IpAddr& a) override { calls.push_back("always tunnel " + Text(a)); }
    void AddDomainBypassIp(const IpAddr& a) override { calls.push_back("domain bypass " + Text(a)); }
    void AddVeyrInternalAddr(const IpAddr& a) override { calls.push_back("internal " + Text(a)); }
    bool IsVeyrInternalAddr(const IpAddr&) override { return false; }
    bool IsIPIntercept(const IpAddr&) override { return false; }
    bool IsNetBypass(const IpAddr& a) override { return a == DecisionIp("10.9.9.9"); }
    bool IsMarkIpAddr(const IpAddr&) override { return false; }
    // Answers two questions at once: the result tells whether the answer was taken, and wait tells
    // whether it must be held for a later decision. remote is overwritten only when deNatTo is
    // set.
    bool HandleDnsResponse(util::AutoBuffer& answer, IpAddr& remote, int, const IpAddr&, uint16_t,
                           bool& wait) override {
        {
            std::lock_guard lock(dnsMutex);  // answers arrive on several threads
            calls.push_back("dns answer " + std::to_string(answer.Size()));
        }
        // These fields are read without the lock, so a test must set them before it starts a
        // thread that delivers an answer.
        if (deNatTo.IsValid()) remote = deNatTo;
        wait = dnsWait;
        return dnsHandled;
    }
    std::mutex dnsMutex;
    bool dnsHandled = true, dnsWait = true;
    IpAddr deNatTo;

    config::DriverOpMode mode = config::eModeNormal;
    int failMode = 1;
    bool selective = false, logRouting = false;
    config::RouterAction action = config::eActionCapture;
    IpAddr rewriteTo;
    Calls calls;
};

class FakeCore : public FlowCoreServices {
public:
    bool IsAlwaysTunnelDomain(const std::string& host) override { return host == "tunnel.example"; }
    bool ShouldDomainBeBypassed(const std::string& host) override { return host == "bypass.example"; }
    void GetAddrsForDomain(const std::string&, std::vector<IpAddr>&) override {}
    void AddSnoopedAddresses(const std::string& host, const std::vector<IpAddr>& a) override {
        snooped.push_back(host + " " + std::to_string(a.size()));
    }
    // Counts each question that gets this far, so a cached answer shows as a count that stays the
    // same. Only pid 42 is bypassed.
    bool CheckForAppBypass(int32_t pid) override {
        ++decisions;
        return pid == 42;
    }
    bool IsSamlAuthPid(int32_t pid) override { return pid == 7; }
    Calls snooped;
    int decisions = 0;
};

class FakeResolver : public HostResolver {
public:
    boost::system::error_code Resolve(const std::string& host, std::vector<IpAddr>& addresses) override {
        if (host == "dual.example" || host == "bypass.example" || host == "tunnel.example") {
            // IPv6 comes first, so a provider that just took the first address would fail the IPv4
            // preference test.
            addresses = {DecisionIp("2001:db8::1"), DecisionIp("93.184.216.34")};
            return {};
        }
        if (host == "93.184.216.34") {
            addresses = {DecisionIp("93.184.216.34")};
            return {};
        }
        return {EAI_NONAME, boost::system::system_category()};
    }
};

class FlowDecisionTest : public ::testing::Test {
protected:
    void SetUp() override {
        processes.AddProcess(42, 0, 1000, "/usr/bin/app");
        provider = std::make_unique<PacketProvider>(PacketProvider::Dependencies{.clock = &clock,
                                                                                 .router = &router,
                                                                                 .core = &core,
                                                                                 .resolver = &resolver,
                                                                                 .processes = &processes,
                                                                                 .podHostName = "pod.veyr.example"});
        provider->SetRelay(relay);
    }
    uint32_t Tcp(const std::string& host, const std::string& port, std::string& remoteIp, int32_t pid = 100) {
        bool needLocalEp = false, failOpen = false;
        return provider->EvalEndpoint(host, port, 9, remoteIp, pid, needLocalEp, failOpen);
    }

    test::FakeProviderClock clock;
    FakeRouter router;
    FakeCore core;
    FakeResolver resolver;
    platform::FakeProcessTable processes;
    std::shared_ptr<kcomm::test::RecordingRelay> relay = std::make_shared<kcomm::test::RecordingRelay>();
    // Declared last and so destroyed first, because the provider is given plain pointers to the
    // fakes above.
    std::unique_ptr<PacketProvider> provider;
};

TEST_F(FlowDecisionTest, TunnelledTcpFlowPrefersIPv4AndQueuesItsPid) {
    router.logRouting = true;
    std::string remoteIp;
    EXPECT_EQ(Tcp("dual.example", "443", remoteIp), 1u);
    EXPECT_EQ(remoteIp, "93.184.216.34");
    EXPECT_EQ(router.calls, Calls{"tcp 93.184.216.34:443 pid 100"});
    EXPECT_EQ(core.snooped, Calls{"dual.example 2"});
    EXPECT_EQ(provider->PendingPidCount(), 1u);
    ASSERT_EQ(relay->Calls(), Calls{"SendCommand 219 80"});
    kcomm::RoutingLogRecord record;
    // Reading the payload back shows where each value came from: action and reason are the fake
    // engine's, 9 is the flow id that Tcp passes, and 6 is the IP protocol number of TCP.
    ASSERT_TRUE(kcomm::DeserializeRoutingLog(record, relay->lastPayload));
    EXPECT_EQ(record.action, 1);
    EXPECT_EQ(record.reason, 7);
    EXPECT_EQ(record.protocol, 6);
    EXPECT_EQ(record.flowId, 9u);
    EXPECT_EQ(record.port, 443);
    EXPECT_EQ(record.pid, 100);
}

TEST_F(FlowDecisionTest, DomainListsAreFedOnlyForNames) {
    std::string remoteIp;
    (void)Tcp("93.184.216.34", "443", remoteIp);
    (void)Tcp("tunnel.example", "443", remoteIp);
    (void)Tcp("bypass.example", "443", remoteIp);
    // The numeric host adds no list entry. For the two names each address is announced before the
    // routing question, so the engine already knows the domain's addresses when it decides.
    const Calls expected{"tcp 93.184.216.34:443 pid 100", "always tunnel 2001:db8::1", "always tunnel 93.184.216.34",
                         "tcp 93.184.216.34:443 pid 100", "domain bypass 2001:db8::1", "domain bypass 93.184.216.34",
                         "tcp 93.184.216.34:443 pid 100"};
    EXPECT_EQ(router.calls, expected);
}

TEST_F(FlowDecisionTest, UnresolvableHostOnAnotherPortPassesThrough) {
    veyra::test::TraceCapture trace;
    std::string remoteIp;
    // Without an address the routing engine is not asked. Port 8081 is no forward port and passes
    // through with action 2, whereas port 443 follows the operation mode, where block gives 3.
    EXPECT_EQ(Tcp("nowhere.invalid", "8081", remoteIp), 2u);
    EXPECT_TRUE(remoteIp.empty());
    EXPECT_EQ(trace.Count("passthru nowhere.invalid due to non-fwd port 8081."), 1u);
    // On a forward port the operation mode decides.
    router.mode = config::eModeBlock;
    EXPECT_EQ(Tcp("nowhere.invalid", "443", remoteIp), 3u);
    EXPECT_TRUE(router.calls.empty());
}

TEST_F(FlowDecisionTest, SplitDnsRewritesTheTcpDnsServer) {
    router.rewriteTo = DecisionIp("10.0.0.53");
    std::string remoteIp;
    EXPECT_EQ(Tcp("93.184.216.34", "53", remoteIp), 1u);
    EXPECT_EQ(remoteIp, "10.0.0.53");
}

TEST_F(FlowDecisionTest, UdpDnsRequestIsSnoopedAndSentToItsSplitDnsServer) {
    // A bare 12-byte DNS header: id 0x1234, flags 0x0100 for recursion desired, and a question
    // count of 1 with no question after it.
    const uint8_t query[] = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    bool needLocalEp = false, failOpen = false;
    // Goes in as the requested server and comes out as the one to send to, so it has to be set
    // again before the next call.
    std::string remoteIp = "8.8.8.8";
    EXPECT_EQ(provider->evalUdpEndpoint(query, sizeof query, "8.8.8.8", "53", 3, 100, needLocalEp, remoteIp,
                                        "10.4.0.102", "5353", failOpen),
              1u);
    EXPECT_TRUE(failOpen);
    EXPECT_EQ(remoteIp, "10.0.0.53");
    EXPECT_EQ(router.calls, Calls{"udp 10.4.0.102:5353 -> 8.8.8.8:53 data 12 id 4660"});
    // Without data: no snooping, id 0; a bad local address becomes all zero.
    router.calls.clear();
    remoteIp = "8.8.8.8";
    (void)provider->evalUdpEndpoint(nullptr, 0, "8.8.8.8", "53", 3, 100, needLocalEp, remoteIp, "bogus", "x", failOpen);
    EXPECT_EQ(router.calls, Calls{"udp 0.0.0.0:0 -> 8.8.8.8:53 data 0 id 0"});
    EXPECT_EQ(remoteIp, "8.8.8.8");
    router.mode = config::eModePassthru;
    EXPECT_EQ(provider->evalUdpEndpoint(query, sizeof query, "8.8.8.8", "53", 3, 100, needLocalEp, remoteIp,
                                        "10.4.0.102", "5353", failOpen),
              2u);
}

TEST_F(FlowDecisionTest, AddressesAndPortsAreTakenAndAnsweredAsSuch) {
    const auto address = [](const char* text) { return boost::asio::ip::make_address(text); };
    const uint8_t query[] = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    bool needLocalEp = false, failOpen = false;
    std::optional<boost::asio::ip::address> server;
    EXPECT_EQ(provider->evalUdpEndpoint(query, sizeof query, IpAddr(address("8.8.8.8")), 53, 3, 100, needLocalEp,
                                        server, IpAddr(address("10.4.0.102")), 5353, failOpen),
              config::eActionCapture);
    EXPECT_EQ(server, address("10.0.0.53"));
    EXPECT_EQ(router.calls, Calls{"udp 10.4.0.102:5353 -> 8.8.8.8:53 data 12 id 4660"});
    // No split-DNS server for the flow: no address to send to instead.
    server.reset();
    (void)provider->evalUdpEndpoint(nullptr, 0, IpAddr(address("8.8.8.8")), 53, 3, 100, needLocalEp, server,
                                    IpAddr(address("10.4.0.102")), 5353, failOpen);
    EXPECT_FALSE(server);
    // TCP: the destination to connect to, rewritten by split DNS for port 53.
    router.rewriteTo = DecisionIp("10.0.0.53");
    std::optional<boost::asio::ip::address> remote;
    EXPECT_EQ(provider->EvalEndpoint("93.184.216.34", 53, 9, remote, 100, needLocalEp, failOpen),
              config::eActionCapture);
    EXPECT_EQ(remote, address("10.0.0.53"));
    // The fake engine still rewrites the address here, yet the caller gets the original one: the
    // rewrite counts for port 53 and not for 443.
    EXPECT_EQ(provider->EvalEndpoint("93.184.216.34", 443, 9, remote, 100, needLocalEp, failOpen),
              config::eActionCapture);
    EXPECT_EQ(remote, address("93.184.216.34"));
}

// An intercepted connection's destination given as an address is decided as its text is: the same
// action, address to connect to, questions to the routing engine, routing log and queued pid.
TEST_F(FlowDecisionTest, AnAddressIsDecidedAsItsText) {
    router.logRouting = true;
    struct Case {
        const char* address;
        uint16_t port;
        const char* rewriteTo;
        config::RouterAction action;
    };
    // Covers a plain and a rewritten IPv4 flow, an IPv6 flow that passes through, a link-local
    // address with a scope name, and a drop on a port that is no forward port.
    const Case cases[] = {
        {"93.184.216.34", 443, "", config::eActionCapture}, {"93.184.216.34", 53, "10.0.0.53", config::eActionCapture},
        {"2001:db8::7", 80, "", config::eActionPassthru},   {"fe80::7%lo", 443, "", config::eActionCapture},
        {"10.9.9.9", 8081, "", config::eActionDrop},
    };
    struct Outcome {
        uint32_t action;
        std::optional<boost::asio::ip::address> remote;
        bool needLocalEp;
        bool failOpen;
        Calls routed;
        Calls snooped;
        std::size_t relayed;
        std::size_t pending;
        bool operator==(const Outcome&) const = default;
    };
    // The relay's calls and the pid queue carry over from one run to the next, so their sizes are
    // taken before and after and only the difference is stored; the call lists can simply be
    // emptied.
    const auto outcome = [&](auto&& decide) {
        router.calls.clear();
        core.snooped.clear();
        const std::size_t relayed = relay->Calls().size();
        const std::size_t pending = provider->PendingPidCount();
        Outcome o{};
        o.action = decide(o.remote, o.needLocalEp, o.failOpen);
        o.routed = router.calls;
        o.snooped = core.snooped;
        o.relayed = relay->Calls().size() - relayed;
        o.pending = provider->PendingPidCount() - pending;
        return o;
    };
    for (const auto& c : cases) {
        router.rewriteTo = *c.rewriteTo != '\0' ? DecisionIp(c.rewriteTo) : IpAddr();
        router.action = c.action;
        const auto address = boost::asio::ip::make_address(c.address);
        const Outcome byText = outcome([&](auto& remote, bool& needLocalEp, bool& failOpen) {
            return provider->EvalEndpoint(address.to_string(), c.port, 9, remote, 100, needLocalEp, failOpen);
        });
        const Outcome byAddress = outcome([&](auto& remote, bool& needLocalEp, bool& failOpen) {
            return provider->EvalEndpoint(address, c.port, 9, remote, 100, needLocalEp, failOpen);
        });
        EXPECT_EQ(byText.action, static_cast<uint32_t>(c.action)) << c.address;
        // Guards the comparison below: two outcomes that never reached the engine could be equal
        // as well.
        EXPECT_EQ(byText.routed.size(), 1u) << c.address;
        EXPECT_TRUE(byAddress == byText) << c.address;
    }
}

TEST_F(FlowDecisionTest, PidBypassDecisionsExpireAndFollowTheProcess) {
    EXPECT_TRUE(provider->IsPidBypass(42));
    EXPECT_TRUE(provider->IsPidBypass(42));
    EXPECT_EQ(core.decisions, 1);
    // A decision lasts 5 s. At 6 s the entry for 42 has ended but still counts, because ended
    // entries leave only when the next question is asked.
    clock.Advance(6'000);
    EXPECT_EQ(provider->PidBypassCacheSize(), 1u);  // swept on the next question
    EXPECT_FALSE(provider->IsPidBypass(43));
    EXPECT_EQ(provider->PidBypassCacheSize(), 1u);  // 42 expired and left
    EXPECT_TRUE(provider->IsPidBypass(42));
    EXPECT_EQ(core.decisions, 3);
    // The pid now belongs to a new process: decided afresh within the 5 s.
    processes.AddProcess(42, 0, 2000, "/usr/bin/other");
    (void)provider->IsPidBypass(42);
    EXPECT_EQ(core.decisions, 4);
    // Decided again later: the earlier decision's end takes nothing of the later one.
    clock.Advance(1'000);
    // Time is now 7 s. The entry made at 6 s would last until 11 s; the new process replaces it
    // with one that lasts until 12 s.
    processes.AddProcess(42, 0, 3000, "/usr/bin/third");
    (void)provider->IsPidBypass(42);
    EXPECT_EQ(core.decisions, 5);
    // At 11.5 s the older entry's end has passed, but the newer one still holds, so the core is
    // not asked again. Had the old end removed the entry by pid alone, the count would be 6.
    clock.Advance(4'500);
    (void)provider->IsPidBypass(42);
    EXPECT_EQ(core.decisions, 5);
    EXPECT_EQ(provider->PidBypassCacheSize(), 1u);  // 43 expired and left, 42 kept
    // At 12.5 s the entry from 7 s has ended too, so a sixth decision is due.
    clock.Advance(1'000);
    (void)provider->IsPidBypass(42);
    EXPECT_EQ(core.decisions, 6);
    provider->RemovePidBypass(42);
    provider->RemovePidBypass(43);
    EXPECT_EQ(provider->PidBypassCacheSize(), 0u);
    EXPECT_TRUE(provider->IsSamlAuthPid(7));
}

TEST_F(FlowDecisionTest, FlowLogRecordsNameTheirProtocol) {
    struct Case {
        const char* protocol;
        int expected;
    };
    // The match is case-sensitive: only lower-case tcp and udp get their IP protocol numbers 6 and
    // 17, and the other texts are logged as 99.
    for (const Case c : {Case{"tcp", 6}, Case{"udp", 17}, Case{"TCP", 99}, Case{"icmp", 99}}) {
        provider->SendNewFlowLogToService(5, c.protocol, DecisionIp("10.1.2.3"), 443, 12);
        kcomm::FlowLogRecord record;
        ASSERT_TRUE(kcomm::DeserializeFlowLog(record, relay->lastPayload));
        EXPECT_EQ(record.protocol, c.expected) << c.protocol;
        EXPECT_EQ(record.destination, DecisionIp("10.1.2.3"));
    }
    provider->SendNewFlowLogToService(5, "tcp", DecisionIp("0.0.0.0"), 0, 1);
    kcomm::FlowLogRecord empty;
    ASSERT_TRUE(kcomm::DeserializeFlowLog(empty, relay->lastPayload));
    EXPECT_EQ(empty.destination, DecisionIp("0.0.0.0"));
}

// A DNS message whose first two bytes are the transaction id, then a marker byte.
std::vector<uint8_t> Dns(uint16_t id, uint8_t marker) {
    // The header takes 12 bytes, so the marker sits at index 12 and the message has 13 bytes, the
    // numbers the tests below use. For id 0x0a0b the first two bytes are 0x0a and 0x0b.
    return {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0, marker};
}

TEST_F(FlowDecisionTest, DnsAnswersFromOtherPortsPassUntouched) {
    std::optional<boost::asio::ip::address> deNat;
    const auto answer = Dns(1, 9);
    const auto result = provider->HandleInboundDnsData(answer.data(), answer.size(), DecisionIp("8.8.8.8"), 5353,
                                                       DecisionIp("10.4.0.102"), 4000, 17, deNat);
    EXPECT_EQ(result, util::AutoBuffer(answer.data(), static_cast<uint32_t>(answer.size())));
    EXPECT_TRUE(router.calls.empty());
}

TEST_F(FlowDecisionTest, ParallelQueriesOnOneSocketGetTheirOwnAnswers) {
    auto ask = [&](uint16_t id) {
        std::optional<boost::asio::ip::address> deNat;
        const auto answer = Dns(id, 0);
        return provider->HandleInboundDnsData(answer.data(), answer.size(), DecisionIp("8.8.8.8"), 53,
                                              DecisionIp("10.4.0.102"), 4000, 17, deNat);
    };
    auto a = std::async(std::launch::async, ask, 0x0a0a);
    auto aaaa = std::async(std::launch::async, ask, 0x0b0b);
    // Both threads must be waiting before a decision is sent, because a decision that finds nobody
    // waiting is dropped, as the end of this test shows.
    clock.AwaitWaiter(2);
    const auto finalA = Dns(0x0a0a, 0xAA);
    const auto finalAaaa = Dns(0x0b0b, 0xBB);
    provider->SendDNSStreamToDriver(util::AutoBuffer(finalAaaa.data(), 13), DecisionIp("10.4.0.102"), 4000, 17);
    provider->SendDNSStreamToDriver(util::AutoBuffer(finalA.data(), 13), DecisionIp("10.4.0.102"), 4000, 17);
    EXPECT_EQ(a.get().Data()[12], 0xAA);
    EXPECT_EQ(aaaa.get().Data()[12], 0xBB);
    // Nothing waits any more: a late answer is dropped.
    veyra::test::TraceCapture trace;
    provider->SendDNSStreamToDriver(util::AutoBuffer(finalA.data(), 13), DecisionIp("10.4.0.102"), 4000, 17);
    EXPECT_EQ(trace.Count("LocalEndpoint 10.4.0.102:4000 not found in dnsMap for 17"), 1u);
}

TEST_F(FlowDecisionTest, DnsAnswerWithoutDecisionIsDeliveredAfterOneSecond) {
    veyra::test::TraceCapture trace;
    router.deNatTo = DecisionIp("10.0.0.53");
    std::optional<boost::asio::ip::address> deNat;
    const auto answer = Dns(7, 1);
    auto waiting = std::async(std::launch::async, [&] {
        return provider->HandleInboundDnsData(answer.data(), answer.size(), DecisionIp("10.0.0.1"), 53,
                                              DecisionIp("10.4.0.102"), 4001, 17, deNat);
    });
    // Time may move only once the thread waits, or its deadline could be counted from the advanced
    // time and never be reached.
    clock.AwaitWaiter();
    clock.Advance(PacketProvider::kDnsDecisionWaitMs);
    EXPECT_EQ(waiting.get().Size(), answer.size());
    EXPECT_EQ(deNat, boost::asio::ip::make_address("10.0.0.53"));
    EXPECT_EQ(
        trace.Count("HandleInboundDnsData timedout, while waiting for decision coming from RoutingDecision thread"),
        1u);
}

// Held without a waiting thread: the answer is delivered once, from the decision or from the
// hold's expiry, whichever comes first; the caller never blocks.
TEST_F(FlowDecisionTest, HeldDnsAnswerIsDeliveredOnceFromTheDecisionOrItsExpiry) {
    router.deNatTo = DecisionIp("10.0.0.53");
    for (const bool decided : {true, false}) {
        SCOPED_TRACE(decided ? "decision came" : "no decision");
        std::vector<std::pair<util::AutoBuffer, std::optional<boost::asio::ip::address>>> delivered;
        const auto answer = Dns(0x0c0c, 1);
        // The call returns at once with a hold, and Expire on that hold plays the part of the
        // timeout, so the test needs neither a second thread nor the clock.
        auto hold = provider->HandleInboundDnsDataAsync(
            answer.data(), answer.size(), DecisionIp("10.0.0.1"), 53, DecisionIp("10.4.0.102"), 4003, 17,
            [&](util::AutoBuffer data, std::optional<boost::asio::ip::address> deNatIp) {
                delivered.emplace_back(std::move(data), deNatIp);
            });
        ASSERT_NE(hold, nullptr);
        EXPECT_TRUE(delivered.empty());
        EXPECT_EQ(provider->HeldDnsAnswerCount(), 1u);
        const auto decision = Dns(0x0c0c, 0xCC);
        if (decided)
            provider->SendDNSStreamToDriver(util::AutoBuffer(decision.data(), 13), DecisionIp("10.4.0.102"), 4003, 17);
        // With a decision, both calls find the answer already delivered. Without one, the first
        // call delivers the original answer, marker 1, and the second does nothing, so there is
        // one delivery either way.
        hold->Expire();
        hold->Expire();
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered[0].first.Data()[12], decided ? 0xCC : 1);
        EXPECT_EQ(delivered[0].second, boost::asio::ip::make_address("10.0.0.53"));
        EXPECT_EQ(provider->HeldDnsAnswerCount(), 0u);
    }
}

TEST_F(FlowDecisionTest, DnsAnswerTakenWithoutWaitOrNotTaken) {
    veyra::test::TraceCapture trace;
    std::optional<boost::asio::ip::address> deNat;
    const auto answer = Dns(7, 1);
    // Taken, but with no wait asked for: the caller gets an empty buffer and so has nothing to
    // pass on. The original answer comes back whole only when the engine does not take it.
    router.dnsWait = false;
    EXPECT_TRUE(provider
                    ->HandleInboundDnsData(answer.data(), answer.size(), DecisionIp("8.8.8.8"), 53,
                                           DecisionIp("10.4.0.102"), 4002, 17, deNat)
                    .Empty());
    router.dnsHandled = false;
    EXPECT_EQ(provider
                  ->HandleInboundDnsData(answer.data(), answer.size(), DecisionIp("8.8.8.8"), 53,
                                         DecisionIp("10.4.0.102"), 4002, 17, deNat)
                  .Size(),
              answer.size());
    EXPECT_EQ(trace.Count("bypass DNS response"), 1u);
}

TEST_F(FlowDecisionTest, DiscoveredProxiesBelongToTheirProcessAndExpire) {
    veyra::test::TraceCapture trace;
    const std::string connect = "CONNECT example.com:443 HTTP/1.1\r\n";
    const auto* data = reinterpret_cast<const uint8_t*>(connect.data());
    auto check = [&](int32_t pid, bool first) {
        return provider->CheckOutboundData(data, connect.size(), DecisionIp("10.0.0.5"), 8080, pid,
                                           DecisionIp("10.4.0.102"), 40000, first);
    };
    EXPECT_TRUE(check(50, true));
    // True marks a new discovery, not the presence of a proxy: the same pid asking about the same
    // endpoint again gets false.
    EXPECT_FALSE(check(50, true));
    EXPECT_EQ(trace.Count("Skip Proxy check for 10.0.0.5:8080 due to known proxy"), 1u);
    EXPECT_TRUE(provider->IsDiscoveredProxyFor(50, DecisionIp("10.0.0.5"), 8080));
    EXPECT_FALSE(provider->IsDiscoveredProxyFor(51, DecisionIp("10.0.0.5"), 8080));
    EXPECT_TRUE(check(51, true));
    // Pid 52 has no known proxy, so the false comes from the last argument alone: data that is not
    // the first of its flow yields no discovery.
    EXPECT_FALSE(check(52, false));
    EXPECT_FALSE(provider->CheckOutboundData(data, connect.size(), DecisionIp("10.9.9.9"), 8080, 53,
                                             DecisionIp("10.4.0.102"), 1, true));
    // One millisecond past the lifetime the entry has ended, and pid 50 can discover the same
    // proxy again.
    clock.Advance(PacketProvider::kDiscoveredProxyLifetimeMs + 1);
    EXPECT_FALSE(provider->IsDiscoveredProxyFor(50, DecisionIp("10.0.0.5"), 8080));
    EXPECT_TRUE(check(50, true));
}

TEST(ProxyRequestTest, RecognisesExplicitProxyRequests) {
    const std::vector<std::pair<std::string, bool>> cases{{"connect host:443", true}, {"GET http://x/ HTTP/1.1", true},
                                                          {"GET http:/", false},      {"CONNECT ", false},
                                                          {"GET / HTTP/1.1", false},  {"POST http://x/", false}};
    for (const auto& [text, expected] : cases) {
        const util::AutoBuffer data(text.data(), static_cast<uint32_t>(text.size()));
        EXPECT_EQ(PacketProvider::CheckForProxyRequest(data), expected) << text;
    }
}

TEST(PortTextTest, ParsesLikeTheProviders) {
    // The result is 16 bits wide, so -1 becomes 65535. Text with a trailing letter, a lone sign,
    // nothing at all or the value 65536 gives 0.
    const std::vector<std::pair<std::string, uint16_t>> cases{
        {"443", 443}, {"+80", 80}, {"-1", 65535}, {"65535", 65535}, {"65536", 0}, {"", 0}, {"8o", 0}, {"-", 0}};
    for (const auto& [text, port] : cases) EXPECT_EQ(PacketProvider::ParsePort(text), port) << text;
}

}  // namespace
}  // namespace veyra::provider
