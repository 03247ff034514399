// The system proxy settings on Linux (proxy store and environment), the proxy list for a URL,
// PAC answers, and PAC evaluation in a child process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "fake/pac/FakePacEvaluator.h"
#include "linux/netproxy/FileProxySettingsStore.h"
#include "linux/pac/PacParserEvaluator.h"
#include "linux/proxy/StoreSystemProxySettings.h"
#include "linux/urlsession/CurlUrlSession.h"
#include "support/ChildProcesses.h"
#include "tests/util/http_us/PeerProcess.h"

namespace veyra::platform {
namespace {

using Outcome = PacEvaluation::Outcome;

PacParserEvaluator::Options Helper() { return PacParserEvaluator::Options{VEYRA_PAC_HELPER_PATH}; }

TEST(ProxyListTest, ProxiesForUrl) {
    SystemProxyConfig config;
    config.http = ProxyServer{"web.proxy", 3128};
    config.https = ProxyServer{"tls.proxy", 3129};
    config.exceptions = {"*.local", ".corp.example", "10.0.0.1"};
    const struct {
        const char* url;
        ProxyType type;
        const char* host;
    } cases[] = {
        {"http://a.example/x", ProxyType::kHTTP, "web.proxy"},
        {"HTTPS://a.example:8443/x", ProxyType::kHTTPS, "tls.proxy"},
        {"http://user:pw@a.example/x", ProxyType::kHTTP, "web.proxy"},
        {"http://printer.local/", ProxyType::kNone, ""},
        {"http://corp.example/", ProxyType::kNone, ""},
        {"http://x.CORP.example:81/", ProxyType::kNone, ""},
        {"http://notcorp.example/", ProxyType::kHTTP, "web.proxy"},
        {"http://10.0.0.1/", ProxyType::kNone, ""},
    };
    for (const auto& c : cases) {
        const auto list = ProxiesForUrl(config, c.url);
        ASSERT_FALSE(list.empty()) << c.url;
        EXPECT_EQ(list.front().type, c.type) << c.url;
        EXPECT_EQ(list.front().host, c.host) << c.url;
    }
    config.autoConfigUrl = "http://pac/x.pac";
    const auto pac = ProxiesForUrl(config, "http://a.example/");
    ASSERT_EQ(pac.size(), 1u);
    EXPECT_EQ(pac[0].type, ProxyType::kAutoConfigurationURL);
    EXPECT_EQ(pac[0].autoConfigUrl, "http://pac/x.pac");
}

TEST(ProxyListTest, ParsePacResultKeepsOrderAndDropsJunk) {
    const auto list = ParsePacResult(
        " PROXY a.test:8080;https b.test:443 ; SOCKS5 s:1; BOGUS x:1; PROXY nohost; "
        "PROXY c:99999; DIRECT");
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].type, ProxyType::kHTTP);
    EXPECT_EQ(list[0].host, "a.test");
    EXPECT_EQ(list[0].port, 8080);
    EXPECT_EQ(list[1].type, ProxyType::kHTTPS);
    EXPECT_EQ(list[2].type, ProxyType::kSOCKS);
    EXPECT_EQ(list[3].type, ProxyType::kNone);
    EXPECT_TRUE(ParsePacResult("").empty());
}

TEST(ProxyListTest, PacEntriesWithIPv6AddressesAndTlsProxies) {
    const auto list =
        ParsePacResult("PROXY [::1]:3128; HTTPS [fe80::2]:443; PROXY [::1:99; PROXY []:1; HTTPS t.test:8443");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].host, "::1");
    EXPECT_EQ(list[0].port, 3128);
    EXPECT_EQ(list[1].type, ProxyType::kHTTPS);
    EXPECT_EQ(list[1].host, "fe80::2");
    EXPECT_EQ(list[2].host, "t.test");

    // What libcurl is told: single brackets, and a TLS proxy for an HTTPS entry.
    FakePacEvaluator pac;
    SystemProxyConfig config;
    config.autoConfigUrl = "http://pac.test/p.pac";
    const struct {
        const char* answer;
        const char* proxy;
    } cases[] = {
        {"PROXY [::1]:3128", "http://[::1]:3128"},  {"HTTPS t.test:8443; PROXY p:1", "https://t.test:8443"},
        {"HTTPS [::1]:8443", "https://[::1]:8443"}, {"SOCKS s:1; PROXY p.test:3128", "http://p.test:3128"},
        {"DIRECT; PROXY p.test:3128", ""},
    };
    for (const auto& c : cases) {
        PacEvaluation answer;
        answer.outcome = Outcome::kOk;
        answer.result = c.answer;
        pac.SetAnswer(config.autoConfigUrl, answer);
        EXPECT_EQ(SelectProxyForUrl(config, "http://a.test/", pac, std::chrono::seconds(1)), c.proxy) << c.answer;
    }
    // A manual proxy for HTTPS URLs is an ordinary proxy that tunnels with CONNECT.
    SystemProxyConfig manual;
    manual.https = ProxyServer{"::1", 3129};
    EXPECT_EQ(SelectProxyForUrl(manual, "https://a.test/", pac, std::chrono::seconds(1)), "http://[::1]:3129");
}

