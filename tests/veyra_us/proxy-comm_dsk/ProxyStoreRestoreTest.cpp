// The machine's proxy store gets back exactly what it held before accelerated mode, whether or not
// somebody sits at the console: when the proxy stops, and, after an agent that was killed while
// the store named its PAC URL, when the next agent starts. The proxy comm runs with its real
// listener, the store is a file of the test's own, and the killed agent is a process of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <sstream>
#include <thread>
#include <vector>

#include "fake/desktopproxy/FakeDesktopProxySettings.h"
#include "tests/veyra_us/proxy-comm_dsk/ProxyCommFixture.h"
#include "veyra_us/proxy-comm_dsk/AgentStoreRecord.h"
#include "veyra_us/proxy-comm_dsk/SavedProxySettings.h"

namespace veyra::platform {
// Failures show the snapshot as text.
inline void PrintTo(const AutoProxySnapshot& snapshot, std::ostream* out) {
    const auto text = [](const auto& value) {
        std::ostringstream shown;
        if (value)
            shown << *value;
        else
            shown << "(none)";
        return shown.str();
    };
    *out << "{exists " << snapshot.serviceExists << ", enable " << text(snapshot.autoConfigEnable) << ", url "
         << text(snapshot.autoConfigUrl) << ", primary " << text(snapshot.primary) << "}";
}
}  // namespace veyra::platform

namespace veyra::test::store_restore {
namespace {

namespace fs = std::filesystem;

constexpr const char* kService = "eth-test";
constexpr const char* kStoreVariable = "VEYRA_KILLED_AGENT_STORE";
constexpr const char* kKilledAgentTest = "ProxyStoreRestoreTest.DISABLED_AgentKilledWhileSwitched";

// Starting states of the store; the PAC URLs are on a loopback port nothing serves.
struct StoreState {
    const char* name;
    std::function<void(platform::ProxySettingsStore&)> seed;
};

const StoreState kStates[] = {
    {"empty store", [](platform::ProxySettingsStore&) {}},
    {"own PAC URL",
     [](platform::ProxySettingsStore& store) {
         ASSERT_FALSE(store.SetAutoProxyUrl(kService, "http://127.0.0.1:9/corp.pac"));
     }},
    {"own PAC URL switched off, another service primary",
     [](platform::ProxySettingsStore& store) {
         ASSERT_FALSE(store.SetAutoProxyUrl(kService, "http://127.0.0.1:9/corp.pac"));
         ASSERT_FALSE(store.SetAutoProxyState(kService, false));
         ASSERT_FALSE(store.SetAutoProxyUrl("wlan-test", "http://127.0.0.1:9/wlan.pac"));
     }},
    {"a PAC URL of the agent left from an earlier run",
     [](platform::ProxySettingsStore& store) {
         ASSERT_FALSE(store.SetAutoProxyUrl(kService, "http://127.0.0.1:1/proxy/old/veyra-proxy.pac"));
     }},
};

class ProxyStoreRestoreTest : public ::testing::Test {
public:
    void SetUp() override {
        const char* shared = std::getenv(kStoreVariable);  // the killed agent uses its parent's store
        storePath = shared ? fs::path(shared) : dir.Path() / "network-proxies.json";
        store = std::make_shared<platform::FileProxySettingsStore>(storePath);
        platform::SetProxySettingsStore(store);
        platform::SetDesktopProxySettings(std::make_shared<platform::FakeDesktopProxySettings>());
        fs::create_directories(fs::path(GetAgentStoreRecordPath()).parent_path());
        if (!shared) {
            fs::remove(GetAgentStoreRecordPath());
            fs::remove(GetAPCFilePath());
        }
        peers->SetConsoleUser("");  // nobody at the console: a machine without a login session
    }
    void TearDown() override {
        if (proxy) proxy->Stop(true);
        peers->etagHandler.reset();
        peers->pool->Stop();
        platform::SetProxySettingsStore(nullptr);
        platform::SetDesktopProxySettings(nullptr);
    }

    std::shared_ptr<ProxyCommImpl_dsk> NewAgent() {
        auto component = std::static_pointer_cast<ProxyCommImpl_dsk>(ProxyComm_dsk::CreateInstance(peers->pool, peers));
        component->SetUpstreamAddress("127.0.0.2");
        return component;
    }
    // Starts accelerated mode and waits until the store names the agent's PAC URL.
    void StartSwitched() {
        proxy = NewAgent();
        proxy->Start(nullptr, 5, tunnel);
        ASSERT_TRUE(WaitUntil([&] { return proxy->IsRunning(); })) << proxy->GetLastErrorMessage();
        platform::AutoProxySnapshot now;
        ASSERT_TRUE(store->SnapshotAutoProxy(kService, now));
        ASSERT_TRUE(now.autoConfigUrl && IsLocalPacUrl(*now.autoConfigUrl));
        EXPECT_EQ(now.primary, kService);
    }
    platform::AutoProxySnapshot Snapshot() {
        platform::AutoProxySnapshot snapshot;
        EXPECT_TRUE(store->SnapshotAutoProxy(kService, snapshot));
        return snapshot;
    }
    // What the store must hold afterwards: what it held; where that was no PAC URL or one of the
    // agent's own, an empty URL switched off (as the store has always been told "no automatic proxy").
    static platform::AutoProxySnapshot Expected(platform::AutoProxySnapshot before) {
        if (!before.autoConfigUrl || IsLocalPacUrl(*before.autoConfigUrl)) {
            before.serviceExists = true;
            before.autoConfigUrl = std::string();
            before.autoConfigEnable = 0;
        }
        return before;
    }

