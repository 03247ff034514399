// Accelerated mode and the scheduled speed test end to end, in one lab and one run of the agent:
// the lab's cloud with its concentrator (squid, TLS, in the cloud namespace), a desktop user of the
// client namespace at the console with a session bus of its own, and the agent enrolled with
// accelerated mode on. The cloud's answers (the session token of the client context, the speed-test
// request of the lookup answer) switch the agent into accelerated mode and start the speed test.
// The pod details of the scenario name the region "web", so that the speed test's regional file host
// (the region, a dot and the preference speedtestDomain, "lab.test") is the lab's web server.
// The tests run in the order written: they follow the one agent run from the switch to its end.

#include <future>
#include <regex>

#include "tests/lab/LabDesktopSession.h"
#include "tests/lab/LabFixture.h"

namespace veyra::lab {
namespace {

using std::chrono::seconds;

constexpr const char* kEarlierMode = "'auto'";
constexpr const char* kEarlierUrl = "'http://wpad.corp.lab.test/wpad.dat'";
constexpr const char* kSessionToken = "emu-session-token";  // the lab cloud's client-context answer
constexpr const char* kConcentrator = "10.77.1.31";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The lines of the text that hold the part.
std::string LinesWith(const std::string& text, const std::string& part) {
    std::istringstream lines(text);
    std::string found;
    for (std::string line; std::getline(lines, line);)
        if (line.find(part) != std::string::npos) found += line + "\n";
    return found;
}

// Copies the service program and the launcher into <state>/bin, signs both with a code-signing
// certificate of a CA made here, and puts that CA among the data directory's trust anchors.
Result InstallSigned(const fs::path& state, const fs::path& dataDirectory) {
    const std::string bin = (state / "bin").string();
    const std::string pki = (state / "codesign").string();
    const std::string anchors = (dataDirectory / "TrustAnchors").string();
    return Shell(
        "set -e; rm -rf '" + bin + "' '" + pki + "'; mkdir -p '" + bin + "' '" + pki + "' '" + anchors + "'; cd '" +
        pki +
        "'; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=Veyr Lab "
        "Code CA' -keyout ca.key -out ca.pem 2>/dev/null; openssl req -newkey ec -pkeyopt "
        "ec_paramgen_curve:prime256v1 -nodes -subj '/CN=Veyr Lab Agent' -keyout signer.key -out signer.csr "
        "2>/dev/null; printf 'extendedKeyUsage=codeSigning\nkeyUsage=digitalSignature\n' > signer.ext; openssl "
        "x509 -req -days 2 -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -extfile signer.ext -out "
        "signer.pem 2>/dev/null; cp ca.pem '" +
        anchors + "/lab-code-ca.pem'; cp '" + VEYRA_SYSEXT_PATH + "' '" + VEYRAD_PATH + "' '" + bin +
        "/'; for p in veyra-sysext veyrad; do openssl cms -sign -binary -in '" + bin +
        "'/$p -signer signer.pem -inkey signer.key -certfile ca.pem -outform DER -out '" + bin + "'/$p.sig; done");
}

struct Suite {
    std::unique_ptr<Lab> lab;
    std::unique_ptr<DesktopSession> user;
    std::unique_ptr<LabAgent> agent;
    std::string problem;  // why the suite's lab is not usable; empty when it is
    std::string skip;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

Suite* g_suite = nullptr;

class LabAccelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_suite = new Suite();
        if (!CanRunLab()) {
            g_suite->skip = "[needs root] for the lab (with openvpn, dnsmasq, nft and curl)";
            return;
        }
        if (Shell("command -v squid gsettings dbus-daemon useradd userdel setpriv pactester sqlite3").status != 0 ||
            !fs::exists("/usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml")) {
            g_suite->skip =
                "[needs package] accelerated mode in the lab needs squid, gsettings with the GNOME proxy schema, "
                "dbus-daemon, useradd, setpriv, pactester and sqlite3";
            return;
        }
        Suite& s = *g_suite;
        s.lab = std::make_unique<Lab>("ac");
        if (s.lab->UpResult().status != 0) {
            s.problem = "lab up: " + s.lab->UpResult().output;
            return;
        }
        const Result concentrator = Shell("VEYRA_LAB_DIR='" + s.lab->State().string() + "' '" + kRepo +
                                          "/scripts/lab/accel-cloud.sh' " + s.lab->Prefix());
        if (concentrator.status != 0) {
            s.problem = "cloud services: " + concentrator.output;
            return;
        }
        // The user's desktop had an automatic proxy of its own before.
        s.user = std::make_unique<DesktopSession>(*s.lab, "vac" + ProgramTag());
        if (!s.user->Ready() || !s.user->SetProxySetting("autoconfig-url", kEarlierUrl) ||
            !s.user->SetProxySetting("mode", kEarlierMode)) {
            s.problem = "desktop session: " + s.user->Problem();
            return;
        }
        s.agent = std::make_unique<LabAgent>(*s.lab);
        const Result enrolled =
            s.agent->Enroll("lab-user", {"podHost=pod.lab.test", "clientIdHost=clientid.lab.test",
                                         "enableAccelerationProxy=true", std::string("upstreamProxy=") + kConcentrator,
                                         "podCheckHost=podcheck.lab.test", "speedtestDomain=lab.test"});
        if (enrolled.status != 0) {
            s.problem = "enroll: " + enrolled.output;
            return;
        }
        // The agent and its launcher, installed side by side and signed with the lab's code-signing
        // certificate, which the agent's data directory trusts: the speed test's bypass is granted
        // only to a program signed as the agent is.
        const Result installed = InstallSigned(s.lab->State(), s.agent->DataDirectory());
        if (installed.status != 0) {
            s.problem = "signed install: " + installed.output;
            return;
        }
        s.agent->SetProgram(s.lab->State() / "bin/veyra-sysext");
        // The lookup answer of this scenario asks for a speed test with a token for this machine.
        const Result token = Shell("VEYRA_ROOT='" + (s.lab->State() / "root").string() + "' '" + VEYRA_LAB_TOKEN_PATH +
                                   "' lab-speedtest-token");
        if (token.status != 0 || token.output.size() < 2) {
            s.problem = "token: " + token.output;
            return;
        }
        std::ofstream(s.lab->State() / "emulator/scenario.json")
            << Replace(ReadFile(kRepo + "/tests/lab/accelerated-scenario.json"), "@SPEEDTEST_TOKEN@",
                       token.output.substr(0, token.output.size() - 1));
        s.agent->SetConsoleUser(s.user->Name(), s.user->WriteLoginScript());
        if (!s.agent->Start()) {
            s.problem = "the agent did not start";
            return;
        }
        if (!s.agent->WaitConnectedTo("datapod1", seconds(60)))
            s.problem = "not connected: " + s.agent->Status() + "\n" + s.agent->Diagnostic();
    }
    static void TearDownTestSuite() {
        Suite& s = *g_suite;
        s.agent.reset();
        s.user.reset();
        if (s.lab) {
            EXPECT_EQ(s.lab->Down().status, 0);
            EXPECT_EQ(Leftovers(*s.lab), "");
        }
        std::printf(
            "lab_accel_tests: lab and agent run took %lld s\n",
            static_cast<long long>(
                std::chrono::duration_cast<seconds>(std::chrono::steady_clock::now() - g_suite->started).count()));
        delete g_suite;
        g_suite = nullptr;
    }
    void SetUp() override {
        if (!g_suite->skip.empty()) GTEST_SKIP() << g_suite->skip;
        ASSERT_EQ(g_suite->problem, "");
    }
    // A failed test's lab state, as it was when the test failed (the later tests change it).
    void TearDown() override {
        if (HasFailure() && g_suite->lab) KeepLabState(*g_suite->lab);
    }