class StoreSettingsTest : public ::testing::Test {
protected:
    std::shared_ptr<StoreSystemProxySettings> Make() {
        return std::make_shared<StoreSystemProxySettings>(
            std::make_shared<FileProxySettingsStore>(m_dir / "network-proxies.json"),
            [this](const char* name) -> std::optional<std::string> {
                const auto found = m_env.find(name);
                return found == m_env.end() ? std::nullopt : std::optional<std::string>(found->second);
            });
    }
    test::TempDir m_dir;
    std::map<std::string, std::string> m_env;
};

TEST_F(StoreSettingsTest, NothingConfiguredIsNoSettings) { EXPECT_FALSE(Make()->Copy().has_value()); }

TEST_F(StoreSettingsTest, EnvironmentFillsWhatTheStoreLeavesOpen) {
    m_env = {{"http_proxy", "http://user:secret@env.proxy:8081/"},
             {"HTTPS_PROXY", "tls.env:8443"},
             {"no_proxy", "localhost,.internal"}};
    auto settings = Make();
    auto config = settings->Copy();
    ASSERT_TRUE(config);
    ASSERT_TRUE(config->http);
    EXPECT_EQ(config->http->host, "env.proxy");  // credentials are not kept
    EXPECT_EQ(config->http->port, 8081);
    ASSERT_TRUE(config->https);
    EXPECT_EQ(config->https->host, "tls.env");
    EXPECT_EQ(config->exceptions, (std::vector<std::string>{"localhost", ".internal"}));
    EXPECT_EQ(settings->GetAutoConfigUrl(), "");

    // The store's PAC URL, written through the settings, is read back.
    ASSERT_FALSE(settings->SetAutoConfigUrl("http://127.0.0.1:1/proxy.pac"));
    config = settings->Copy();
    EXPECT_EQ(config->autoConfigUrl, "http://127.0.0.1:1/proxy.pac");
    EXPECT_EQ(settings->GetAutoConfigUrl(), "http://127.0.0.1:1/proxy.pac");
    ASSERT_FALSE(settings->SetAutoConfigUrl(""));
    EXPECT_EQ(settings->GetAutoConfigUrl(), "");
}

TEST_F(StoreSettingsTest, StoreManualProxiesWin) {
    test::WriteFileText(m_dir / "network-proxies.json",
                        R"({"primary":"Wi-Fi","services":{"Wi-Fi":{"HTTPEnable":1,"HTTPProxy":"store.proxy",)"
                        R"("HTTPPort":3128,"HTTPSEnable":0,"HTTPSProxy":"off.proxy","HTTPSPort":1,)"
                        R"("ExceptionsList":["*.local"]}}})");
    m_env = {{"http_proxy", "env.proxy:1"}, {"https_proxy", "env.tls:2"}};
    const auto config = Make()->Copy();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->http->host, "store.proxy");
    EXPECT_EQ(config->https->host, "env.tls");  // switched off in the store
    EXPECT_EQ(config->exceptions, (std::vector<std::string>{"*.local"}));
}

TEST(ProxyEnvironmentValueTest, Forms) {
    EXPECT_EQ(ParseProxyEnvironmentValue("p:3128")->port, 3128);
    EXPECT_EQ(ParseProxyEnvironmentValue("http://p")->port, 80);
    EXPECT_EQ(ParseProxyEnvironmentValue("http://[::1]:8080/")->host, "::1");
    EXPECT_FALSE(ParseProxyEnvironmentValue(""));
    EXPECT_FALSE(ParseProxyEnvironmentValue("p:http"));
    EXPECT_FALSE(ParseProxyEnvironmentValue("p:70000"));
}

