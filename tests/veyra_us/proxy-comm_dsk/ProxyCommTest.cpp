// The proxy comm against its running listener and PAC script: start, the test request, the switch
// of the agent's proxy store and of the user's desktop setting to the local PAC URL and back, the
// restarts after refused sessions and their limit, an event loop that ends by itself, a console
// user who changes while the proxy runs, bypass changes, the user's switch and the start refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <cstdlib>
#include <filesystem>

#include "desktopproxy/DesktopProxySettings.h"
#include "fake/desktopproxy/FakeDesktopProxySettings.h"
#include "support/TraceCapture.h"
#include "tests/veyra_us/proxy-comm_dsk/HttpServerProcess.h"
#include "tests/veyra_us/proxy-comm_dsk/ProxyCommFixture.h"
#include "util/crypto_us/Hashing.h"
#include "veyra_us/proxy-comm_dsk/SavedProxySettings.h"

namespace veyra::test {
namespace {

using platform::DesktopProxyState;
using ::testing::HasSubstr;

// The service name that TestPeers::FindNetworkService reports; with another name the tests would
// look at a service the component does not touch.
constexpr const char* kService = "eth-test";

// GetSHA256ForBuffer returns an error value that is false on success, hence EXPECT_FALSE.
std::string Sha256(const std::string& text) {
    std::string digest;
    EXPECT_FALSE(util::crypto::GetSHA256ForBuffer(std::vector<uint8_t>(text.begin(), text.end()), digest));
    return digest;
}

// A blocking loopback exchange: the request, then everything until the server closes.
std::string Exchange(uint16_t port, const std::string& request) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, error);
    // A refused connection gives an empty answer, which the event loop test uses to show that the
    // port is closed.
    if (error) return {};
    boost::asio::write(socket, boost::asio::buffer(request), error);
    std::string answer;
    // The read ends with an error when the server closes; that is the expected end, so the error
    // is ignored and whatever arrived is returned.
    boost::asio::read(socket, boost::asio::dynamic_buffer(answer), error);
    return answer;
}

// The members are public because the seed functions of StartingState receive the fixture from
// outside and set up its store and directory.
class ProxyCommTest : public ::testing::Test {
public:
    // The two settings stores are process-wide, so they are replaced before the component is
    // created. The PAC file also has a fixed path, and one left by an earlier run is removed,
    // since tests take its existence as a sign of an active proxy.
    void SetUp() override {
        store = std::make_shared<platform::FileProxySettingsStore>(dir / "network-proxies.json");
        platform::SetProxySettingsStore(store);
        desktop = std::make_shared<platform::FakeDesktopProxySettings>();
        platform::SetDesktopProxySettings(desktop);
        std::filesystem::create_directories(std::filesystem::path(GetAPCFilePath()).parent_path());
        std::filesystem::remove(GetAPCFilePath());
        proxy = std::static_pointer_cast<ProxyCommImpl_dsk>(ProxyComm_dsk::CreateInstance(peers->pool, peers));
        proxy->SetUpstreamAddress("127.0.0.2");
    }
    void TearDown() override {
        // The stop comes first because it still needs the pool and both stores to put settings
        // back. The pool ends next, and then the process-wide stores are released for the
        // following test.
        proxy->Stop(true);
        // The peers keep the subscribed handler as the settings would until it is disconnected.
        peers->etagHandler.reset();
        peers->pool->Stop();
        platform::SetProxySettingsStore(nullptr);
        platform::SetDesktopProxySettings(nullptr);
    }