    Lab& TheLab() { return *g_suite->lab; }
    DesktopSession& User() { return *g_suite->user; }
    LabAgent& Agent() { return *g_suite->agent; }
    std::string Sql(const std::string& query) {
        return Shell("sqlite3 -batch -cmd '.timeout 5000' '" + (Agent().DataDirectory() / "veyra.stats").string() +
                     "' \"" + query + "\"")
            .output;
    }
    // The local PAC URL the user's desktop points at; empty while it points elsewhere.
    std::string DesktopPacUrl() {
        static const std::regex local("^'(http://127\\.0\\.0\\.1:([0-9]+)/proxy/[0-9a-f]{64}/veyra-proxy\\.pac)'$");
        std::smatch match;
        const std::string url = User().ProxySetting("autoconfig-url");
        if (User().ProxySetting("mode") != "'auto'" || !std::regex_match(url, match, local)) return {};
        return match[1];
    }
    // The desktop's PAC URL once accelerated mode has set it (empty when it did not within 30 s).
    std::string WaitForDesktopPacUrl() {
        std::string url;
        WaitUntil(
            [&] {
                url = DesktopPacUrl();
                return !url.empty();
            },
            seconds(30));
        return url;
    }
};

// The session token of the cloud's client-context answer starts accelerated mode: the local proxy's
// test request passes through the concentrator, and the user's desktop then points at the PAC
// script the local proxy serves, a script that carries the routing policy's lists.
TEST_F(LabAccelTest, TheUsersDesktopPointsAtTheLocalPacScriptWhichCarriesThePolicy) {
    std::string url;
    ASSERT_TRUE(WaitUntil(
        [&] {
            url = DesktopPacUrl();
            return !url.empty();
        },
        seconds(60)))
        << User().ProxySetting("mode") << " " << User().ProxySetting("autoconfig-url") << "\n"
        << Agent().Status() << "\n"
        << Agent().Diagnostic() << ReadFile(TheLab().State() / "logs/concentrator-access.log");
    // The test request went through the concentrator with the session.
    EXPECT_NE(ReadFile(TheLab().State() / "logs/concentrator-access.log")
                  .find("GET http://pod.lab.test/api/v1/check_auth [" + std::string(kSessionToken) + "] 200"),
              std::string::npos);
    EXPECT_TRUE(
        WaitUntil([&] { return Agent().Status().find("Accelerated Through: ") != std::string::npos; }, seconds(10)))
        << Agent().Status();
    // The agent's own proxy store (what reads the system setting) points at the same URL.
    EXPECT_NE(ReadFile(Agent().DataDirectory() / "network-proxies.json")
                  .find("\"ProxyAutoConfigURLString\":\"" + url + "\",\"ProxyAutoConfigEnable\":1"),
              std::string::npos)
        << ReadFile(Agent().DataDirectory() / "network-proxies.json");

    // The user's browser fetches the script.
    const Result pac = Shell(User().InSession("curl -sS --max-time 8 '" + url + "'"));
    ASSERT_EQ(pac.status, 0) << pac.output;
    const std::string port = url.substr(17, url.find('/', 17) - 17);
    for (const std::string& part :
         {"  // UpstreamProxyAddr goes direct\n  if (isInNet(hostIp, \"" + std::string(kConcentrator) +
              "\", \"255.255.255.255\")) { return \"DIRECT\"; }\n",
          std::string("  // MarkAddresses IPs/networks\n  if (isInNet(hostIp, \"198.51.100.5\", \"255.255.255.255\")) "
                      "{ return \"DIRECT\"; }\n"),
          std::string("  // Split Dns Always Tunnel domains\n  if (host === \"corp.lab.test\" || shExpMatch(host, "
                      "\"*.corp.lab.test\")) { return \"DIRECT\"; }\n"),
          std::string("  // Bypassed domains\n  if (host === \"bypass.lab.test\" || shExpMatch(host, "
                      "\"*.bypass.lab.test\")) { return _c(url, host); }\n"),
          "  // DEFAULT RULE: Go to LPS first, then call _c function\n  return \"PROXY 127.0.0.1:" + port +
              "; \" + _c(url, host);\n}\n"})
        EXPECT_NE(pac.output.find(part), std::string::npos) << part << "\n" << pac.output;

    // A PAC consumer sends the web server through the local proxy, the bypassed and split-DNS names
    // their own way.
    const fs::path script = User().Home() / "agent.pac";
    std::ofstream(script) << pac.output;
    const auto decide = [&](const std::string& host) {
        return Shell(TheLab().InClient("pactester -p '" + script.string() + "' -u http://" + host + "/ -h " + host))
            .output;
    };
    EXPECT_EQ(decide("web.lab.test"), "PROXY 127.0.0.1:" + port + "; DIRECT\n");
    EXPECT_EQ(decide("bypass.lab.test"), "DIRECT\n");
    EXPECT_EQ(decide("intranet.corp.lab.test"), "DIRECT\n");
}

// A user's requests through the proxy the PAC names reach the web server from the concentrator,
// each carrying the session header exactly once.
TEST_F(LabAccelTest, RequestsThroughThePacsProxyReachTheWebServerThroughTheConcentratorWithTheSession) {
    const std::string url = WaitForDesktopPacUrl();
    ASSERT_FALSE(url.empty());
    const std::string proxy = url.substr(0, url.find('/', 7));
    for (int i = 1; i <= 3; ++i) {
        const Result page = Shell(User().InSession("curl -sS --max-time 8 --proxy " + proxy +
                                                   " http://web.lab.test/accelerated-" + std::to_string(i)));
        // The web server saw the cloud's address, not the client's or a datapod's.
        EXPECT_EQ(page.output, "client 198.51.100.1\n") << page.output;
    }
    const std::string log = LinesWith(ReadFile(TheLab().State() / "logs/concentrator-access.log"), "/accelerated-");
    for (int i = 1; i <= 3; ++i)
        EXPECT_NE(log.find("GET http://web.lab.test/accelerated-" + std::to_string(i) + " [" + kSessionToken + "] 200"),
                  std::string::npos)
            << log;
    EXPECT_EQ(Occurrences(log, "\n"), 3u) << log;
    EXPECT_EQ(Occurrences(log, kSessionToken), 3u) << log;
    EXPECT_EQ(Occurrences(TheLab().WebLog(), "http 198.51.100.1 web.lab.test /accelerated-"), 3u) << TheLab().WebLog();
    // The token never reaches the agent's diagnostic log.
    EXPECT_EQ(Agent().Diagnostic().find(kSessionToken), std::string::npos);
}

// The address of the local proxy the user's desktop points at ("http://127.0.0.1:<port>").
std::string LocalProxy(const std::string& pacUrl) { return pacUrl.substr(0, pacUrl.find('/', 7)); }

// Other local accounts (a system account, an account without a passwd entry) reach the local proxy
// too, through the same transparent proxy as the user it serves: each is refused, and nothing of
// theirs reaches the concentrator with the user's session.
TEST_F(LabAccelTest, OtherLocalUsersAreRefusedAndNeverCarryTheUsersSession) {
    const std::string url = WaitForDesktopPacUrl();
    ASSERT_FALSE(url.empty());
    std::string served;
    for (const int uid : {65534, 12345}) {
        const std::string id = std::to_string(uid);
        const Result answer = Shell(TheLab().InClient(
            "setpriv --reuid=" + id + " --regid=" + id + " --clear-groups curl -sS -o /dev/null -w '%{http_code}' " +
            "--max-time 8 --proxy " + LocalProxy(url) + " http://web.lab.test/other-user-" + id));
        EXPECT_EQ(answer.output, "403") << "uid " << uid;
        if (answer.output == "200") served += id + " ";
    }
    // The user the proxy serves still is.
    const Result mine =
        Shell(User().InSession("curl -sS --max-time 8 --proxy " + LocalProxy(url) + " http://web.lab.test/own-user"));
    EXPECT_EQ(mine.output, "client 198.51.100.1\n");
    std::printf("other local users served through the local proxy: [%s]; user %u: %s\n", served.c_str(), User().Uid(),
                mine.output == "client 198.51.100.1\n" ? "served" : "not served");
    const std::string log = ReadFile(TheLab().State() / "logs/concentrator-access.log");
    EXPECT_EQ(LinesWith(log, "/other-user-"), "");
    EXPECT_EQ(Occurrences(TheLab().WebLog(), "/other-user-"), 0u) << TheLab().WebLog();
}

// A connection root made and handed to another local account carries no session: the account is
// refused, while one handed to the user the proxy serves is served.
TEST_F(LabAccelTest, ARootConnectionHandedToAnotherUserNeverCarriesTheUsersSession) {
    const std::string url = WaitForDesktopPacUrl();
    ASSERT_FALSE(url.empty());
    const std::string port = url.substr(17, url.find('/', 17) - 17);
    // Root connects, hands the connection to a child of the uid and closes its own copy.
    const auto handOver = [&](uid_t uid, const std::string& path) {
        return Shell(TheLab().InClient("/usr/bin/python3 '" + kRepo + "/tests/fixtures/hand_over_connection.py' " +
                                       port + " " + std::to_string(uid) + " http://web.lab.test" + path + " close"))
            .output;
    };
    EXPECT_EQ(handOver(65534, "/handed-over-65534"), "HTTP/1.1 403 Forbidden\n");
    EXPECT_EQ(handOver(User().Uid(), "/handed-over-user"), "HTTP/1.1 200 OK\n");
    const std::string log = ReadFile(TheLab().State() / "logs/concentrator-access.log");
    EXPECT_EQ(LinesWith(log, "/handed-over-65534"), "");
    EXPECT_NE(LinesWith(log, "/handed-over-user"), "");
    EXPECT_EQ(Occurrences(TheLab().WebLog(), "/handed-over-65534"), 0u) << TheLab().WebLog();
}

// Opens n connections to the port, each sending a request head one byte at a time (slowly enough to
// hold its place, quickly enough not to time out), writes "held" to the ready file once all are
// open, and keeps on until the stop file appears (at most 20 s).
const char* kSlowFlood = R"PY(
import os, socket, sys, time
port, n, ready, stop = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
head = b"GET http://web.lab.test/slow HTTP/1.1\r\nHost: web.lab.test\r\nX-Pad: " + b"a" * 200
socks = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.setblocking(False)
    socks.append(s)
def send(at):
    for s in socks:
        try:
            s.send(head[at:at + 1])
        except OSError:
            pass
send(0)
with open(ready, "w") as f:
    f.write("held %d\n" % len(socks))
end = time.time() + 20
at = 1
while time.time() < end and not os.path.exists(stop) and at < len(head):
    time.sleep(0.25)
    send(at)
    at += 1
)PY";