TEST(PacEvaluatorTest, ScriptsInAChildProcess) {
    const std::string url = "http://www.example.com/a";
    const auto ok = PacParserEvaluator::EvaluateScript(
        "function FindProxyForURL(url, host) { return host == 'www.example.com' ? 'PROXY a:1; DIRECT' : 'DIRECT'; }",
        url, std::chrono::seconds(5), Helper());
    EXPECT_EQ(ok.outcome, Outcome::kOk) << ok.error;
    EXPECT_EQ(ok.result, "PROXY a:1; DIRECT");

    const auto broken = PacParserEvaluator::EvaluateScript("function FindProxyForURL(url, host) {", url,
                                                           std::chrono::seconds(5), Helper());
    EXPECT_EQ(broken.outcome, Outcome::kFailed);

    // A script that never returns is killed at the time limit.
    const auto start = std::chrono::steady_clock::now();
    const auto looping = PacParserEvaluator::EvaluateScript("function FindProxyForURL(url, host) { while (true) {} }",
                                                            url, std::chrono::milliseconds(300), Helper());
    EXPECT_EQ(looping.outcome, Outcome::kTimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// A helper whose end cannot be waited for (the kernel reaped it) gives no answer to trust.
TEST(PacEvaluatorTest, HelperWhoseStatusIsUnknownIsAFailure) {
    const veyra::test::IgnoredChildSignal ignored;
    ASSERT_TRUE(ignored.Set());
    const auto broken = PacParserEvaluator::EvaluateScript(
        "function FindProxyForURL(url, host) {", "http://www.example.com/a", std::chrono::seconds(5), Helper());
    EXPECT_EQ(broken.outcome, Outcome::kFailed);
}

TEST(PacEvaluatorTest, HelperIsBoundByMemoryCpuAndCancel) {
    const std::string url = "http://www.example.com/a";
    // About 10 GB in strings: the memory limit makes the allocation fail long before the time
    // limit (no time-out) and before the system runs short (no kill from outside).
    const auto hungry = PacParserEvaluator::EvaluateScript(
        "function FindProxyForURL(url, host) { var s = 'x'; var keep = [];"
        " while (s.length < 1e10) { s = s + s; keep.push(s + '!'); } return 'DIRECT'; }",
        url, std::chrono::seconds(60), Helper());
    EXPECT_EQ(hungry.outcome, Outcome::kFailed) << hungry.error;
    EXPECT_EQ(hungry.error.find("signal"), std::string::npos) << hungry.error;

    // The CPU limit stops a looping script even when the caller would wait longer.
    auto options = Helper();
    options.cpuSeconds = 1;
    auto start = std::chrono::steady_clock::now();
    const auto spinning = PacParserEvaluator::EvaluateScript("function FindProxyForURL(url, host) { while (true) {} }",
                                                             url, std::chrono::seconds(60), options);
    EXPECT_EQ(spinning.outcome, Outcome::kFailed);  // not timed out: the CPU limit ended it
    EXPECT_NE(spinning.error.find("signal"), std::string::npos) << spinning.error;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

    // A cancel ends a running evaluation at once.
    std::atomic<bool> cancelled{false};
    std::thread canceller([&cancelled] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancelled = true;
    });
    start = std::chrono::steady_clock::now();
    const auto stopped = PacParserEvaluator::EvaluateScript("function FindProxyForURL(url, host) { while (true) {} }",
                                                            url, std::chrono::seconds(20), Helper(), &cancelled);
    canceller.join();
    EXPECT_EQ(stopped.outcome, Outcome::kFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    PacParserEvaluator::Options missing;
    missing.helperPath = "/nonexistent/veyra-pac-helper";
    const auto none = PacParserEvaluator::EvaluateScript("function FindProxyForURL(u, h) { return 'DIRECT'; }", url,
                                                         std::chrono::seconds(5), missing);
    EXPECT_EQ(none.outcome, Outcome::kFailed);
    EXPECT_NE(none.error.find("cannot start"), std::string::npos) << none.error;
}

// Processes whose program is the helper and whose parent is the given process.
std::vector<pid_t> HelpersOf(pid_t parent) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos || line.find("(veyra-pac-help") == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) found.push_back(std::stoi(name));
    }
    return found;
}

TEST(PacEvaluatorTest, HelperEndsWithTheProgramThatStartedIt) {
    // A program evaluating a looping script ends: its helper does not run on.
    const pid_t agent = fork();
    ASSERT_GE(agent, 0);
    if (agent == 0) {
        PacParserEvaluator::EvaluateScript("function FindProxyForURL(url, host) { while (true) {} }", "http://h/",
                                           std::chrono::seconds(30), Helper());
        _exit(0);
    }
    std::vector<pid_t> helpers;
    for (int i = 0; i < 200 && helpers.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        helpers = HelpersOf(agent);
    }
    ASSERT_EQ(helpers.size(), 1u);
    kill(agent, SIGKILL);
    waitpid(agent, nullptr, 0);
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream stat("/proc/" + std::to_string(helpers[0]) + "/stat");
        std::string line;
        gone = !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
    }
    EXPECT_TRUE(gone);
    if (!gone) kill(helpers[0], SIGKILL);
}

TEST(PacEvaluatorTest, FetchesScriptByUrl) {
    test::TempDir dir;
    test::WriteFileText(dir / "p.pac", "function FindProxyForURL(u, h) { return 'PROXY from.file:3128'; }");
    PacParserEvaluator evaluator(Helper());
    const auto fromFile = evaluator.FindProxyForUrl("file://" + (dir / "p.pac"), "http://h/", std::chrono::seconds(5));
    EXPECT_EQ(fromFile.outcome, Outcome::kOk) << fromFile.error;
    EXPECT_EQ(fromFile.result, "PROXY from.file:3128");

    test::HttpPeer peer(dir);
    const auto served = evaluator.FindProxyForUrl(peer.Url("/files/p.pac"), "http://h/", std::chrono::seconds(5));
    EXPECT_EQ(served.outcome, Outcome::kOk) << served.error;
    const auto missing = evaluator.FindProxyForUrl(peer.Url("/notfound"), "http://h/", std::chrono::seconds(5));
    EXPECT_EQ(missing.outcome, Outcome::kFailed);
    const auto silent = evaluator.FindProxyForUrl(peer.Url("/silent"), "http://h/", std::chrono::milliseconds(300));
    EXPECT_EQ(silent.outcome, Outcome::kTimedOut);
}

}  // namespace
}  // namespace veyra::platform
