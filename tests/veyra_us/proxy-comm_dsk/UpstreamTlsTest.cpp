// The TLS bridge to the concentrator against a real TLS server with certificates made at test
// time: trusted roots, the service's names, the server name sent, TLS 1.2 at least.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/TestSupport.h"
#include "support/TraceCapture.h"
#include "tests/veyra_us/proxy-comm_dsk/BridgeFixture.h"
#include "tests/veyra_us/proxy-comm_dsk/PeerProcess.h"
#include "util/http_us/AsioHttpTransport.h"
#include "veyra_us/proxy-comm_dsk/UpstreamTls.h"

namespace veyra::proxycomm {
namespace {

using namespace proxycomm::test;
using ::testing::HasSubstr;
using veyra::test::TempDir;
using veyra::test::TraceCapture;

// Puts a real bridge between a plain HTTP client and a TLS server run as a Python process. A test
// starts the server with one certificate from the key set shared by the suite, sends one request
// through the bridge, and judges the outcome by the client's bytes, the captured trace and the
// server's own log. The trusted roots are a static setting of the transport, so they are set
// before each test and cleared after it. Port and log files carry a run number, which lets one
// test start several servers in turn.
class UpstreamTlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_pki = new TempDir();
        // The pointer is set before this check, so the directory is still deleted by
        // TearDownTestSuite when the script fails.
        ASSERT_EQ(veyra::test::RunProgram({PeersDir() + "/make_test_pki.sh", s_pki->Path().string()}), 0);
    }
    static void TearDownTestSuite() {
        delete s_pki;
        s_pki = nullptr;
    }
    void SetUp() override { util::http::impl::AsioHttpsTransport::SetTrustedRootsFile(s_pki->File("ca.pem")); }
    void TearDown() override { util::http::impl::AsioHttpsTransport::SetTrustedRootsFile(""); }

    // A TLS server with the named certificate; its port.
    uint16_t StartServer(const std::string& certificate, const std::string& maxVersion = "") {
        // Counted before any file name is built: the first server writes port-1 and log-1, the
        // second port-2 and log-2. Without a new number, the wait below would find the previous
        // server's port file and return a stale port.
        ++m_run;
        std::vector<std::string> args = {"/usr/bin/python3",
                                         PeersDir() + "/tls_upstream.py",
                                         "--cert",
                                         s_pki->File(certificate + ".pem"),
                                         "--key",
                                         s_pki->File(certificate + ".key"),
                                         "--port-file",
                                         File("port"),
                                         "--log",
                                         File("log")};
        if (!maxVersion.empty()) args.insert(args.end(), {"--max-version", maxVersion});
        m_server = std::make_unique<PeerProcess>(args);
        const std::string port = WaitForFile(File("port"));
        // Zero stands for a server that never wrote its port; callers must check for it before
        // they connect.
        return port.empty() ? 0 : static_cast<uint16_t>(std::stoi(port));
    }
    std::string ServerLog() {
        // The log is written by another process and may lag behind the client's answer. After
        // three seconds an empty log is returned as it is, and the caller's expectation then
        // fails.
        WaitFor([this] { return !veyra::test::ReadFile(File("log")).empty(); }, 3000ms);
        return veyra::test::ReadFile(File("log"));
    }
    std::string File(const std::string& name) const { return m_dir.File(name + "-" + std::to_string(m_run)); }

    static BridgeEnvironment Environment() {
        BridgeEnvironment environment;
        environment.sessionToken = [] { return "tls-token"; };
        // The two lists are separate rules: svc-cn.test is only in the common name list, so a
        // certificate accepted for cn.svc-cn.test shows that the second list was used.
        environment.tls.serviceDomains = {"svc.test", "svc2.test", "svc3.test", "svc4.test", "svc5.test"};
        environment.tls.commonNameDomains = {"svc-cn.test", "svc2.test"};
        environment.tls.serverName = "concentrator.svc.test";
        return environment;
    }

    // One request through a TLS bridge; what the client receives.
    std::string Request(uint16_t serverPort, BridgeEnvironment environment) {
        // The proxy is declared before the client, so the client's connection is closed before the
        // proxy is torn down.
        RunningProxy proxy({boost::asio::ip::address_v4::loopback(), serverPort}, std::move(environment));
        Client client(proxy.Port());
        EXPECT_TRUE(client.Send("GET http://o/ HTTP/1.1\r\nHost: o\r\n\r\n"));
        return client.ReadAll(5000ms);
    }

    static TempDir* s_pki;
    TempDir m_dir;
    int m_run = 0;
    std::unique_ptr<PeerProcess> m_server;
};

TempDir* UpstreamTlsTest::s_pki = nullptr;