// Another local user's 500 slow connections count against that user's own bound: the user the
// proxy serves is still served while they are held.
TEST_F(LabAccelTest, AnotherUsersSlowConnectionsLeaveTheServedUserServed) {
    const std::string url = WaitForDesktopPacUrl();
    ASSERT_FALSE(url.empty());
    const fs::path dir = TheLab().State() / "slow-flood";
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::all);
    std::ofstream(dir / "flood.py") << kSlowFlood;
    const std::string port = url.substr(17, url.find('/', 17) - 17);
    const fs::path ready = dir / "ready", stop = dir / "stop";
    auto flood = std::async(std::launch::async, [&] {
        return Shell(TheLab().InClient("setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 '" +
                                       (dir / "flood.py").string() + "' " + port + " 500 '" + ready.string() + "' '" +
                                       stop.string() + "'"));
    });
    const bool held = WaitUntil([&] { return ReadFile(ready) == "held 500\n"; }, seconds(30));
    const Result mine = held ? Shell(User().InSession("curl -sS --max-time 8 --proxy " + LocalProxy(url) +
                                                      " http://web.lab.test/while-flooded"))
                             : Result{};
    std::ofstream(stop) << "stop\n";
    const Result flooded = flood.get();
    ASSERT_TRUE(held) << flooded.output;
    EXPECT_EQ(mine.output, "client 198.51.100.1\n") << flooded.output;
    std::printf("served user during another user's 500 slow connections: %s\n",
                mine.output == "client 198.51.100.1\n" ? "served" : ("refused: " + mine.output).c_str());
    EXPECT_EQ(LinesWith(ReadFile(TheLab().State() / "logs/concentrator-access.log"), "/slow"), "");
}

