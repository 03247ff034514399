// The same expectations for the file store and the in-memory fake of the proxy settings store.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "fake/netproxy/FakeProxySettingsStore.h"
#include "linux/netproxy/FileProxySettingsStore.h"

namespace veyra::platform {
namespace {

struct StoreMaker {
    const char* name;
    std::function<std::shared_ptr<ProxySettingsStore>(const std::string& directory)> make;
};

class ProxySettingsStoreContract : public ::testing::TestWithParam<StoreMaker> {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/veyra-proxystore-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_store = GetParam().make(m_dir);
    }
    void TearDown() override {
        const std::string command = "rm -rf '" + m_dir + "'";
        [[maybe_unused]] int ignored = std::system(command.c_str());
    }
    std::string m_dir;
    std::shared_ptr<ProxySettingsStore> m_store;
};

TEST_P(ProxySettingsStoreContract, EmptyStoreHasNoSettings) {
    ProxySettings settings;
    EXPECT_FALSE(m_store->ReadCurrent(settings));
    EXPECT_FALSE(m_store->ReadService("eth0", settings));
}

TEST_P(ProxySettingsStoreContract, AutoConfigurationOfAServiceBecomesCurrent) {
    ASSERT_FALSE(m_store->SetAutoProxyUrl("eth0", "http://127.0.0.1:9/a.pac"));
    ASSERT_FALSE(m_store->SetAutoProxyUrl("Wi-Fi \"x\"; $(id)", "http://127.0.0.1:9/b.pac"));
    ProxySettings current;
    ASSERT_TRUE(m_store->ReadCurrent(current));
    EXPECT_EQ(current.autoConfigUrl, "http://127.0.0.1:9/b.pac");
    EXPECT_EQ(current.autoConfigEnable, 1);
    ProxySettings eth0;
    ASSERT_TRUE(m_store->ReadService("eth0", eth0));
    EXPECT_EQ(eth0.autoConfigUrl, "http://127.0.0.1:9/a.pac");

    ASSERT_FALSE(m_store->SetAutoProxyState("eth0", false));
    ASSERT_TRUE(m_store->ReadService("eth0", eth0));
    EXPECT_EQ(eth0.autoConfigEnable, 0);
    EXPECT_EQ(eth0.autoConfigUrl, "http://127.0.0.1:9/a.pac");  // the URL stays
    EXPECT_FALSE(eth0.httpEnable.has_value());
}

// A switch to another URL and back leaves the store as it was: values, their absence, the primary.
TEST_P(ProxySettingsStoreContract, SnapshotPutsBackExactlyWhatWasThere) {
    struct Case {
        const char* name;
        std::function<void(ProxySettingsStore&)> before;
    };
    const Case cases[] = {
        {"empty store", [](ProxySettingsStore&) {}},
        {"another primary with its own PAC",
         [](ProxySettingsStore& store) { ASSERT_FALSE(store.SetAutoProxyUrl("wlan0", "http://pac.example/w.pac")); }},
        {"own PAC switched off",
         [](ProxySettingsStore& store) {
             ASSERT_FALSE(store.SetAutoProxyUrl("eth0", "http://pac.example/e.pac"));
             ASSERT_FALSE(store.SetAutoProxyUrl("wlan0", "http://pac.example/w.pac"));
             ASSERT_FALSE(store.SetAutoProxyState("eth0", false));
         }},
    };
    for (const auto& c : cases) {
        TearDown();  // a fresh store for each case
        SetUp();
        c.before(*m_store);
        AutoProxySnapshot before;
        ASSERT_TRUE(m_store->SnapshotAutoProxy("eth0", before)) << c.name;
        ProxySettings currentBefore;
        const bool hadCurrent = m_store->ReadCurrent(currentBefore);

        ASSERT_FALSE(m_store->SetAutoProxyUrl("eth0", "http://127.0.0.1:9/proxy/d/veyra-proxy.pac")) << c.name;
        ASSERT_FALSE(m_store->RestoreAutoProxy("eth0", before)) << c.name;

        AutoProxySnapshot after;
        ASSERT_TRUE(m_store->SnapshotAutoProxy("eth0", after)) << c.name;
        EXPECT_EQ(after, before) << c.name;
        ProxySettings currentAfter;
        ASSERT_EQ(m_store->ReadCurrent(currentAfter), hadCurrent) << c.name;
        EXPECT_EQ(currentAfter.autoConfigUrl, currentBefore.autoConfigUrl) << c.name;
        EXPECT_EQ(currentAfter.autoConfigEnable, currentBefore.autoConfigEnable) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stores, ProxySettingsStoreContract,
    ::testing::Values(StoreMaker{"File",
                                 [](const std::string& directory) {
                                     return std::make_shared<FileProxySettingsStore>(directory + "/proxies.json");
                                 }},
                      StoreMaker{"Fake",
                                 [](const std::string&) { return std::make_shared<FakeProxySettingsStore>(); }}),
    [](const ::testing::TestParamInfo<StoreMaker>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veyra::platform