    TempDir dir;
    fs::path storePath;
    std::shared_ptr<platform::FileProxySettingsStore> store;
    std::shared_ptr<TestPeers> peers = std::make_shared<TestPeers>();
    std::shared_ptr<TestTunnel> tunnel = std::make_shared<TestTunnel>();
    std::shared_ptr<ProxyCommImpl_dsk> proxy;
};

TEST_F(ProxyStoreRestoreTest, StopWithoutAConsoleUserPutsTheStoreBackExactly) {
    for (const auto& state : kStates) {
        SCOPED_TRACE(state.name);
        fs::remove(storePath);
        state.seed(*store);
        const platform::AutoProxySnapshot before = Snapshot();

        StartSwitched();
        EXPECT_TRUE(fs::exists(GetAgentStoreRecordPath()));
        // A bypass change re-points the store; the record keeps what was there first.
        const auto first = Snapshot().autoConfigUrl;
        peers->SetConfig("BETG", std::string("etag-") + state.name);
        ASSERT_TRUE(peers->etagHandler);
        peers->etagHandler->Handle({});
        ASSERT_TRUE(WaitUntil([&] {
            const auto now = Snapshot().autoConfigUrl;
            return now && now != first && IsLocalPacUrl(*now);
        }));

        proxy->Stop(true);  // also what the agent's shutdown calls
        EXPECT_EQ(Snapshot(), Expected(before));
        EXPECT_FALSE(fs::exists(GetAgentStoreRecordPath()));
        proxy.reset();
        peers->SetConfig("BETG", "\"etag-1\"");
    }
}

TEST_F(ProxyStoreRestoreTest, ASettingChangedWhileAcceleratedStays) {
    ASSERT_FALSE(store->SetAutoProxyUrl(kService, "http://127.0.0.1:9/corp.pac"));
    StartSwitched();
    ASSERT_FALSE(store->SetAutoProxyUrl(kService, "http://127.0.0.1:9/chosen-meanwhile.pac"));
    proxy->Stop(true);
    EXPECT_EQ(Snapshot().autoConfigUrl, "http://127.0.0.1:9/chosen-meanwhile.pac");
    EXPECT_FALSE(fs::exists(GetAgentStoreRecordPath()));
}

// Run only as the child of the next test: switches the store and waits to be killed.
TEST_F(ProxyStoreRestoreTest, DISABLED_AgentKilledWhileSwitched) {
    ASSERT_NE(std::getenv(kStoreVariable), nullptr);
    StartSwitched();
    std::printf("switched %u\n", static_cast<unsigned>(proxy->LocalProxyPort()));
    std::fflush(stdout);
    std::this_thread::sleep_for(60s);  // the parent kills it long before
    std::_Exit(3);
}

TEST_F(ProxyStoreRestoreTest, NextStartAfterAKilledAgentPutsTheStoreBack) {
    for (const auto& state : kStates) {
        SCOPED_TRACE(state.name);
        fs::remove(storePath);
        state.seed(*store);
        const platform::AutoProxySnapshot before = Snapshot();

        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        const std::string filter = std::string("--gtest_filter=") + kKilledAgentTest;
        const std::string also = "--gtest_also_run_disabled_tests";
        std::vector<std::string> environment{std::string(kStoreVariable) + "=" + storePath.string()};
        for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()),
                        const_cast<char*>(also.c_str()), nullptr};
        const pid_t child = ::fork();
        if (child == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::execve(self.c_str(), argv, envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        std::string output;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (output.find("switched ") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd readable{out[0], POLLIN, 0};
            if (::poll(&readable, 1, 100) <= 0) continue;
            char chunk[512];
            const ssize_t n = ::read(out[0], chunk, sizeof chunk);
            if (n <= 0) break;
            output.append(chunk, static_cast<size_t>(n));
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(out[0]);
        ASSERT_NE(output.find("switched "), std::string::npos) << output;
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        // The killed agent left its URL and its record behind.
        const auto left = Snapshot();
        ASSERT_TRUE(left.autoConfigUrl && IsLocalPacUrl(*left.autoConfigUrl));
        EXPECT_TRUE(fs::exists(GetAgentStoreRecordPath()));

        auto next = NewAgent();  // the next start of the agent
        EXPECT_EQ(Snapshot(), Expected(before));
        EXPECT_FALSE(fs::exists(GetAgentStoreRecordPath()));
        next->Stop(true);
        EXPECT_EQ(Snapshot(), Expected(before));
    }
}

// The agent's URL is recognised in one pass: among the URLs read back are the user's own desktop
// setting, of any length. The dots of the address and the file name stand for any character.
TEST(AgentPacUrlTest, RecognisedInOnePassWhateverItsLength) {
    const std::string longDigest(4 * 1024 * 1024, 'd');
    const std::pair<std::string, bool> cases[] = {
        {"http://127.0.0.1:8080/proxy/" + longDigest + "/veyra-proxy.pac", true},
        {"http://127.0.0.1:8080/proxy/" + longDigest, false},
        {"http://127.0.0.1:" + std::string(1024 * 1024, '7') + "/proxy/d/veyra-proxy.pac", true},
        {"http://127x0y0z1:5/proxy/d/veyra-proxy_pac", true},
        {"http://127.0.0.1:5/proxy//veyra-proxy.pac", false},
        {"http://127.0.0.1:/proxy/d/veyra-proxy.pac", false},
        {"http://127.0.0.1:5/proxy/d/veyra-proxy.pa", false},
        {"", false},
    };
    for (const auto& [url, own] : cases) EXPECT_EQ(IsLocalPacUrl(url), own) << url.substr(0, 80);
}

}  // namespace
}  // namespace veyra::test::store_restore
