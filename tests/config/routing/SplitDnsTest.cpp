// Split DNS: the domain table, the request records, redirection and de-NAT, the exempt table in
// block mode, and the truncated-answer queue.
#include <gtest/gtest.h>

#include "config/routing/DomainTable.h"
#include "config/routing/Router.h"
#include "support/TraceCapture.h"
#include "tests/config/routing/RoutingTestSupport.h"

namespace veyra::config {
namespace {

using test::Ip;

// Lays out a 17-byte address field followed by the domain and its terminating zero. For
// "example.com" that is 17 + 11 + 1 = 29 bytes, with the domain at offset 17 and the zero at 28.
util::AutoBuffer SplitPayload(const std::string& target, const std::string& domain) {
    util::AutoBuffer payload(static_cast<uint32_t>(17 + domain.size() + 1));
    payload.SerializeIpAddr(0, Ip(target));
    payload.SetData(17, domain.c_str(), static_cast<uint32_t>(domain.size() + 1));
    return payload;
}

TEST(DomainTableTest, LongestSuffixOnLabelBoundaries) {
    // Keys are lowercased, reversed and enclosed in dots, which turns a suffix match into a prefix
    // match. The closing dot keeps matches on label boundaries: "badexample.com" becomes
    // ".moc.elpmaxedab.", which does not begin with ".moc.elpmaxe.".
    EXPECT_EQ(DomainTable::MakeKey("example.com"), ".moc.elpmaxe.");
    EXPECT_EQ(DomainTable::MakeKey("Example.COM."), ".moc.elpmaxe.");
    EXPECT_EQ(DomainTable::MakeKey(""), ".");
    DomainTable table;
    EXPECT_TRUE(table.Insert("example.com", Ip("10.0.0.1")));
    EXPECT_TRUE(table.Insert("corp.example.com", Ip("10.0.0.2")));
    EXPECT_FALSE(table.Insert("EXAMPLE.com", Ip("10.0.0.3")));  // first target stays
    // An empty target means the lookup must return an invalid address. The first name lies under
    // both stored domains, so it shows that the longer one wins; "com" is shorter than either and
    // matches neither.
    const std::pair<const char*, const char*> cases[] = {
        {"x.corp.example.com", "10.0.0.2"},
        {"host.example.com", "10.0.0.1"},
        {"EXAMPLE.COM", "10.0.0.1"},
        {"example.com.", "10.0.0.1"},
        {"badexample.com", ""},
        {"example.org", ""},
        {"com", ""},
    };
    for (const auto& [domain, target] : cases) {
        SCOPED_TRACE(domain);
        const auto found = table.Lookup(domain);
        EXPECT_EQ(found.IsValid() ? util::IP::IpAddrToString(found) : std::string(), target);
    }
    // The root entry is a fallback for names no other entry covers, such as example.org, which
    // found nothing in the loop above.
    table.Insert(".", Ip("10.0.0.9"));
    EXPECT_EQ(util::IP::IpAddrToString(table.Lookup("example.org")), "10.0.0.9");
}

class SplitDnsTest : public testing::Test {
protected:
    SplitDnsTest() : router(&clock) {
        delegate.router = &router;
        router.AddSplitDns(SplitPayload("10.53.0.1", "example.com"));
    }
    // Runs a prepared query through the snooper as UDP (protocol 17) and returns the id it
    // reports. Later calls must pass the same client, port and id to find the request again.
    uint16_t Snoop(const std::string& name, const std::string& client = "10.0.0.5", uint16_t port = 40000) {
        util::AutoBuffer packet = test::DnsPacket(name);
        IpAddr_t server;
        uint16_t id = 0;
        router.SnoopDns(delegate, packet, server, false, 17, Ip(client), port, id);
        return id;
    }

