/*
 * Runs the client-side TLS engine against real openssl s_server processes and, for the state
 * checks, against hand-made buffers with no peer. A handshake test starts a server with one named
 * test certificate, initializes an engine, and lets RunHandshake carry records between the engine
 * and a relay on the server's port. Results are judged by the return value, the error code and the
 * trace lines collected by the fixture's log. The engine has to be initialized and then connected
 * before it accepts records, and a further session on the same engine starts with another
 * Initialize.
 */
#include <gtest/gtest.h>

#include <boost/asio/ssl/error.hpp>

#include "fake/syslog/RecordingSystemLog.h"
#include "logging/TraceLog.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/tls_us/SSLConnection.h"
#include "util/tls_us/TlsTestSupport.h"

namespace veyra::util::crypto {
namespace {

using boost::system::error_code;
using test::BufferOf;
using test::RecordRelay;
using test::SServer;

// Error codes compare by category as well as value, so an OpenSSL error with the same number does
// not pass for one of these.
const error_code kInvalidState = MakeErrorCode(eTunnelInvalidState);
const error_code kBadCertificate = MakeErrorCode(eInvalidServerCertificate);

// The certificates are shared by a whole suite, while the log is a member and therefore starts
// empty for each test. That is why a test can expect a line to be absent without seeing output
// from an earlier one.
class SSLConnectionTest : public ::testing::Test {
protected:
    // GoogleTest calls this once per suite, and the parameterized suites below inherit it, so each
    // suite makes and deletes its own certificates instead of repeating the work for every test.
    static void SetUpTestSuite() { s_pki = new test::TestPki(); }
    static void TearDownTestSuite() {
        delete s_pki;
        s_pki = nullptr;
    }

    // A fatal failure here skips the test body but still runs TearDown, so TearDown must cope with
    // a sink that was not installed yet.
    void SetUp() override {
        ASSERT_TRUE(s_pki->Ready()) << "openssl could not make the test certificates";
        logging::SetTraceSink(&m_log);
        logging::TraceEnabled() = true;
    }
    // The sink points into this fixture object, so it has to be taken out before the object is
    // destroyed; tracing is switched off first, the reverse of the order in SetUp.
    void TearDown() override {
        logging::TraceEnabled() = false;
        logging::SetTraceSink(nullptr);
    }

    // The default entry starts with a dot and stands for hosts below that domain, such as
    // pod1.dp.example.com. Trust comes from the CA file of the test certificates.
    std::unique_ptr<SSLConnection> MakeEngine(std::vector<std::string> names = {".dp.example.com"}) {
        return SSLConnection::Create(names, TlsTrustAnchors{s_pki->CaFile(), {}});
    }

    // Expectations may give just a fragment of a line, as with the ready message, which is checked
    // up to the version and without its closing bracket.
    bool Logged(const std::string& text) const { return !m_log.LinesContaining(text).empty(); }

    static test::TestPki* s_pki;
    platform::RecordingSystemLog m_log;
};

test::TestPki* SSLConnectionTest::s_pki = nullptr;

// ---- full handshakes and application data against openssl s_server ----

struct ProtocolCase {
    // Passed to s_server as is, so the server decides the protocol version; the other member is
    // the spelling expected in the engine's log.
    const char* option;
    const char* version;
};

class SSLConnectionHandshakeTest : public SSLConnectionTest, public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(SSLConnectionHandshakeTest, CompletesHandshakeAndCarriesDataBothWays) {
    SServer server(*s_pki, "good", {GetParam().option});
    // Port 0 means there is no server to reach, so the test ends here instead of failing later in
    // the handshake with a less clear message.
    ASSERT_NE(server.Port(), 0);
    auto engine = MakeEngine();
    ASSERT_FALSE(engine->Initialize(false));
    EXPECT_FALSE(engine->IsConnected());

    RecordRelay relay(server.Port());
    ASSERT_TRUE(relay.Connected());
    error_code error;
    ASSERT_TRUE(test::RunHandshake(*engine, relay, error)) << error.message();
    EXPECT_FALSE(error);
    EXPECT_TRUE(Logged(std::string("TLS Connection - ready (") + GetParam().version));
    EXPECT_TRUE(Logged("Subject name was valid"));

