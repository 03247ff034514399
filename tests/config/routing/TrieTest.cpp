// Address tries, rule store, port sets, rule records and the command-payload readers.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <tuple>

#include "config/routing/DnsSnooper.h"
#include "config/routing/EndpointRules.h"
#include "config/routing/IpEndpointVec.h"
#include "config/routing/PortsContainer.h"
#include "support/TraceCapture.h"
#include "tests/config/routing/RoutingTestSupport.h"

namespace veyra::config {
namespace {

using test::Ip;

TEST(EndpointRulesTest, OverlappingRulesAreKeptAndRemovedOneByOne) {
    // The /16 lies inside the /8, so one pass puts the narrow rule under an existing wide one and
    // the other fits the wide one around it. The answers must not depend on that order.
    for (bool wideFirst : {true, false}) {
        SCOPED_TRACE(wideFirst);
        EndpointRules rules;
        if (wideFirst) {
            rules.AddNetBypass(Ip("10.0.0.0"), 8);
            rules.AddNetBypass(Ip("10.1.0.0"), 16);
        } else {
            rules.AddNetBypass(Ip("10.1.0.0"), 16);
            rules.AddNetBypass(Ip("10.0.0.0"), 8);
        }
        EXPECT_EQ(rules.NetBypassCount(), 2u);
        EXPECT_TRUE(rules.IsNetBypass(Ip("10.200.3.4")));
        EXPECT_TRUE(rules.IsNetBypass(Ip("10.1.2.3")));
        // A host inside the /8 names no rule: nothing is removed.
        EXPECT_FALSE(rules.RemoveNetBypass(Ip("10.1.2.3"), 32));
        EXPECT_TRUE(rules.IsNetBypass(Ip("10.200.3.4")));
        EXPECT_TRUE(rules.RemoveNetBypass(Ip("10.1.0.0"), 16));
        EXPECT_TRUE(rules.IsNetBypass(Ip("10.1.2.3")));  // still inside the /8
        EXPECT_TRUE(rules.RemoveNetBypass(Ip("10.0.0.0"), 8));
        EXPECT_FALSE(rules.IsNetBypass(Ip("10.1.2.3")));
        EXPECT_EQ(rules.NetBypassCount(), 0u);
    }
}

TEST(EndpointRulesTest, RepeatedRuleIsStoredOnce) {
    EndpointRules rules;
    rules.AddNetBypass(Ip("192.168.7.9"), 24);
    rules.AddNetBypass(Ip("192.168.7.0"), 24);
    EXPECT_EQ(rules.NetBypassCount(), 1u);
    EXPECT_TRUE(rules.RemoveNetBypass(Ip("192.168.7.0"), 24));
    EXPECT_FALSE(rules.IsNetBypass(Ip("192.168.7.1")));
}

// Random rule sets against a plain list: every key inside some rule finds one, no other key does,
// and removing rules one by one keeps that true.
TEST(EndpointRulesTest, MembershipMatchesAPlainListUnderInsertAndRemove) {
    std::mt19937 random(12345);
    for (int round = 0; round < 20; ++round) {
        EndpointRules rules;
        std::vector<std::pair<uint32_t, uint16_t>> plain;
        auto inside = [&](uint32_t address) {
            for (const auto& [network, prefix] : plain) {
                // Prefix 0 gets its own case because shifting a 32-bit value by 32 is undefined.
                // Prefix 8 gives ~0u << 24, which is 0xFF000000.
                const uint32_t mask = prefix == 0 ? 0 : ~0u << (32 - prefix);
                if (((address ^ network) & mask) == 0) return true;
            }
            return false;
        };
        auto text = [](uint32_t v) { return boost::asio::ip::address_v4(v).to_string(); };
        // A small address space so that rules overlap a lot.
        for (int i = 0; i < 60; ++i) {
            const uint32_t address = 0x0A000000u | (random() & 0x0000FF0Fu);
            const uint16_t prefix = static_cast<uint16_t>(8 + random() % 25);
            const uint32_t mask = ~0u << (32 - prefix);
            bool same = false;
            // Two draws are one rule when prefix and masked network agree. A repeat still goes to
            // the store, which must not count it, but stays out of the plain list, or the sizes
            // compared below would differ.
            for (const auto& [n, p] : plain) same = same || (p == prefix && ((n ^ address) & mask) == 0);
            rules.AddNetBypass(Ip(text(address)), prefix);
            if (!same) plain.emplace_back(address & mask, prefix);
        }
        ASSERT_EQ(rules.NetBypassCount(), plain.size());
        for (int removeStep = 0; removeStep <= static_cast<int>(plain.size()); ++removeStep) {
            for (int probe = 0; probe < 200; ++probe) {
                // The mask has one bit more than the one for rules, 0x10. Addresses 10.0.x.16 to
                // 10.0.x.31 lie outside any rule here with prefix 28 or longer, which puts misses
                // right beside hits.
                const uint32_t address = 0x0A000000u | (random() & 0x0000FF1Fu);
                ASSERT_EQ(rules.IsNetBypass(Ip(text(address))), inside(address)) << text(address);
            }
            if (plain.empty()) break;
            const std::size_t victim = random() % plain.size();
            ASSERT_TRUE(rules.RemoveNetBypass(Ip(text(plain[victim].first)), plain[victim].second));
            plain.erase(plain.begin() + static_cast<std::ptrdiff_t>(victim));
        }
    }
}

// The address bits of a new destination (from the flat range table once it is made) against the
// lists' own answers, over rules that overlap across lists, reach both ends of the address space,
// and change between rounds of look-ups.
TEST(EndpointRulesTest, AddressBitsMatchTheListsAsRulesChange) {
    using L = EndpointRules;
    std::mt19937 random(4242);
    auto text = [](uint32_t v) { return boost::asio::ip::address_v4(v).to_string(); };
    for (int round = 0; round < 6; ++round) {
        EndpointRules rules;
        struct Rule {
            int list;
            uint32_t address;
            uint16_t prefix;
        };
        std::vector<Rule> added;
        auto addressNear = [&] {
            switch (random() % 4) {
                case 0:
                    return static_cast<uint32_t>(random() & 0x0000FFFFu);  // the bottom of the space
                case 1:
                    return static_cast<uint32_t>(0xFFFF0000u | (random() & 0xFFFFu));  // the top
                default:
                    return static_cast<uint32_t>(0x0A000000u | (random() & 0x00FF0FFFu));
            }
        };
        auto add = [&](const Rule& rule) {
            const auto ip = Ip(text(rule.address));
            switch (rule.list) {
                case 0:
                    rules.AddNetBypass(ip, rule.prefix);
                    break;
                case 1:
                    rules.AddAlwaysTunnelIp(ip, rule.prefix);
                    break;
                case 2:
                    rules.AddMarkIpAddr(ip, rule.prefix);
                    break;
                case 3:
                    rules.AddLocalSegment(ip, rule.prefix);
                    break;
                case 4:
                    rules.AddIPIntercept(ip, rule.prefix);
                    break;
                default:
                    rules.AddVeyrInternalAddr(ip);
                    break;
            }
        };
        for (int i = 0; i < 80; ++i) {
            const int list = static_cast<int>(random() % 6);
            const uint16_t prefix =
                list == 5 ? 32 : static_cast<uint16_t>(random() % 5 == 0 ? random() % 9 : 8 + random() % 25);
            added.push_back({list, addressNear(), prefix});
            add(added.back());
        }
        for (int change = 0; change < 4; ++change) {
            // Enough new destinations that the table is made and then used.
            for (uint32_t probe = 0; probe < 3 * L::kRebuildAfterLookups; ++probe) {
                const uint32_t address = addressNear();
                const auto ip = Ip(text(address));
                // The expected value asks each list by itself and joins the answers as flags, so
                // an address in several lists must show the bit of each.
                uint32_t expected = 0;
                if (rules.IsVeyrInternalAddr(ip)) expected |= L::kServiceInternal;
                if (rules.IsAlwaysTunnelIp(ip)) expected |= L::kAlwaysTunnel;
                if (rules.IsMarkIp(ip)) expected |= L::kMark;
                if (rules.IsLocalSegment(ip)) expected |= L::kLocalSegment;
                if (rules.IsNetBypass(ip)) expected |= L::kNetBypass;
                if (rules.IsIPIntercept(ip)) expected |= L::kIpIntercept;
                ASSERT_EQ(rules.AddressBits(IpKey::From(ip)), expected) << text(address) << " change " << change;
            }
            // Some rules go, a few more come.
            for (int i = 0; i < 10 && !added.empty(); ++i) {
                // Only lists 0 and 4 lose the rule itself; for the others just the vector entry
                // goes. The comparison still holds, because the expected bits come from the rule
                // object and not from this vector.
                const std::size_t victim = random() % added.size();
                // This reference into the vector must not be used after the erase below. Removal
                // results are ignored because a rule may have been drawn twice, and its second
                // removal finds nothing.
                const Rule& rule = added[victim];
                if (rule.list == 0) (void)rules.RemoveNetBypass(Ip(text(rule.address)), rule.prefix);
                if (rule.list == 4) (void)rules.RemoveIPIntercept(Ip(text(rule.address)), rule.prefix);
                added.erase(added.begin() + static_cast<std::ptrdiff_t>(victim));
            }
            for (int i = 0; i < 5; ++i) {
                added.push_back(
                    {static_cast<int>(random() % 5), addressNear(), static_cast<uint16_t>(16 + random() % 17)});
                add(added.back());
            }
        }
    }
}

// Rules whose ends fall on the table's slice edges and on both ends of the address space.
TEST(EndpointRulesTest, AddressBitsAtRangeAndSliceEdges) {
    using L = EndpointRules;
    EndpointRules rules;
    // This /1 is the upper half of the space, up to 255.255.255.255. One past its end does not fit
    // in 32 bits, so the range has no address after it.
    rules.AddIPIntercept(Ip("128.0.0.0"), 1);
    rules.AddNetBypass(Ip("10.16.0.0"), 12);
    rules.AddMarkIpAddr(Ip("10.16.0.0"), 32);
    rules.AddAlwaysTunnelIp(Ip("255.255.255.255"), 32);
    rules.AddLocalSegment(Ip("0.0.0.1"), 32);
    rules.AddLocalSegment(Ip("0.0.0.0"), 8);
    // Enough new destinations that the table is made.
    for (uint32_t i = 0; i < 2 * L::kRebuildAfterLookups; ++i)
        (void)rules.AddressBits(IpKey::From(Ip(boost::asio::ip::address_v4(0x30000000u + i * 4099u).to_string())));
    const std::pair<const char*, uint32_t> cases[] = {
        {"0.0.0.1", L::kLocalSegment},
        {"0.255.255.255", L::kLocalSegment},
        {"1.0.0.0", 0},
        {"10.15.255.255", 0},
        {"10.16.0.0", L::kNetBypass | L::kMark},
        {"10.16.0.1", L::kNetBypass},
        {"10.31.255.255", L::kNetBypass},
        {"10.32.0.0", 0},
        {"127.255.255.255", 0},
        {"128.0.0.0", L::kIpIntercept},
        {"255.255.255.254", L::kIpIntercept},
        {"255.255.255.255", L::kIpIntercept | L::kAlwaysTunnel},
    };
    for (const auto& [address, bits] : cases) EXPECT_EQ(rules.AddressBits(IpKey::From(Ip(address))), bits) << address;
}

TEST(EndpointRulesTest, ListsKeyedByPortAndFamily) {
    EndpointRules rules;
    rules.AddServiceBypass(Ip("1.2.3.4"), 5000);
    EXPECT_TRUE(rules.IsServiceBypass(Ip("1.2.3.4"), 5000));
    EXPECT_FALSE(rules.IsServiceBypass(Ip("1.2.3.4"), 5001));
    // 2001:db8::/32 begins with the bytes 20 01 0d b8, which read as IPv4 are 32.1.13.184. Only
    // the address family tells the two apart, so it has to take part in the match.
    rules.AddNetBypass(Ip("2001:db8::"), 32);
    EXPECT_TRUE(rules.IsNetBypass(Ip("2001:db8:1::5")));
    EXPECT_FALSE(rules.IsNetBypass(Ip("32.1.13.184")));  // same leading bits, other family
    rules.AddInboundIntercept(Ip("10.4.0.102"), 4444);
    EXPECT_TRUE(rules.IsInboundIntercept(Ip("10.4.0.102"), 4444));
    EXPECT_TRUE(rules.RemoveInboundIntercept(Ip("10.4.0.102"), 4444));
    EXPECT_FALSE(rules.RemoveInboundIntercept(Ip("10.4.0.102"), 4444));
}

TEST(EndpointRulesTest, RepeatedPidBypassTakesTheNewFlag) {
    EndpointRules rules;
    rules.AddPidBypass(Ip("10.0.0.5"), 5555, true);
    EXPECT_TRUE(rules.IsPidEndpointBypass(Ip("10.0.0.5"), 5555));
    // Adding the same address and port again replaces the stored flag. The look-up reports that
    // flag and not mere presence, so false turns the answer off without a removal.
    rules.AddPidBypass(Ip("10.0.0.5"), 5555, false);
    EXPECT_FALSE(rules.IsPidEndpointBypass(Ip("10.0.0.5"), 5555));
    rules.AddPidBypass(Ip("10.0.0.5"), 5555, true);
    EXPECT_TRUE(rules.IsPidEndpointBypass(Ip("10.0.0.5"), 5555));
    EXPECT_TRUE(rules.RemovePidBypass(Ip("10.0.0.5"), 5555));
    EXPECT_FALSE(rules.IsPidEndpointBypass(Ip("10.0.0.5"), 5555));
}

TEST(EndpointRulesTest, KnownProxiesAndMarkAddresses) {
    EndpointRules rules;
    // A record is 17 bytes of address and 2 of port, so the second starts at 19 with its port at
    // 36. The 5 bytes left over are too few for a third record and are ignored.
    util::AutoBuffer records(2 * EndpointRules::kProxyRecordSize + 5);
    records.SerializeIpAddr(0, Ip("10.1.1.1"));
    records.Set16bitField(17, 3128, true);
    records.SerializeIpAddr(19, Ip("10.1.1.2"));
    records.Set16bitField(36, 8080, true);
    rules.AddKnownProxies(records);
    EXPECT_EQ(rules.KnownProxyCount(), 2u);
    EXPECT_TRUE(rules.IsKnownProxy(Ip("10.1.1.1"), 3128));
    EXPECT_FALSE(rules.IsKnownProxy(Ip("10.1.1.1"), 8080));
    rules.AddMarkIpAddr(Ip("10.1.1.0"), 24);
    EXPECT_FALSE(rules.IsKnownProxy(Ip("10.1.1.1"), 3128));
    // 18 bytes are one short of a record. The call still replaces the earlier list, so the count
    // drops from 2 to 0.
    rules.AddKnownProxies(util::AutoBuffer(18));
    EXPECT_EQ(rules.KnownProxyCount(), 0u);
    rules.AddDiscoveredProxy(Ip("172.16.0.9"), 3128);
    EXPECT_TRUE(rules.IsKnownProxy(Ip("172.16.0.9"), 3128));
}

TEST(EndpointRulesTest, TrafficCountersAddUpAndHandOutOnRemoval) {
    EndpointRules rules;
    // Both start at 7 so that the zero sum below proves that a failed removal writes its outputs.
    uint64_t out = 7;
    uint64_t in = 7;
    EXPECT_FALSE(rules.RemoveTrafficCounter(Ip("10.0.0.5"), 1000, out, in));
    EXPECT_EQ(out + in, 0u);
    rules.AddTrafficCounter(Ip("10.0.0.5"), 1000);
    rules.AddTraffic(Ip("10.0.0.5"), 1000, 100, 50);
    rules.AddTraffic(Ip("10.0.0.5"), 1000, 1, 2);
    // Port 1001 has no counter, and its traffic must not reach port 1000, whose totals are 100 + 1
    // = 101 and 50 + 2 = 52.
    rules.AddTraffic(Ip("10.0.0.5"), 1001, 1000, 1000);
    EXPECT_TRUE(rules.RemoveTrafficCounter(Ip("10.0.0.5"), 1000, out, in));
    EXPECT_EQ(out, 101u);
    EXPECT_EQ(in, 52u);
}

TEST(EndpointRulesTest, ClearAllKeepsInboundInterceptsAndCounters) {
    EndpointRules rules;
    rules.AddNetBypass(Ip("1.0.0.0"), 8);
    rules.AddAlwaysTunnelIp(Ip("2.0.0.0"), 8);
    rules.AddInboundIntercept(Ip("3.3.3.3"), 33);
    rules.AddTrafficCounter(Ip("4.4.4.4"), 44);
    rules.ClearAll();
    EXPECT_FALSE(rules.IsNetBypass(Ip("1.1.1.1")));
    EXPECT_FALSE(rules.IsAlwaysTunnelIp(Ip("2.2.2.2")));
    EXPECT_TRUE(rules.IsInboundIntercept(Ip("3.3.3.3"), 33));
    uint64_t out = 0;
    uint64_t in = 0;
    EXPECT_TRUE(rules.RemoveTrafficCounter(Ip("4.4.4.4"), 44, out, in));
}

TEST(IpEndpointTest, PrefixChecksAndKeyBits) {
    test::TraceCapture trace;
    EXPECT_EQ(IpEndpoint(Ip("10.0.0.0"), 0, 0).PrefixLength(), 32);
    EXPECT_EQ(IpEndpoint(Ip("2001:db8::"), 0, 0).PrefixLength(), 128);
    // A prefix wider than the family, 33 for IPv4, reads back as 0 and is traced, while a given 0
    // means the full width, 32 or 128.
    EXPECT_EQ(IpEndpoint(Ip("10.0.0.0"), 0, 33).PrefixLength(), 0);
    EXPECT_EQ(trace.Count("prefixLen 33 too large for address type"), 1u);
    const IpEndpoint v4(Ip("128.0.0.1"), 0x8001, 0);
    EXPECT_EQ(v4.Bit(0), 1);
    EXPECT_EQ(v4.Bit(31), 1);
    EXPECT_EQ(v4.Bit(32), 1);  // port bit 0
    EXPECT_EQ(v4.Bit(47), 1);  // port bit 15
    EXPECT_EQ(v4.Bit(46), 0);
    EXPECT_EQ(v4.Bit(48), 0);
    EXPECT_EQ(trace.Count("Unsupported address type 4 or bit number 48"), 1u);
    const IpEndpoint none(util::IP::IpAddr_t(), 0, 0);
    EXPECT_EQ(none.Bit(3), 0);
    EXPECT_EQ(trace.Count("Unsupported address type 0 or bit number 3"), 1u);
    util::IP::IpAddr_t mask;
    ASSERT_TRUE(IpEndpoint(Ip("10.0.0.0"), 0, 12).GetSubNetMask(mask));
    EXPECT_EQ(util::IP::IpAddrToString(mask), "255.240.0.0");
    EXPECT_FALSE(IpEndpoint(Ip("::1"), 0, 12).GetSubNetMask(mask));
}

TEST(DnsBypassTrieTest, ExpiryRefreshAndRemovalOnTheWay) {
    DnsBypassTrie trie;
    trie.InsertNode(new DnsBypassIp(Ip("1.1.1.1")), 100);
    trie.InsertNode(new DnsBypassIp(Ip("1.1.1.2")), 50);
    // Re-learned address takes the new expiry, also an earlier one.
    trie.InsertNode(new DnsBypassIp(Ip("1.1.1.1")), 90);
    EXPECT_EQ(trie.Count(), 2u);
    const DnsBypassIp key(Ip("1.1.1.1"));
    DnsBypassIp* found = trie.FindLive(key, 80, 180);
    ASSERT_NE(found, nullptr);
    // The look-up ran at time 80, before the expiry 90, and moved the expiry to 80 + 180 = 260.
    // That is why time 261 below is too late.
    EXPECT_EQ(found->tag, 260u);
    // Expiry 50 has passed at time 60, so the look-up returns null and also drops the entry, which
    // is why the count falls.
    EXPECT_EQ(trie.FindLive(DnsBypassIp(Ip("1.1.1.2")), 60, 0), nullptr);
    EXPECT_EQ(trie.Count(), 1u);
    EXPECT_EQ(trie.FindLive(key, 261, 0), nullptr);
    EXPECT_EQ(trie.Count(), 0u);
}

TEST(PortsContainerTest, RangesInEitherOrderAndTheLastPort) {
    PortsContainer ports;
    ports.AddPortRange(443, 80);
    EXPECT_TRUE(ports.IsPort(80));
    EXPECT_TRUE(ports.IsPort(443));
    EXPECT_FALSE(ports.IsPort(444));
    // 65535 is the largest 16-bit value. A 16-bit loop counter would wrap to 0 after it and never
    // pass the end, and port 0 must stay unset.
    ports.AddPortRange(65530, 65535);
    EXPECT_TRUE(ports.IsPort(65535));
    EXPECT_FALSE(ports.IsPort(0));
    ports.ResetPorts();
    EXPECT_FALSE(ports.IsPort(80));
}

TEST(IpEndpointVecTest, KeepsEveryInsertedEntry) {
    IpEndpointVec vec;
    vec.Insert(Ip("10.0.0.0"), 0, 8);
    vec.Insert(Ip("10.1.0.0"), 0, 16);
    EXPECT_EQ(vec.Entries().size(), 2u);
    EXPECT_TRUE(vec.Contains(Ip("10.9.9.9"), 0));
    vec.Clear();
    EXPECT_TRUE(vec.Entries().empty());
    EXPECT_FALSE(vec.Contains(Ip("10.9.9.9"), 0));
}

TEST(EndpointPolicyTest, RecordLayouts) {
    EndpointPolicy::Rules rules;
    ASSERT_FALSE(EndpointPolicy::AddIPRule(rules, Ip("10.1.2.3"), 24, MarkIp));
    ASSERT_FALSE(EndpointPolicy::AddIPRule(rules, Ip("2001:db8::1"), 128, Bypass));
    // Prefix 33 does not fit IPv4. The call returns an error and appends nothing, so the size
    // below counts two address rules and one forward rule.
    const auto error = EndpointPolicy::AddIPRule(rules, Ip("10.1.2.3"), 33, Bypass);
    EXPECT_EQ(error.value(), 19);
    ASSERT_FALSE(EndpointPolicy::AddForwardRule(rules, 8443));
    ASSERT_EQ(rules.size(), 3u);
    // Bytes 0 to 3 hold the action, low byte first; byte 4 is 1 for IPv4; the address follows in
    // reverse, 03 02 01 0a for 10.1.2.3. Byte 21 is the prefix, 0x18 = 24. The host bits are
    // stored unmasked.
    EXPECT_EQ(test::ToHex(rules[0]->Data(), rules[0]->Size()),
              "0500000001030201"
              "0a000000000000000000000000"
              "18");
    // For IPv6 byte 4 is 0 and the address keeps its normal order, so byte 5 is 0x20, the first
    // byte of 2001:db8::1.
    EXPECT_EQ(rules[1]->Get8bitField(4), 0);
    EXPECT_EQ(rules[1]->Get8bitField(5), 0x20);
    EXPECT_EQ(rules[1]->Get8bitField(21), 128);
    // Port 8443 is 0x20FB and is stored low byte first, after the four bytes of the action.
    EXPECT_EQ(test::ToHex(rules[2]->Data(), rules[2]->Size()), "02000000fb20");
    IpRule rule;
    ASSERT_TRUE(ReadIpRule(*rules[0], rule));
    EXPECT_EQ(rule.action, 5u);
    EXPECT_EQ(util::IP::IpAddrToString(rule.address), "10.1.2.3");
    EXPECT_EQ(rule.prefixLength, 24);
}

TEST(CommandPayloadTest, ShortPayloadsAreRefused) {
    std::vector<uint16_t> ports;
    // Count 3 but room for two ports.
    util::AutoBuffer bypass = test::Bytes(std::string("\x00\x00\x00\x03\x00\x50\x01\xbb", 8));
    EXPECT_FALSE(ReadBypassPorts(bypass, ports));
    // The payload is a 4-byte count, then 2-byte ports, high byte first: 0x0050 is 80 and 0x01bb
    // is 443. The length is passed because std::string would otherwise stop at the literal's first
    // NUL.
    bypass = test::Bytes(std::string("\x00\x00\x00\x02\x00\x50\x01\xbb", 8));
    ASSERT_TRUE(ReadBypassPorts(bypass, ports));
    EXPECT_EQ(ports, (std::vector<uint16_t>{80, 443}));
    // The count is 4294967295 with no ports behind it. In 32-bit arithmetic 4 + 2 * count wraps to
    // 2, which would seem to fit the 4 bytes present.
    EXPECT_FALSE(ReadBypassPorts(test::Bytes(std::string("\xff\xff\xff\xff", 4)), ports));
    EXPECT_FALSE(ReadBypassPorts(util::AutoBuffer(), ports));

    std::vector<util::IP::IpAddr_t> addresses;
    // There is room for one 17-byte address after the count. A count of 2 needs 38 bytes and is
    // refused; the same 21 bytes pass with a count of 1.
    util::AutoBuffer remove(4 + 17);
    remove.Set32bitField(0, 2, true);
    remove.SerializeIpAddr(4, Ip("1.2.3.4"));
    EXPECT_FALSE(ReadRemoveDomainBypass(remove, addresses));
    remove.Set32bitField(0, 1, true);
    ASSERT_TRUE(ReadRemoveDomainBypass(remove, addresses));
    EXPECT_EQ(util::IP::IpAddrToString(addresses.at(0)), "1.2.3.4");

    IpRule rule;
    // An address rule takes 4 + 17 + 1 = 22 bytes, so 21 leave no room for the prefix.
    EXPECT_FALSE(ReadIpRule(util::AutoBuffer(21), rule));
    uint32_t action = 0;
    uint16_t first = 0;
    uint16_t last = 0;
    util::AutoBuffer range(6);
    range.Set32bitField(0, ForwardPortRange, false);
    EXPECT_FALSE(ReadForwardPortRule(range, action, first, last));  // a range needs 8 bytes
    uint16_t id = 0;
    bool a = false;
    bool b = false;
    bool c = false;
    EXPECT_FALSE(ReadRoutingDecision(util::AutoBuffer(4), id, a, b, c));
    util::IP::IpAddr_t address;
    uint16_t port = 0;
    EXPECT_FALSE(ReadHookInbound(util::AutoBuffer(18), address, port));
    std::string domain;
    EXPECT_FALSE(ReadSplitDnsPayload(util::AutoBuffer(17), address, domain));
    // The routing engine reads a payload as the channel's readers do: a domain needs its NUL.
    util::AutoBuffer split(17 + 3);
    split.SerializeIpAddr(0, Ip("10.53.0.1"));
    split.SetData(17, "abc", 3);
    EXPECT_FALSE(ReadSplitDnsPayload(split, address, domain));
    util::AutoBuffer terminated(17 + 4);
    terminated.SerializeIpAddr(0, Ip("10.53.0.1"));
    // Length 4 also copies the literal's terminating NUL, which the 3-byte copy above leaves out.
    // The reader returns the domain without it.
    terminated.SetData(17, "abc", 4);
    ASSERT_TRUE(ReadSplitDnsPayload(terminated, address, domain));
    EXPECT_EQ(domain, "abc");
}

TEST(ElapsedSecondsTest, SteadyAndNeverBackwards) {
    const uint32_t first = GetElapsedSeconds();
    const uint32_t second = GetElapsedSeconds();
    // Both calls can fall in the same second, so equal values must pass.
    EXPECT_LE(first, second);
    ManualSecondsClock clock(5);
    clock.Advance(3);
    EXPECT_EQ(clock.Now(), 8u);
}

}  // namespace
}  // namespace veyra::config
