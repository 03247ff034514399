// The courier against real proxies (tinyproxy), PAC files served over HTTP and TLS servers.
#include <atomic>
#include <filesystem>

#include "fake/paths/FixedRootPathResolver.h"
#include "linux/proxy/StoreSystemProxySettings.h"
#include "paths/PathResolver.h"
#include "tests/util/http-courier_us_apl/CourierFixture.h"

namespace veyra::util {
namespace {

// Both schemes get the same server, so plain requests and CONNECT tunnels reach one proxy. The
// cast is needed because the port is a floating-point field: brace initialization refuses a
// non-constant integer there, while a constant such as 1080 is accepted.
platform::SystemProxyConfig ManualProxy(uint16_t port) {
    platform::SystemProxyConfig config;
    config.http = platform::ProxyServer{"127.0.0.1", static_cast<double>(port)};
    config.https = config.http;
    return config;
}

TEST_F(CourierTest, ManualProxyIsUsedAndReported) {
    test::HttpPeer peer(m_dir);
    test::TinyProxy proxy(m_dir);
    m_proxies->SetConfig(ManualProxy(proxy.Port()));
    auto courier = MakeCourier();
    ASSERT_TRUE(courier->StartDownloadToBuffer(peer.Url("/hello")));
    ASSERT_TRUE(WaitForRequests(1));
    EXPECT_EQ(m_delegate->status, 200);
    EXPECT_EQ(Body(), "hello");
    // The count comes from the proxy's side. It is checked next to GetProxyUsed because the
    // courier could name a proxy that the traffic never passed through.
    EXPECT_EQ(proxy.CountRequests(peer.Url("/hello")), 1);
    const auto used = courier->GetProxyUsed();
    ASSERT_NE(used, nullptr);
    EXPECT_EQ(used->host, "127.0.0.1");
    EXPECT_EQ(used->port, proxy.Port());
    // GetRequestTag names the latest request, so the tag is read before the next start changes it.
    const std::string tag = courier->GetRequestTag();
    EXPECT_EQ(m_sink.LinesContaining(tag + " Got proxy connection 127.0.0.1:" + std::to_string(proxy.Port())).size(),
              1u);

    // Ignoring the proxy settings: straight to the server, and no proxy is reported.
    EXPECT_TRUE(courier->SetIgnoreProxySettings(true));
    // Setting the value it already has also succeeds while the courier is idle. During a task the
    // same call returns false.
    EXPECT_TRUE(courier->SetIgnoreProxySettings(true));
    ASSERT_TRUE(courier->StartDownloadToBuffer(peer.Url("/hello")));
    ASSERT_TRUE(WaitForRequests(2));
    EXPECT_EQ(m_delegate->status, 200);
    // The count runs over the proxy's whole life, so a value still at 1 after the second request
    // shows that this request went around it.
    EXPECT_EQ(proxy.CountRequests(peer.Url("/hello")), 1);
    EXPECT_EQ(courier->GetProxyUsed(), nullptr);
    EXPECT_EQ(m_sink.LinesContaining(courier->GetRequestTag() + " Did not use proxy for this request").size(), 1u);
    // The search text has no request tag, so it covers both GetProxyUsed calls of this test. Just
    // one of them may log this line; the first returned a proxy.
    EXPECT_EQ(m_sink.LinesContaining(" Invalid state calling GetProxyUsed").size(), 1u);
}

TEST_F(CourierTest, ProxyExceptionsAndSocksOnlyReportNoProxy) {
    test::HttpPeer peer(m_dir);
    auto config = ManualProxy(1);  // a proxy that would fail: it must not be used
    // The peer's address is the second entry, so the match has to look past the first one.
    config.exceptions = {"example.org", "127.0.0.1"};
    m_proxies->SetConfig(config);
    auto courier = MakeCourier();
    ASSERT_TRUE(courier->StartDownloadToBuffer(peer.Url("/hello")));
    ASSERT_TRUE(WaitForRequests(1));
    EXPECT_EQ(m_delegate->status, 200);
    EXPECT_EQ(courier->GetProxyUsed(), nullptr);

    // A fresh config rather than a changed one, so no http or https entry is left over. The
    // exception keeps the request away from port 1080, where this test starts no server.
    platform::SystemProxyConfig socksOnly;
    socksOnly.socks = platform::ProxyServer{"127.0.0.1", 1080};
    socksOnly.exceptions = {"127.0.0.1"};
    m_proxies->SetConfig(socksOnly);
    ASSERT_TRUE(courier->StartDownloadToBuffer(peer.Url("/hello")));
    ASSERT_TRUE(WaitForRequests(2));
    EXPECT_EQ(courier->GetProxyUsed(), nullptr);
}

TEST_F(CourierTest, PacChoosesTheProxyFirstEntryWins) {
    test::HttpPeer peer(m_dir);
    test::TinyProxy proxy(m_dir);
    test::TinyProxy second(m_dir);
    const std::string p1 = std::to_string(proxy.Port()), p2 = std::to_string(second.Port());
    test::WriteFileText(m_dir / "proxy.pac",
                        "function FindProxyForURL(url, host) {\n"
                        "  if (shExpMatch(url, '*/direct*')) return 'DIRECT';\n"
                        "  return 'PROXY 127.0.0.1:" +
                            p1 + "; PROXY 127.0.0.1:" + p2 + "; DIRECT';\n}\n");
    platform::SystemProxyConfig config;
    config.autoConfigUrl = peer.Url("/files/proxy.pac");
    m_proxies->SetConfig(config);
    auto courier = MakeCourier();
    ASSERT_TRUE(courier->StartDownloadToBuffer(peer.Url("/hello")));
    ASSERT_TRUE(WaitForRequests(1));
    EXPECT_EQ(m_delegate->status, 200);
    EXPECT_EQ(Body(), "hello");
    EXPECT_EQ(proxy.CountRequests(peer.Url("/hello")), 1);
    // The entries are an order of preference, not a set to share the load: the first proxy
    // answered, so the second must see nothing.
    EXPECT_EQ(second.CountRequests(peer.Url("/hello")), 0);
    const auto used = courier->GetProxyUsed();
    ASSERT_NE(used, nullptr);
    EXPECT_EQ(used->port, proxy.Port());
    const std::string tag = courier->GetRequestTag();
    EXPECT_EQ(m_sink.LinesContaining(tag + " Evaluating PAC: " + config.autoConfigUrl).size(), 1u);
    EXPECT_EQ(m_sink.LinesContaining(tag + " Got proxy (from PAC) connection 127.0.0.1:" + p1).size(), 1u);
    EXPECT_FALSE(m_sink.LinesContaining("created by PacParser").empty());

    // Courier and settings stay the same and just the URL differs, so the PAC decision has to be
    // made again for this request.
    ASSERT_TRUE(courier->StartDownloadToBuffer(peer.Url("/hello/direct")));
    ASSERT_TRUE(WaitForRequests(2));
    EXPECT_EQ(m_delegate->status, 200);
    EXPECT_EQ(proxy.CountRequests("/hello/direct"), 0);
    EXPECT_EQ(courier->GetProxyUsed(), nullptr);
    EXPECT_EQ(
        m_sink.LinesContaining(courier->GetRequestTag() + " Got DIRECT (from PAC) for " + peer.Url("/hello/direct"))
            .size(),
        1u);
}

// Counts what is asked of the real evaluator.
class CountingPacEvaluator final : public platform::PacEvaluator {
public:
    // The inner evaluator must not be null: the overrides call it without a check.
    explicit CountingPacEvaluator(std::shared_ptr<platform::PacEvaluator> inner) : m_inner(std::move(inner)) {}
    // Shares its counter with the cancellable variant below, so whole == 0 proves that neither of
    // the combined fetch-and-evaluate calls was made.
    platform::PacEvaluation FindProxyForUrl(const std::string& pacUrl, const std::string& targetUrl,
                                            std::chrono::milliseconds limit) override {
        ++whole;
        return m_inner->FindProxyForUrl(pacUrl, targetUrl, limit);
    }
    platform::PacEvaluation FindProxyForUrlUntilCancelled(const std::string& pacUrl, const std::string& targetUrl,
                                                          std::chrono::milliseconds limit,
                                                          const std::atomic<bool>* cancelled) override {
        ++whole;
        return m_inner->FindProxyForUrlUntilCancelled(pacUrl, targetUrl, limit, cancelled);
    }
    // Hands on the inner evaluator's answer, so a caller that chooses between the combined and the
    // split calls chooses the same with the wrapper in between.
    bool FetchesSeparately() const override { return m_inner->FetchesSeparately(); }
    // Counted before forwarding, so a fetch that fails or is cancelled counts as well.
    platform::PacEvaluation FetchScript(const std::string& pacUrl, std::chrono::milliseconds limit,
                                        const std::atomic<bool>* cancelled) override {
        ++fetches;
        return m_inner->FetchScript(pacUrl, limit, cancelled);
    }
    // Takes the script text instead of its URL, so evaluating can be counted apart from fetching.
    platform::PacEvaluation EvaluateFetchedScript(const std::string& script, const std::string& targetUrl,
                                                  std::chrono::milliseconds limit,
                                                  const std::atomic<bool>* cancelled) override {
        ++evaluations;
        return m_inner->EvaluateFetchedScript(script, targetUrl, limit, cancelled);
    }
    // Atomic because the calls can come from a session's worker thread while the test thread reads
    // the numbers.
    std::atomic<int> whole{0}, fetches{0}, evaluations{0};

private:
    // Shared ownership keeps the real evaluator alive once the wrapper has taken its place in
    // m_platform.
    std::shared_ptr<platform::PacEvaluator> m_inner;
};

// After request n both split counters must be exactly n: 1 and 1, then 2 and 2. A script kept from
// the first request would leave fetches at 1, and a second evaluation made just to report the
// proxy would push evaluations past n.
TEST_F(CourierTest, EachRequestFetchesAndEvaluatesThePacOnce) {
    test::HttpPeer peer(m_dir);
    test::TinyProxy proxy(m_dir);
    test::WriteFileText(m_dir / "once.pac", "function FindProxyForURL(url, host) { return 'PROXY 127.0.0.1:" +
                                                std::to_string(proxy.Port()) + "'; }");
    auto counting = std::make_shared<CountingPacEvaluator>(m_platform.pacEvaluator);
    // The same wrapper goes to the platform and to the session factory. If one of them kept the
    // original evaluator, its calls would go uncounted.
    m_platform.pacEvaluator = counting;
    platform::CurlUrlSessionFactory::Options options;
    options.pacTimeLimit = std::chrono::seconds(5);
    m_platform.sessions = std::make_shared<platform::CurlUrlSessionFactory>(m_proxies, counting, options);
    platform::SystemProxyConfig config;
    config.autoConfigUrl = peer.Url("/files/once.pac");
    m_proxies->SetConfig(config);
    auto courier = MakeCourier();
    for (int request = 1; request <= 2; ++request) {
        ASSERT_TRUE(courier->StartDownloadToBuffer(peer.Url("/hello")));
        ASSERT_TRUE(WaitForRequests(request));
        EXPECT_EQ(m_delegate->status, 200);
        ASSERT_NE(courier->GetProxyUsed(), nullptr);
        EXPECT_EQ(courier->GetProxyUsed()->port, proxy.Port());
        // Read after two GetProxyUsed calls, so this also shows that asking for the proxy again
        // costs no further fetch.
        EXPECT_EQ(counting->fetches.load(), request);
        EXPECT_EQ(counting->evaluations.load(), request);
        EXPECT_EQ(counting->whole.load(), 0);
    }
}

// The script never returns and its limit is 5 seconds, while cancelling is tried after about 300
// ms. Some 4.7 seconds of the limit are then left, so ending within 300 ms can only come from the
// cancellation reaching the running script.
TEST_F(CourierTest, CancelAndDestroyEndQuicklyWhileThePacScriptRuns) {
    test::HttpPeer peer(m_dir);
    test::WriteFileText(m_dir / "loop.pac", "function FindProxyForURL(url, host) { while (true) {} }");
    platform::CurlUrlSessionFactory::Options options;
    options.pacTimeLimit = std::chrono::seconds(5);
    m_platform.sessions =
        std::make_shared<platform::CurlUrlSessionFactory>(m_proxies, m_platform.pacEvaluator, options);
    platform::SystemProxyConfig config;
    config.autoConfigUrl = peer.Url("/files/loop.pac");
    m_proxies->SetConfig(config);
    auto courier = MakeCourier();
    ASSERT_TRUE(courier->StartDownloadToBuffer(peer.Url("/hello")));
    // Gives the worker time to fetch the script and enter its loop, so that Cancel lands in the
    // evaluation and not before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto cancelAt = std::chrono::steady_clock::now();
    courier->Cancel();
    ASSERT_TRUE(WaitForRequests(1));
    EXPECT_LT(std::chrono::steady_clock::now() - cancelAt, std::chrono::milliseconds(300));
    EXPECT_EQ(m_delegate->error, -999);

    // Destroyed: its session's worker has ended when the courier is gone.
    ASSERT_TRUE(courier->StartDownloadToBuffer(peer.Url("/hello")));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancelAt = std::chrono::steady_clock::now();
    // Both references have to go: the fixture holds the courier in m_courier too, and it is
    // destroyed when the last one is released.
    courier.reset();
    m_courier.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - cancelAt, std::chrono::milliseconds(300));
    EXPECT_TRUE(platform::WaitForUrlSessionWorkers(std::chrono::milliseconds(0)));
}

// The peer answers /notfound with 404, so there is no script to run. That failure is logged once
// but does not become the request's error: the request goes straight to the server and succeeds.
TEST_F(CourierTest, UnreachablePacMeansDirect) {
    test::HttpPeer peer(m_dir);
    platform::SystemProxyConfig config;
    config.autoConfigUrl = peer.Url("/notfound");
    m_proxies->SetConfig(config);
    auto courier = MakeCourier();
    ASSERT_TRUE(courier->StartDownloadToBuffer(peer.Url("/hello")));
    ASSERT_TRUE(WaitForRequests(1));
    EXPECT_EQ(m_delegate->status, 200);
    EXPECT_EQ(courier->GetProxyUsed(), nullptr);
    EXPECT_EQ(m_sink.LinesContaining("Proxy auto config error: ").size(), 1u);
}

class CourierTlsTest : public CourierTest {
protected:
    // The base SetUp comes first, then the certificates and the page are put into m_dir, where the
    // tests name them as server.pem, rogue.pem, ca.pem and index.txt.
    void SetUp() override {
        CourierTest::SetUp();
        test::MakeTestCertificates(m_dir);
        test::WriteFileText(m_dir / "index.txt", "secure hello\n");
    }
};

TEST_F(CourierTlsTest, CertificateValidationAndItsSkipping) {
    test::TlsPeer rogue(m_dir, "rogue.pem", "rogue.key");
    const std::string url = "https://localhost:" + std::to_string(rogue.Port()) + "/index.txt";
    auto courier = MakeCourier();
    ASSERT_TRUE(courier->StartDownloadToBuffer(url));
    ASSERT_TRUE(WaitForRequests(1));
    EXPECT_EQ(m_delegate->error, -1202);
    // The handshake fails before any HTTP is exchanged, so there is no status to report.
    EXPECT_EQ(m_delegate->status, 0);

    // The session delegate keeps the value it was created with until Cancel.
    courier->SetSkipCertValidation(true);
    ASSERT_TRUE(courier->StartDownloadToBuffer(url));
    ASSERT_TRUE(WaitForRequests(2));
    EXPECT_EQ(m_delegate->error, -1202);

    // No task is running here. The call serves to drop the session delegate, so that the next
    // start makes one with the new setting. It adds no completion, which is why the next wait is
    // for 3 and not 4.
    courier->Cancel();
    ASSERT_TRUE(courier->StartDownloadToBuffer(url));
    ASSERT_TRUE(WaitForRequests(3));
    EXPECT_EQ(m_delegate->error, 0);
    EXPECT_EQ(m_delegate->status, 200);
    EXPECT_EQ(Body(), "secure hello\n");
    EXPECT_EQ(m_sink.LinesContaining(courier->GetRequestTag() + " **Allowing all certificates localhost**").size(), 1u);
}

TEST_F(CourierTlsTest, TrustedServerThroughProxy) {
    platform::CurlUrlSessionFactory::Options options;
    // With the test root trusted, the server certificate passes normal validation and the skip
    // setting stays untouched.
    options.trustedRootsFile = m_dir / "ca.pem";
    UseSessionOptions(options);
    test::TlsPeer server(m_dir, "server.pem", "server.key");
    test::TinyProxy proxy(m_dir);
    m_proxies->SetConfig(ManualProxy(proxy.Port()));
    auto courier = MakeCourier();
    ASSERT_TRUE(courier->StartDownloadToBuffer("https://localhost:" + std::to_string(server.Port()) + "/index.txt"));
    ASSERT_TRUE(WaitForRequests(1));
    EXPECT_EQ(m_delegate->error, 0) << m_delegate->text;
    EXPECT_EQ(Body(), "secure hello\n");
    // For https the proxy sees a CONNECT with host and port, not the path inside the tunnel, so
    // the search is for that line and not for the URL.
    EXPECT_EQ(proxy.CountRequests("CONNECT localhost:" + std::to_string(server.Port())), 1);
    ASSERT_NE(courier->GetProxyUsed(), nullptr);
}

}  // namespace
}  // namespace veyra::util

