// Bearer and enrollment tokens: deciphering "et", the enrollment exchange against a real HTTPS
// server on 127.0.0.1, the bearer-token file and the reasons for lookup version 1.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "ConfigTestFixture.h"
#include "config/ConfigCoordinatorTesting.h"
#include "config/ConfigStore.h"
#include "linux/urlsession/CurlUrlSession.h"
#include "util/crypto_us/Encoding.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/http-courier_us_apl/HttpCourier.h"
#include "util/http_us/HttpTypes.h"
#include "util/obfuscation_us/Obfuscation.h"

namespace veyra::config {
namespace {

// Returns the command's standard output without its trailing line ends, so that it can be compared
// directly with a string. A failing command is recorded as a test failure, but the output read so
// far is still returned.
std::string Shell(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[512];
    while (pipe && std::fgets(buffer, sizeof(buffer), pipe)) out += buffer;
    if (pipe) {
        // For a pipeline this is the exit status of its last command, so a failure further left
        // shows up only in the output.
        EXPECT_EQ(::pclose(pipe), 0) << command;
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

std::string TokenHex(const std::string& bytes) {
    static const char* kHex = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps both table indexes within 0 to 15: byte 0xC3 gives 12 and 3, hence
    // "c3". A signed char could be negative and index before the table.
    for (unsigned char c : bytes) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

// What `openssl enc -aes-256-ecb` with the key makes of the bytes, in URL-safe Base64.
std::string Encipher(const std::string& keyHex, const std::string& printfBytes) {
    // The bytes serve as the format string of printf, so binary values are written as octal
    // escapes, and a percent sign or single quote would not come through unchanged. openssl pads
    // the last block by default, and -w0 stops basenc from breaking the result into lines.
    return Shell("printf '" + printfBytes + "' | openssl enc -aes-256-ecb -K " + keyHex + " | basenc --base64url -w0");
}

// A file that does not exist gives an empty string. Peer::Start relies on this while it polls, and
// so do tests that expect no request to have been logged.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A process of the test's own (its own process group), killed with the test.
class Peer {
public:
    ~Peer() { Stop(); }
    // Starts the command in dir and waits for "PORT <n>" in its output; returns n.
    uint16_t Start(const std::vector<std::string>& argv, const std::string& dir) {
        const std::string output = dir + "/peer.out";
        m_pid = ::fork();
        // The child becomes leader of its own process group, which lets Stop reach anything the
        // command starts. On failure it leaves through _exit, so the copied test process runs no
        // exit handlers and flushes no inherited buffers.
        if (m_pid == 0) {
            ::setpgid(0, 0);
            if (::chdir(dir.c_str()) != 0) ::_exit(127);
            if (!std::freopen(output.c_str(), "w", stdout)) ::_exit(127);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string text = ReadText(output);
            // The number counts only once its line has ended, because a read may catch half of it:
            // "PORT 54" could be the start of "PORT 54321". The 5 skips "PORT " and stoi stops at
            // the line end.
            if (const auto at = text.find("PORT ");
                at != std::string::npos && text.find('\n', at) != std::string::npos) {
                return static_cast<uint16_t>(std::stoi(text.substr(at + 5)));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Zero means that no port was seen within 20 seconds. A command that exits early is not
        // noticed sooner, and its process still has to be reaped by Stop.
        return 0;
    }
    void Stop() {
        // Covers a peer never started, a failed fork and a second Stop. Without it, 0 would make
        // kill address the test's own process group, and -1 every process it may signal.
        if (m_pid <= 0) return;
        ::kill(-m_pid, SIGKILL);
        ::kill(m_pid, SIGKILL);
        // Both the group and the process were signalled because the child may not have reached
        // setpgid yet. Waiting reaps it, so the peer is gone when Stop returns.
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

class ConfigTokensTest : public test::ConfigTestBase {};

TEST_F(ConfigTokensTest, KeyDerivationMatchesPythonPbkdf2) {
    std::string key;
    // The calls return an error code that is false on success, hence ASSERT_FALSE. The expected
    // value below takes the decimal text of the customer ID as its password, not its binary form.
    ASSERT_FALSE(ConfigCoordinator::DecryptionKeyFromCustId(123456, key));
    const std::string expected = Shell(
        "python3 -c \"import hashlib;print(hashlib.pbkdf2_hmac('sha256',b'123456',b'veyra-enrollment-token',10000,32)"
        ".hex())\"");
    EXPECT_EQ(TokenHex(key), expected);
}

TEST_F(ConfigTokensTest, EnrollmentTokenDeciphersFromOpensslOutput) {
    std::string key;
    ASSERT_FALSE(ConfigCoordinator::DecryptionKeyFromCustId(4242, key));
    // The two octal escapes are the UTF-8 bytes of one accented letter. Together with the
    // ampersand, hash and equals sign they show that the token comes back byte for byte.
    const std::string cipher = Encipher(TokenHex(key), "tok&en#1=\\303\\251");
    // Starts non-empty to show that the result replaces the old content and is not appended to it.
    std::string token = "stale";
    ASSERT_FALSE(ConfigCoordinator::UnobfuscateEnrollmentToken(4242, cipher, token));
    EXPECT_EQ(token, "tok&en#1=\xc3\xa9");
    // The URL-safe alphabet agrees with basenc.
    std::string encoded;
    // These three bytes split into the 6-bit values 62, 63, 63, 62, so the text is "-__-" and uses
    // just the two characters in which the URL-safe alphabet differs from the standard one.
    ASSERT_FALSE(util::crypto::Base64Encode(std::string("\xfb\xff\xfe"), encoded, true));
    EXPECT_EQ(encoded, Shell("printf '\\373\\377\\376' | basenc --base64url -w0 | tr -d ="));
}

TEST_F(ConfigTokensTest, DecipheringFailuresGiveTheirErrors) {
    std::string key;
    ASSERT_FALSE(ConfigCoordinator::DecryptionKeyFromCustId(4242, key));
    std::string otherKey;
    ASSERT_FALSE(ConfigCoordinator::DecryptionKeyFromCustId(4243, otherKey));
    // None of these bytes can occur in UTF-8. The key is the right one, so the error expected for
    // this input comes from the deciphered text and not from the deciphering.
    const std::string notUtf8 = Encipher(TokenHex(key), "\\377\\376\\375");
    std::string token;
    EXPECT_EQ(ConfigCoordinator::DecryptEnrollmentToken("", key, token), util::MakeErrorCode(util::eInvalidParameter));
    EXPECT_EQ(ConfigCoordinator::DecryptEnrollmentToken("!!!", key, token),
              util::MakeErrorCode(util::eInvalidParameter));
    // Set beforehand so that the check for an empty token proves that a failure clears the output.
    token = "x";
    EXPECT_EQ(ConfigCoordinator::DecryptEnrollmentToken(notUtf8, key, token),
              util::MakeErrorCode(util::eCipherNotCreated));
    EXPECT_TRUE(token.empty());
    token = "x";
    // Enciphered for customer 4242 but read as 4243. Only some error is required, since the step
    // at which a wrong key shows depends on the bytes it produces.
    EXPECT_TRUE(ConfigCoordinator::UnobfuscateEnrollmentToken(4243, Encipher(TokenHex(key), "abc"), token));
    EXPECT_TRUE(token.empty());
}

// A python HTTPS server on 127.0.0.1 that logs each request line and answers by its mode.
class EnrollmentTest : public test::ConfigTestBase {
protected:
    void SetUp() override {
        ConfigTestBase::SetUp();
        const std::string d = m_dir.Path().string();
        Shell("cd " + d +
              " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
              "-subj '/CN=Veyra Test CA' 2>/dev/null && openssl req -newkey rsa:2048 -nodes -keyout server.key "
              "-out server.csr -subj /CN=localhost 2>/dev/null && echo subjectAltName=IP:127.0.0.1 > ext.cnf && "
              "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
              "-extfile ext.cnf 2>/dev/null");
        platform::CurlUrlSessionFactory::Options options;
        options.trustedRootsFile = d + "/ca.pem";
        const auto defaults = util::GetDefaultHttpCourierPlatform();
        // A copy of the defaults in which only the session factory is replaced, so the proxy
        // settings and the PAC evaluator stay as they were.
        util::HttpCourierPlatform platform = defaults;
        platform.sessions =
            std::make_shared<platform::CurlUrlSessionFactory>(defaults.proxySettings, defaults.pacEvaluator, options);
        util::SetDefaultHttpCourierPlatform(platform);
        // Committed before a test first calls GetInstance, so the coordinator starts with these
        // values. The customer ID appears again as customerId=4242 in the expected request.
        ConfigStore store(true, 0);
        store.SetCustomerID(4242);
        store.WriteByte(61, 0);  // the machine ID is the UUID text of its 16 bytes
        store.SetTamperProtectionState(eTamperProtectionDisabled);
        ASSERT_TRUE(store.Commit());
        // Port 0 lets the system choose a free port, which the script prints and flushes for
        // Peer::Start to find. Each GET is logged before the mode is looked at, so refused and
        // hanging requests are recorded too. Any mode other than "ok" and "hang" answers 401 with
        // an empty body.
        std::ofstream(d + "/server.py") << R"(
import http.server, ssl, sys, time
mode = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open('requests.log', 'a') as f:
            f.write(self.path + ' ' + self.headers.get('X-IgnoreProxySettings', '') + '\n')
        if mode == 'hang':
            time.sleep(30)
            return
        code = 200 if mode == 'ok' else 401
        body = b'bearer-XYZ-777' if mode == 'ok' else b''
        self.send_response(code)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
c.load_cert_chain('server.pem', 'server.key')
s.socket = c.wrap_socket(s.socket, server_side=True)
print('PORT %d' % s.server_address[1], flush=True)
s.serve_forever()
)";
    }
    void TearDown() override {
        m_server.Stop();
        SetEnrollmentPortForTest(0);
        SetEnrollmentTimeLimitForTest(std::chrono::milliseconds(0));
        ConfigTestBase::TearDown();
        // Follows the base teardown, so the coordinator singleton is released before the courier
        // platform is replaced.
        util::SetDefaultHttpCourierPlatform({});
    }
    // Has to run before the first GetBearerToken of a test, since the port is known only once the
    // server has printed it.
    void StartServer(const std::string& mode) {
        const uint16_t port = m_server.Start({"python3", "server.py", mode}, m_dir.Path().string());
        ASSERT_NE(port, 0);
        SetEnrollmentPortForTest(port);
    }
    std::string Requests() { return ReadText(m_dir.Path().string() + "/requests.log"); }

    // Declared before m_server and therefore destroyed after it, so the server is dead before its
    // working directory goes.
    veyra::test::TempDir m_dir;
    Peer m_server;
};

TEST_F(EnrollmentTest, ExchangeStoresBearerTokenAndFileServesNextProcess) {
    StartServer("ok");
    auto coordinator = ConfigCoordinator::GetInstance();
    // The ampersand and hash would end the parameter or the query if sent raw, so the request must
    // carry them as %26 and %23.
    coordinator->SetEnrollmentToken("enr&ol#1");
    EXPECT_EQ(coordinator->GetBearerToken("127.0.0.1", "alice"), "bearer-XYZ-777");
    EXPECT_EQ(coordinator->GetTolkVersionReason(), "");
    const std::string requests = Requests();
    std::string requestor;
    ASSERT_FALSE(util::crypto::Base64Encode(std::string("alice"), requestor, true));
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(requests.rfind("/tolk/rest/v2/agentEnrollment?token=enr%26ol%231&customerId=4242&deviceId=", 0), 0U)
        << requests;
    EXPECT_NE(requests.find("&requestor=" + requestor + "&deviceName="), std::string::npos) << requests;
    EXPECT_NE(requests.find("&deviceId=" + coordinator->GetConfig("machineID", "") + "&"), std::string::npos)
        << requests;
    // The space at the end is the one the server writes after the path, so this also proves that
    // the parameter is the last one.
    EXPECT_NE(requests.find("&verboseLogging=true "), std::string::npos) << requests;
    std::string fileToken;
    ASSERT_FALSE(util::crypto::ReadObfuscatedFileContents(m_dataDir + "/br.lic", fileToken));
    EXPECT_EQ(fileToken, "bearer-XYZ-777");
    // Neither token reaches the trace.
    EXPECT_EQ(Traced("bearer-XYZ"), 0U);
    // The token is looked for in its encoded form and, on the next line, in its raw form, because
    // a traced URL would hold only the encoded one.
    EXPECT_EQ(Traced("enr%26"), 0U);
    EXPECT_EQ(Traced("enr&ol"), 0U);

    // A new process reads the file and sends nothing.
    ConfigCoordinator::ResetInstance();
    // The local pointer shares ownership with the singleton, so both must let go before
    // GetInstance can stand for a new process.
    coordinator.reset();
    auto next = ConfigCoordinator::GetInstance();
    EXPECT_EQ(next->GetBearerToken("127.0.0.1", "alice"), "bearer-XYZ-777");
    EXPECT_EQ(Requests(), requests);
    // An emptied token empties the file, so the exchange runs again.
    next->UpdateBearerToken("");
    // This user name goes into the request as it is, whereas "alice" above was sent in Base64.
    EXPECT_EQ(next->GetBearerToken("127.0.0.1", "SyStEm"), "bearer-XYZ-777");
    EXPECT_NE(Requests().find("&requestor=SyStEm&"), std::string::npos);
}

TEST_F(EnrollmentTest, RefusalFallsBackToVersionOneAndForgetsEnrollmentToken) {
    StartServer("deny");
    auto coordinator = ConfigCoordinator::GetInstance();
    coordinator->SetEnrollmentToken("refused1");
    EXPECT_EQ(coordinator->GetBearerToken("127.0.0.1", "bob"), "");
    EXPECT_EQ(coordinator->GetTolkVersionReason(), "Using Tolkv1 (enrollment failed)");
    // With the token forgotten, the second call below has nothing to exchange. That is why its
    // reason changes from a failed enrollment to a missing token.
    EXPECT_EQ(coordinator->GetConfig("enrollmentToken", ""), "");
    EXPECT_GE(Traced("Bearer token download failed with error"), 1U);
    EXPECT_EQ(coordinator->GetBearerToken("127.0.0.1", "bob"), "");
    EXPECT_EQ(coordinator->GetTolkVersionReason(), "Using Tolkv1 (missing enrollment token)");
    EXPECT_EQ(Requests().size(), Requests().find('\n') + 1);  // one request only
    EXPECT_EQ(Traced("refused1"), 0U);
}

TEST_F(EnrollmentTest, HangingServerTimesOut) {
    StartServer("hang");
    // Far below the 30 seconds the server sleeps, so the client's limit ends the wait and not an
    // answer.
    SetEnrollmentTimeLimitForTest(std::chrono::milliseconds(700));
    auto coordinator = ConfigCoordinator::GetInstance();
    coordinator->SetEnrollmentToken("slow1");
    EXPECT_EQ(coordinator->GetBearerToken("127.0.0.1", "carol"), "");
    EXPECT_GE(Traced("Bearer token request timed out"), 1U);
    EXPECT_EQ(coordinator->GetTolkVersionReason(), "Using Tolkv1 (enrollment failed)");
    m_server.Stop();
}

TEST_F(EnrollmentTest, VersionOneFlagAnswersEmptyWithoutRequest) {
    StartServer("ok");
    auto coordinator = ConfigCoordinator::GetInstance();
    coordinator->SetEnrollmentToken("enr1");
    // A token is set and the server would accept it, so the empty answer and the empty request log
    // can only come from this flag.
    coordinator->SetUseTolkv1(true);
    EXPECT_EQ(coordinator->GetBearerToken("127.0.0.1", "dave"), "");
    EXPECT_GE(Traced("Retrying with TOLKV1"), 1U);
    EXPECT_EQ(Requests(), "");
    // Cleared so that the empty host, and not the flag, is the cause of the next empty answer.
    coordinator->SetUseTolkv1(false);
    EXPECT_EQ(coordinator->GetBearerToken("", "dave"), "");
    EXPECT_GE(Traced("tolkhost in empty while retrieving bearer token"), 1U);
}

}  // namespace
}  // namespace veyra::config

namespace veyra::config {
namespace {

TEST(RedactUrlCredentialsTest, CredentialQueryValuesAreMasked) {
    // Each pair holds a URL and its masked form. The values of token, et and bt become three
    // asterisks, while "tokens" is kept because the whole name has to match. An encoded %26 does
    // not end a value, but a real ampersand or a hash does, and what follows it stays.
    const std::pair<const char*, const char*> cases[] = {
        {"https://h/tolk/rest/v2/agentEnrollment?token=a%26b&customerId=1",
         "https://h/tolk/rest/v2/agentEnrollment?token=***&customerId=1"},
        {"/x?a=1&et=secret#frag", "/x?a=1&et=***#frag"},
        {"/x?bt=s&tokens=keep", "/x?bt=***&tokens=keep"},
        {"/x/no-query", "/x/no-query"},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(util::RedactUrlCredentials(url), expected) << url;
}

}  // namespace
}  // namespace veyra::config