// A client's own copies of the session header, in any letter case, never reach the concentrator:
// each request carries the session header once, with the user's session; and the concentrator
// never passes it on to the origin.
TEST_F(LabAccelTest, ClientCopiesOfTheSessionHeaderAreDroppedAndTheOriginNeverSeesIt) {
    const std::string url = WaitForDesktopPacUrl();
    ASSERT_FALSE(url.empty());
    const Result echoed = Shell(User().InSession(
        "curl -sS --max-time 8 -H 'x-ferrant-authorization: forged-lower' -H 'X-FERRANT-AUTHORIZATION: "
        "forged-upper' --proxy " +
        LocalProxy(url) + " http://web.lab.test/echo-headers/forged"));
    ASSERT_NE(echoed.output.find("Host: web.lab.test\n"), std::string::npos) << echoed.output;
    const Result plain = Shell(User().InSession("curl -sS --max-time 8 --proxy " + LocalProxy(url) +
                                                " http://web.lab.test/echo-headers/plain"));
    ASSERT_NE(plain.output.find("Host: web.lab.test\n"), std::string::npos) << plain.output;
    const std::string log = ReadFile(TheLab().State() / "logs/concentrator-access.log");
    EXPECT_EQ(LinesWith(log, "/echo-headers/forged"),
              "GET http://web.lab.test/echo-headers/forged [" + std::string(kSessionToken) + "] 200\n");
    EXPECT_EQ(LinesWith(log, "/echo-headers/plain"),
              "GET http://web.lab.test/echo-headers/plain [" + std::string(kSessionToken) + "] 200\n");
    // What the origin received: neither the session nor the client's copies.
    for (const std::string& part : {std::string(kSessionToken), std::string("forged"), std::string("errant")}) {
        EXPECT_EQ(echoed.output.find(part), std::string::npos) << echoed.output;
        EXPECT_EQ(plain.output.find(part), std::string::npos) << plain.output;
    }
}