    // Start can return before the proxy runs, so this polls for up to 20 seconds and shows the
    // component's message on failure. The ASSERT leaves just this helper; the calling test
    // continues.
    void StartActive() {
        proxy->Start(nullptr, 5, tunnel);
        ASSERT_TRUE(WaitUntil([&] { return proxy->IsRunning(); })) << proxy->GetLastErrorMessage();
    }
    // The port is read at the time of the call, so ask again after a restart. The digest is that
    // of the etag without its quotes.
    std::string LocalUrl(const std::string& etag = "etag-1") {
        return LocalPacUrl(proxy->LocalProxyPort(), Sha256(etag));
    }
    // The service's effective automatic and manual proxies.
    std::string Effective() {
        // Condenses a service to one comparable line: a manual proxy alone gives "auto=off
        // http=proxy.corp:3128", and a service missing from the store gives "none".
        platform::ProxySettings settings;
        if (!store->ReadService(kService, settings)) return "none";
        std::string text = "auto=";
        // The URL counts when its switch is on and it is not empty; otherwise the automatic part
        // reads "off".
        text += settings.autoConfigEnable.value_or(0) && settings.autoConfigUrl && !settings.autoConfigUrl->empty()
                    ? *settings.autoConfigUrl
                    : "off";
        if (settings.httpEnable.value_or(0))
            text += " http=" + settings.httpProxy.value_or("") + ":" + std::to_string(settings.httpPort.value_or(0));
        return text;
    }
    // A start and stop can leave a service entry without a proxy where there was no entry before.
    // Both mean no proxy, so they are made equal before comparing.
    std::string NoneAsOff(const std::string& state) { return state == "none" ? "auto=off" : state; }

    // Declared first and so destroyed last, after the store that works on a file inside it.
    TempDir dir;
    std::shared_ptr<platform::FileProxySettingsStore> store;
    std::shared_ptr<platform::FakeDesktopProxySettings> desktop;
    std::shared_ptr<TestPeers> peers = std::make_shared<TestPeers>();
    std::shared_ptr<TestTunnel> tunnel = std::make_shared<TestTunnel>();
    std::shared_ptr<ProxyCommImpl_dsk> proxy;
};

// A situation found at start: `seed` prepares the service store or the environment, and `desktop`
// is what the user's own setting holds. The PAC server's URL is passed in because it is known once
// that server runs.
struct StartingState {
    const char* name;
    std::function<void(ProxyCommTest&, const std::string& pacServerUrl)> seed;
    DesktopProxyState desktop;
};

