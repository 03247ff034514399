/*
 * Pins down the address helpers: construction and comparison, prefix and bit arithmetic,
 * classification, text output and the parsing of "address/mask" text. Most tests turn literals
 * into IpAddr_t through A() and compare the results with fixed values, often from tables that
 * print the offending text on failure. Several helpers report bad input through a trace line
 * besides their return value, so those tests open a TraceCapture first and count the exact
 * message. The expected values include unusual results that callers may depend on, such as the
 * IPv6 endpoint format.
 */
#include <gtest/gtest.h>

#include "support/TraceCapture.h"
#include "util/ip_us/IpAddr.h"
#include "util/ip_us/ServiceAddresses.h"

namespace veyra::util::IP {
namespace {

// make_address throws on text it cannot parse, so a mistyped literal fails the test instead of
// yielding an empty address.
IpAddr_t A(const char* text) { return IpAddr_t(boost::asio::ip::make_address(text)); }

TEST(IpAddrTest, ConstructionFillsRawBytesAndVersion) {
    const IpAddr_t v4 = A("10.0.0.1");
    EXPECT_EQ(v4.version, 4);
    EXPECT_EQ(static_cast<unsigned int>(v4), 0x0A000001u);
    // The raw bytes are filled for IPv6 only; for IPv4 they stay zero, so code reading raw has to
    // look at the version first.
    for (uint8_t b : v4.raw) EXPECT_EQ(b, 0);
    const IpAddr_t v6 = A("2001:db8::1");
    EXPECT_EQ(v6.version, 6);
    EXPECT_EQ(v6.raw[0], 0x20);
    EXPECT_EQ(v6.raw[15], 0x01);
    test::TraceCapture trace;
    // The conversion has no way to return an error, so an IPv6 address gives 0 and a trace line. A
    // 0 alone does not tell it from 0.0.0.0.
    EXPECT_EQ(static_cast<unsigned int>(v6), 0u);
    EXPECT_EQ(trace.Count("Invalid conversion of a non-IPv4 address to a uint32_t"), 1u);
    const IpAddr_t empty;
    EXPECT_EQ(empty.version, 0);
    EXPECT_FALSE(empty.IsValid());
    // The unspecified addresses carry a version but still count as invalid, just like a
    // default-constructed object.
    EXPECT_FALSE(A("0.0.0.0").IsValid());
    EXPECT_FALSE(A("::").IsValid());
    EXPECT_TRUE(v4.IsValid());
    EXPECT_TRUE(v6.IsValid());
}

TEST(IpAddrTest, Comparison) {
    EXPECT_TRUE(A("10.0.0.1") == A("10.0.0.1"));
    EXPECT_TRUE(A("10.0.0.1") != A("10.0.0.2"));
    // An IPv4-mapped IPv6 address is not folded into its IPv4 form, so the two spellings differ.
    EXPECT_TRUE(A("10.0.0.1") != A("::ffff:10.0.0.1"));
    EXPECT_TRUE(A("fe80::1") == A("fe80::1"));
    EXPECT_TRUE(A("fe80::1%3") != A("fe80::1"));  // scope ids differ
}

TEST(IpAddrTest, NetworkAndBits) {
    EXPECT_TRUE(A("10.1.2.3").IsInNetwork(A("10.0.0.0"), 8));
    EXPECT_FALSE(A("10.1.2.3").IsInNetwork(A("10.0.0.0"), 16));
    // A prefix of 0 compares no bits, so every address of the same family matches. The check
    // against "::" below shows that the family is still compared.
    EXPECT_TRUE(A("200.1.2.3").IsInNetwork(A("10.0.0.0"), 0));
    EXPECT_TRUE(A("10.1.2.3").IsInNetwork(A("10.1.2.3"), 32));
    EXPECT_FALSE(A("10.1.2.3").IsInNetwork(A("10.1.2.2"), 32));
    EXPECT_FALSE(A("10.1.2.3").IsInNetwork(A("::"), 0));
    EXPECT_TRUE(A("2001:db8:1::5").IsInNetwork(A("2001:db8::"), 32));
    // The third group is 0001 against 0000, and its lowest bit is bit 47 of the address. A prefix
    // of 46 covers bits 0 to 45 and matches, while 48 takes in bit 47 and does not.
    EXPECT_TRUE(A("2001:db8:1::5").IsInNetwork(A("2001:db8::"), 46));
    EXPECT_FALSE(A("2001:db8:1::5").IsInNetwork(A("2001:db8::"), 48));
    EXPECT_TRUE(A("abcd::").IsInNetwork(A("::"), 0));

    // Bits are numbered from the most significant end: bit 0 is the top bit of the first octet,
    // and bit 31 the lowest bit of an IPv4 address.
    EXPECT_EQ(A("128.0.0.0").Bit(0), 1);
    EXPECT_EQ(A("0.0.0.1").Bit(31), 1);
    EXPECT_EQ(A("0.0.0.1").Bit(30), 0);
    EXPECT_EQ(A("::1").Bit(127), 1);
    EXPECT_EQ(A("8000::").Bit(0), 1);
    // Returns the whole byte holding the bit. Bit 20 lies in byte 20 / 8 = 2, and 2001:db8::
    // starts with the bytes 20 01 0d b8.
    EXPECT_EQ(A("2001:db8::").GetByteForBit(20), 0x0d);
    EXPECT_EQ(A("10.0.0.1").GetByteForBit(20), 0);
    test::TraceCapture trace;
    // All valid bits of this address are 1, so the 0 can only come from the range check.
    EXPECT_EQ(A("255.255.255.255").Bit(32), 0);
    EXPECT_EQ(A("::1").Bit(128), 0);
    EXPECT_EQ(trace.Count("Invalid address bit number 32"), 1u);
    EXPECT_EQ(trace.Count("Invalid address bit number 128"), 1u);
}

TEST(IpAddrTest, Classification) {
    struct Case {
        const char* address;
        bool loopback, privateAddr, localHost, testNet;
    };
    const Case cases[] = {
        {"127.0.0.1", true, false, true, false},
        {"127.255.0.1", true, false, false, false},
        {"255.1.2.3", false, false, false, false},
        {"128.0.0.1", false, false, false, false},
        {"126.0.0.1", false, false, false, false},
        {"::1", true, false, true, false},
        {"::2", false, false, false, false},
        {"10.9.8.7", false, true, false, false},
        {"172.31.255.255", false, true, false, false},
        {"172.32.0.0", false, false, false, false},
        {"172.15.255.255", false, false, false, false},
        {"169.254.1.1", false, true, false, false},
        {"192.168.0.1", false, true, false, false},
        {"255.255.255.255", false, true, false, false},
        {"fd00::1", false, true, false, false},
        {"fc00::1", false, true, false, false},
        {"fe80::1", false, true, false, false},
        {"febf::1", false, false, false, false},
        {"fec0::1", false, false, false, false},
        {"192.0.2.77", false, false, false, true},
        {"::ffff:192.0.2.77", false, false, false, true},
        {"192.0.3.1", false, false, false, false},
        {"2001:db8::1", false, false, false, false},
    };
    for (const auto& c : cases) {
        const IpAddr_t address = A(c.address);
        EXPECT_EQ(IsLoopbackAddr(address), c.loopback) << c.address;
        EXPECT_EQ(IsPrivateAddr(address), c.privateAddr) << c.address;
        // Derived from the two columns, so the combined check cannot drift from the single ones.
        EXPECT_EQ(IsLoopbackOrPrivateAddr(address), c.loopback || c.privateAddr) << c.address;
        EXPECT_EQ(IsLocalHostAddr(address), c.localHost) << c.address;
        EXPECT_EQ(IsTestNetAddr(address), c.testNet) << c.address;
    }
}

TEST(IpAddrTest, ServiceAddresses) {
    EXPECT_TRUE(IsServiceAddr(A("198.18.0.10")));
    EXPECT_TRUE(IsServiceAddr(A("198.18.0.20")));
    EXPECT_TRUE(IsServiceAddr(A("198.18.1.1")));
    EXPECT_TRUE(IsServiceAddr(A("198.18.1.10")));
    EXPECT_FALSE(IsServiceAddr(A("198.18.1.11")));
    EXPECT_FALSE(IsServiceAddr(A("198.18.1.0")));
    // The mapped form of a service address is not recognised; callers holding one have to convert
    // it first.
    EXPECT_FALSE(IsServiceAddr(A("::ffff:198.18.0.10")));
}

// The PAC script's list is the routing engine's twelve and the one address only the PAC names,
// from the one definition.
TEST(IpAddrTest, PacServiceAddressesAreTheRoutingEnginesAndOneMore) {
    const std::vector<std::string> expected = {"198.18.0.10", "198.18.0.20", "198.18.0.30", "198.18.1.1", "198.18.1.2",
                                               "198.18.1.3",  "198.18.1.4",  "198.18.1.5",  "198.18.1.6", "198.18.1.7",
                                               "198.18.1.8",  "198.18.1.9",  "198.18.1.10"};
    const auto texts = PacServiceAddressTexts();
    EXPECT_EQ(texts, expected);
    int routed = 0;
    for (const auto& text : texts) routed += IsServiceAddr(A(text.c_str())) ? 1 : 0;
    EXPECT_EQ(routed, 12);
    EXPECT_FALSE(IsServiceAddr(A("198.18.0.30")));
}

TEST(IpAddrTest, ChecksumAndMaskBits) {
    // The sum runs over 16-bit words with the first byte as the low one: 0A 00 gives 0x000A and 00
    // 01 gives 0x0100, together 0x010A.
    EXPECT_EQ(GetChecksum(A("10.0.0.1")), 0x010Au);
    // Two words of 0xFFFF add up to 0x1FFFE: the carry is kept and not folded back into 16 bits.
    EXPECT_EQ(GetChecksum(A("255.255.255.255")), 0x1FFFEu);
    EXPECT_EQ(GetChecksum(A("2001:db8::1")), 0x0120u + 0xB80Du + 0x0100u);
    EXPECT_EQ(GetNetworkPrefixBitsFromMaskIp(A("255.255.255.0")), 24);
    EXPECT_EQ(GetNetworkPrefixBitsFromMaskIp(A("0.0.0.0")), 0);
    EXPECT_EQ(GetNetworkPrefixBitsFromMaskIp(A("255.255.255.255")), 32);
    // A mask with a gap yields 32, neither its 16 set bits nor its leading run of 8, so the result
    // does not reveal that the mask was malformed.
    EXPECT_EQ(GetNetworkPrefixBitsFromMaskIp(A("255.0.255.0")), 32);
    EXPECT_EQ(GetNetworkPrefixBitsFromMaskIp(A("128.0.0.0")), 1);
    test::TraceCapture trace;
    EXPECT_EQ(GetNetworkPrefixBitsFromMaskIp(A("ffff::")), 128);
    EXPECT_EQ(trace.Count("GetNetworkPrefixBitsFromMaskIp shouldn't be called for v6 address"), 1u);
}

TEST(IpAddrTest, Texts) {
    char buffer[kIpStringBufferSize];
    IpEndpointToString(buffer, A("10.0.0.1"), 443);
    EXPECT_STREQ(buffer, "10.0.0.1:443");
    IpEndpointToString(buffer, A("2001:db8::1"), 443);
    // The IPv6 form puts two colons before a bracketed port; it is not the usual [address]:port.
    EXPECT_STREQ(buffer, "2001:db8::1::[443]");
    IpAddrToString(buffer, A("fe80::1%7"));
    EXPECT_STREQ(buffer, "fe80::1%7");
    IpAddrToString(buffer, A("192.168.1.254"));
    EXPECT_STREQ(buffer, "192.168.1.254");
    // The longest IPv6 text with a scope and a port is cut to 46 characters.
    IpEndpointToString(buffer, A("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255%4294967295"), 65535);
    // The eight groups alone take 39 characters, and the scope and port push the text past the
    // limit. It is cut and still terminated, so the port can be lost without any error.
    EXPECT_EQ(std::strlen(buffer), 46u);
    EXPECT_EQ(std::string(buffer).substr(0, 10), "ffff:ffff:");
}

TEST(ParseIpAddressAndMaskTest, Accepted) {
    struct Case {
        const char* text;
        const char* address;
        uint8_t prefix;
    };
    // With a mask, missing octets are filled with zeros, so "10/8" means 10.0.0.0. Without a mask
    // the prefix is the full length, 32 or 128. Blanks around either part and a plus sign before
    // the mask are accepted.
    const Case cases[] = {{"10/8", "10.0.0.0", 8},
                          {"172.16/12", "172.16.0.0", 12},
                          {"  192.168.1.0  /  24 ", "192.168.1.0", 24},
                          {"10.1.2.3", "10.1.2.3", 32},
                          {"2001:db8::/32", "2001:db8::", 32},
                          {"2001:db8::1", "2001:db8::1", 128},
                          {"10.0.0.0/+8", "10.0.0.0", 8},
                          {"0.0.0.0/0", "0.0.0.0", 0},
                          {"fe80::/128", "fe80::", 128}};
    for (const auto& c : cases) {
        IpAddr_t address;
        // 99 is no valid prefix, so a parser that returned true without setting it would be
        // caught.
        uint8_t prefix = 99;
        ASSERT_TRUE(ParseIpAddressAndMask(c.text, address, prefix)) << c.text;
        EXPECT_TRUE(address == A(c.address)) << c.text;
        EXPECT_EQ(prefix, c.prefix) << c.text;
    }
}

TEST(ParseIpAddressAndMaskTest, Refused) {
    struct Case {
        const char* text;
        const char* line;
    };
    // 70000 does not fit 16 bits and fails as a parse, while 33 parses and fails the range check.
    // -65528 would wrap to 8 in 16 bits, a valid prefix, so negative text has to be refused as
    // such. "10" is refused because octets are filled in only when a mask follows, and
    // "nonsense.0.0.0" shows that the filling happens before the address is parsed.
    const Case cases[] = {{"10.0.0.0/33", "Invalid netmask value: 33"},
                          {"fe80::/129", "Invalid netmask value: 129"},
                          {"10.0.0.0/abc", "Invalid netmask parse: abc"},
                          {"10.0.0.0/70000", "Invalid netmask parse: 70000"},
                          {"10.0.0.0/-8", "Invalid netmask value: -8"},
                          {"10.0.0.0/-65528", "Invalid netmask value: -65528"},
                          {"/8", "Empty IP address"},
                          {"10.0.0.0/", "Empty mask"},
                          {"10", "Invalid IP address: 10"},
                          {"10.0.0.0/255.0.0.0", "Invalid netmask parse: 255.0.0.0"},
                          {"nonsense/8", "Invalid IP address: nonsense.0.0.0"}};
    for (const auto& c : cases) {
        test::TraceCapture trace;
        // Both outputs start with recognisable values, because a refused text must leave the
        // caller's variables untouched.
        IpAddr_t address = A("1.2.3.4");
        uint8_t prefix = 7;
        EXPECT_FALSE(ParseIpAddressAndMask(c.text, address, prefix)) << c.text;
        EXPECT_TRUE(address == A("1.2.3.4"));
        EXPECT_EQ(prefix, 7);
        EXPECT_EQ(trace.Count(c.line), 1u) << c.text;
    }
}

}  // namespace
}  // namespace veyra::util::IP