// The time to an answer's first byte through the local proxy, against the same request straight
// to the concentrator (the user's HTTPS proxy then): the local proxy adds little (the benchmark
// bench/veyra_us/proxy-comm_dsk measures it closely; here the bound only tells a wait per
// connection from none).
TEST_F(LabAccelTest, TheLocalProxyAddsLittleToTheFirstByteOverTheConcentrator) {
    const std::string url = WaitForDesktopPacUrl();
    ASSERT_FALSE(url.empty());
    const fs::path ca = User().Home() / "lab-ca.pem";
    fs::copy_file(TheLab().State() / "pki/ca.pem", ca, fs::copy_options::overwrite_existing);
    fs::permissions(ca, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // 21 requests one after another, each on a connection of its own; the median in milliseconds.
    const auto median = [&](const std::string& proxyOptions, const std::string& tag) {
        const fs::path script = User().Home() / ("ttfb-" + tag + ".sh");
        std::ofstream(script) << "for i in $(seq 0 20); do curl -sS --max-time 8 -o /dev/null -w "
                                 "'%{time_starttransfer}\\n' "
                              << proxyOptions << " http://web.lab.test/ttfb-" << tag << "-$i; done\n";
        const Result run = Shell(User().InSession("/bin/sh '" + script.string() + "'"));
        std::vector<double> times;
        std::istringstream lines(run.output);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line.find_first_not_of("0123456789.") == std::string::npos)
                times.push_back(std::stod(line) * 1000);
        std::sort(times.begin(), times.end());
        return times.size() == 21 ? times[10] : -1.0;
    };
    const double straight = median(
        "--proxy https://" + std::string(kConcentrator) + ":443 --proxy-cacert '" + ca.string() + "'", "straight");
    const double proxied = median("--proxy " + LocalProxy(url), "proxied");
    std::printf(
        "time to first byte, median of 21: straight to the concentrator %.1f ms, through the local proxy "
        "%.1f ms (adds %.1f ms)\n",
        straight, proxied, proxied - straight);
    ASSERT_GT(straight, 0);
    ASSERT_GT(proxied, 0);
    EXPECT_LT(proxied - straight, 100.0);
}

