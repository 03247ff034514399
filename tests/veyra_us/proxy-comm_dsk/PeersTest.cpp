// The bridges with real peers on loopback: squid (plain and TLS) and tinyproxy as the concentrator,
// python's HTTP server and openssl s_server as origins, curl as the browser. Bodies of 0 bytes to
// 100 MiB arrive byte-identical both ways; squid's log shows the session header once per request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/TestSupport.h"
#include "tests/veyra_us/proxy-comm_dsk/BridgeFixture.h"
#include "tests/veyra_us/proxy-comm_dsk/PeerProcess.h"
#include "util/http_us/AsioHttpTransport.h"

namespace veyra::proxycomm {
namespace {

using namespace proxycomm::test;
using ::testing::HasSubstr;
using veyra::test::RunCommand;
using veyra::test::ShellQuote;
using veyra::test::TempDir;

// Four bodies: empty, one byte, 65536 bytes and 100 << 20 = 104857600 bytes. The numbers also
// become file names (www/f65536) and request paths (/bytes/65536). The largest has to stay below
// the 128 MB request buffer that SquidConfig sets.
const std::vector<size_t> kSizes = {0, 1, 65536, 100u << 20};

// Polls for up to 15 seconds until something accepts a connection on the loopback port. Each try
// opens and closes a socket of its own. The probe sends no request, so squid logs it without
// headers, and the session header test skips such lines.
bool Listening(uint16_t port) {
    return WaitFor(
        [port] {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(fd);
            return ok;
        },
        15000ms);
}

// sha256sum prints 64 hex digits and then the file name; the cut keeps the digits, the same form
// in which the origins answer an upload.
std::string Sha256(const std::string& file) {
    const auto result = RunCommand("sha256sum " + ShellQuote(file));
    return result.output.substr(0, 64);
}

// The peer programs and the directory that holds their configuration, certificates, bodies and
// logs. `dir` is declared before `processes` and so is destroyed after them, which keeps the files
// in place while programs still run.
struct Peers {
    TempDir dir;
    std::vector<std::unique_ptr<PeerProcess>> processes;
    uint16_t origin = 0, tlsOrigin = 0, sServer = 0, squidPlain = 0, squidTls = 0, squidInvalid = 0, tinyproxy = 0;

    std::string File(const std::string& name) const { return dir.File(name); }

    // Starts a program and keeps it until the destructor. With a port file it blocks until the
    // program has written its port there, ten seconds at most, and returns 0 if nothing could be
    // read. Without one it returns 0 at once, and the caller must already know the port.
    uint16_t Start(std::vector<std::string> args, const std::string& portFile = "") {
        processes.push_back(std::make_unique<PeerProcess>(args));
        if (portFile.empty()) return 0;
        const std::string port = WaitForFile(portFile);
        return port.empty() ? 0 : static_cast<uint16_t>(std::stoi(port));
    }

    // Builds the configuration of one squid. `name` prefixes the pid file and both logs, so that
    // two instances can share the directory. A `tls` port of 0 leaves the https_port line out.
    std::string SquidConfig(uint16_t plain, uint16_t tls, const std::string& name, bool invalidSession) const {
        std::string text = "http_port 127.0.0.1:" + std::to_string(plain) + "\n";
        if (tls)
            text += "https_port 127.0.0.1:" + std::to_string(tls) + " tls-cert=" + File("pki/good.pem") +
                    " tls-key=" + File("pki/good.key") + "\n";
        text += "pid_filename " + File(name + ".pid") + "\ncache_log " + File(name + "-cache.log") +
                "\nlogformat veyra %rm %ru [%{X-Ferrant-Authorization}>h] %>Hs\naccess_log stdio:" +
                File(name + "-access.log") + " veyra\ncache deny all\ncache_mem 8 MB\nhttp_access allow all\n" +
                "coredump_dir " + File("") + "\nshutdown_lifetime 0 seconds\nvia off\nforwarded_for delete\n" +
                "max_filedescriptors 4096\ndns_nameservers 127.0.0.1\nnetdb_filename none\n";
        // Squid 5.7, its request buffer full while the origin takes a body more slowly than the
        // client sends it (as on one busy CPU), may take the client's connection for closed and
        // abort the upload (access log "TCP_MISS_ABORTED/100", the client's connection reset, the
        // origin's body cut short), with or without a bridge in front of it. The buffer holds the
        // largest body the tests send.
        text += "client_request_buffer_max_size 128 MB\n";
        // Puts the refusal of the session into the replies of this squid, which is what makes the
        // bridge call onSessionInvalid.
        if (invalidSession) text += "reply_header_add X-Ferrant-Authorization SessionInvalid all\n";
        return text;
    }