namespace veyra::util {
namespace {

// The Linux wiring end to end: a PAC URL written to the agent's proxy store (under a test root)
// is what a courier created with the default platform evaluates and follows.
TEST_F(CourierTest, DefaultPlatformFollowsPacUrlFromProxyStore) {
    // libcurl also takes proxies from environment variables, so values set on the machine running
    // the test could decide in place of the store.
    const char* variables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"};
    // The values are copied into strings because the pointers from getenv need not stay valid
    // after unsetenv.
    std::vector<std::pair<std::string, std::string>> saved;
    for (const char* name : variables)
        if (const char* value = std::getenv(name)) saved.emplace_back(name, value);
    for (const char* name : variables) unsetenv(name);
    // Has to come before DataDirectory and the settings store are used, so that both work under
    // m_dir and not on the machine's own data.
    platform::SetPathResolver(std::make_shared<platform::FixedRootPathResolver>(m_dir.Path()));
    std::filesystem::create_directories(platform::DataDirectory());
    // The default platform brings its own evaluator, which the test cannot hand a path to, so the
    // path is set as a default before the courier is created.
    platform::PacParserEvaluator::SetDefaultHelperPath(VEYRA_PAC_HELPER_PATH);

    test::HttpPeer peer(m_dir);
    test::TinyProxy proxy(m_dir);
    test::WriteFileText(m_dir / "store.pac", "function FindProxyForURL(url, host) { return 'PROXY 127.0.0.1:" +
                                                 std::to_string(proxy.Port()) + "'; }");
    platform::StoreSystemProxySettings settings;
    // The result tests true on failure, so false means that the URL was stored.
    ASSERT_FALSE(settings.SetAutoConfigUrl(peer.Url("/files/store.pac")));

    m_courier = HttpCourier::Create("Orvalle Veyr Agent/1.0.0.1");
    m_courier->SetDelegate(m_delegate);
    ASSERT_TRUE(m_courier->StartDownloadToBuffer(peer.Url("/hello")));
    ASSERT_TRUE(WaitForRequests(1));
    EXPECT_EQ(m_delegate->status, 200);
    EXPECT_EQ(proxy.CountRequests(peer.Url("/hello")), 1);
    const auto used = m_courier->GetProxyUsed();
    ASSERT_NE(used, nullptr);
    EXPECT_EQ(used->port, proxy.Port());
    EXPECT_FALSE(m_sink.LinesContaining("created by HttpCourier URL session").empty());

    // The order matters: the courier goes first, then its workers are waited for, and then the
    // path resolver and helper path are reset. A worker still running could otherwise look up
    // paths after the test root is gone.
    m_courier.reset();
    EXPECT_TRUE(platform::WaitForUrlSessionWorkers(std::chrono::seconds(10)));
    platform::SetPathResolver(nullptr);
    platform::PacParserEvaluator::SetDefaultHelperPath("");
    // Variables that were not set before are not in the list and so stay unset.
    for (const auto& [name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace
}  // namespace veyra::util
