// DNS snooping on whole packets built by scapy: which requests are watched, how answers are held
// until the decision, and what is delivered (checked by tshark).
#include <gtest/gtest.h>

#include "config/routing/DnsSnooper.h"
#include "config/routing/Router.h"
#include "kcomm/Command.h"
#include "support/TraceCapture.h"
#include "tests/config/routing/RoutingTestSupport.h"

namespace veyra::config {
namespace {

using test::DnsPacket;
using test::Ip;

// Sends DNS requests and answers through a Router and checks three things: the return values, the
// checks sent to the core and the packets handed to a recording delegate. Most cases follow one
// path: Snoop offers a request, Respond offers its answer, Decide gives the verdict for the latest
// check, and DeliveredFields reads the result. The clock, router and delegate are shared by the
// steps of a test, so records and recorded commands carry over from one step to the next. The last
// two cases call the snooper directly with bare DNS payloads, where the server address has to be
// passed in.
class SnooperTest : public testing::Test {
protected:
    // The back pointer is set in the body because delegate is declared after router and is
    // constructed only once router exists.
    SnooperTest() : router(&clock) { delegate.router = &router; }

    bool Snoop(const std::string& name, uint16_t* idOut = nullptr) {
        util::AutoBuffer packet = DnsPacket(name);
        IpAddr_t server;
        uint16_t id = 0;
        // The false argument marks a whole packet with its IP and UDP headers, so server can start
        // out empty. 17 is UDP. Respond passes the same client address and port, which lets the
        // answer find this request.
        const bool watched = router.SnoopDns(delegate, packet, server, false, 17, Ip("10.0.0.5"), 40000, id);
        if (idOut) *idOut = id;
        return watched;
    }
    // Returns whether the snooper took the response over.
    bool Respond(const std::string& name, util::AutoBuffer* left = nullptr) {
        util::AutoBuffer packet = DnsPacket(name);
        IpAddr_t server;
        bool complete = true;
        // 42 is the tag that must come back with the packet when it is delivered later;
        // DeliveredFields checks it.
        const bool taken =
            router.HandleDnsResponse(delegate, packet, server, false, 17, 42, Ip("10.0.0.5"), 40000, complete);
        // After a false return this buffer is what the caller would pass on, so tests can compare
        // it with the original bytes.
        if (left) *left = std::move(packet);
        return taken;
    }
    void Decide(bool bypass, bool alwaysTunnel, bool neverResolve) {
        // The verdict goes to the most recent check. A test with several open requests has to call
        // RoutingDecision with a saved id instead.
        router.RoutingDecision(delegate, delegate.LastCheckId(), bypass, alwaysTunnel, neverResolve);
    }
    // tshark's view of the one delivered packet.
    std::string DeliveredFields(const std::vector<std::string>& fields) {
        const auto delivered = delegate.TakeDelivered();
        EXPECT_EQ(delivered.size(), 1u);
        // EXPECT_EQ does not stop the function, so this return keeps the indexing below in range
        // when nothing was delivered.
        if (delivered.size() != 1) return {};
        EXPECT_EQ(delivered[0].tag, 42u);
        // The output joins fields with "|" and repeated values of one field with ",", so two TTLs
        // and a status read "60,60|1".
        const auto lines = test::TsharkFields({delivered[0].bytes}, fields);
        return lines.empty() ? std::string() : lines[0];
    }

