/*
 * Checks the parts of a tunnel that turn bytes and settings into decisions: the key exchange and
 * the keys derived from it, pushed options, sign-on answers, typed settings and status lines.
 * SharedKeys works in steps: PopulateKeys joins its own key material with the server's message to
 * derive four directional keys, and data packets are refused until that has happened. The derived
 * keys are compared with OpenSSL's PRF, and packets are exchanged with a second crypto object that
 * holds the same keys the other way round. Calls that return an error code convert to false on
 * success, so EXPECT_FALSE on them means the call worked.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "support/TestSupport.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/preferences_us/InMemoryPreferences.h"
#include "veyra_us/openvpn-comm/OpenVPNComm.h"
#include "veyra_us/openvpn-comm/PreferencesTunnelSettings.h"
#include "veyra_us/openvpn-comm/PushReplyConfig.h"
#include "veyra_us/openvpn-comm/SharedKeys.h"
#include "veyra_us/openvpn-comm/SignOnResponse.h"
#include "veyra_us/openvpn-comm/TunnelInterfaces.h"
#include "veyra_us/openvpn-comm/TunnelStatusLines.h"
#include "veyra_us/openvpn-comm/TunnelTestSupport.h"

namespace veyra::openvpn {
namespace {

using util::AutoBuffer;
using util::MakeErrorCode;

std::shared_ptr<util::Cipher> Aes() { return std::make_shared<util::AES128Cipher>(); }

// The fixed part is 4 zero bytes, the method byte and 112 bytes of key material, so the options
// length sits at 4 + 1 + 112 = 117 and the text at 119. Two strings of 2 + 9 bytes follow. Over
// UDP that gives 119 + 120 + 22 = 261 bytes; the TCP options are 7 characters longer, hence 268.
TEST(SharedKeysTest, KeyMethod2MessageLayoutOverUdpAndTcp) {
    SharedKeys keys(Aes());
    for (bool tcp : {false, true}) {
        AutoBuffer message;
        uint16_t mtu = 0;
        keys.BuildKeyMethod2Message(message, tcp, mtu);
        // Built a second time on its own, the options string must equal the one inside the
        // message, and it reports the same MTU. The value is 2 lower over TCP, where OpenVPN puts
        // a two-byte length before each packet.
        const std::string options = keys.BuildOptionsString(tcp, mtu);
        EXPECT_EQ(options.size(), tcp ? 126u : 119u);
        EXPECT_EQ(mtu, tcp ? 1441 : 1443);
        ASSERT_EQ(message.Size(), tcp ? 268u : 261u);
        EXPECT_EQ(message.Get32bitField(0, true), 0u);
        EXPECT_EQ(message.Get8bitField(4), 2);
        EXPECT_EQ(std::memcmp(message.Data() + 5, keys.KeyMaterial().data(), 112), 0);
        const uint32_t l = message.Get16bitField(117, true);
        // The length on the wire counts the terminating NUL, and so do the two 9s below for the
        // eight letters of "tamrivex". Reading the texts through a plain char pointer also checks
        // that the NUL is there.
        EXPECT_EQ(l, options.size() + 1);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(message.Data() + 119)), options);
        EXPECT_EQ(message.Get16bitField(119 + l, true), 9);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(message.Data() + 121 + l)), "tamrivex");
        EXPECT_EQ(message.Get16bitField(130 + l, true), 9);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(message.Data() + 132 + l)), "tamrivex");
    }
    // The options string always reports an MTU through its last argument; this check is about the
    // text alone.
    uint16_t unused = 0;
    EXPECT_EQ(keys.BuildOptionsString(false, unused),
              "V4,dev-type tun,link-mtu 1500,tun-mtu 1443,proto UDPv4,cipher AES-128-CBC,auth SHA1,keysize 128,"
              "key-method 2,tls-client");
}

// The TLS 1.0 PRF as OpenSSL computes it (MD5-SHA1), for comparison.
AutoBuffer ReferencePrf(const uint8_t* secret, const std::string& seed, size_t size) {
    // The context keeps what it needs of the fetched KDF, but both objects belong to this function
    // and are freed before it returns.
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // A writable array, because the parameter constructor takes a non-const char pointer. The size
    // 0 passed with it makes OpenSSL measure the string itself.
    char digest[] = "MD5-SHA1";
    // The secret is read as exactly 48 bytes, so callers must pass that many: the pre-master part
    // of the key material and the derived master secret both fit. The seed goes by its size, since
    // it holds raw bytes that may be zero.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret), 48),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<char*>(seed.data()), seed.size()),
        OSSL_PARAM_construct_end()};
    AutoBuffer out(static_cast<uint32_t>(size));
    // EXPECT rather than ASSERT, because the fatal form returns without a value and so cannot be
    // used in a function that returns a buffer.
    EXPECT_EQ(EVP_KDF_derive(ctx, out.Data(), size, params), 1);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return out;
}

// Repeats the derivation by hand in two stages: the first 48 bytes of key material give a master
// secret, which is then expanded to 256 bytes. Each stage uses a different pair of 32-byte
// randoms, one from each side, with the client's first in the seed.
TEST(SharedKeysTest, DerivesTheFourKeysWithTheOpenVpnPrf) {
    SharedKeys keys(Aes());
    // 71 bytes of fixed fields, 10 of options text and 6 bytes beyond it, which must not find
    // their way into the options.
    AutoBuffer server(71 + 10 + 6);
    std::memset(server.Data(), 0, server.Size());
    server.Set8bitField(4, 2);
    // The 64 bytes run from 0xA0 to 0xDF, so the server's two randoms differ (0xA0 to 0xBF, then
    // 0xC0 to 0xDF) and mixing them up would change the keys.
    for (int i = 0; i < 64; ++i) server.Set8bitField(5 + i, static_cast<uint8_t>(0xA0 + i));
    server.Set16bitField(69, 10, true);
    std::memcpy(server.Data() + 71, "tun-mtu 15", 10);
    // The two session ids have different bytes throughout, so a swap of own and remote shows in
    // the result.
    const uint64_t own = 0x0807060504030201ULL, remote = 0x1112131415161718ULL;
    ASSERT_FALSE(keys.PopulateKeys(server, own, remote));
    EXPECT_EQ(keys.ServerOptions(), "tun-mtu 15");

    const uint8_t* material = keys.KeyMaterial().data();
    // Built from pointer and length, because random bytes may contain a zero that would end a C
    // string early.
    std::string seed = "OpenVPN master secret" + std::string(reinterpret_cast<const char*>(material + 48), 32) +
                       std::string(reinterpret_cast<const char*>(server.Data() + 5), 32);
    const AutoBuffer master = ReferencePrf(material, seed, 48);
    // The session ids go in as they lie in memory, without a byte order conversion, own before
    // remote. Changing either would give keys the other side does not have.
    std::string expansion = "OpenVPN key expansion" + std::string(reinterpret_cast<const char*>(material + 80), 32) +
                            std::string(reinterpret_cast<const char*>(server.Data() + 37), 32) +
                            std::string(reinterpret_cast<const char*>(&own), 8) +
                            std::string(reinterpret_cast<const char*>(&remote), 8);
    // 21 characters of label, two randoms of 32 bytes and two ids of 8: 21 + 64 + 16 = 101.
    EXPECT_EQ(expansion.size(), 101u);
    const AutoBuffer block = ReferencePrf(master.Data(), expansion, 256);
    // The block is four slots of 64 bytes: outgoing cipher, outgoing HMAC, incoming cipher,
    // incoming HMAC. Only the start of each slot is used, 16 bytes for AES-128 and 20 for SHA-1,
    // so the offsets stay at 0, 64, 128 and 192.
    EXPECT_EQ(keys.OutgoingCipherKey(), AutoBuffer(block.Data(), 16));
    EXPECT_EQ(keys.OutgoingHmacKey(), AutoBuffer(block.Data() + 64, 20));
    EXPECT_EQ(keys.IncomingCipherKey(), AutoBuffer(block.Data() + 128, 16));
    EXPECT_EQ(keys.IncomingHmacKey(), AutoBuffer(block.Data() + 192, 20));
}

// Both refusals are one byte short: 70 where the fixed fields need 71, and 80 where a stated
// options length of 10 needs 71 + 10 = 81. Neither may leave keys behind. A message of exactly 71
// bytes with no options is accepted.
TEST(SharedKeysTest, ShortServerMessagesAreRefusedBeforeTheyAreRead) {
    SharedKeys keys(Aes());
    AutoBuffer tooShort(70);
    std::memset(tooShort.Data(), 0, 70);
    EXPECT_EQ(keys.PopulateKeys(tooShort, 1, 2), MakeErrorCode(util::eInvalidParameter));
    AutoBuffer optionsPastEnd(80);
    std::memset(optionsPastEnd.Data(), 0, 80);
    optionsPastEnd.Set16bitField(69, 10, true);
    EXPECT_EQ(keys.PopulateKeys(optionsPastEnd, 1, 2), MakeErrorCode(util::eInvalidParameter));
    EXPECT_FALSE(keys.KeysNegotiated());
    AutoBuffer emptyOptions(71);
    std::memset(emptyOptions.Data(), 0, 71);
    EXPECT_FALSE(keys.PopulateKeys(emptyOptions, 1, 2));
}

TEST(SharedKeysTest, DataPacketsBeforeNegotiationAndSizes) {
    SharedKeys keys(Aes());
    uint8_t out[128];
    uint32_t produced = 0;
    EXPECT_EQ(keys.EncryptDataPacket(1, nullptr, 0, out, sizeof out, produced), MakeErrorCode(util::eCipherNotCreated));
    EXPECT_EQ(keys.DecryptDataPacket(out, 32, produced), MakeErrorCode(util::eCipherNotCreated));
    uint8_t mac[20];
    // Filled with 0xff so that the zeros counted below must have been written by ComputeHmac,
    // which clears the whole MAC when there are no keys yet.
    std::memset(mac, 0xff, sizeof mac);
    keys.ComputeHmac(nullptr, 0, mac);
    EXPECT_EQ(std::count(mac, mac + 20, 0), 20);
    AutoBuffer server(71);
    std::memset(server.Data(), 0, 71);
    ASSERT_FALSE(keys.PopulateKeys(server, 1, 2));
    ASSERT_FALSE(keys.EncryptDataPacket(1, nullptr, 0, out, sizeof out, produced));
    // An empty packet still carries its 4-byte packet id, padded to one block of 16, behind a
    // 16-byte IV: 32 in all.
    EXPECT_EQ(produced, 32u);
    EXPECT_EQ(keys.EncryptedSize(0), 32u);
    uint8_t forty[40];
    std::memset(forty, 7, sizeof forty);
    ASSERT_FALSE(keys.EncryptDataPacket(2, forty, sizeof forty, out, sizeof out, produced));
    // The IV, then 4 + 40 = 44 bytes padded to the next multiple of 16, which is 48.
    EXPECT_EQ(produced, 16u + 48u);
}

// What the tunnel sends under its keys the datapod (the keys with the directions swapped) opens,
// and what the datapod sends the tunnel checks and decrypts where it lies.
TEST(SharedKeysTest, DataPacketsRoundTripWithTheDatapodInPlace) {
    SharedKeys keys(Aes());
    AutoBuffer server(71);
    std::memset(server.Data(), 0, 71);
    ASSERT_FALSE(keys.PopulateKeys(server, 1, 2));
    util::crypto::PacketCrypto datapod;
    // In each pair of keys the one the datapod sends with comes first, so the tunnel's incoming
    // key is passed before its outgoing one. Passing them in the tunnel's own order would make
    // both directions fail.
    ASSERT_FALSE(datapod.SetKeys(Aes(), keys.IncomingCipherKey().Data(), keys.OutgoingCipherKey().Data(),
                                 keys.IncomingHmacKey().Data(), keys.OutgoingHmacKey().Data(), 20));
    const uint8_t packet[5] = {0x45, 1, 2, 3, 4};
    uint8_t wire[64];
    uint8_t mac[20], expected[20];
    uint32_t produced = 0, plain = 0;
    ASSERT_FALSE(keys.EncryptDataPacket(0x01020304, packet, sizeof packet, wire, sizeof wire, produced));
    ASSERT_EQ(produced, keys.EncryptedSize(sizeof packet));
    // The MAC covers the IV and the ciphertext, and has to be taken before decryption, which
    // overwrites the ciphertext in the same buffer.
    keys.ComputeHmac(wire, produced, mac);
    datapod.IncomingMac(wire, produced, expected);
    EXPECT_EQ(std::memcmp(mac, expected, 20), 0);
    ASSERT_FALSE(datapod.DecryptPacketData(wire, produced, plain));
    ASSERT_EQ(plain, 4u + sizeof packet);
    // The plain text starts behind the 16-byte IV: the packet id, most significant byte first,
    // then the 5 bytes of the packet. The count returned includes the id, so a caller must skip 4
    // bytes to reach the packet.
    EXPECT_EQ(std::memcmp(wire + 16, "\x01\x02\x03\x04\x45\x01\x02\x03\x04", plain), 0);

    ASSERT_FALSE(datapod.EncryptPacketData(7, packet, sizeof packet, wire, sizeof wire, produced));
    datapod.OutgoingMac(wire, produced, expected);
    keys.ComputeIncomingHmac(wire, produced, mac);
    EXPECT_EQ(std::memcmp(mac, expected, 20), 0);
    ASSERT_FALSE(keys.DecryptDataPacket(wire, produced, plain));
    ASSERT_EQ(plain, 4u + sizeof packet);
    EXPECT_EQ(std::memcmp(wire + 16, "\x00\x00\x00\x07\x45\x01\x02\x03\x04", plain), 0);
    // A ciphertext cut short is the cipher's failure, returned as it is.
    EXPECT_TRUE(keys.DecryptDataPacket(wire, produced - 1, plain));
}

struct PushCase {
    const char* text;
    // Expected values after Load, checked even when it fails. 60 and 300 are what a config holds
    // when the reply does not name the option.
    uint32_t ping, pingRestart;
    const char* ifconfig;
    bool error;
};

TEST(PushReplyConfigTest, OptionsAreMatchedByTheirWholeName) {
    // A failing option does not stop the ones after it: in "ping,ping-restart 30" the missing
    // value is an error, yet the restart becomes 30. A value that is no number is not an error but
    // reads as 0, replacing the default. Names match in either case, "ping-exit" is not taken for
    // "ping", and quotes keep a comma inside one option.
    const PushCase cases[] = {
        {"PUSH_REPLY", 60, 300, "", false},
        {"PUSH_REPLY,ping 10,ping-restart 60,ifconfig 192.0.2.6 192.0.2.5", 10, 60, "192.0.2.6", false},
        {"PUSH_REPLY,ping-restart 120", 60, 120, "", false},
        {"PUSH_REPLY,PING 15", 15, 300, "", false},
        {"PUSH_REPLY,ping,ping-restart 30", 60, 30, "", true},
        {"PUSH_REPLY,ping ten", 0, 300, "", false},
        {"PUSH_REPLY,ifconfig,ping 5", 5, 300, "", true},
        {"PUSH_REPLY,ping-exit 5,ping-timer-rem,ifconfig-ipv6 fd00::2/64 fd00::1", 60, 300, "", false},
        {"PUSH_REPLY,route-gateway 10.8.0.1,topology subnet,ping 10,ping-restart 60,ifconfig 10.8.0.2 255.255.255.0",
         10, 60, "10.8.0.2", false},
        {"PUSH_REPLY,\"ping 7,x\",ping-restart 9", 7, 9, "", false},
    };
    for (const auto& c : cases) {
        // A new object for each case, since a config keeps its values from one Load to the next.
        PushReplyConfig config;
        const auto error = config.Load(c.text);
        EXPECT_EQ(static_cast<bool>(error), c.error) << c.text;
        EXPECT_EQ(config.GetPing(), c.ping) << c.text;
        EXPECT_EQ(config.GetPingRestart(), c.pingRestart) << c.text;
        EXPECT_EQ(config.GetIfconfigAddress(), c.ifconfig) << c.text;
    }
}

// The first text ends in a lone backslash and the second holds the unknown escape \q. Options read
// before the bad escape stay in force, and a later good reply changes only what it names.
TEST(PushReplyConfigTest, MalformedEscapesFailAndLaterRepliesKeepEarlierValues) {
    PushReplyConfig config;
    EXPECT_TRUE(config.Load("PUSH_REPLY,ping 5,ifconfig 10.0.0.2 x,bad\\"));
    EXPECT_EQ(config.GetPing(), 5u);
    EXPECT_TRUE(config.Load("PUSH_REPLY,a\\qb"));
    EXPECT_FALSE(config.Load("PUSH_REPLY,ping-restart 10"));
    EXPECT_EQ(config.GetPing(), 5u);
    EXPECT_EQ(config.GetIfconfigAddress(), "10.0.0.2");
}

// Once the answer parses as XML, its status attribute alone counts: BOGUS gives eNone instead of
// falling back to the word search. Both ways ignore case.
TEST(SignOnResponseTest, XmlStatusWinsOverWordsInTheReason) {
    struct Case {
        const char* body;
        SignOnStatus status;
    } cases[] = {
        {"<UserSignedOnResponse><result status=\"DENY\" info=\"login success elsewhere\"/></UserSignedOnResponse>",
         SignOnStatus::eDeny},
        {"<UserSignedOnResponse><result status=\"success\"/></UserSignedOnResponse>", SignOnStatus::eSuccess},
        {"<UserSignedOnResponse><result status=\"ERROR\" info=\"x\"/></UserSignedOnResponse>", SignOnStatus::eError},
        {"<UserSignedOnResponse><result status=\"BOGUS\"/></UserSignedOnResponse>", SignOnStatus::eNone},
        // Not XML: the word search decides, SUCCESS first.
        {"<UserSignedOnResponse>ERROR then SUCCESS", SignOnStatus::eSuccess},
        {"plain retry text", SignOnStatus::eRetry},
        {"nothing here", SignOnStatus::eNone},
    };
    // The NUL is part of the string's size here, so the reader has to cope with a body that ends
    // in one.
    for (const auto& c : cases) EXPECT_EQ(ReadSignOnStatus(std::string(c.body) + '\0'), c.status) << c.body;
}

// Anything not recognised counts as a denial. Every body also says info="success", which must not
// influence the result.
TEST(SignOnResponseTest, ClientAuthResultsFromTheResultElement) {
    const std::pair<const char*, int> cases[] = {
        {"SUCCESS", eCASuccess}, {"retry", eCARetry}, {"DENY", eCADeny},  {"BLOCK", eCADeny},
        {"PASSIVE", eCAPassive}, {"ERROR", eCAError}, {"other", eCADeny},
    };
    for (const auto& [word, result] : cases) {
        const std::string body = std::string("<?xml version=\"1.0\"?><ClientAuthResponse><result status=\"") + word +
                                 "\" info=\"success\"/></ClientAuthResponse>";
        EXPECT_EQ(EvaluateClientAuthResponse(body), result) << word;
    }
    // Unlike ReadSignOnStatus, this evaluation has no word search for text that is not XML.
    EXPECT_EQ(EvaluateClientAuthResponse("SUCCESS but not xml <"), eCADeny);
}

// 700 KB of nested elements, as a hostile datapod may send them, is never handed to the recursive
// reader; run in a child so that a stack overflow fails the test instead of ending the run.
TEST(SignOnResponseTest, DeeplyNestedHugeAnswersAreNotParsed) {
    // In this style the child starts the test program anew instead of continuing from a fork,
    // which matters when other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto nested = [](const std::string& root, const std::string& status) {
                // The result element stands ahead of the nesting, so the word search still finds
                // DENY without parsing. The client authentication answer has no such fallback and
                // is denied in spite of its SUCCESS.
                std::string text = "<" + root + "><result status=\"" + status + "\"/>";
                // One level takes 3 + 4 = 7 bytes for its two tags, so this makes 102400 levels in
                // 700 KB.
                for (int i = 0; i < 700 * 1024 / 7; ++i) text += "<a>";
                for (int i = 0; i < 700 * 1024 / 7; ++i) text += "</a>";
                return text + "</" + root + ">" + '\0';
            };
            const bool ok =
                ReadSignOnStatus(nested("UserSignedOnResponse", "DENY")) == SignOnStatus::eDeny &&
                EvaluateClientAuthResponse(nested("ClientAuthResponse", "SUCCESS")) == eCADeny &&
                !ReadResultAttribute(nested("UserSignedOnResponse", "ERROR"), "UserSignedOnResponse", "status");
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(SignOnResponseTest, TracedAndUnverifiedCopiesOfTheRequestCarryNoToken) {
    const std::string request =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ClientAuthRequest><client-ip>10.0.0.1</client-ip>"
        "<bearer-token>b-SECRET&amp;1</bearer-token><agent-session-token>s-SECRET</agent-session-token>"
        "<bearer-token/></ClientAuthRequest>";
    // Emptying keeps the elements and drops what is between their tags; the self-closed one is
    // left alone.
    EXPECT_EQ(TokensEmptied(request),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ClientAuthRequest><client-ip>10.0.0.1</client-ip>"
              "<bearer-token></bearer-token><agent-session-token></agent-session-token><bearer-token/>"
              "</ClientAuthRequest>");
    // Removing takes out the whole elements, the self-closed one included.
    EXPECT_EQ(TokensRemoved(request),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ClientAuthRequest><client-ip>10.0.0.1</client-ip>"
              "</ClientAuthRequest>");
}

// The token elements are found by a plain scan: a token of any length from the service, attributes,
// white space before the closing bracket; near-misses stay as they are.
TEST(SignOnResponseTest, TokenElementsOfAnyLengthAndShape) {
    const std::string huge(2 * 1024 * 1024, 't');
    // The near-misses are a longer name (bearer-tokens), an element closed by the other token's
    // tag, and content with a "<" in it. The space in "</bearer-token >" is accepted, but the
    // emptied copy writes the closing tag without it.
    const std::string request = "<r><bearer-token a=\"1\">" + huge + "</bearer-token ><agent-session-token>" + huge +
                                "</agent-session-token>\n<bearer-token\tx=\"/\"/><bearer-tokens>keep</bearer-tokens>"
                                "<agent-session-token>no end</bearer-token><bearer-token>a<b</bearer-token></r>";
    EXPECT_EQ(TokensEmptied(request),
              "<r><bearer-token a=\"1\"></bearer-token><agent-session-token></agent-session-token>\n"
              "<bearer-token\tx=\"/\"/><bearer-tokens>keep</bearer-tokens><agent-session-token>no end</bearer-token>"
              "<bearer-token>a<b</bearer-token></r>");
    EXPECT_EQ(TokensRemoved(request),
              "<r>\n<bearer-tokens>keep</bearer-tokens><agent-session-token>no end</bearer-token>"
              "<bearer-token>a<b</bearer-token></r>");
}

// The size is passed apart from the text because the data contains NULs. With a tag of 4 bytes, 1
// to 3 bytes may follow it: 1 + 4 + 1 = 6 and 1 + 4 + 3 = 8 pass, 1 + 4 + 4 = 9 does not.
TEST(SignOnResponseTest, EndsWithTagWantsOneToTagLengthTrailingBytes) {
    const std::string tag = "</X>";
    EXPECT_TRUE(EndsWithTag("a</X>\0", 6, tag));
    EXPECT_TRUE(EndsWithTag("a</X>\r\n\0", 8, tag));
    EXPECT_FALSE(EndsWithTag("a</X>", 5, tag));          // no trailing byte
    EXPECT_FALSE(EndsWithTag("a</X>\0\0\0\0", 9, tag));  // more than tag length - 1
    EXPECT_FALSE(EndsWithTag("</X>\0", 5, tag));         // the tag must follow the first byte
    EXPECT_FALSE(EndsWithTag("ab", 2, tag));
}

TEST(MapTunnelSettingsTest, TypedReadsAndTheRootOnlyCertificateSwitch) {
    MapTunnelSettings settings;
    settings.Set("a", "12");
    settings.Set("b", "twelve");
    settings.Set("c", "Enable");
    settings.Set("skipVeyrCertValidation", "true");
    EXPECT_EQ(settings.GetU32("a", 1), 12u);
    // Text that is no number gives the caller's default, not 0 as in a pushed ping.
    EXPECT_EQ(settings.GetU32("b", 1), 1u);
    EXPECT_TRUE(settings.GetBool("c", false));
    EXPECT_EQ(settings.GetString("keyExchangeCredential", kDefaultKeyExchangeCredential), "tamrivex");
    // A setting of that name from anywhere else does not turn the check off.
    EXPECT_FALSE(settings.SkipCertValidationFromRootPreferences());
    settings.SetRootSkipCertValidation(true);
    EXPECT_TRUE(settings.SkipCertValidationFromRootPreferences());
}

}  // namespace
}  // namespace veyra::openvpn

namespace veyra::openvpn {
namespace {

// Each input is a copy of an earlier one with a few fields changed, which shows what takes
// precedence: a reported name over the assigned one, and a proxy over the TCP wording. For TCP
// without a proxy the second argument picks the reason, 2 for configuration and 1 for the network.
TEST(TunnelStatusLinesTest, UserProtocolAndDatacenterLines) {
    using Lines = std::vector<std::pair<int, std::string>>;
    TunnelStatusInputs plain;
    plain.userName = "alice";
    plain.datapodName = "dp-east";
    EXPECT_EQ(TunnelStatusLines(plain, 0),
              (Lines{{3, "Username: alice"}, {3, "Protocol: UDP"}, {3, "Datacenter: dp-east"}}));
    TunnelStatusInputs assigned = plain;
    assigned.assignedUser = "lab-user";
    assigned.tcp = true;
    assigned.packetCaptureActive = true;
    EXPECT_EQ(TunnelStatusLines(assigned, 2), (Lines{{3, "Username: lab-user  (assigned)"},
                                                     {3, "Protocol: TCP (UDP disabled by configuration)"},
                                                     {3, "Datacenter: dp-east"},
                                                     {2, "In-Tunnel PCAP in progress..."}}));
    TunnelStatusInputs reported = assigned;
    reported.reportedUserName = "alice@corp";
    reported.packetCaptureActive = false;
    reported.proxy = UpstreamProxy{"proxy.test", 3128};
    // An empty name still gives a Datacenter line, so the lines keep their positions.
    reported.datapodName.clear();
    EXPECT_EQ(TunnelStatusLines(reported, 1),
              (Lines{{3, "Username: alice@corp"}, {3, "Protocol: PROXY (proxy.test:3128)"}, {3, "Datacenter: "}}));
    TunnelStatusInputs tcp = plain;
    tcp.tcp = true;
    EXPECT_EQ(TunnelStatusLines(tcp, 1)[1].second, "Protocol: TCP (UDP connection blocked by network)");
}

// The tunnel's own inputs: the assigned user, the transport and the datapod's connect-list name.
TEST(TunnelStatusLinesTest, ATunnelGivesItsOwnInputs) {
    auto settings = std::make_shared<MapTunnelSettings>();
    settings->Set("x-assignedUser", "lab-user");
    settings->Set("tunnelConnectionTimeoutTCP", "2");
    TunnelContext context;
    context.delegate = std::make_shared<test::RecordingDelegate>();
    context.sessionMessages = std::make_shared<test::NoSessionMessages>();
    context.settings = settings;
    context.tls.serverNames = {".dp.test.veyr"};
    VeyrConnectionInfo info;
    info.useTcp = true;
    info.port = test::FreeLoopbackPort();  // nothing listens: the tunnel fails at once
    info.tcpEndpoints = {test::Endpoint("127.0.0.1", info.port)};
    info.connectList = {test::Datapod("127.0.0.1", "dp-local")};
    auto user = std::make_shared<util::UserInfo>(1, "", "alice", "alice", true);
    auto tunnel = OpenVPNComm::CreateInstance(info, 0, context, std::make_shared<util::AES128Cipher>(), user);
    // The instance is returned even though its connection failed, so this checks only that there
    // is an object to ask.
    ASSERT_TRUE(tunnel);
    const TunnelStatusInputs inputs = tunnel->GetStatusInputs();
    EXPECT_EQ(inputs.assignedUser, "lab-user");
    EXPECT_TRUE(inputs.tcp);
    EXPECT_FALSE(inputs.proxy);
    // The name comes from the connect list entry whose address matches the endpoint.
    EXPECT_EQ(inputs.datapodName, "dp-local");
    EXPECT_EQ(TunnelStatusLines(inputs, 2)[0].second, "Username: lab-user  (assigned)");
}

TEST(TunnelNamesTest, ModesUserNameFormatAndDatapodNames) {
    EXPECT_STREQ(TunnelModeName(0), "eTunnelInitializing");
    EXPECT_STREQ(TunnelModeName(8), "eTunnelDenied");
    EXPECT_STREQ(TunnelModeName(10), "eTunnelFailed");
    EXPECT_STREQ(TunnelModeName(11), "Unrecognized TunnelMode, code needs to be updated");
    MapTunnelSettings settings;
    EXPECT_EQ(OpenVPNComm::GetUserNameFormat(settings), 1);
    settings.Set("duDomain", "true");
    EXPECT_EQ(OpenVPNComm::GetUserNameFormat(settings), 2);
    VeyrConnectionInfo info;
    info.connectList = {test::Datapod("192.0.2.1", "pod-a"), test::Datapod("192.0.2.2", "pod-b")};
    std::string name;
    info.GetDatapodNameForAddress("192.0.2.2", name);
    EXPECT_EQ(name, "pod-b");
    // Cleared first, or a lookup that leaves its output untouched would still show pod-b.
    name.clear();
    info.GetDatapodNameForAddress("192.0.2.3", name);
    EXPECT_EQ(name, "");
}

// The value comes from the preferences object, while the file at the path is judged by owner and
// mode; its content here does not mention the setting.
TEST(PreferencesTunnelSettingsTest, CertificateSwitchOnlyFromARootOwnedFileNobodyElseWrites) {
    test::TempDir dir;
    const std::string path = dir.Write("com.orvalle.veyra.plist", "<plist/>");
    auto preferences = std::make_shared<util::InMemoryPreferences>();
    preferences->SetPref(util::kVeyraAppKey, "skipVeyrCertValidation", "true");
    preferences->SetPref(util::kVeyraAppKey, "keyExchangeCredential", "other");
    PreferencesTunnelSettings settings(preferences, path);
    EXPECT_EQ(settings.GetString("keyExchangeCredential", kDefaultKeyExchangeCredential), "other");
    EXPECT_EQ(settings.GetString("absent", "d"), "d");
    ::chmod(path.c_str(), 0644);
    // Changing the owner needs root, so the positive case runs only then. This branch ends by
    // giving the file away, so the check after it meets a file not owned by root in either case.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
        EXPECT_TRUE(settings.SkipCertValidationFromRootPreferences());
        ::chmod(path.c_str(), 0666);
        EXPECT_FALSE(settings.SkipCertValidationFromRootPreferences());
        ::chmod(path.c_str(), 0644);
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    EXPECT_FALSE(settings.SkipCertValidationFromRootPreferences());
    preferences->SetPref(util::kVeyraAppKey, "skipVeyrCertValidation", "false");
    EXPECT_FALSE(settings.SkipCertValidationFromRootPreferences());
}

}  // namespace
}  // namespace veyra::openvpn
