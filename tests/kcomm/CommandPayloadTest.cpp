/*
 * Checks the byte layout of command payloads and log records by building each with its Make or
 * Serialize function and reading it back. Cases() supplies one table row per payload shape, and a
 * single loop runs each row through the same good, null, empty, cut and over-long inputs. A round
 * trip only shows that writer and reader agree, so separate tests compare raw bytes through Hex()
 * and pin offsets and byte order. The remaining tests damage a valid payload or hand-build a bad
 * one to fix what the readers refuse, what they tolerate and what they leave in their outputs.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kcomm/Command.h"
#include "kcomm/CommandPayloads.h"
#include "kcomm/CommandQueue.h"
#include "support/TraceCapture.h"

namespace veyra::kcomm {
namespace {

using util::AutoBuffer;

// Takes IPv4 or IPv6 text. make_address throws on malformed text, so a typo in a literal ends the
// test with an exception instead of producing a wrong address.
IpAddr Ip(const char* text) { return IpAddr(boost::asio::ip::make_address(text)); }

// Gives two lowercase digits per byte. A range reaching past the end is cut at Size(), and a start
// beyond the end gives an empty string.
std::string Hex(const AutoBuffer& b, uint32_t from = 0, uint32_t count = 0xffffffffu) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // The count is compared with i - from because from + count would wrap in 32 bits: from 17 with
    // the default count would become 16 and print nothing.
    for (uint32_t i = from; i < b.Size() && i - from < count; ++i) {
        text.push_back(digits[b.Data()[i] >> 4]);
        text.push_back(digits[b.Data()[i] & 15]);
    }
    return text;
}

// Needs at least one byte: on an empty buffer the unsigned Size() - 1 would wrap to a huge length.
// The table meets this because its smallest payload is one byte, which becomes a zero-length
// buffer here.
AutoBuffer Shorter(const AutoBuffer& b) { return AutoBuffer(b.Data(), b.Size() - 1); }
AutoBuffer Longer(const AutoBuffer& b) {
    AutoBuffer longer(b);
    // The added byte is zero, so for payloads that end in text it looks like a second terminator
    // and must still be refused.
    const uint8_t extra = 0;
    EXPECT_TRUE(longer.Append(&extra, 1));
    return longer;
}

// One row of the table: a built payload plus the reader that must take it back. Rows are filled by
// position, so the order of the fields matters to each initializer in Cases().
struct PayloadCase {
    // Not owned, so the text must outlive the row. String literals do.
    const char* name;
    Command command;
    AutoBuffer payload;
    // Reads the payload; true when the reader accepted it (and, for the built payload, when every
    // field came back as written).
    std::function<bool(const AutoBuffer*, bool checkFields)> read;
    // Written out as a number instead of being derived from the payload, so a changed layout fails
    // even when writer and reader change together.
    uint32_t expectedSize;
    // True when extra bytes after a complete payload are accepted. Rows that leave it out expect
    // an exact length.
    bool trailingIgnored = false;
};

// Builds the table. Each reader lambda checks acceptance first and compares fields only when
// asked, because the damaged copies are judged on acceptance alone.
std::vector<PayloadCase> Cases() {
    std::vector<PayloadCase> cases;
    const IpRuleRecord rule{config::RuleAction::AlwaysTunnel, Ip("10.4.0.0"), 16};
    // Captures the rule by value since the lambda is returned inside the table and outlives this
    // function's locals.
    auto ruleReader = [rule](const AutoBuffer* p, bool check) {
        IpRuleRecord r;
        if (!ReadIpRuleRecord(p, r)) return false;
        return !check || (r.action == rule.action && r.address == rule.address && r.prefixBits == rule.prefixBits);
    };
    // The seven commands share one record format, so the same payload and reader serve them all.
    // The size is 4 bytes of action, 17 of address and 1 of prefix length, 22 in total.
    for (Command c : {eAddMarkIPRule, eAddIPBypassRule, eRemoveIPBypassRule, eAddIPAlwaysTunnelRule,
                      eAddLocalSegmentRule, eAddIPInterceptRule, eRemoveIPInterceptRule})
        cases.push_back({CommandName(c), c, MakeIpRuleRecord(rule), ruleReader, 22});

    // The size stays 22 for IPv6 because the address field has a fixed 17 bytes: one for the kind
    // and 16 for the address, which IPv4 pads with zeros.
    const IpRuleRecord rule6{config::RuleAction::Bypass, Ip("2001:db8::7"), 128};
    cases.push_back({"ip rule v6", eAddIPBypassRule, MakeIpRuleRecord(rule6),
                     [rule6](const AutoBuffer* p, bool check) {
                         IpRuleRecord r;
                         return ReadIpRuleRecord(p, r) &&
                                (!check || (r.address == rule6.address && r.prefixBits == 128));
                     },
                     22});

    // The single-port form carries one port: 4 + 2 = 6 bytes. The lastPort of 0 given here is not
    // sent, and the reader sets it equal to firstPort, so 8080 comes back in both.
    cases.push_back(
        {"forward port", eAddForwardPortRule, MakeForwardPortRecord({config::RuleAction::ForwardPort, 8080, 0}),
         [](const AutoBuffer* p, bool check) {
             ForwardPortRecord r;
             return ReadForwardPortRecord(p, r) && (!check || (r.action == config::RuleAction::ForwardPort &&
                                                               r.firstPort == 8080 && r.lastPort == 8080));
         },
         6});
    // The range form adds the second port: 4 + 2 + 2 = 8 bytes. The action therefore decides which
    // length is valid.
    cases.push_back({"forward port range", eAddForwardPortRule,
                     MakeForwardPortRecord({config::RuleAction::ForwardPortRange, 9000, 9010}),
                     [](const AutoBuffer* p, bool check) {
                         ForwardPortRecord r;
                         return ReadForwardPortRecord(p, r) && (!check || (r.firstPort == 9000 && r.lastPort == 9010));
                     },
                     8});
    // A 4-byte count followed by 2 bytes per port: 4 + 3 * 2 = 10. Port 65535 covers the top of
    // the range.
    cases.push_back({"bypass ports", eAddBypassPorts, MakeBypassPorts({53, 443, 65535}),
                     [](const AutoBuffer* p, bool check) {
                         std::vector<uint16_t> ports;
                         return ReadBypassPorts(p, ports) && (!check || ports == std::vector<uint16_t>{53, 443, 65535});
                     },
                     10});
    cases.push_back({"hook inbound", eHookInbound, MakeHookInbound({Ip("192.168.1.2"), 8443}),
                     [](const AutoBuffer* p, bool check) {
                         Endpoint e;
                         return ReadHookInbound(p, e) && (!check || (e.address == Ip("192.168.1.2") && e.port == 8443));
                     },
                     19});
    // A 4-byte count and then full 17-byte address fields, so mixed families still have equal
    // strides: 4 + 2 * 17 = 38.
    cases.push_back({"remove domain bypass", eRemoveDomainBypass,
                     MakeRemoveDomainBypass({Ip("1.2.3.4"), Ip("2001:db8::1")}),
                     [](const AutoBuffer* p, bool check) {
                         std::vector<IpAddr> a;
                         return ReadRemoveDomainBypass(p, a) &&
                                (!check || (a.size() == 2 && a[0] == Ip("1.2.3.4") && a[1] == Ip("2001:db8::1")));
                     },
                     38});
    cases.push_back({"driver mode", eSetDriverOperationMode, MakeDriverOperationMode(2),
                     [](const AutoBuffer* p, bool check) {
                         uint8_t m = 0;
                         return ReadDriverOperationMode(p, m) && (!check || m == 2);
                     },
                     1});
    for (Command c : {eSetSendAllTraffic, eSetAuthenticated, eSetInterceptMode, eSetDriverUnload, eDisableZTNA,
                      eSetLogRoutingDecision})
        cases.push_back({CommandName(c), c, MakeFlag(true),
                         [](const AutoBuffer* p, bool check) {
                             bool v = false;
                             return ReadFlag(p, v) && (!check || v);
                         },
                         1});
    // Entries here vary in length, unlike the fixed address field: 16 bytes for the name with its
    // NUL, 1 more byte, then 1 + 4 for IPv4 and 1 + 16 for IPv6, 39 in total. This is the one row
    // that tolerates trailing bytes.
    cases.push_back({"ips for domain", eIPsForDomain,
                     MakeDomainAddresses({"www.example.com", {Ip("93.184.216.34"), Ip("2606:2800:220:1::1")}}),
                     [](const AutoBuffer* p, bool check) {
                         DomainAddresses d;
                         return ReadDomainAddresses(p, d) &&
                                (!check ||
                                 (d.domain == "www.example.com" && d.addresses.size() == 2 &&
                                  d.addresses[0] == Ip("93.184.216.34") && d.addresses[1] == Ip("2606:2800:220:1::1")));
                     },
                     16 + 1 + 5 + 17, true});
    cases.push_back({"check domain bypass", eCheckDomainBypass, MakeDomainBypassCheck({0x1234, "example.org"}),
                     [](const AutoBuffer* p, bool check) {
                         DomainBypassCheck d;
                         return ReadDomainBypassCheck(p, d) &&
                                (!check || (d.requestId == 0x1234 && d.name == "example.org"));
                     },
                     14});
    // The middle flag differs from both neighbours, so reading it from the wrong one of the
    // adjacent positions shows up.
    cases.push_back({"routing decision", eRoutingDecision, MakeRoutingDecision({0xbeef, true, false, true}),
                     [](const AutoBuffer* p, bool check) {
                         RoutingDecisionAnswer a;
                         return ReadRoutingDecision(p, a) &&
                                (!check || (a.requestId == 0xbeef && a.bypass && !a.alwaysTunnel && a.neverResolve));
                     },
                     5});
    for (Command c : {eSplitDns, eExemptSplitDns})
        cases.push_back({CommandName(c), c, MakeSplitDns({Ip("10.0.0.53"), "corp.example"}),
                         [](const AutoBuffer* p, bool check) {
                             SplitDnsRecord r;
                             return ReadSplitDns(p, r) &&
                                    (!check || (r.server == Ip("10.0.0.53") && r.domain == "corp.example"));
                         },
                         30});
    for (Command c : {eCheckPIDBypass_dsk, eRemovePIDBypass})
        cases.push_back({CommandName(c), c, MakePidEndpoint({4242, Ip("172.16.0.9"), 5222}),
                         [](const AutoBuffer* p, bool check) {
                             PidEndpoint e;
                             return ReadPidEndpoint(p, e) &&
                                    (!check || (e.pid == 4242 && e.address == Ip("172.16.0.9") && e.port == 5222));
                         },
                         23});
    // Extends the 23-byte pid endpoint (4 + 17 + 2) by one byte for the decision.
    cases.push_back({"pid bypass decision", ePIDBypassDecision, MakePidBypassDecision({{77, Ip("::1"), 443}, true}),
                     [](const AutoBuffer* p, bool check) {
                         PidBypassDecision d;
                         return ReadPidBypassDecision(p, d) &&
                                (!check || (d.endpoint.pid == 77 && d.endpoint.address == Ip("::1") &&
                                            d.endpoint.port == 443 && d.bypass));
                     },
                     24});
    cases.push_back({"client proxy port", eSetVeyrClientProxyPort, MakeClientProxyPort(3128),
                     [](const AutoBuffer* p, bool check) {
                         uint16_t port = 0;
                         return ReadClientProxyPort(p, port) && (!check || port == 3128);
                     },
                     2});
    cases.push_back({"tunnel mtu", eSetTunnelMtu, MakeTunnelMtu(1300),
                     [](const AutoBuffer* p, bool check) {
                         uint16_t mtu = 0;
                         return ReadTunnelMtu(p, mtu) && (!check || mtu == 1300);
                     },
                     2});
    cases.push_back({"tunnelled flows of one user", eResetTunnelledFlows, MakeTunnelledFlowsReset(1000u),
                     [](const AutoBuffer* p, bool check) {
                         std::optional<uint32_t> uid;
                         return ReadTunnelledFlowsReset(p, uid) && (!check || uid == 1000u);
                     },
                     5});
    // The size matches the one-user form, so the reader can't tell the two apart by length. The
    // uid starts at 7 to prove that the reader clears it instead of leaving the old value.
    cases.push_back({"tunnelled flows of everyone", eResetTunnelledFlows, MakeTunnelledFlowsReset(std::nullopt),
                     [](const AutoBuffer* p, bool check) {
                         std::optional<uint32_t> uid = 7u;
                         return ReadTunnelledFlowsReset(p, uid) && (!check || !uid);
                     },
                     5});
    // Kept users follow the 5-byte base at 4 bytes each: 5 + 2 * 4 = 13. Reading them back takes
    // the overload with a third argument.
    cases.push_back({"tunnelled flows of everyone but two users", eResetTunnelledFlows,
                     MakeTunnelledFlowsReset(std::nullopt, {1000u, 1001u}),
                     [](const AutoBuffer* p, bool check) {
                         std::optional<uint32_t> uid = 7u;
                         std::vector<uint32_t> keep;
                         return ReadTunnelledFlowsReset(p, uid, keep) &&
                                (!check || (!uid && keep == std::vector<uint32_t>{1000u, 1001u}));
                     },
                     13});
    cases.push_back({"service domain bypass", eServiceDomainBypass, MakeServiceDomainBypass("a.example,b.example"),
                     [](const AutoBuffer* p, bool check) {
                         std::string text;
                         return ReadServiceDomainBypass(p, text) && (!check || text == "a.example,b.example");
                     },
                     20});
    cases.push_back({"add process info", eAddProcessInfo_dsk, MakeProcessInfo({31337, Ip("10.1.2.3"), 5000}),
                     [](const AutoBuffer* p, bool check) {
                         uint32_t pid = 0;
                         IpAddr a;
                         uint16_t port = 0;
                         return GetAddProcessInfoData(p, pid, a, port) &&
                                (!check || (pid == 31337 && a == Ip("10.1.2.3") && port == 5000));
                     },
                     23});
    // 17 + 2 + 8 + 8 = 35 bytes. The first counter is 1 << 40, which would come back as 0 if
    // either side cut it to 32 bits; the differing second value exposes swapped counters.
    cases.push_back({"remove process info", eRemoveProcessInfo_dsk,
                     MakeRemoveProcessInfo({Ip("fe80::1"), 22, 1ull << 40, 7}),
                     [](const AutoBuffer* p, bool check) {
                         IpAddr a;
                         uint16_t port = 0;
                         uint64_t out = 0, in = 0;
                         return GetRemoveProcessInfoData(p, a, port, out, in) &&
                                (!check || (a == Ip("fe80::1") && port == 22 && out == (1ull << 40) && in == 7));
                     },
                     35});
    return cases;
}

// Runs the same checks on each row. The scoped trace adds the row's name to a failure, which the
// shared assertion lines could not otherwise identify.
TEST(CommandPayloadTest, EachPayloadReadsBackAndRefusesWrongSizes) {
    veyra::test::TraceCapture trace;
    for (const auto& c : Cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_STRNE(CommandName(c.command), "unknown");
        // Fatal on purpose of order: a wrong size ends the whole test here, so later rows are not
        // run until it is right.
        ASSERT_EQ(c.payload.Size(), c.expectedSize);
        EXPECT_TRUE(c.read(&c.payload, true));
        EXPECT_FALSE(c.read(nullptr, false));
        const AutoBuffer empty;
        EXPECT_FALSE(c.read(&empty, false));
        const AutoBuffer shorter = Shorter(c.payload);
        // A 203 answer cut inside its last entry keeps the entries before it.
        if (c.command != eIPsForDomain) {
            EXPECT_FALSE(c.read(&shorter, false));
        }
        const AutoBuffer longer = Longer(c.payload);
        // Fields are not compared for the over-long copy; the row's flag alone says whether it
        // must be accepted.
        EXPECT_EQ(c.read(&longer, false), c.trailingIgnored);
    }
}

TEST(CommandPayloadTest, AddressFieldLayout) {
    AutoBuffer b = MakeHookInbound({Ip("192.168.1.2"), 0x0102});
    EXPECT_EQ(Hex(b, 0, 5), "010201a8c0");
    EXPECT_EQ(Hex(b, 17, 2), "0201");  // port in host order
    b = MakeHookInbound({Ip("2001:db8::1"), 1});
    EXPECT_EQ(Hex(b, 0, 17), "0020010db8000000000000000000000001");
    AutoBuffer ten = MakeIpRuleRecord({config::RuleAction::MarkIp, Ip("10.4.0.102"), 32});
    EXPECT_EQ(Hex(ten),
              "05000000"
              "016600040a"
              "000000000000000000000000"
              "20");
}

TEST(CommandPayloadTest, RuleRecordsRefuseImpossiblePrefixes) {
    // The writers don't check the values, which is what lets these tests build impossible records.
    // The prefix limit depends on the address family: 33 is one too many for IPv4 and 129 for
    // IPv6.
    AutoBuffer b = MakeIpRuleRecord({config::RuleAction::Bypass, Ip("10.0.0.0"), 33});
    IpRuleRecord r;
    EXPECT_FALSE(ReadIpRuleRecord(&b, r));
    b = MakeIpRuleRecord({config::RuleAction::Bypass, Ip("2001:db8::"), 129});
    EXPECT_FALSE(ReadIpRuleRecord(&b, r));
    // A range record with a single-port action, or a range running backwards.
    b = MakeForwardPortRecord({config::RuleAction::ForwardPortRange, 10, 9});
    ForwardPortRecord f;
    EXPECT_FALSE(ReadForwardPortRecord(&b, f));
    // Overwrites only the action in the first four bytes. The record keeps its 8 bytes, while a
    // single-port record must have 6.
    b.Set32bitField(0, 2, false);
    EXPECT_FALSE(ReadForwardPortRecord(&b, f));
}

TEST(CommandPayloadTest, CountedListsRefuseCountsBeyondThePayload) {
    AutoBuffer ports = MakeBypassPorts({1, 2});
    // The payload really holds 8 bytes. With this count a size worked out in 32 bits would be
    // 0x7fffffff * 2 + 4, which wraps to 2 and would seem to fit, so the bound must not rest on
    // such a sum.
    ports.Set32bitField(0, 0x7fffffffu, true);
    std::vector<uint16_t> p;
    EXPECT_FALSE(ReadBypassPorts(&ports, p));
    AutoBuffer addresses = MakeRemoveDomainBypass({Ip("1.1.1.1")});
    addresses.Set32bitField(0, 0xffffffffu, true);
    std::vector<IpAddr> a;
    EXPECT_FALSE(ReadRemoveDomainBypass(&addresses, a));
    // A count of zero is a valid list and differs from a zero-length payload, which is refused.
    AutoBuffer none = MakeRemoveDomainBypass({});
    EXPECT_TRUE(ReadRemoveDomainBypass(&none, a));
    EXPECT_TRUE(a.empty());
}

// A bad kind ends the list but does not fail the read. An entry's length follows from its kind, so
// nothing after an unknown kind can be located, and the intact third address is dropped too.
TEST(CommandPayloadTest, DomainAnswerStopsAtABadEntryKind) {
    AutoBuffer b = MakeDomainAddresses({"x.example", {Ip("1.1.1.1"), Ip("2.2.2.2"), Ip("3.3.3.3")}});
    // Offset 16: 10 bytes for "x.example" and its NUL, 1 byte before the entries, and 5 for the
    // first IPv4 entry.
    b.Set8bitField(10 + 1 + 5, 5);  // second entry's kind
    DomainAddresses d;
    ASSERT_TRUE(ReadDomainAddresses(&b, d));
    ASSERT_EQ(d.addresses.size(), 1u);
    EXPECT_EQ(d.addresses[0], Ip("1.1.1.1"));
    // Kind 4 is followed by the address in network order.
    EXPECT_EQ(Hex(b, 11, 5), "0401010101");
    // A name without its NUL is refused.
    const std::string unterminated = "abc";
    // The explicit length of 3 leaves out the terminator that std::string keeps behind its
    // characters.
    AutoBuffer raw(unterminated.data(), 3);
    EXPECT_FALSE(ReadDomainAddresses(&raw, d));
}

// The text limits count characters without the NUL, so a service text of exactly the maximum
// length passes and one more is refused.
TEST(CommandPayloadTest, TextsAreBoundedAndNulChecked) {
    std::string text;
    const std::string longest(kMaxServiceDomainTextLength, 'a');
    AutoBuffer b = MakeServiceDomainBypass(longest);
    EXPECT_TRUE(ReadServiceDomainBypass(&b, text));
    b = MakeServiceDomainBypass(longest + "a");
    EXPECT_FALSE(ReadServiceDomainBypass(&b, text));
    // Ends in a NUL but has another inside, so checking the last byte alone would let it through.
    const char inner[] = {'a', 0, 'b', 0};
    AutoBuffer embedded(inner, sizeof inner);
    EXPECT_FALSE(ReadServiceDomainBypass(&embedded, text));
    // A char array filled from a brace list gets no implicit terminator, so these are exactly two
    // bytes.
    const char noNul[] = {'a', 'b'};
    AutoBuffer open(noNul, sizeof noNul);
    EXPECT_FALSE(ReadServiceDomainBypass(&open, text));
    SplitDnsRecord s;
    b = MakeSplitDns({Ip("10.0.0.1"), std::string(kMaxDomainNameLength + 1, 'x')});
    EXPECT_FALSE(ReadSplitDns(&b, s));
    // A split DNS record must name a domain: an empty one is refused even though its server
    // address is valid.
    b = MakeSplitDns({Ip("10.0.0.1"), ""});
    EXPECT_FALSE(ReadSplitDns(&b, s));
}

// Proxy lists have no count; the number of records comes from the length. Two records of 17 + 2
// bytes make 38, and the 2 stray bytes that bring it to 40 are ignored.
TEST(CommandPayloadTest, ProxyListTakesWholeRecordsOnly) {
    AutoBuffer b = MakeProxiesInfo({{Ip("10.0.0.1"), 3128}, {Ip("10.0.0.2"), 8080}});
    const uint8_t tail[2] = {9, 9};
    ASSERT_TRUE(b.Append(tail, 2));
    ASSERT_EQ(b.Size(), 40u);
    std::vector<Endpoint> proxies;
    ASSERT_TRUE(ReadProxiesInfo(&b, proxies));
    ASSERT_EQ(proxies.size(), 2u);
    EXPECT_EQ(proxies[1].address, Ip("10.0.0.2"));
    EXPECT_EQ(proxies[1].port, 8080);
    // 3128 is 0x0c38, high byte first here, whereas the inbound hook payload stores its port in
    // host order at the same offset.
    EXPECT_EQ(Hex(b, 17, 2), "0c38");  // BE
    // One byte short of a record is still a successful read with no proxies. The vector holds two
    // entries from the read above, so this also proves the reader empties it.
    AutoBuffer shortOne(b.Data(), 18);
    ASSERT_TRUE(ReadProxiesInfo(&shortOne, proxies));
    EXPECT_TRUE(proxies.empty());
}

TEST(CommandPayloadTest, ProcessReadersLogAndLeaveOutputs) {
    // Must exist before the reads whose messages it counts.
    veyra::test::TraceCapture trace;
    AutoBuffer b = MakeRemoveProcessInfo({Ip("1.2.3.4"), 1, 2, 3});
    IpAddr a = Ip("9.9.9.9");
    uint16_t port = 99;
    uint64_t out = 5, in = 6;
    // One byte either side of the valid 35, so the length has to match exactly.
    for (uint32_t size : {34u, 36u}) {
        AutoBuffer wrong(size);
        EXPECT_FALSE(GetRemoveProcessInfoData(&wrong, a, port, out, in));
    }
    EXPECT_EQ(a, Ip("9.9.9.9"));
    EXPECT_EQ(port, 99);
    // One message per refused buffer. The count is taken before the null read below, so that read
    // cannot affect it.
    EXPECT_EQ(trace.Count("AutoBuffer was invalid"), 2u);
    uint32_t pid = 1;
    EXPECT_FALSE(GetAddProcessInfoData(nullptr, pid, a, port));
    EXPECT_EQ(pid, 1u);
}

// Both record types take a fixed 80 bytes but differ in byte order: the routing log writes its
// flow id high byte first at offset 9, the flow log in host order at offset 0.
TEST(CommandPayloadTest, LogRecordsRoundTrip) {
    RoutingLogRecord r{3, 17, 6, 0x0102030405060708ull, Ip("2001:db8::2"), 443, 999};
    AutoBuffer b;
    SerializeRoutingLog(r, b);
    ASSERT_EQ(b.Size(), 80u);
    EXPECT_EQ(Hex(b, 0, 4), "00000003");
    EXPECT_EQ(Hex(b, 9, 8), "0102030405060708");
    RoutingLogRecord back;
    ASSERT_TRUE(DeserializeRoutingLog(back, b));
    EXPECT_EQ(back.action, 3);
    EXPECT_EQ(back.reason, 17);
    EXPECT_EQ(back.protocol, 6);
    EXPECT_EQ(back.flowId, r.flowId);
    EXPECT_EQ(back.destination, r.destination);
    EXPECT_EQ(back.port, 443);
    EXPECT_EQ(back.pid, 999);

    FlowLogRecord f{0x0102030405060708ull, 17, Ip("8.8.8.8"), 53, 12, 65534u};
    // Reuses the buffer that still holds the routing record. The size must stay 80, so serializing
    // replaces the old content and does not append to it.
    SerializeFlowLog(f, b);
    ASSERT_EQ(b.Size(), 80u);
    EXPECT_EQ(Hex(b, 0, 8), "0807060504030201");  // host order
    FlowLogRecord fb;
    ASSERT_TRUE(DeserializeFlowLog(fb, b));
    EXPECT_EQ(fb.flowId, f.flowId);
    EXPECT_EQ(fb.protocol, 17);
    EXPECT_EQ(fb.destination, Ip("8.8.8.8"));
    EXPECT_EQ(fb.port, 53);
    EXPECT_EQ(fb.pid, 12);
    EXPECT_EQ(fb.owner, std::optional<uint32_t>(65534u));
    // A presence byte of 1, then the owner high byte first: 65534 is 0x0000fffe. The separate byte
    // is what keeps uid 0 distinct from no owner.
    EXPECT_EQ(Hex(b, 35, 5), "010000fffe");
    // No owner known: none read back (root's uid 0 is an owner like any other).
    for (const std::optional<uint32_t> owner : {std::optional<uint32_t>(), std::optional<uint32_t>(0u)}) {
        f.owner = owner;
        SerializeFlowLog(f, b);
        ASSERT_TRUE(DeserializeFlowLog(fb, b));
        EXPECT_EQ(fb.owner, owner);
    }
    // A single missing byte is enough for both readers to refuse the record.
    AutoBuffer shortRecord(b.Data(), 79);
    EXPECT_FALSE(DeserializeFlowLog(fb, shortRecord));
    EXPECT_FALSE(DeserializeRoutingLog(back, shortRecord));
}

// Checks that ToCommand and CommandName agree on which numbers exist. ToCommand maps unknown
// integers, negative ones included, to eNoCommand, while CommandName answers "unknown".
TEST(CommandTest, NamesAndNumbers) {
    EXPECT_STREQ(CommandName(static_cast<Command>(116)), "unknown");
    EXPECT_STREQ(CommandName(static_cast<Command>(65535)), "unknown");
    // The spelling is part of the expected result: the name text matches the enumerator letter for
    // letter.
    EXPECT_STREQ(CommandName(eClearIPByassRules), "eClearIPByassRules");
    // 105 and 116 lie between valid neighbours (104 and 106, 115 and 117), so a plain range check
    // would wrongly accept them.
    for (int n : {105, 201, 303, 99, 502, -1, 116, 221, 410, 451}) EXPECT_EQ(ToCommand(n), eNoCommand) << n;
    for (int n : {100, 104, 106, 115, 117, 125, 200, 202, 220, 230, 300, 302, 400, 409, 450, 500, 501}) {
        EXPECT_EQ(ToCommand(n), n);
        EXPECT_STRNE(CommandName(ToCommand(n)), "unknown") << n;
    }
}

}  // namespace
}  // namespace veyra::kcomm