    // The order matters: directory rights, certificates and bodies come before the programs that
    // read them, and the port check comes after the last start. Failures are reported with EXPECT
    // because the ASSERT macros return and cannot be used in a constructor.
    Peers() {
        ::chmod(dir.Path().c_str(), 0777);  // squid's workers run as its own user when started by root
        std::filesystem::create_directories(File("pki"));
        EXPECT_EQ(veyra::test::RunProgram({PeersDir() + "/make_test_pki.sh", File("pki")}), 0);
        ::chmod(File("pki/good.key").c_str(), 0644);
        std::filesystem::create_directories(File("www"));
        for (size_t size : kSizes) {
            std::string bytes(size, '\0');
            // The period 251 is prime and divides no power of two, so a block that is lost,
            // repeated or shifted changes the hash. Byte 65536, for example, is 25 (65536 = 261 *
            // 251 + 25) and not 0 again. The origin's /bytes/<n> answers are held against these
            // files and must follow the same pattern.
            for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
            veyra::test::WriteFile(File("www/f" + std::to_string(size)), bytes);
        }
        const std::string script = PeersDir() + "/origin_server.py";
        // The python origins choose their ports themselves and report them through a file, so
        // Start returns the port here.
        origin = Start({"/usr/bin/python3", script, "--port-file", File("origin.port")}, File("origin.port"));
        tlsOrigin = Start({"/usr/bin/python3", script, "--port-file", File("tls-origin.port"), "--cert",
                           File("pki/good.pem"), "--key", File("pki/good.key")},
                          File("tls-origin.port"));
        // openssl, squid and tinyproxy are told their port instead, so it is picked first and
        // readiness is checked in the loop below.
        sServer = FreePort();
        const std::string cwd = File("www");
        // With -WWW, s_server serves files relative to its working directory, hence the cd. The
        // exec replaces the shell, so the process id held by PeerProcess is that of openssl.
        Start({"/bin/sh", "-c",
               "cd " + ShellQuote(cwd) + " && exec openssl s_server -quiet -WWW -accept 127.0.0.1:" +
                   std::to_string(sServer) + " -cert " + ShellQuote(File("pki/good.pem")) + " -key " +
                   ShellQuote(File("pki/good.key")) + " >/dev/null 2>&1"});
        squidPlain = FreePort();
        squidTls = FreePort();
        veyra::test::WriteFile(File("squid.conf"), SquidConfig(squidPlain, squidTls, "squid", false));
        // -N keeps squid in the foreground; as a daemon it would leave the process that
        // PeerProcess watches and ends. The -d of tinyproxy below does the same.
        Start({"squid", "-N", "-f", File("squid.conf")});
        squidInvalid = FreePort();
        veyra::test::WriteFile(File("squid-invalid.conf"), SquidConfig(squidInvalid, 0, "squid-invalid", true));
        Start({"squid", "-N", "-f", File("squid-invalid.conf")});
        tinyproxy = FreePort();
        std::string tiny = "Port " + std::to_string(tinyproxy) +
                           "\nListen 127.0.0.1\nTimeout 60\nMaxClients 200\nLogLevel Error\nDisableViaHeader Yes\n";
        // Switching to another user takes root, so these lines are written just for that case.
        if (::geteuid() == 0) tiny += "User nobody\nGroup nogroup\n";
        veyra::test::WriteFile(File("tinyproxy.conf"), tiny);
        Start({"tinyproxy", "-d", "-c", File("tinyproxy.conf")});
        for (uint16_t port : {sServer, squidPlain, squidTls, squidInvalid, tinyproxy})
            EXPECT_TRUE(Listening(port)) << "peer on port " << port;
        // This setting is static and so holds for the whole test process. The TLS bridge needs it
        // to accept the certificate squid presents on its https_port.
        util::http::impl::AsioHttpsTransport::SetTrustedRootsFile(File("pki/ca.pem"));
    }
    ~Peers() {
        // The root file setting is replaced first, while the file it names still exists; then
        // clearing the vector ends the programs before `dir` goes.
        util::http::impl::AsioHttpsTransport::SetTrustedRootsFile("");
        processes.clear();
    }
};

// One set of peers serves the whole suite, because starting them and writing the bodies is slow.
// The pointer is valid between SetUpTestSuite and TearDownTestSuite, so Kinds() must not be called
// outside a test.
Peers* g_peers = nullptr;

class PeersTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { g_peers = new Peers(); }
    static void TearDownTestSuite() {
        delete g_peers;
        g_peers = nullptr;
    }