// For each starting state the settings are noted, switched by a start and compared again after the
// stop. The manual proxy checks that foreign values survive, the other PAC URL that its script is
// fetched and saved, and the environment case that a desktop mode of "none" keeps its old URL.
TEST_F(ProxyCommTest, SwitchesToTheLocalPacUrlAndBackExactly) {
    HttpServerProcess pacServer;
    // The blanks in front and the line breaks at the end are there to be trimmed: the saved
    // imPacContents is expected without them.
    pacServer.Serve("corp.pac", "  function FindProxyForURL(u, h) { return \"PROXY corp.example:3128\"; }\n\n");
    ASSERT_TRUE(pacServer.Start());
    const std::string corpPac = pacServer.Url("corp.pac");
    const std::vector<StartingState> states = {
        {"none", [](ProxyCommTest&, const std::string&) {}, {"none", ""}},
        {"manual proxy",
         [](ProxyCommTest& t, const std::string&) {
             WriteFile(t.dir / "network-proxies.json",
                       "{\"primary\":\"eth-test\",\"services\":{\"eth-test\":{\"HTTPEnable\":1,\"HTTPProxy\":"
                       "\"proxy.corp\",\"HTTPPort\":3128}}}");
         },
         {"manual", ""}},
        {"another PAC URL",
         [](ProxyCommTest& t, const std::string& url) { ASSERT_FALSE(t.store->SetAutoProxyUrl(kService, url)); },
         {"auto", corpPac}},
        {"environment variables",
         [](ProxyCommTest&, const std::string&) { ::setenv("http_proxy", "http://env.proxy:8080", 1); },
         {"none", "http://old.example/x.pac"}},
    };
    for (const auto& state : states) {
        SCOPED_TRACE(state.name);
        // Drops what the previous round left in the store, so that the seed alone decides the
        // starting state.
        std::filesystem::remove(dir / "network-proxies.json");
        state.seed(*this, corpPac);
        desktop->SetUser("ann", state.desktop);
        const std::string before = NoneAsOff(Effective());

        StartActive();
        // The automatic part is replaced while a manual proxy stays beside it: "auto=off
        // http=proxy.corp:3128" becomes "auto=<local URL> http=proxy.corp:3128".
        EXPECT_EQ(Effective(), "auto=" + LocalUrl() +
                                   (before.find(" http=") != std::string::npos ? before.substr(before.find(" http="))
                                                                               : std::string()));
        DesktopProxyState now;
        ASSERT_TRUE(desktop->Read("ann", now));
        EXPECT_EQ(now, (DesktopProxyState{"auto", LocalUrl()}));
        EXPECT_TRUE(peers->HasLine("port " + std::to_string(proxy->LocalProxyPort())));
        EXPECT_TRUE(peers->HasLine("bypass add 127.0.0.2"));
        // The upstream address was set without a port, so 443 is filled in.
        EXPECT_EQ(proxy->GetUpstreamEndpoint().port(), 443);
        // The URL the system now follows answers with the agent's script.
        const std::string url = LocalUrl();
        const std::string pac = Exchange(
            proxy->LocalProxyPort(), "GET " + url.substr(url.find('/', 7)) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_THAT(pac, HasSubstr("FindProxyForURL"));
        EXPECT_TRUE(std::filesystem::exists(GetAPCFilePath()));
        if (std::string(state.name) == "another PAC URL") {
            EXPECT_EQ(peers->GetConfig("imPacContents", ""),
                      "function FindProxyForURL(u, h) { return \"PROXY corp.example:3128\"; }");
        }

        // From here on the start has to be undone in full: both settings, the announced port, the
        // bypass and the PAC file. The environment variable is removed at the end of the round
        // because it would reach the following states.
        proxy->Stop(true);
        EXPECT_FALSE(proxy->IsRunning());
        EXPECT_EQ(NoneAsOff(Effective()), before);
        ASSERT_TRUE(desktop->Read("ann", now));
        EXPECT_EQ(now, state.desktop);
        EXPECT_TRUE(peers->HasLine("port 0"));
        EXPECT_TRUE(peers->HasLine("bypass remove 127.0.0.2"));
        EXPECT_FALSE(std::filesystem::exists(GetAPCFilePath()));
        ::unsetenv("http_proxy");
    }
}

TEST_F(ProxyCommTest, FailedTestRequestLeavesTheSettingsAlone) {
    ASSERT_FALSE(store->SetAutoProxyUrl(kService, "http://pac.example/p.pac"));
    desktop->SetUser("ann", {"manual", ""});
    // The bridge factory now answers 403 to the component's own test request, which has to succeed
    // before settings are switched.
    peers->status = 403;
    proxy->Start(nullptr, 5, tunnel);
    ASSERT_TRUE(WaitUntil([&] { return proxy->GetLastErrorMessage() == "Accelerated Mode unavailable (403)"; }));
    // The message can appear before the cleanup is through, so the port being withdrawn is awaited
    // separately.
    ASSERT_TRUE(WaitUntil([&] { return peers->HasLine("port 0"); }));
    EXPECT_FALSE(proxy->IsRunning());
    EXPECT_EQ(Effective(), "auto=http://pac.example/p.pac");
    // Checks that the desktop setting was not written at all, which is stricter than finding the
    // old value restored.
    EXPECT_TRUE(desktop->Writes().empty());
    EXPECT_FALSE(std::filesystem::exists(GetAPCFilePath()));
    EXPECT_TRUE(peers->HasLine("diag Accelerated Mode unavailable (403)"));
}

TEST_F(ProxyCommTest, EventLoopEndingByItselfPutsTheSettingsBack) {
    ASSERT_FALSE(store->SetAutoProxyUrl(kService, "http://pac.example/p.pac"));
    desktop->SetUser("ann", {"none", ""});
    StartActive();
    ASSERT_EQ(Effective(), "auto=" + LocalUrl());
    // The bridge factory throws on /end-loop, which ends the event loop from inside while no one
    // has called Stop. No answer is expected.
    Exchange(proxy->LocalProxyPort(), "GET http://web.example/end-loop HTTP/1.1\r\nHost: web.example\r\n\r\n");
    ASSERT_TRUE(WaitUntil([&] { return Effective() == "auto=http://pac.example/p.pac"; })) << Effective();
    // The settings may be back before the rest of the cleanup is done, so the running state and
    // the bypass get a wait of their own.
    EXPECT_TRUE(WaitUntil([&] { return !proxy->IsRunning() && peers->HasLine("bypass remove 127.0.0.2"); }));
    EXPECT_TRUE(peers->HasLine("port 0"));
    EXPECT_TRUE(peers->HasLine("diag Accelerated mode ended: the local proxy stopped serving"));
    DesktopProxyState now;
    ASSERT_TRUE(desktop->Read("ann", now));
    EXPECT_EQ(now, (DesktopProxyState{"none", ""}));
    // Nothing is left listening.
    EXPECT_EQ(Exchange(proxy->LocalProxyPort(), "GET / HTTP/1.1\r\n\r\n"), "");
}

TEST_F(ProxyCommTest, RefusedSessionsRestartUpToTheLimitThenRestore) {
    ASSERT_FALSE(store->SetAutoProxyUrl(kService, "http://pac.example/p.pac"));
    // Plays the client-context monitor: an exchange leads to a new start with the same tunnel,
    // without which a refused session would leave the proxy stopped.
    tunnel->onExchange = [this] { proxy->Start(nullptr, 5, tunnel); };
    StartActive();
    for (int restart = 1; restart <= 3; ++restart) {
        SCOPED_TRACE(restart);
        proxy->RestartInThreadPool();
        // Both conditions are needed. Right after the call the proxy may still be running from the
        // round before, and the exchange count tells the new run from the old one.
        ASSERT_TRUE(WaitUntil([&] { return tunnel->exchanges == restart && proxy->IsRunning(); }));
        EXPECT_EQ(proxy->SessionFailCount(), static_cast<uint32_t>(restart));
    }
    // The fourth refusal is over the limit of three: the fail count goes to 4, but no further
    // exchange is asked for, so that count stays at 3 and the settings go back.
    proxy->RestartInThreadPool();
    ASSERT_TRUE(WaitUntil([&] { return proxy->SessionFailCount() == 4 && !proxy->IsRunning(); }));
    EXPECT_TRUE(WaitUntil([&] { return peers->HasLine("diag Accelerated mode stopped: the session was refused 4"); }));
    EXPECT_EQ(tunnel->exchanges, 3);
    EXPECT_EQ(Effective(), "auto=http://pac.example/p.pac");
    // A start is refused until a stop that resets the count.
    proxy->Start(nullptr, 5, tunnel);
    EXPECT_FALSE(proxy->IsRunning());
    // Stop(true) clears the fail count, and with it the block on starting.
    proxy->Stop(true);
    EXPECT_EQ(proxy->SessionFailCount(), 0u);
    StartActive();
}

// The state saved at start belongs to ann. With bob at the console when the proxy stops, ann's
// setting must come back and bob's must stay as it was.
TEST_F(ProxyCommTest, ConsoleUserChangeRestoresTheSavedUserNotTheNewOne) {
    ASSERT_FALSE(store->SetAutoProxyUrl(kService, "http://pac.example/ann.pac"));
    desktop->SetUser("ann", {"manual", ""});
    desktop->SetUser("bob", {"auto", "http://pac.example/bob.pac"});
    StartActive();
    peers->SetConsoleUser("bob");
    proxy->Stop(true);
    DesktopProxyState now;
    ASSERT_TRUE(desktop->Read("ann", now));
    EXPECT_EQ(now, (DesktopProxyState{"manual", ""}));
    ASSERT_TRUE(desktop->Read("bob", now));
    EXPECT_EQ(now, (DesktopProxyState{"auto", "http://pac.example/bob.pac"}));
    // A recorded write starts with the user's name and a blank; the blank keeps a longer name such
    // as "anna" from matching.
    for (const auto& write : desktop->Writes()) EXPECT_THAT(write, ::testing::StartsWith("ann "));
    EXPECT_EQ(Effective(), "auto=http://pac.example/ann.pac");
    EXPECT_FALSE(std::filesystem::exists(GetAPCFilePath()));
}

TEST_F(ProxyCommTest, BypassChangeRepointsAtANewDigestAndASettingChangedByTheUserStays) {
    desktop->SetUser("ann", {"none", ""});
    StartActive();
    ASSERT_TRUE(peers->etagHandler);
    // The new etag has to be in the configuration before the handler runs, since the call itself
    // hands over no value.
    peers->SetConfig("BETG", "etag-2");
    peers->etagHandler->Handle({});
    ASSERT_TRUE(WaitUntil([&] { return Effective() == "auto=" + LocalUrl("etag-2"); })) << Effective();
    // The quotes of an ETag do not count.
    EXPECT_EQ(LocalUrl("etag-2"), LocalPacUrl(proxy->LocalProxyPort(), Sha256("etag-2")));
    // The user points the service elsewhere while accelerated: at stop that setting stays.
    ASSERT_FALSE(store->SetAutoProxyUrl(kService, "http://pac.example/new.pac"));
    proxy->Stop(true);
    EXPECT_EQ(Effective(), "auto=http://pac.example/new.pac");
}

// While the user's switch is off, Start is refused. Turning it on again starts the proxy without a
// tunnel being passed, so the component has to remember the last one.
TEST_F(ProxyCommTest, UserSwitchStopsAndStartsWithTheSameTunnel) {
    StartActive();
    proxy->SetDisabledByUser(true);
    EXPECT_FALSE(proxy->IsRunning());
    EXPECT_TRUE(proxy->IsDisabledByUser());
    proxy->Start(nullptr, 5, tunnel);
    EXPECT_FALSE(proxy->IsRunning());
    proxy->SetDisabledByUser(false);
    // The start runs on after the call returns, so the running state is awaited.
    EXPECT_TRUE(WaitUntil([&] { return proxy->IsRunning(); }));
}

// The first part spoils one condition per case and looks for the matching trace line; the second
// checks how the upstream target is derived from the configuration.
TEST_F(ProxyCommTest, StartRefusalsAndTheUpstreamTarget) {
    TraceCapture trace;
    struct Case {
        std::map<std::string, std::string> config;
        std::string token;
        std::string upstream;
        std::string line;
    };
    const std::vector<Case> refusals = {
        {{{"enableAccelerationProxy", "false"}}, "t", "127.0.0.2", "enableAccelerationProxy is false"},
        {{}, "", "127.0.0.2", "sessionId not found."},
        {{{"multipleConcurrentUsers", "true"}}, "t", "127.0.0.2", "multiple concurrent users"},
        {{}, "t", "", "no upstream address set"},
        {{{"upstreamProxy", "::1"}}, "t", "127.0.0.2", "Could not resolve upstream proxy ::1"},
    };
    for (const auto& refusal : refusals) {
        auto casePeers = std::make_shared<TestPeers>();
        // Written straight into the map without the lock, which is fine here because no component
        // uses these peers yet. The defaults enable acceleration, so a case fails for its own
        // reason.
        for (const auto& [key, value] : refusal.config) casePeers->config[key] = value;
        auto component = ProxyComm_dsk::CreateInstance(casePeers->pool, casePeers);
        component->SetUpstreamAddress(refusal.upstream);
        auto caseTunnel = std::make_shared<TestTunnel>();
        caseTunnel->token = refusal.token;
        component->Start(nullptr, 9, caseTunnel);
        EXPECT_FALSE(component->IsRunning()) << refusal.line;
        // IsRunning is also false shortly after a start that is still under way, so this trace
        // line is what shows the refusal.
        EXPECT_FALSE(trace.Sink().LinesContaining(refusal.line).empty()) << refusal.line;
        casePeers->pool->Stop();
    }
    boost::asio::ip::tcp::endpoint upstream;
    proxy->Start(nullptr, 5, tunnel);  // the tunnel whose token the check reads
    proxy->Stop(true);
    peers->SetConfig("upstreamProxy", "127.0.0.3");
    ASSERT_TRUE(proxy->IsConfigured(upstream));
    EXPECT_EQ(upstream.address().to_string() + ":" + std::to_string(upstream.port()), "127.0.0.3:443");
    peers->SetConfig("upstreamProxy", "127.0.0.3:8443");
    ASSERT_TRUE(proxy->IsConfigured(upstream));
    EXPECT_EQ(upstream.port(), 8443);
    // IsConfigured fills in its argument and leaves the component's own endpoint alone, which is
    // unset after the stop.
    EXPECT_EQ(proxy->GetUpstreamEndpoint().address().to_string(), "0.0.0.0");
}

// The first stop reports port 0 even though nothing was started; the second finds nothing to do
// and leaves a trace line.
TEST_F(ProxyCommTest, StopOfANeverStartedComponentClearsThePortAndASecondStopOnlyLogs) {
    TraceCapture trace;
    proxy->Stop(true);
    EXPECT_TRUE(peers->HasLine("port 0"));
    proxy->Stop(true);
    EXPECT_FALSE(trace.Sink().LinesContaining("Called Stop when Client Proxy not yet started").empty());
}

// A real PAC consumer: headless Chromium given the PAC URL the agent serves sends its page request
// through the agent's local proxy.
TEST_F(ProxyCommTest, HeadlessChromiumFollowsTheServedPacScript) {
    const char* chromium = "/usr/bin/chromium";
    // A machine without the browser skips the test instead of failing it.
    if (!std::filesystem::exists(chromium)) GTEST_SKIP() << "[needs package] chromium";
    StartActive();
    TempDir profile;
    // The home and data directories lie in a temporary profile, so no user settings take part, and
    // timeout ends a browser that hangs. The name web.example needs no real server, because the
    // bridge factory answers the request.
    const std::string command =
        std::string("HOME=") + ShellQuote(profile.Path().string()) + " timeout 90 " + chromium +
        " --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir=" + ShellQuote(profile / "data") +
        " --proxy-pac-url=" + ShellQuote(LocalUrl()) + " --dump-dom http://web.example/page";
    const CommandResult result = RunCommand(command, true);
    // The skip covers a browser that printed no page and sent no request, so did not start. One
    // that ignored the PAC script would still print an error page and then fail the checks below.
    if (result.output.find("<html") == std::string::npos && !peers->HasLine("bridged GET http://web.example/page"))
        GTEST_SKIP() << "[needs package] chromium, which did not start here (exit " << result.exitCode
                     << "): " << result.output.substr(0, 300);
    EXPECT_TRUE(peers->HasLine("bridged GET http://web.example/page")) << result.output;
    EXPECT_THAT(result.output, HasSubstr(">ok<"));
}

TEST(LocalPacUrlTest, ShapeAndRecognition) {
    EXPECT_EQ(LocalPacUrl(8080, "ab"), "http://127.0.0.1:8080/proxy/ab/veyra-proxy.pac");
    const std::vector<std::pair<std::string, bool>> cases = {
        {"http://127.0.0.1:1/proxy/x/veyra-proxy.pac", true},
        {"http://127.0.0.1:65535/proxy/" + std::string(64, 'f') + "/veyra-proxy.pac?x", true},
        {"http://127.0.0.1/proxy/x/veyra-proxy.pac", false},
        {"http://127.0.0.1:80/other/x/veyra-proxy.pac", false},
        {"https://127.0.0.1:80/proxy/x/veyra-proxy.pac", false},
    };
    for (const auto& [url, own] : cases) EXPECT_EQ(IsLocalPacUrl(url), own) << url;
}

// ResolveHostPort returns an error value, so EXPECT_FALSE means that the text was resolved.
TEST(ResolveHostPortTest, OneOrTwoPartsOnly) {
    boost::asio::ip::tcp::endpoint endpoint;
    EXPECT_FALSE(ResolveHostPort("127.0.0.7:8080", endpoint, true));
    EXPECT_EQ(endpoint.address().to_string(), "127.0.0.7");
    EXPECT_EQ(endpoint.port(), 8080);
    EXPECT_FALSE(ResolveHostPort("127.0.0.8::81", endpoint, true));  // adjacent separators merge
    EXPECT_EQ(endpoint.port(), 81);
    for (const std::string text : {"", ":", "a:b:c", "::1", "1:2:3:4"}) {
        // A fresh endpoint with port 9 in each round shows that a refused text leaves the caller's
        // value as it was.
        boost::asio::ip::tcp::endpoint untouched(boost::asio::ip::make_address("127.0.0.9"), 9);
        EXPECT_TRUE(ResolveHostPort(text, untouched, true)) << text;
        EXPECT_EQ(untouched.port(), 9) << text;
    }
}

}  // namespace
}  // namespace veyra::test