// The lookup answer's speed-test request: the agent runs the launcher's speed test, which measures
// the lab's web server through the tunnel and then through the agent's bypass; its rows go to the
// statistics database and from there, as events, to the cloud's event receiver.
TEST_F(LabAccelTest, TheScheduledSpeedTestMeasuresTheWebServerThroughTheBypassAndItsResultsArePosted) {
    // Both measurements have ended once each has its results.
    ASSERT_TRUE(WaitUntil([&] { return Sql("SELECT count(*) FROM speed_test WHERE num_speeds IS NOT NULL;") == "2\n"; },
                          seconds(150)))
        << Sql("SELECT * FROM speed_test;") << ReadFile(TheLab().State() / "logs/agent.out") << Agent().Diagnostic();
    // Protected through the datapod, then unprotected: five runs each of the same file.
    const std::string tests = Sql("SELECT protected, num_speeds, test_file FROM speed_test ORDER BY id;");
    EXPECT_TRUE(std::regex_match(tests, std::regex("1\\|5\\|http://web\\.lab\\.test/speedfiles\\?dlCount=[0-9]+\n"
                                                   "0\\|5\\|http://web\\.lab\\.test/speedfiles\\?dlCount=[0-9]+\n")))
        << tests;
    EXPECT_EQ(Sql("SELECT count(*) FROM speed_run WHERE size_bytes > 0;"), "10\n") << Sql("SELECT * FROM speed_run;");
    EXPECT_EQ(Sql("SELECT count(*) FROM speed_test WHERE avg_speed_bytes_per_sec > 0;"), "2\n")
        << Sql("SELECT * FROM speed_test;") << Sql("SELECT * FROM speed_run;");
    // The web server saw the protected downloads from the datapod and the bypassed ones from the client.
    const std::string web = TheLab().WebLog();
    EXPECT_GE(Occurrences(web, "http 198.51.100.11 web.lab.test /speedfiles?dlCount="), 5u) << web;
    EXPECT_EQ(Occurrences(web, "http 10.77.1.2 web.lab.test /speedfiles?dlCount="), 5u) << web;

    // The results reach the event receiver.
    const fs::path requests = TheLab().State() / "emulator/requests.jsonl";
    std::string posted;
    EXPECT_TRUE(WaitUntil(
        [&] {
            posted = LinesWith(ReadFile(requests), "\"path\": \"/api/v1/telemetry/\"");
            return Occurrences(posted, "\\\"type\\\":\\\"speedtest\\\"") >= 2;
        },
        seconds(100)))
        << posted << Sql("SELECT * FROM pending_events;") << Agent().Diagnostic();
    EXPECT_NE(posted.find("speedfiles?dlCount="), std::string::npos) << posted;
}