    // Declared before router, which keeps a pointer to it: the clock is built first and destroyed
    // last.
    ManualSecondsClock clock{1000};
    Router router;
    test::RecordingDelegate delegate;
};

TEST_F(SnooperTest, WatchesStandardAddressQueriesOnly) {
    const std::pair<const char*, bool> cases[] = {
        {"q_a", true},        {"q_aaaa", true},    {"q_https", true}, {"q_mx", false},
        {"q_flags81", false}, {"q_opcode", false}, {"q_two", false},
    };
    for (const auto& [name, watched] : cases) {
        SCOPED_TRACE(name);
        // A new router for each case keeps a record left by one query from affecting the next. The
        // delegate is shared, so its commands add up over the loop to one for each of the three
        // watched queries.
        Router fresh(&clock);
        util::AutoBuffer packet = DnsPacket(name);
        IpAddr_t server;
        uint16_t id = 0;
        EXPECT_EQ(fresh.SnoopDns(delegate, packet, server, false, 17, Ip("10.0.0.5"), 40000, id), watched);
    }
    const auto checks = delegate.Commands(kcomm::eCheckDomainBypass);
    ASSERT_EQ(checks.size(), 3u);
    // The name follows two leading bytes and keeps its terminating zero: 15 characters plus the
    // zero make 16. The explicit length is needed, as a plain literal would stop at the zero.
    EXPECT_EQ(checks[0].payload.substr(2), std::string("www.example.com\0", 16));
}

TEST_F(SnooperTest, DuplicateRequestMakesOneRecord) {
    EXPECT_TRUE(Snoop("q_a"));
    // A repeat still counts as watched; what it must not do is add a second record or send a
    // second check.
    EXPECT_TRUE(Snoop("q_a"));
    EXPECT_EQ(router.Snooper().WaitingCount(), 1u);
    EXPECT_EQ(delegate.Commands(kcomm::eCheckDomainBypass).size(), 1u);
}

TEST_F(SnooperTest, BypassAlignsTtlsAndRecordsTheAddresses) {
    ASSERT_TRUE(Snoop("q_a"));
    ASSERT_TRUE(Respond("r_two_a"));
    EXPECT_TRUE(delegate.TakeDelivered().empty());  // held until the decision
    Decide(true, false, false);
    // tshark reports status 1 for a good checksum, so both the IP and the UDP checksum have to
    // hold after the TTLs are rewritten.
    EXPECT_EQ(DeliveredFields({"dns.resp.ttl", "dns.a", "ip.checksum.status", "udp.checksum.status"}),
              "60,60|93.184.216.34,93.184.216.35|1|1");
    EXPECT_TRUE(router.Snooper().IsBypassed(Ip("93.184.216.35")));
    // The addresses live 60 + 1,980 seconds after the last DNS activity.
    clock.Set(1000 + 60 + 1980 - 1);
    EXPECT_TRUE(router.Snooper().IsBypassed(Ip("93.184.216.34")));  // refreshed to now + 180 here
    // 3220 is past both limits: 3040 from learning (1000 + 60 + 1980), and 3219 for the address
    // refreshed by the look-up at 3039.
    clock.Set(1000 + 60 + 1980 + 180);
    EXPECT_FALSE(router.Snooper().IsBypassed(Ip("93.184.216.35")));
    const auto ips = delegate.Commands(kcomm::eIPsForDomain);
    ASSERT_EQ(ips.size(), 1u);
    // The payload is the name with its zero, then 02, then 04 and four bytes for each address: 5d
    // b8 d8 22 is 93.184.216.34.
    EXPECT_EQ(test::ToHex(ips[0].payload.data(), ips[0].payload.size()), test::ToHex("www.example.com\0", 16) +
                                                                             "02"
                                                                             "045db8d822"
                                                                             "045db8d823");
}

TEST_F(SnooperTest, CnameTtlTakesPartInTheAlignment) {
    ASSERT_TRUE(Snoop("q_a"));
    Decide(false, true, false);  // decision first, the answer finishes at once
    // With the verdict already known the answer is still taken over and goes out through the
    // delegate, not back in the caller's buffer.
    ASSERT_TRUE(Respond("r_a_ttl"));
    EXPECT_EQ(DeliveredFields({"dns.resp.ttl", "udp.checksum.status"}), "60,60|1");
    EXPECT_TRUE(router.Snooper().IsAlwaysTunneled(Ip("93.184.216.34")));
}

TEST_F(SnooperTest, AlwaysTunnelWithIpv6AnswerIsEmptied) {
    ASSERT_TRUE(Snoop("q_a"));
    ASSERT_TRUE(Respond("r_a_aaaa"));
    Decide(false, true, false);
    // Nothing is left after the question: 12 bytes of header, 17 of encoded name and 4 of type and
    // class make 33, plus 8 for UDP is 41, plus 20 for IP is 61. The rcode stays 0, so the client
    // sees an empty answer and not a missing name.
    EXPECT_EQ(DeliveredFields({"dns.flags.rcode", "dns.count.answers", "ip.len", "udp.length", "ip.checksum.status",
                               "udp.checksum.status"}),
              "0|0|61|41|1|1");
}

TEST_F(SnooperTest, NeverResolveGivesNxdomainUnlessPassive) {
    ASSERT_TRUE(Snoop("q_a"));
    ASSERT_TRUE(Respond("r_a_ttl"));
    Decide(false, false, true);
    EXPECT_EQ(DeliveredFields({"dns.flags.rcode", "dns.count.answers", "udp.checksum.status"}), "3|0|1");

    // In this mode the same never-resolve verdict leaves the answer alone: rcode 0 and both
    // records, against rcode 3 and none above.
    router.SetDriverOpMode(eModePassthru);
    ASSERT_TRUE(Snoop("q_a"));
    ASSERT_TRUE(Respond("r_a_ttl"));
    Decide(false, false, true);
    EXPECT_EQ(DeliveredFields({"dns.flags.rcode", "dns.count.answers"}), "0|2");
}

TEST_F(SnooperTest, HttpsAnswerFinishesWhenTheDecisionArrives) {
    ASSERT_TRUE(Snoop("q_https"));
    ASSERT_TRUE(Respond("r_https"));
    Decide(true, false, false);
    // A bypass verdict keeps the HTTPS record, although it is not an address record.
    EXPECT_EQ(DeliveredFields({"dns.flags.rcode", "dns.count.answers"}), "0|1");
    ASSERT_TRUE(Snoop("q_https"));
    ASSERT_TRUE(Respond("r_https"));
    Decide(false, true, false);  // always tunnel: no resolution over HTTPS records
    EXPECT_EQ(DeliveredFields({"dns.flags.rcode", "dns.count.answers"}), "3|0");
}

TEST_F(SnooperTest, UnusableResponsesPassUnchangedAndDropTheirRecord) {
    for (const char* name : {"r_nx", "r_empty", "r_tc", "r_bad_len"}) {
        SCOPED_TRACE(name);
        // The router is shared by all four cases, so each needs a new request: the previous
        // response has removed the record.
        ASSERT_TRUE(Snoop("q_a"));
        util::AutoBuffer left;
        EXPECT_FALSE(Respond(name, &left));
        EXPECT_EQ(test::Str(left), test::DnsPackets().at(name));
        EXPECT_EQ(router.Snooper().WaitingCount(), 0u);
    }
    // A response left to the caller must not also go out through the delegate, or the client would
    // get it twice.
    EXPECT_TRUE(delegate.TakeDelivered().empty());
}

TEST_F(SnooperTest, AnswerFromAnotherServerIsNotMatched) {
    ASSERT_TRUE(Snoop("q_a"));
    EXPECT_FALSE(Respond("r_other_server"));
    // The request keeps waiting, so a stray answer does not use up the record meant for the real
    // server's answer.
    EXPECT_EQ(router.Snooper().WaitingCount(), 1u);
}

TEST_F(SnooperTest, DecisionReachesOnlyItsOwnRequest) {
    test::TraceCapture trace;
    ASSERT_TRUE(Snoop("q_a"));
    const uint16_t first = delegate.LastCheckId();
    // Same transaction id from another client port: a separate request with its own check.
    util::AutoBuffer other = DnsPacket("q_a");
    IpAddr_t server;
    uint16_t id = 0;
    ASSERT_TRUE(router.SnoopDns(delegate, other, server, false, 17, Ip("10.0.0.6"), 40000, id));
    const uint16_t second = delegate.LastCheckId();
    EXPECT_NE(first, second);
    ASSERT_TRUE(Respond("r_two_a"));
    router.RoutingDecision(delegate, second, true, false, false);  // not the answered request
    EXPECT_TRUE(delegate.TakeDelivered().empty());
    // The first request's own verdict releases its answer. It has no bypass flag, so the addresses
    // are not learned, even though the other request was given a bypass.
    router.RoutingDecision(delegate, first, false, false, false);
    EXPECT_EQ(delegate.TakeDelivered().size(), 1u);
    EXPECT_FALSE(router.Snooper().IsBypassed(Ip("93.184.216.34")));
    router.RoutingDecision(delegate, 0x7777, true, false, false);
    EXPECT_EQ(trace.Count("no longer have a record for it that matches its DNS transaction id 0x7777"), 1u);
}

TEST_F(SnooperTest, HeldAnswerWithoutDecisionIsDeliveredUnchangedAtTheHoldLimit) {
    ASSERT_TRUE(Snoop("q_a"));
    ASSERT_TRUE(Respond("r_two_a"));
    // One second short of the lifetime nothing is released; the two seconds added next bring the
    // age to one second past it.
    clock.Advance(DnsSnooper::kRecordLifetime - 1);
    EXPECT_EQ(router.Snooper().ReleaseExpired(delegate), 0u);
    clock.Advance(2);
    EXPECT_EQ(router.Snooper().ReleaseExpired(delegate), 1u);
    const auto delivered = delegate.TakeDelivered();
    ASSERT_EQ(delivered.size(), 1u);
    // Without a verdict the original bytes go out, with no TTL alignment.
    EXPECT_EQ(delivered[0].bytes, test::DnsPackets().at("r_two_a"));
    EXPECT_EQ(router.Snooper().WaitingCount(), 0u);
}

TEST_F(SnooperTest, HeldAnswerIsAlsoReleasedByALaterResponseWalk) {
    ASSERT_TRUE(Snoop("q_a"));
    ASSERT_TRUE(Respond("r_two_a"));
    clock.Advance(DnsSnooper::kRecordLifetime + 1);
    // A repeated answer finds only the expired record: it is dropped as a duplicate, and the held
    // answer goes to the client.
    EXPECT_TRUE(Respond("r_two_a"));
    const auto delivered = delegate.TakeDelivered();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].bytes, test::DnsPackets().at("r_two_a"));
}