    // Declared before router, which receives its address on construction; members are built in
    // this order and destroyed in reverse.
    ManualSecondsClock clock{500};
    Router router;
    test::RecordingDelegate delegate;
};

// An invalid address from NatDnsReq means the query keeps its own destination. The trace capture
// is opened before the calls so that it can count their message.
TEST_F(SplitDnsTest, NotRedirectedBeforeAuthentication) {
    test::TraceCapture trace;
    router.SetAuthenticated(false);
    const uint16_t id = Snoop("q_a");
    EXPECT_FALSE(router.NatDnsReq(Ip("10.0.0.5"), 40000, id).IsValid());
    EXPECT_GE(trace.Count("Split Dns is not modeled"), 1u);
}

TEST_F(SplitDnsTest, ExemptDomainsAreNotRedirectedInBlockMode) {
    // The exempt entry names the same domain the fixture redirects, so the exemption has to win
    // over the split entry for the next check to hold.
    router.AddExemptSplitDns(SplitPayload("192.0.2.0", "example.com"));
    router.SetDriverOpMode(eModeBlock);
    uint16_t id = Snoop("q_a");
    EXPECT_FALSE(router.NatDnsReq(Ip("10.0.0.5"), 40000, id).IsValid());
    router.SetDriverOpMode(eModeNormal);  // leaving block mode empties the exempt table
    // Block mode is entered again so that the emptied exempt table is the only relevant difference
    // from the first check.
    router.SetDriverOpMode(eModeBlock);
    // A new port makes this a separate request, not tied to the one recorded for port 40000.
    id = Snoop("q_a", "10.0.0.5", 40001);
    EXPECT_EQ(util::IP::IpAddrToString(router.NatDnsReq(Ip("10.0.0.5"), 40001, id)), "10.53.0.1");
}

TEST_F(SplitDnsTest, DeNatOnlyForAnswersFromTheTarget) {
    const uint16_t id = Snoop("q_a");
    IpAddr_t destination = Ip("10.0.0.53");
    util::AutoBuffer packet = test::DnsPacket("q_a");
    bool ruleFlag = false;
    bool direct = false;
    RoutingReason reason = eReasonNone;
    router.ActionOnUDPPacket(40000, Ip("10.0.0.5"), 53, destination, ruleFlag, 0, packet, direct, nullptr, id, reason);
    EXPECT_EQ(util::IP::IpAddrToString(router.DeNatDnsResponse(Ip("10.0.0.5"), 40000, id, Ip("10.53.0.1"))),
              "10.0.0.53");
    // The source must equal the split target. An answer from the original server, or one with no
    // valid source, gets no replacement address.
    EXPECT_FALSE(router.DeNatDnsResponse(Ip("10.0.0.5"), 40000, id, Ip("10.0.0.53")).IsValid());
    EXPECT_FALSE(router.DeNatDnsResponse(Ip("10.0.0.5"), 40000, id, IpAddr_t()).IsValid());
}

// The configured target is IPv4 while the request goes to an IPv6 server, so the target cannot
// simply replace the destination. The expected drop carries the default reason, not one specific
// to split DNS.
TEST_F(SplitDnsTest, Ipv6RequestForASplitDomainIsDropped) {
    const uint16_t id = Snoop("q_a");
    IpAddr_t destination = Ip("2001:db8::53");
    util::AutoBuffer packet;
    bool ruleFlag = false;
    bool direct = false;
    RoutingReason reason = eReasonNone;
    EXPECT_EQ(router.ActionOnUDPPacket(40000, Ip("10.0.0.5"), 53, destination, ruleFlag, 0, packet, direct, nullptr, id,
                                       reason),
              eActionDrop);
    EXPECT_EQ(reason, eReasonDefault);
}

TEST_F(SplitDnsTest, TruncatedAnswerSendsTheSameClientsTcpRetryToTheTarget) {
    const uint16_t id = Snoop("q_a");
    router.EnqueueTruncatedQ(Ip("10.0.0.5"), 40000, id);
    // The same request queued twice counts as two entries; duplicates are not merged.
    router.EnqueueTruncatedQ(Ip("10.0.0.5"), 40000, id);
    EXPECT_EQ(router.TruncatedQueueSize(), 2u);
    // Another client's retry does not take it.
    EXPECT_FALSE(router.DequeueTruncatedBitQ(Ip("10.0.0.6")).IsValid());
    EXPECT_EQ(util::IP::IpAddrToString(router.DequeueTruncatedBitQ(Ip("10.0.0.5"))), "10.53.0.1");
    // One second past the lifetime, the lookup finds nothing even for the right client, and the
    // stale entries no longer count towards the size.
    clock.Advance(Router::kTruncatedLifetime + 1);
    EXPECT_FALSE(router.DequeueTruncatedBitQ(Ip("10.0.0.5")).IsValid());
    EXPECT_EQ(router.TruncatedQueueSize(), 0u);
    // Ten entries over the limit must leave the size exactly at the limit, even though they all
    // describe one request.
    for (std::size_t i = 0; i < Router::kMaxTruncatedEntries + 10; ++i)
        router.EnqueueTruncatedQ(Ip("10.0.0.5"), 40000, id);
    EXPECT_EQ(router.TruncatedQueueSize(), Router::kMaxTruncatedEntries);
}

// The packet router sees the TCP retry as packets: the SYN to port 53 takes the queued target and
// later segments of the connection follow it.
TEST_F(SplitDnsTest, TcpConnectionFollowsTheQueuedTarget) {
    util::AutoBuffer truncated = test::DnsPacket("r_tc");
    // The query must be snooped before its answer is handled, because the answer is matched to the
    // recorded request to learn the split target.
    const uint16_t id = Snoop("q_a");
    IpAddr_t server;
    bool complete = true;
    // Queuing the target is a side effect of handling the truncated answer; the next line checks
    // for it.
    EXPECT_FALSE(router.HandleDnsResponse(delegate, truncated, server, false, 17, 0, Ip("10.0.0.5"), 40000, complete));
    EXPECT_EQ(router.TruncatedQueueSize(), 1u);
    (void)id;
    const auto build = [](const char* flags) {
        const auto run = test::RunCommand(
            {"/usr/bin/python3", "-c",
             std::string("from scapy.all import IP,TCP;import sys;sys.stdout.write(bytes(IP(src='10.0.0.5',"
                         "dst='10.0.0.53')/TCP(sport=41000,dport=53,flags='") +
                 flags + "')).hex())"});
        return test::Bytes(test::FromHex(run.out));
    };
    util::AutoBuffer syn = build("S");
    IpAddr_t destination = Ip("10.0.0.53");
    bool ruleFlag = false;
    bool direct = false;
    RoutingReason reason = eReasonNone;
    // Verdict and rewrite are separate results: the action is a drop, yet destination, passed by
    // reference, has already been changed to the split target.
    EXPECT_EQ(
        router.ActionOnTCPPacket(41000, Ip("10.0.0.5"), 53, destination, ruleFlag, syn, 0, direct, nullptr, reason),
        eActionDrop);
    EXPECT_EQ(util::IP::IpAddrToString(destination), "10.53.0.1");
    util::AutoBuffer ack = build("A");
    // Reset because the SYN call overwrote it. Without this the check below would pass even if the
    // router ignored the segment.
    destination = Ip("10.0.0.53");
    router.ActionOnTCPPacket(41000, Ip("10.0.0.5"), 53, destination, ruleFlag, ack, 0, direct, nullptr, reason);
    EXPECT_EQ(util::IP::IpAddrToString(destination), "10.53.0.1");
    // Reads the packet bytes themselves, since the destination variable alone would not show that
    // the IP header was rewritten and both checksums updated to match.
    const auto lines =
        test::TsharkFields({test::Str(syn), test::Str(ack)}, {"ip.dst", "ip.checksum.status", "tcp.checksum.status"});
    // ASSERT ends the test here if tshark gave fewer lines, before they are indexed.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "10.53.0.1|1|1");
    EXPECT_EQ(lines[1], "10.53.0.1|1|1");
    // A later connection without a queued target goes where the client sent it.
    util::AutoBuffer other = build("S");
    // Port 41001 marks a new connection, and the one queued target was already used by the first
    // SYN, so the address must stay unchanged.
    destination = Ip("10.0.0.53");
    router.ActionOnTCPPacket(41001, Ip("10.0.0.5"), 53, destination, ruleFlag, other, 0, direct, nullptr, reason);
    EXPECT_EQ(util::IP::IpAddrToString(destination), "10.0.0.53");
}

TEST_F(SplitDnsTest, RequestRecordsAreBounded) {
    // The changing second argument makes every call a distinct request, five more than the table
    // may hold.
    for (uint32_t i = 0; i < Router::kMaxSplitDnsRecords + 5; ++i) {
        router.AddSplitDnsInfo(Ip("10.0.0.5"), static_cast<uint16_t>(1 + i), 0);
    }
    EXPECT_EQ(router.SplitDnsRecordCount(), Router::kMaxSplitDnsRecords);
    clock.Advance(Router::kSplitDnsRecordLifetime + 1);
    // Adding a record after the lifetime has passed also clears out the expired ones, so the count
    // falls from the maximum to just this new entry.
    router.AddSplitDnsInfo(Ip("10.0.0.6"), 1, 0);
    EXPECT_EQ(router.SplitDnsRecordCount(), 1u);
}

}  // namespace
}  // namespace veyra::config