// The user switches accelerated mode off in the status application (a service-control request of
// the user's own): the desktop gets back exactly the automatic proxy it had; switched on again, it
// points at the local PAC script again.
TEST_F(LabAccelTest, TheUsersSwitchRestoresTheEarlierProxySettingAndBringsTheLocalPacBack) {
    ASSERT_TRUE(WaitUntil([&] { return !DesktopPacUrl().empty(); }, seconds(30)));
    const auto request = [&](const std::string& disable) {
        const std::string plan = "{\"scicmd\": \"" + (TheLab().State() / "root/run/veyra-agent/scicmd").string() +
                                 "\", \"login\": \"" + User().Name() +
                                 "\", \"requests\": [[{\"i32\": 2003}, {\"s\": \"" + disable + "\"}, {\"s\": \"" +
                                 User().Name() + "\"}]]}";
        std::ofstream(User().Home() / "plan.json") << plan;
        return Shell(User().InSession("/usr/bin/python3 '" + kRepo + "/tests/ipc_us/service/sci_client.py' < '" +
                                      (User().Home() / "plan.json").string() + "'"))
            .output;
    };
    const std::string off = request("true");
    EXPECT_TRUE(WaitUntil(
        [&] {
            return User().ProxySetting("autoconfig-url") == kEarlierUrl && User().ProxySetting("mode") == kEarlierMode;
        },
        seconds(30)))
        << off << "\n"
        << User().ProxySetting("mode") << " " << User().ProxySetting("autoconfig-url") << "\n"
        << Agent().Diagnostic();
    EXPECT_TRUE(WaitUntil(
        [&] { return Agent().Status().find("Accelerated Mode Disabled by User") != std::string::npos; }, seconds(10)))
        << Agent().Status();
    const std::string on = request("false");
    EXPECT_TRUE(WaitUntil([&] { return !DesktopPacUrl().empty(); }, seconds(60)))
        << on << "\n"
        << User().ProxySetting("mode") << " " << User().ProxySetting("autoconfig-url") << "\n"
        << Agent().Diagnostic();
}

// When the agent stops, the user's desktop gets back exactly the automatic proxy it had, and the
// saved settings are gone.
TEST_F(LabAccelTest, StoppingTheAgentRestoresTheUsersEarlierProxySetting) {
    ASSERT_TRUE(WaitUntil([&] { return !DesktopPacUrl().empty(); }, seconds(30)));
    EXPECT_TRUE(fs::exists(Agent().DataDirectory() / "apc.lic"));
    ASSERT_TRUE(Agent().Stop(SIGTERM, seconds(60)));
    EXPECT_EQ(User().ProxySetting("mode"), kEarlierMode);
    EXPECT_EQ(User().ProxySetting("autoconfig-url"), kEarlierUrl);
    EXPECT_FALSE(fs::exists(Agent().DataDirectory() / "apc.lic"));
    // The proxy store had no automatic proxy before: it has none again.
    const std::string store = ReadFile(Agent().DataDirectory() / "network-proxies.json");
    EXPECT_NE(store.find("\"ProxyAutoConfigURLString\":\"\",\"ProxyAutoConfigEnable\":0"), std::string::npos) << store;
}

}  // namespace
}  // namespace veyra::lab
