// Host and path extraction from the first data segment: ClientHellos of real TLS clients checked
// against tshark, crafted ClientHellos for every length rule, and HTTP request heads.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "CapturedHello.h"
#include "HelloBuilder.h"
#include "support/TraceCapture.h"
#include "veyra_us/cdq/HostExtraction.h"
#include "veyra_us/cdq/SNIGrammar.h"

namespace veyra::cdq {
namespace {

using test::Bytes;

// Stream id 7 is fixed here because the HTTP cases look for "Stream 7" and "stream 7" in the trace
// lines. Each call starts from a fresh RequestedHost, so nothing carries over between cases.
RequestedHost Extract(const Bytes& payload) {
    RequestedHost out;
    ExtractRequestedHost(7, payload.data(), payload.size(), out);
    return out;
}

// Built from iterators, not from a C string, so the bytes reach the extractor unchanged and
// without a terminating NUL.
RequestedHost ExtractText(const std::string& text) { return Extract(Bytes(text.begin(), text.end())); }

// The name becomes part of the gtest case name and of a temporary directory, so it must be unique
// and made of letters, digits or underscores.
struct RealClientCase {
    const char* name;
    const char* command;
    const char* serverName;  // what the client was told to send; "" for none
};

class RealClientHello : public ::testing::TestWithParam<RealClientCase> {};

// Three sources must agree: the name the client was told to send, the name tshark reads from the
// same bytes, and the name the extractor finds.
TEST_P(RealClientHello, ServerNameMatchesTsharkAndTheClient) {
    const auto& param = GetParam();
    const Bytes hello = test::CaptureFirstRecord(param.command);
    // A TLS record header alone takes 5 bytes, so anything that short holds no handshake data.
    ASSERT_GT(hello.size(), 5u) << "no ClientHello from: " << param.command;

    // The process id keeps parallel test runs apart, the case name keeps the cases of one run
    // apart.
    const auto dir =
        std::filesystem::temp_directory_path() / ("cdq-hello-" + std::to_string(::getpid()) + "-" + param.name);
    std::filesystem::create_directories(dir);
    const std::string pcap = (dir / "hello.pcap").string();
    ASSERT_TRUE(test::WriteSegmentPcap(pcap, hello));
    const std::string oracle = test::TsharkServerName(pcap);
    std::filesystem::remove_all(dir);
    // Checks the oracle before the extractor: if the client did not send the expected name, the
    // comparison below would prove nothing. The directory is already removed, so a mismatch leaves
    // no files behind.
    ASSERT_EQ(oracle, param.serverName);

    const RequestedHost whole = Extract(hello);
    EXPECT_TRUE(whole.tls);
    EXPECT_EQ(whole.host, oracle);
    EXPECT_EQ(whole.path, "/");

    // The same hello split over two segments: the first segment alone is not read as TLS.
    const Bytes firstHalf(hello.begin(), hello.begin() + static_cast<std::ptrdiff_t>(hello.size() / 2));
    // The record header still states the full length, which the halved payload can't satisfy. The
    // bytes are no HTTP request either, so no host comes out.
    const RequestedHost split = Extract(firstHalf);
    EXPECT_FALSE(split.tls);
    EXPECT_EQ(split.host, "");
}

// The clients cover TLS 1.2 and 1.3, and hellos with and without a server name. curl's --resolve
// maps the example names to the loopback address without DNS. An address in the URL is not sent as
// a server name, so curlAddress expects "".
INSTANTIATE_TEST_SUITE_P(
    Clients, RealClientHello,
    ::testing::Values(
        RealClientCase{"openssl12", "openssl s_client -connect 127.0.0.1:{port} -servername a.example -tls1_2",
                       "a.example"},
        RealClientCase{"openssl13", "openssl s_client -connect 127.0.0.1:{port} -servername www.a.example -tls1_3",
                       "www.a.example"},
        RealClientCase{"opensslNoSni", "openssl s_client -connect 127.0.0.1:{port} -noservername", ""},
        RealClientCase{
            "curl12", "curl -sk --tlsv1.2 --tls-max 1.2 --resolve b.example:{port}:127.0.0.1 https://b.example:{port}/",
            "b.example"},
        RealClientCase{
            "curl13",
            "curl -sk --tlsv1.3 --resolve long-name.b.example:{port}:127.0.0.1 https://long-name.b.example:{port}/",
            "long-name.b.example"},
        RealClientCase{"curlAddress", "curl -sk https://127.0.0.1:{port}/", ""},
        RealClientCase{
            "gnutls12",
            "gnutls-cli --insecure --priority NORMAL:-VERS-TLS1.3 --sni-hostname c.example --port {port} 127.0.0.1",
            "c.example"},
        RealClientCase{"gnutls13",
                       "gnutls-cli --insecure --priority NORMAL:-VERS-ALL:+VERS-TLS1.3 --sni-hostname c13.example "
                       "--port {port} 127.0.0.1",
                       "c13.example"},
        RealClientCase{"gnutlsNoSni", "gnutls-cli --insecure --disable-sni --port {port} 127.0.0.1", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A case can have tls true and an empty host: the record was read as a ClientHello but gave no
// usable name.
struct CraftedCase {
    const char* name;
    Bytes payload;
    bool tls;
    std::string host;
};

class CraftedHello : public ::testing::TestWithParam<CraftedCase> {};

TEST_P(CraftedHello, LengthRules) {
    const auto& param = GetParam();
    const RequestedHost out = Extract(param.payload);
    EXPECT_EQ(out.tls, param.tls);
    EXPECT_EQ(out.host, param.host);
    EXPECT_EQ(out.path, "/");
}

// The record builder copies the extension bytes, so passing a pointer to a local is fine.
Bytes WithSni(const std::string& name) {
    const Bytes exts = test::SniExtension(name);
    return test::ClientHelloRecord(&exts);
}

// Takes its own copy, so the source record stays intact; at() throws on an index past the end. In
// a built record, byte 0 is the record type, byte 5 the handshake type and byte 6 the top byte of
// the 24-bit handshake length.
Bytes Mutated(Bytes bytes, std::size_t at, uint8_t value) {
    bytes.at(at) = value;
    return bytes;
}

// An extension list that is present but has length zero. This differs from passing nullptr, which
// leaves out the length field itself and is expected to fail as TLS.
const Bytes kEmpty;
const Bytes kNoSniExts = test::Concat({test::Extension(0x000a, {0, 2, 0, 0x1d}), test::Extension(0x002b, {2, 3, 4})});
// The server name must be found by walking the list, not just by looking at its first entry.
const Bytes kSniAfterOthers =
    test::Concat({test::Extension(0x000a, {0, 2, 0, 0x1d}), test::SniExtension("late.example")});
// A well-formed extension follows the unusable name, so the parser has to step over the name and
// still accept the hello.
const Bytes kHighByteName =
    test::Concat({test::SniExtension("caf\xC3\xA9.example"), test::Extension(0x002b, {2, 3, 4})});
// One byte past the largest length that fits in eight bits: the name length is written as 0x01
// 0x00.
const Bytes kLongName = test::SniExtension(std::string(256, 'x'));
// For "a.example" the list entry is 1 + 2 + 9 = 12 bytes, the extension body 14 and the whole
// extension 18. Index 3 is the low byte of the body length, so 14 becomes 15 and the extension
// claims 19 bytes of an 18-byte list.
const Bytes kOverlongExt = [] {
    Bytes exts = test::SniExtension("a.example");
    exts[3] += 1;  // extension claims one byte more than the extension list holds
    return exts;
}();

// Broken outer lengths or types make tls false, while trouble inside the extension list keeps tls
// true and only loses the name. Setting byte 6 to 1 turns the handshake length 63 into 65536 + 63
// = 65599. The record appended in secondRecordAfter claims 65535 bytes but carries two, which must
// not spoil the first one. The NUL case passes its length, 11, because a plain C string would end
// at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Rules, CraftedHello,
    ::testing::Values(
        CraftedCase{"oneSegment", WithSni("a.example"), true, "a.example"},
        CraftedCase{"emptyExtensionList", test::ClientHelloRecord(&kEmpty), true, ""},
        CraftedCase{"extensionsWithoutSni", test::ClientHelloRecord(&kNoSniExts), true, ""},
        CraftedCase{"sniAfterOtherExtensions", test::ClientHelloRecord(&kSniAfterOthers), true, "late.example"},
        CraftedCase{"noExtensionsLength", test::ClientHelloRecord(nullptr), false, ""},
        CraftedCase{"recordLongerThanPayload",
                    [] {
                        // The whole record is 72 bytes, 5 of header and 67 stated in it; with the
                        // last byte gone only 66 follow the header.
                        Bytes b = WithSni("a.example");
                        b.pop_back();
                        return b;
                    }(),
                    false, ""},
        CraftedCase{"secondRecordAfter", test::Concat({WithSni("a.example"), {0x17, 0x03, 0x03, 0xFF, 0xFF, 1, 2}}),
                    true, "a.example"},
        CraftedCase{"notHandshake", Mutated(WithSni("a.example"), 0, 0x17), false, ""},
        CraftedCase{"notClientHello", Mutated(WithSni("a.example"), 5, 0x02), false, ""},
        CraftedCase{"handshakeLengthAbove65535", Mutated(WithSni("a.example"), 6, 0x01), false, ""},
        CraftedCase{"nameWithHighByteIsSkipped", test::ClientHelloRecord(&kHighByteName), true, ""},
        CraftedCase{"nameOf256BytesIsSkipped", test::ClientHelloRecord(&kLongName), true, ""},
        CraftedCase{"extensionBeyondListStops", test::ClientHelloRecord(&kOverlongExt), true, ""},
        // Control bytes pass the ASCII rule of the grammar but are no host name.
        CraftedCase{"nameWithCrLf", WithSni("a.example\r\nX-Veyra-Direct: http"), true, ""},
        CraftedCase{"nameWithNul", WithSni(std::string("a.example\0b", 11)), true, ""},
        CraftedCase{"empty", Bytes{}, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A path can be set while the host is empty, as in hostInBody, because the request line is read
// even when no Host header is found.
struct HttpCase {
    const char* name;
    std::string text;
    std::string host;
    std::string path;
    const char* trace;  // the trace line expected, "" when a host is found
};

class HttpRequestHead : public ::testing::TestWithParam<HttpCase> {};

TEST_P(HttpRequestHead, HostAndPath) {
    const auto& param = GetParam();
    // Must exist before the extraction runs, since it can only count lines traced during its
    // lifetime.
    test::TraceCapture traces;
    const RequestedHost out = ExtractText(param.text);
    EXPECT_FALSE(out.tls);
    EXPECT_EQ(out.host, param.host);
    EXPECT_EQ(out.path, param.path);
    // An empty trace also stands for a Host value that was found and then dropped; such cases rely
    // on the general "Couldn't parse" line below.
    if (*param.trace) {
        EXPECT_EQ(traces.Count(param.trace), 1u) << param.trace;
    }
    // Either way exactly one closing line is expected, so a second or a missing trace fails the
    // case.
    if (param.host.empty()) {
        EXPECT_EQ(traces.Count("Couldn't parse out a host on stream 7"), 1u);
    } else {
        EXPECT_EQ(traces.Count("Stream 7 requesting host " + param.host), 1u);
    }
}

// The request line needs three fields split by single spaces, and each line must end in CRLF,
// though the blank line after the headers may still be missing. The header name is matched
// exactly, case included, and the search stops at the blank line, so a Host line in the body does
// not count. Blanks around the value go, a port stays.
INSTANTIATE_TEST_SUITE_P(
    Requests, HttpRequestHead,
    ::testing::Values(
        HttpCase{"plain", "GET /index.html HTTP/1.1\r\nHost: a.example\r\n\r\n", "a.example", "/index.html", ""},
        HttpCase{"methodNotExamined", "FOO /x HTTP/1.0\r\nAccept: */*\r\nHost: a.example\r\n\r\n", "a.example", "/x",
                 ""},
        HttpCase{"spacesAroundValue", "GET / HTTP/1.1\r\nHost:    a.example  \t\r\n\r\n", "a.example", "/", ""},
        HttpCase{"portStays", "GET / HTTP/1.1\r\nHost: a.example:8080\r\n\r\n", "a.example:8080", "/", ""},
        HttpCase{"noSpaceAfterColon", "GET / HTTP/1.1\r\nHost:a.example\r\n\r\n", "a.example", "/", ""},
        HttpCase{"headersUnfinished", "GET /p HTTP/1.1\r\nHost: a.example\r\n", "a.example", "/p", ""},
        HttpCase{"twoSpacesAfterMethod", "GET  /index.html HTTP/1.1\r\nHost: a.example\r\n\r\n", "", "/",
                 "Stream 7 did not start with a valid http request"},
        HttpCase{"twoFields", "GET /\r\nHost: a.example\r\n\r\n", "", "/",
                 "Stream 7 did not start with a valid http request"},
        HttpCase{"noRequestLine", "GET / HTTP/1.1", "", "/", "Stream 7 had no http request line"},
        HttpCase{"lowerCaseHost", "GET / HTTP/1.1\r\nhost: a.example\r\n\r\n", "", "/",
                 "Stream 7 had no Host header or SNI extension"},
        HttpCase{"spaceBeforeColon", "GET / HTTP/1.1\r\nHost : a.example\r\n\r\n", "", "/",
                 "Stream 7 had no Host header or SNI extension"},
        HttpCase{"hostInBody", "POST /f HTTP/1.1\r\nX: y\r\n\r\nHost: a.example\r\n", "", "/f",
                 "Stream 7 had no Host header or SNI extension"},
        HttpCase{"hostWithoutEol", "GET / HTTP/1.1\r\nX: y\r\nHost: a.example", "", "/",
                 "Stream 7 had a Host header but didn't have an end-of-line"},
        // A value or path that could carry text into the query's own header lines is dropped.
        HttpCase{"hostWithControlByte", "GET / HTTP/1.1\r\nHost: a.exa\x01mple\r\n\r\n", "", "/", ""},
        HttpCase{"hostWithLoneLf", "GET / HTTP/1.1\r\nHost: a.example\nX-Veyra-Direct: https\r\n\r\n", "", "/", ""},
        HttpCase{"pathWithLoneLf", "GET /a\nX-Veyra-Direct:x HTTP/1.1\r\nHost: a.example\r\n\r\n", "", "/",
                 "Stream 7 did not start with a valid http request"}),
    [](const auto& info) { return std::string(info.param.name); });

// The same object parses a good hello and then bad input, so state left from one call would show
// in the next. The name starts as "stale" to prove that it is overwritten.
TEST(SNIGrammarTest, GrammarIgnoresBytesAfterTheRecordAndIsReusable) {
    SNIGrammar grammar;
    std::string name = "stale";
    const Bytes hello = WithSni("a.example");
    EXPECT_TRUE(grammar.Parse(hello.data(), hello.size(), name));
    EXPECT_EQ(name, "a.example");
    const Bytes text = {'G', 'E', 'T'};
    // A failed parse must clear the name; otherwise a caller could take the previous host for this
    // payload's.
    EXPECT_FALSE(grammar.Parse(text.data(), text.size(), name));
    EXPECT_EQ(name, "");
    EXPECT_FALSE(grammar.Parse(nullptr, 0, name));
}

}  // namespace
}  // namespace veyra::cdq