    // One way for a request to leave the bridge. An empty `accessLog` makes the session header
    // test pass over the kind.
    struct Kind {
        std::string name;
        boost::asio::ip::tcp::endpoint upstream;
        BridgeEnvironment environment;
        std::string accessLog;  // squid's log, where the session header shows
    };

    static std::vector<Kind> Kinds() {
        const auto loopback = boost::asio::ip::address_v4::loopback();
        BridgeEnvironment direct = PlainEnvironment();
        // Both hooks give a fixed answer: some process id is found, and that application is
        // bypassed. Requests then go straight to their target, which is why this kind has no
        // upstream endpoint.
        direct.findPid = [](const boost::asio::ip::tcp::endpoint&, std::chrono::milliseconds) {
            return std::optional<uint32_t>(4242);
        };
        direct.appBypass = [](uint32_t, const boost::asio::ip::tcp::endpoint&) { return true; };
        BridgeEnvironment tls;
        // Both squid kinds write to the same access log, and the header test wants [tok-123] on
        // its lines, so this token has to agree with that text.
        tls.sessionToken = [] { return "tok-123"; };
        tls.tls.serviceDomains = {"svc.test"};
        tls.tls.serverName = "concentrator.svc.test";
        return {
            {"direct", {}, direct, ""},
            {"squid-plain", {loopback, g_peers->squidPlain}, PlainEnvironment(), g_peers->File("squid-access.log")},
            {"squid-tls", {loopback, g_peers->squidTls}, tls, g_peers->File("squid-access.log")},
            {"tinyproxy", {loopback, g_peers->tinyproxy}, PlainEnvironment(), ""},
        };
    }