TEST_F(UpstreamTlsTest, ServiceCertificateIsAcceptedAndTheServerNameSent) {
    TraceCapture trace;
    const uint16_t port = StartServer("good");
    ASSERT_NE(port, 0);
    EXPECT_THAT(Request(port, Environment()), HasSubstr("200 OK"));
    const std::string log = ServerLog();
    EXPECT_THAT(log, HasSubstr("\"sni\": \"concentrator.svc.test\""));
    // The log holds line ends in escaped form, hence the doubled backslashes. The two line ends
    // after the token show that this is the last header of the request.
    EXPECT_THAT(log, HasSubstr("X-Ferrant-Authorization: tls-token\\r\\n\\r\\n"));
    EXPECT_GE(trace.Count("subjectAltName was valid"), 1u);
}

TEST_F(UpstreamTlsTest, CertificateChecksRefuseWhatTheServiceDidNotIssue) {
    struct Case {
        const char* certificate;
        bool accepted;
        // Accepted cases use this field too, for the line that tells which rule let the
        // certificate through.
        const char* line;  // the log line of the refusal
        bool skipNames = false;
    };
    // The certificate cnother appears twice: refused while names are checked, accepted once that
    // check is skipped. The certificate untrusted is refused both ways.
    const std::vector<Case> cases = {
        {"wildcard", true, "subjectAltName was valid"},
        {"cnonly", true, "CN was cn.svc-cn.test"},
        {"inside", false, "Cert's dns name was missing or invalid"},
        {"cnother", false, "Cert's dns name was missing or invalid"},
        {"untrusted", false, "Server's certificate failed validation at depth"},
        {"cnother", true, "Skip VerifyCertificate", true},
        {"untrusted", false, "Skip VerifyCertificate", true},  // the chain check still decides
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.certificate);
        // A fresh capture for each case, so that a line traced for an earlier certificate cannot
        // satisfy the count.
        TraceCapture trace;
        const uint16_t port = StartServer(c.certificate);
        ASSERT_NE(port, 0);
        auto environment = Environment();
        if (c.skipNames) environment.skipCertValidation = [] { return true; };
        const std::string answer = Request(port, environment);
        if (c.accepted) {
            EXPECT_THAT(answer, HasSubstr("200 OK"));
        } else {
            // The client gets no bytes at all, not even an HTTP error answer.
            EXPECT_EQ(answer, "");
            EXPECT_GE(trace.Count("Handshake error"), 1u);
        }
        EXPECT_GE(trace.Count(c.line), 1u) << c.line;
        // Ends this server before the next turn; a plain assignment in StartServer would create
        // the new process first and drop the old one afterwards.
        m_server.reset();
    }
}

TEST_F(UpstreamTlsTest, SystemStoreDoesNotTrustATestRoot) {
    // Undoes the root set in SetUp. The server presents the same certificate that the first test
    // accepts, so the refusal can only come from the missing root.
    util::http::impl::AsioHttpsTransport::SetTrustedRootsFile("");
    TraceCapture trace;
    const uint16_t port = StartServer("good");
    ASSERT_NE(port, 0);
    EXPECT_EQ(Request(port, Environment()), "");
    EXPECT_GE(trace.Count("Server's certificate failed validation at depth"), 1u);
}

TEST_F(UpstreamTlsTest, ServerBelowTls12IsRefused) {
    TraceCapture trace;
    // The certificate is a good one, which leaves the protocol version as the reason for the
    // refusal.
    const uint16_t port = StartServer("good", "1.1");
    ASSERT_NE(port, 0);
    EXPECT_EQ(Request(port, Environment()), "");
    EXPECT_GE(trace.Count("Handshake error"), 1u);
    EXPECT_THAT(ServerLog(), HasSubstr("error"));
}

// A match needs a label boundary: evilsvc.test ends in the letters of svc.test but is another
// domain. Case is ignored, a wildcard counts as a name below the domain, and a listed domain may
// start with a dot.
TEST(ServiceDomainTest, NamesMatchTheDomainOrBelowIt) {
    const std::vector<std::string> domains = {"svc.test", ".dot.test"};
    for (const auto& [name, match] : std::vector<std::pair<std::string, bool>>{{"svc.test", true},
                                                                               {"A.SVC.TEST", true},
                                                                               {"*.svc.test", true},
                                                                               {"x.dot.test", true},
                                                                               {"evilsvc.test", false},
                                                                               {"svc.test.evil", false},
                                                                               {"test", false},
                                                                               {"", false}})
        EXPECT_EQ(MatchesServiceDomain(name, domains), match) << name;
}

}  // namespace
}  // namespace veyra::proxycomm