    // The server answers with each line reversed and the newline kept last, so a correct reply
    // proves both encryption of outgoing data and decryption of incoming data. The second line
    // shows that the session carries on after the first exchange.
    EXPECT_EQ(test::ExchangeLine(*engine, relay, "hello veyr", error), "ryev olleh\n");
    EXPECT_FALSE(error);
    EXPECT_EQ(test::ExchangeLine(*engine, relay, "second line", error), "enil dnoces\n");

    EXPECT_TRUE(engine->Disconnect(error, true));
    EXPECT_FALSE(engine->IsConnected());
}

// GoogleTest allows only letters, digits and underscores in these names, so the leading dash is
// skipped: -tls1_2 becomes tls1_2.
INSTANTIATE_TEST_SUITE_P(Versions, SSLConnectionHandshakeTest,
                         ::testing::Values(ProtocolCase{"-tls1_2", "TLSv1.2"}, ProtocolCase{"-tls1_3", "TLSv1.3"}),
                         [](const auto& info) { return std::string(info.param.option + 1); });

TEST_F(SSLConnectionTest, ServerNamesMatchWithoutRegardToCase) {
    SServer server(*s_pki, "upper", {"-tls1_3"});
    auto engine = MakeEngine({".DP.example.com"});
    ASSERT_FALSE(engine->Initialize(false));
    RecordRelay relay(server.Port());
    error_code error;
    EXPECT_TRUE(test::RunHandshake(*engine, relay, error)) << error.message();
}

// The star is not expanded: the logged name is *.dp.example.com, which still ends in the
// configured .dp.example.com.
TEST_F(SSLConnectionTest, AcceptsAWildcardCertificateOfTheDomain) {
    SServer server(*s_pki, "wildcard", {"-tls1_3"});
    auto engine = MakeEngine();
    ASSERT_FALSE(engine->Initialize(false));
    RecordRelay relay(server.Port());
    error_code error;
    EXPECT_TRUE(test::RunHandshake(*engine, relay, error)) << error.message();
    EXPECT_TRUE(Logged("Server Certificate subject name: *.dp.example.com"));
}

TEST_F(SSLConnectionTest, CommonNameIsCheckedWhenTheSubjectSummaryDoesNotMatch) {
    // First DNS name other.example.org, common name pod1.dp.example.com (also listed second).
    SServer server(*s_pki, "cnonly", {"-tls1_2"});
    auto engine = MakeEngine();
    ASSERT_FALSE(engine->Initialize(false));
    RecordRelay relay(server.Port());
    error_code error;
    EXPECT_TRUE(test::RunHandshake(*engine, relay, error)) << error.message();
    // Both lines matter: the first shows that the summary held a name outside the domain, the
    // second that the common name then decided the match.
    EXPECT_TRUE(Logged("Server Certificate subject name: other.example.org"));
    EXPECT_TRUE(Logged("Common name is valid: pod1.dp.example.com"));
}

// The second server speaks TLS 1.2 after a TLS 1.3 session, so success also shows that the first
// session's version does not stick to the engine.
TEST_F(SSLConnectionTest, RenegotiatesOnTheSameEngine) {
    SServer first(*s_pki, "good", {"-tls1_3"});
    SServer second(*s_pki, "good", {"-tls1_2"});
    auto engine = MakeEngine();
    error_code error;
    ASSERT_FALSE(engine->Initialize(false));
    {
        RecordRelay relay(first.Port());
        ASSERT_TRUE(test::RunHandshake(*engine, relay, error)) << error.message();
    }
    // A leftover error is planted so that the check after Disconnect proves it was cleared, not
    // merely left unset.
    error = MakeErrorCode(eTimeout);
    EXPECT_TRUE(engine->Disconnect(error, false));
    EXPECT_FALSE(error);
    EXPECT_FALSE(engine->IsConnected());
    ASSERT_FALSE(engine->Initialize(false));
    RecordRelay relay(second.Port());
    ASSERT_TRUE(test::RunHandshake(*engine, relay, error)) << error.message();
    EXPECT_EQ(test::ExchangeLine(*engine, relay, "again", error), "niaga\n");
}

// ---- certificate refusals ----

struct RefusalCase {
    const char* certificate;
    const char* protocol;
    const char* logLine;
    // A second expected log line, or an empty string when the case has none; the test then skips
    // that check.
    const char* detail;
};

class SSLConnectionRefusalTest : public SSLConnectionTest, public ::testing::WithParamInterface<RefusalCase> {};

// All the cases end in the same error code, so only the log lines tell a wrong name from an
// untrusted or expired chain.
TEST_P(SSLConnectionRefusalTest, RefusesTheCertificateWithItsOwnReason) {
    SServer server(*s_pki, GetParam().certificate, {GetParam().protocol});
    auto engine = MakeEngine();
    ASSERT_FALSE(engine->Initialize(false));
    RecordRelay relay(server.Port());
    error_code error;
    EXPECT_FALSE(test::RunHandshake(*engine, relay, error));
    EXPECT_EQ(error, kBadCertificate);
    EXPECT_FALSE(engine->IsConnected());
    EXPECT_TRUE(Logged(GetParam().logLine)) << GetParam().logLine;
    if (*GetParam().detail) {
        EXPECT_TRUE(Logged(GetParam().detail)) << GetParam().detail;
    }

    // The refusal stays: every later read reports it, also after a new Initialize and Connect.
    AutoBuffer buffer = BufferOf("x");
    // The error is cleared before each call, so a match afterwards shows that this very call
    // reported the refusal again.
    error.clear();
    EXPECT_FALSE(engine->ReadTlsRecords(buffer, error));
    EXPECT_EQ(error, kBadCertificate);
    // Initialize and Connect still succeed on an engine that refused a certificate; the refusal
    // comes back from the calls that read or process records. A caller therefore cannot take a
    // successful Connect as a sign that the refusal is gone.
    ASSERT_FALSE(engine->Initialize(false));
    ASSERT_TRUE(engine->Connect(error));
    error.clear();
    EXPECT_FALSE(engine->ReadTlsRecords(buffer, error));
    EXPECT_EQ(error, kBadCertificate);
    buffer = BufferOf("\x16\x03\x03\x00\x00");
    error.clear();
    EXPECT_FALSE(engine->ProcessPacketMessage(buffer, error));
    EXPECT_EQ(error, kBadCertificate);
}

// The first case fails on the name, as pod1.other.example.org is not below .dp.example.com. The
// other two fail on the chain, and their details are OpenSSL's own verification messages.
INSTANTIATE_TEST_SUITE_P(
    Certificates, SSLConnectionRefusalTest,
    ::testing::Values(
        RefusalCase{"wrongname", "-tls1_3",
                    "Server certificate in TLS handshake was not a known server name: pod1.other.example.org", ""},
        RefusalCase{"untrusted", "-tls1_2", "Certificate chain is NOT trusted!",
                    "Connection error description: unable to get local issuer certificate"},
        RefusalCase{"expired", "-tls1_3", "Certificate chain is NOT trusted!",
                    "Connection error description: certificate has expired"}),
    [](const auto& info) { return std::string(info.param.certificate); });

// The leading dot asks for something in front of the domain. The host pod1.dp.example.com has 19
// characters and the entry here 20, so the host cannot end in it.
TEST_F(SSLConnectionTest, ADomainNameItselfIsNotInTheDomain) {
    SServer server(*s_pki, "good", {"-tls1_3"});
    auto engine = MakeEngine({".pod1.dp.example.com"});
    ASSERT_FALSE(engine->Initialize(false));
    RecordRelay relay(server.Port());
    error_code error;
    EXPECT_FALSE(test::RunHandshake(*engine, relay, error));
    EXPECT_EQ(error, kBadCertificate);
}

// Name and chain are both unacceptable here, so the handshake can succeed only if neither is
// enforced.
TEST_F(SSLConnectionTest, AcceptAnyCertificateSkipsNameAndChain) {
    SServer server(*s_pki, "untrusted", {"-tls1_3"});
    auto engine = MakeEngine({".nowhere.example"});
    ASSERT_FALSE(engine->Initialize(true));
    RecordRelay relay(server.Port());
    error_code error;
    ASSERT_TRUE(test::RunHandshake(*engine, relay, error)) << error.message();
    EXPECT_TRUE(Logged("**Allowing all certificates for tunnel connections**"));
    // The missing line shows that the usual name check did not run, rather than that it ran and
    // passed.
    EXPECT_FALSE(Logged("Server Certificate subject name"));
    EXPECT_EQ(test::ExchangeLine(*engine, relay, "abc", error), "cba\n");
}

struct PeerVerifiedCase {
    const char* certificate;
    bool acceptAny;
    // The expected answer of IsPeerVerified, which is separate from whether the handshake was
    // allowed to succeed.
    bool verified;
};

class SSLConnectionPeerVerifiedTest : public SSLConnectionTest,
                                      public ::testing::WithParamInterface<PeerVerifiedCase> {};

// Accepting any certificate still tells whether the server proved its identity, so that secrets
// can be withheld from one that did not.
TEST_P(SSLConnectionPeerVerifiedTest, TellsWhetherTheServerCertificateVerified) {
    SServer server(*s_pki, GetParam().certificate, {"-tls1_3"});
    auto engine = MakeEngine();
    EXPECT_FALSE(engine->IsPeerVerified());
    ASSERT_FALSE(engine->Initialize(GetParam().acceptAny));
    RecordRelay relay(server.Port());
    error_code error;
    ASSERT_TRUE(test::RunHandshake(*engine, relay, error)) << error.message();
    EXPECT_EQ(engine->IsPeerVerified(), GetParam().verified);
    // The answer outlives Disconnect and is reset by the next Initialize, so a caller who needs it
    // has to read it before starting the engine again.
    EXPECT_TRUE(engine->Disconnect(error, false));
    EXPECT_EQ(engine->IsPeerVerified(), GetParam().verified);  // the last handshake's answer
    ASSERT_FALSE(engine->Initialize(GetParam().acceptAny));
    EXPECT_FALSE(engine->IsPeerVerified());
}

// The good certificate counts as verified in both modes, so the answer follows the certificate and
// not the mode. The bad ones appear only with acceptAny, because without it the handshake this
// test requires would be refused.
INSTANTIATE_TEST_SUITE_P(Certificates, SSLConnectionPeerVerifiedTest,
                         ::testing::Values(PeerVerifiedCase{"good", false, true}, PeerVerifiedCase{"good", true, true},
                                           PeerVerifiedCase{"untrusted", true, false},
                                           PeerVerifiedCase{"wrongname", true, false},
                                           PeerVerifiedCase{"expired", true, false}),
                         [](const auto& info) {
                             // The good certificate is listed twice and test names must be unique,
                             // so the mode is added: good and goodAcceptAny.
                             return std::string(info.param.certificate) + (info.param.acceptAny ? "AcceptAny" : "");
                         });

TEST_F(SSLConnectionTest, TheSystemTrustStoreDoesNotKnowTheTestCa) {
    SServer server(*s_pki, "good", {"-tls1_3"});
    // No trust anchors are passed, unlike in MakeEngine. Certificate and domain are the pair that
    // succeeds elsewhere, so the refusal can only come from the missing trust.
    auto engine = SSLConnection::Create({".dp.example.com"});
    ASSERT_FALSE(engine->Initialize(false));
    RecordRelay relay(server.Port());
    error_code error;
    EXPECT_FALSE(test::RunHandshake(*engine, relay, error));
    EXPECT_EQ(error, kBadCertificate);
}

// ---- protocol failures ----

TEST_F(SSLConnectionTest, RefusesServersBelowTls12) {
    // OpenSSL can rule out TLS 1.1 at higher security levels; level 0 lets the server offer it, so
    // that it is the engine that turns the version down.
    SServer server(*s_pki, "good", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
    auto engine = MakeEngine();
    ASSERT_FALSE(engine->Initialize(false));
    RecordRelay relay(server.Port());
    error_code error;
    EXPECT_FALSE(test::RunHandshake(*engine, relay, error));
    // Only the category is checked, which separates a protocol failure from a certificate refusal
    // without tying the test to one OpenSSL reason code.
    EXPECT_EQ(error.category(), boost::asio::error::get_ssl_category()) << error.message();
    EXPECT_NE(error, kBadCertificate);
}

TEST_F(SSLConnectionTest, GarbageFromThePeerFailsTheSessionForGood) {
    auto engine = MakeEngine();
    ASSERT_FALSE(engine->Initialize(false));
    error_code error;
    ASSERT_TRUE(engine->Connect(error));
    // The client's first message is taken out before the reply is fed in, as in a real exchange.
    AutoBuffer hello;
    ASSERT_TRUE(engine->ReadTlsRecords(hello, error));
    AutoBuffer garbage = BufferOf("HTTP/1.1 400 Bad Request\r\n\r\n");
    EXPECT_FALSE(engine->ProcessPacketMessage(garbage, error));
    EXPECT_EQ(error.category(), boost::asio::error::get_ssl_category());
    // The input is used up even though processing failed, so the caller cannot feed the same bytes
    // again from this buffer.
    EXPECT_TRUE(garbage.Empty());
    // Different input afterwards must give the identical error: the session keeps its first
    // failure.
    const error_code first = error;
    AutoBuffer more = BufferOf("\x16\x03\x03\x00\x01\x00");
    EXPECT_FALSE(engine->ProcessPacketMessage(more, error));
    EXPECT_EQ(error, first);
}

// ---- operations by state ----

TEST_F(SSLConnectionTest, OperationsBeforeInitialize) {
    auto engine = MakeEngine();
    error_code error;
    EXPECT_FALSE(engine->Connect(error));
    EXPECT_EQ(error, kInvalidState);

    AutoBuffer data = BufferOf("keep");
    // Reading without a session is a successful no-op that leaves the buffer's contents alone,
    // while the other record operations fail with the invalid state error.
    error.clear();
    EXPECT_TRUE(engine->ReadTlsRecords(data, error));
    EXPECT_EQ(data.ToString(), "keep");
    EXPECT_FALSE(error);

    EXPECT_FALSE(engine->PreparePacketMessage(data, error));
    EXPECT_EQ(error, kInvalidState);
    EXPECT_TRUE(Logged("TLS Connection is not open"));
    EXPECT_FALSE(engine->ProcessPacketMessage(data, error));
    EXPECT_EQ(error, kInvalidState);
    EXPECT_FALSE(engine->IsConnected());

    // The error still holds the invalid state from the calls above, so this also shows that
    // Disconnect succeeds and clears it with no session to end.
    EXPECT_TRUE(engine->Disconnect(error, false));
    EXPECT_FALSE(error);
}

// Initialize alone does not open the session: until Connect, reading leaves the buffer alone and
// processing is refused.
TEST_F(SSLConnectionTest, ConnectProducesTheClientHelloOnce) {
    auto engine = MakeEngine();
    ASSERT_FALSE(engine->Initialize(false));
    error_code error;
    AutoBuffer data = BufferOf("untouched");
    EXPECT_TRUE(engine->ReadTlsRecords(data, error));  // not connected yet
    EXPECT_EQ(data.ToString(), "untouched");
    EXPECT_FALSE(engine->ProcessPacketMessage(data, error));
    EXPECT_EQ(error, kInvalidState);

    error.clear();
    ASSERT_TRUE(engine->Connect(error));
    AutoBuffer hello;
    ASSERT_TRUE(engine->ReadTlsRecords(hello, error));
    ASSERT_GT(hello.Size(), 5u);
    EXPECT_EQ(hello.Get8bitField(0), 0x16);  // handshake record
    EXPECT_EQ(hello.Get8bitField(5), 0x01);  // ClientHello
    // The length field at offset 3 does not count the 5 header bytes, so a value of 512 needs a
    // buffer of 517. Equality means the output is exactly one record, with nothing after it.
    EXPECT_EQ(hello.Get16bitField(3, true) + 5u, hello.Size());

    // Once connected, a read replaces the buffer's contents even when no records are waiting, so
    // the old text disappears; before Connect it was kept.
    AutoBuffer nothing = BufferOf("old");
    EXPECT_TRUE(engine->ReadTlsRecords(nothing, error));
    EXPECT_TRUE(nothing.Empty());

    // Application data is refused until the handshake is complete, even though Connect has already
    // succeeded.
    AutoBuffer plaintext = BufferOf("too early");
    EXPECT_FALSE(engine->PreparePacketMessage(plaintext, error));
    EXPECT_EQ(error, kInvalidState);
    EXPECT_TRUE(Logged("TLS Handshake is not completed"));
}

TEST_F(SSLConnectionTest, DisconnectClearsTheErrorAndEndsTheSession) {
    auto engine = MakeEngine();
    ASSERT_FALSE(engine->Initialize(false));
    error_code error;
    ASSERT_TRUE(engine->Connect(error));
    error = MakeErrorCode(eTimeout);
    EXPECT_TRUE(engine->Disconnect(error, true));
    EXPECT_FALSE(error);
    EXPECT_TRUE(Logged("Disconnecting local TLS connection"));
    // After Disconnect the engine refuses records just as it did before its first Connect.
    AutoBuffer data = BufferOf("x");
    EXPECT_FALSE(engine->ProcessPacketMessage(data, error));
    EXPECT_EQ(error, kInvalidState);
}

}  // namespace
}  // namespace veyra::util::crypto