    // Returns what curl printed, error messages included; the invalid session test reads "Empty
    // reply" from it. -k accepts the test certificates of the tunnelled origins, and --max-time
    // keeps a stalled transfer from hanging the suite.
    static std::string Curl(uint16_t proxyPort, const std::string& arguments) {
        return RunCommand("curl -sS -k --max-time 120 --noproxy '' -x http://127.0.0.1:" + std::to_string(proxyPort) +
                              " " + arguments,
                          true)
            .output;
    }
};

// Four kinds, four sizes and four transfers make 64 runs of curl. The two output files are reused,
// but successive sizes differ, so a file left over from the step before cannot pass as the new
// one.
TEST_F(PeersTest, BodiesArriveByteIdenticalThroughEveryBridge) {
    TempDir out;
    for (const auto& kind : Kinds()) {
        SCOPED_TRACE(kind.name);
        RunningProxy proxy(kind.upstream, kind.environment);
        for (size_t size : kSizes) {
            const std::string name = "f" + std::to_string(size);
            const std::string expected = Sha256(g_peers->File("www/" + name));
            // Downloads from the HTTP origin and through a CONNECT tunnel from openssl s_server.
            Curl(proxy.Port(), "-o " + ShellQuote(out.File("http")) + " http://127.0.0.1:" +
                                   std::to_string(g_peers->origin) + "/bytes/" + std::to_string(size));
            EXPECT_EQ(Sha256(out.File("http")), expected) << "http " << size;
            Curl(proxy.Port(), "-o " + ShellQuote(out.File("https")) +
                                   " https://127.0.0.1:" + std::to_string(g_peers->sServer) + "/" + name);
            EXPECT_EQ(Sha256(out.File("https")), expected) << "https " << size;
            // Uploads to the HTTP origin and through a tunnel to the TLS origin, which answer the hash.
            EXPECT_EQ(Curl(proxy.Port(), "-T " + ShellQuote(g_peers->File("www/" + name)) +
                                             " http://127.0.0.1:" + std::to_string(g_peers->origin) + "/up"),
                      expected)
                << "upload " << size;
            EXPECT_EQ(Curl(proxy.Port(), "-T " + ShellQuote(g_peers->File("www/" + name)) +
                                             " https://127.0.0.1:" + std::to_string(g_peers->tlsOrigin) + "/up"),
                      expected)
                << "https upload " << size;
        }
    }
}

TEST_F(PeersTest, SquidSeesTheSessionHeaderOncePerRequestHead) {
    for (const auto& kind : Kinds()) {
        if (kind.accessLog.empty()) continue;
        SCOPED_TRACE(kind.name);
        RunningProxy proxy(kind.upstream, kind.environment);
        // A keep-alive connection with a body that holds a request head, then two more requests.
        const std::string base = "http://127.0.0.1:" + std::to_string(g_peers->origin);
        const std::string trap = g_peers->File("trap");
        // A bridge that searched the body for request heads would find this GET and pass it on as
        // a request, and /bytes/3 would show in squid's log. --data-binary sends the line breaks
        // unchanged, where -d would strip them.
        veyra::test::WriteFile(trap, "x\r\n\r\nGET " + base + "/bytes/3 HTTP/1.1\r\n\r\n");
        // --next starts a new set of options, so the proxy is named again. The output is the hash
        // of the PUT followed by the five bytes of the GET, hence the cut at 64.
        const std::string answer =
            Curl(proxy.Port(), "--data-binary @" + ShellQuote(trap) + " -X PUT " + base +
                                   "/up --next -x http://127.0.0.1:" + std::to_string(proxy.Port()) + " " + base +
                                   "/bytes/5");
        EXPECT_EQ(answer.substr(0, 64), Sha256(trap));
    }
    // squid logs a request when it is finished, which can be a little after curl has its answer.
    std::this_thread::sleep_for(300ms);
    const std::string log = veyra::test::ReadFile(g_peers->File("squid-access.log"));
    size_t lines = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find("transaction-end-before-headers") != std::string::npos) continue;  // the start-up probes
        ++lines;
        EXPECT_THAT(line, HasSubstr("[tok-123]")) << line;  // exactly the token: once, never doubled
    }
    // Without this check an empty log would pass the loop above. The log belongs to the suite, so
    // it may also hold lines of the body test, and no exact count is possible.
    EXPECT_GE(lines, 2u);
    EXPECT_EQ(log.find("/bytes/3"), std::string::npos) << "a body was taken for a request head";
}

TEST_F(PeersTest, InvalidSessionAnswerEndsTheExchange) {
    // Declared before the proxy and so destroyed after it; the callback holds a reference to it.
    std::atomic<int> invalid{0};
    auto environment = PlainEnvironment();
    environment.onSessionInvalid = [&invalid] { ++invalid; };
    RunningProxy proxy({boost::asio::ip::address_v4::loopback(), g_peers->squidInvalid}, environment);
    const std::string answer = Curl(proxy.Port(), "http://127.0.0.1:" + std::to_string(g_peers->origin) + "/bytes/10");
    EXPECT_THAT(answer, HasSubstr("Empty reply"));
    // The callback may run after curl has returned, so the count is polled.
    EXPECT_TRUE(WaitFor([&invalid] { return invalid.load() == 1; }, 2000ms));
}

}  // namespace
}  // namespace veyra::proxycomm