TEST_F(SnooperTest, FailedCheckLetsTheAnswerPass) {
    // The check cannot be sent, so no verdict would ever arrive to release a held answer. The
    // request is still watched, but its answer is left to the caller and the record is dropped.
    delegate.failSends = true;
    ASSERT_TRUE(Snoop("q_a"));
    util::AutoBuffer left;
    EXPECT_FALSE(Respond("r_two_a", &left));
    EXPECT_EQ(test::Str(left), test::DnsPackets().at("r_two_a"));
    EXPECT_EQ(router.Snooper().WaitingCount(), 0u);
}

// 256 addresses: no message to the core, and only the first kMaxLearnedPerAnswer are learned (the
// answer is delivered whole).
TEST_F(SnooperTest, ManyAddressesAreRecordedWithoutTheCoreMessageUpToTheBound) {
    ASSERT_TRUE(Snoop("q_a"));
    ASSERT_TRUE(Respond("r_many"));
    Decide(true, false, false);
    EXPECT_TRUE(delegate.Commands(kcomm::eIPsForDomain).empty());
    // Ties the addresses below to the constant: .64 is the last one learned and .65 the first one
    // left out, so a new bound has to change them too.
    static_assert(DnsSnooper::kMaxLearnedPerAnswer == 64);
    EXPECT_TRUE(router.Snooper().IsBypassed(Ip("198.51.0.1")));
    EXPECT_TRUE(router.Snooper().IsBypassed(Ip("198.51.0.64")));
    EXPECT_FALSE(router.Snooper().IsBypassed(Ip("198.51.0.65")));
    EXPECT_FALSE(router.Snooper().IsBypassed(Ip("198.51.1.6")));
    EXPECT_EQ(router.Snooper().DomainAddressCount(), 64u);
    const auto delivered = delegate.TakeDelivered();
    ASSERT_EQ(delivered.size(), 1u);
    // Sizes are compared instead of bytes, because a bypass verdict may rewrite TTLs and checksums
    // in place.
    EXPECT_EQ(delivered[0].bytes.size(), test::DnsPackets().at("r_many").size());
}

TEST_F(SnooperTest, ServiceDomainsAreNotWatched) {
    // The match is on a whole entry of the comma-separated list, and letter case does not matter.
    delegate.serviceDomains = std::make_shared<const std::string>("login.example.net,WWW.EXAMPLE.COM");
    EXPECT_FALSE(Snoop("q_a"));
    EXPECT_EQ(router.Snooper().WaitingCount(), 0u);
}

TEST_F(SnooperTest, ServiceHostAnswersBecomeServiceInternal) {
    router.SetServiceHostNames({"www.example.com"});
    ASSERT_TRUE(Snoop("q_a"));
    ASSERT_TRUE(Respond("r_two_a"));
    // No flag is set, so the address becomes internal through the configured host name and not
    // through the verdict.
    Decide(false, false, false);
    EXPECT_TRUE(router.IsVeyrInternalAddr(Ip("93.184.216.35")));
}

// DNS over TCP, payload only: the request arrives in parts; an over-long stream is dropped.
TEST_F(SnooperTest, TcpRequestsAreReassembledAndBounded) {
    // Skips 20 bytes of IP header and 8 of UDP header.
    const std::string whole = test::DnsPackets().at("q_a").substr(28);  // the DNS message
    // DNS over TCP puts a two-byte length, high byte first, before the message; the length does
    // not count itself.
    std::string framed = std::string(1, static_cast<char>(whole.size() >> 8)) +
                         std::string(1, static_cast<char>(whole.size() & 0xFF)) + whole;
    DnsSnooper& snooper = router.Snooper();
    IpAddr_t server = Ip("10.0.0.53");
    std::string domain;
    bool complete = false;
    bool serviceDomain = false;
    uint16_t id = 0;
    // Five bytes are the length prefix and three bytes of the DNS header: enough to open an
    // assembly, too few to read a name.
    util::AutoBuffer part = test::Bytes(framed.substr(0, 5));
    EXPECT_TRUE(
        snooper.SnoopDns(delegate, part, server, true, 6, Ip("10.0.0.5"), 41000, domain, complete, id, serviceDomain));
    EXPECT_FALSE(complete);
    EXPECT_EQ(snooper.TcpAssemblyCount(), 1u);
    part = test::Bytes(framed.substr(5));
    EXPECT_TRUE(
        snooper.SnoopDns(delegate, part, server, true, 6, Ip("10.0.0.5"), 41000, domain, complete, id, serviceDomain));
    EXPECT_TRUE(complete);
    EXPECT_EQ(domain, "www.example.com");
    EXPECT_EQ(snooper.TcpAssemblyCount(), 0u);

    // More bytes than the length prefix announces: never a message, the entry is freed.
    part = test::Bytes(framed + "xx");
    // The new client port, 41001, makes this a separate stream from the one just completed.
    EXPECT_FALSE(
        snooper.SnoopDns(delegate, part, server, true, 6, Ip("10.0.0.5"), 41001, domain, complete, id, serviceDomain));
    EXPECT_EQ(snooper.TcpAssemblyCount(), 0u);

    // Incomplete connections beyond the bound are refused until old ones expire.
    for (uint32_t i = 0; i < DnsSnooper::kMaxTcpAssemblies; ++i) {
        // Three bytes hold the prefix and one byte of the message, so each connection stays
        // incomplete and keeps its entry. The changing port makes each one distinct.
        part = test::Bytes(framed.substr(0, 3));
        snooper.SnoopDns(delegate, part, server, true, 6, Ip("10.0.1.1"), static_cast<uint16_t>(1000 + i), domain,
                         complete, id, serviceDomain);
    }
    EXPECT_EQ(snooper.TcpAssemblyCount(), DnsSnooper::kMaxTcpAssemblies);
    part = test::Bytes(framed.substr(0, 3));
    EXPECT_FALSE(
        snooper.SnoopDns(delegate, part, server, true, 6, Ip("10.0.2.2"), 999, domain, complete, id, serviceDomain));
    clock.Advance(DnsSnooper::kTcpAssemblyLifetime + 1);
    part = test::Bytes(framed.substr(0, 3));
    EXPECT_TRUE(
        snooper.SnoopDns(delegate, part, server, true, 6, Ip("10.0.2.2"), 999, domain, complete, id, serviceDomain));
    // The old assemblies expire together, so only the new connection's entry remains.
    EXPECT_EQ(snooper.TcpAssemblyCount(), 1u);
}

TEST_F(SnooperTest, PayloadOnlyMessagesNeedAWholeHeader) {
    DnsSnooper& snooper = router.Snooper();
    IpAddr_t server = Ip("10.0.0.53");
    std::string domain;
    bool complete = false;
    bool serviceDomain = false;
    uint16_t id = 0;
    // A DNS header is 12 bytes, so lengths 0 to 11, the empty message included, must be refused.
    for (uint32_t size = 0; size < 12; ++size) {
        util::AutoBuffer shortMessage = test::Bytes(test::DnsPackets().at("q_a").substr(28, size));
        EXPECT_FALSE(snooper.SnoopDns(delegate, shortMessage, server, true, 17, Ip("10.0.0.5"), 40000, domain, complete,
                                      id, serviceDomain));
    }
}

}  // namespace
}  // namespace veyra::config
