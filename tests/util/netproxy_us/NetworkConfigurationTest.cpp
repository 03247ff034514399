#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

#include "fake/dns/RecordingDnsCacheFlusher.h"
#include "fake/ifaddrs/FakeInterfaceAddressReader.h"
#include "fake/netproxy/FakeProxySettingsStore.h"
#include "fake/syslog/RecordingSystemLog.h"
#include "linux/dns/ResolvectlDnsCacheFlusher.h"
#include "linux/ifaddrs/GetifaddrsReader.h"
#include "linux/netproxy/FileProxySettingsStore.h"
#include "logging/TraceLog.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/ip_us/IpAddr.h"
#include "util/netproxy_us/NetworkConfiguration.h"

namespace veyra::util {
namespace {

using platform::FakeInterfaceAddressReader;
using platform::InterfaceAddress;

class NetworkConfigurationTest : public ::testing::Test {
protected:
    void SetUp() override {
        logging::TraceEnabled() = true;
        logging::SetTraceSink(&m_log);
        m_addresses = std::make_shared<FakeInterfaceAddressReader>();
        platform::SetInterfaceAddressReader(m_addresses);
        m_store = std::make_shared<platform::FakeProxySettingsStore>();
        platform::SetProxySettingsStore(m_store);
        char pattern[] = "/tmp/veyra-netproxy-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override {
        platform::SetInterfaceAddressReader(nullptr);
        platform::SetProxySettingsStore(nullptr);
        platform::SetDnsCacheFlusher(nullptr);
        logging::SetTraceSink(nullptr);
        logging::TraceEnabled() = false;
        std::string command = "rm -rf '" + m_dir + "'";
        [[maybe_unused]] int ignored = std::system(command.c_str());
    }

    platform::RecordingSystemLog m_log;
    std::shared_ptr<FakeInterfaceAddressReader> m_addresses;
    std::shared_ptr<platform::FakeProxySettingsStore> m_store;
    std::string m_dir;
};

// --- DNS cache flush ---

TEST_F(NetworkConfigurationTest, FlushRunsTheResolverFlush) {
    auto flusher = std::make_shared<platform::RecordingDnsCacheFlusher>();
    platform::SetDnsCacheFlusher(flusher);
    FlushDNSCache_dsk();
    EXPECT_EQ(flusher->Calls(), std::vector<std::string>{"resolvectl flush-caches"});
    EXPECT_EQ(m_log.LinesContaining("INFO").size(), 1u);
    EXPECT_EQ(m_log.LinesContaining("FlushDNSCache_dsk called").size(), 1u);
}

TEST_F(NetworkConfigurationTest, ResolverToolGetsItsArgumentVector) {
    const std::string script = m_dir + "/resolver";
    const std::string record = m_dir + "/args";
    {
        std::ofstream out(script);
        out << "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > '" << record << "'\nexit 3\n";
    }
    ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
    platform::ResolvectlDnsCacheFlusher(script).FlushCaches();
    std::ifstream in(record);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "[flush-caches]\n");
    EXPECT_TRUE(m_log.LinesContaining("WARNING").empty());  // the exit status is not examined
}

TEST_F(NetworkConfigurationTest, AbsentResolverIsALoggedNoOp) {
    platform::ResolvectlDnsCacheFlusher(m_dir + "/no-such-resolvectl").FlushCaches();
    platform::ResolvectlDnsCacheFlusher("veyra-no-such-resolver-tool").FlushCaches();
    EXPECT_EQ(m_log.LinesContaining("nothing to flush").size(), 2u);
}

// --- Local segments and the service of an address ---

TEST_F(NetworkConfigurationTest, SegmentsOfEveryServiceWithAddressesAndMasks) {
    InterfaceAddress loopback = FakeInterfaceAddressReader::V4("lo", "127.0.0.1", "255.0.0.0");
    loopback.loopback = true;
    InterfaceAddress down = FakeInterfaceAddressReader::V4("eth9", "10.9.9.9", "255.0.0.0");
    down.up = false;
    InterfaceAddress v6 = FakeInterfaceAddressReader::V4("wlan0", "fe80::1", "ffff:ffff:ffff:ffff::");
    v6.family = 10;  // AF_INET6
    m_addresses->SetAddresses({
        loopback, FakeInterfaceAddressReader::V4("eth0", "192.168.1.20", "255.255.255.0"),
        FakeInterfaceAddressReader::V4("eth0", "10.1.2.3", "255.255.0.0"), down,
        v6,                                                                 // no IPv4 address
        FakeInterfaceAddressReader::V4("tun0", "100.64.0.2", ""),           // no mask at all
        FakeInterfaceAddressReader::V4("br0", "172.20.0.1", "not-a-mask"),  // mask that does not parse
        FakeInterfaceAddressReader::V4("br1", "172.21.0.1", "255.255.255.0"),
        FakeInterfaceAddressReader::V4("br1", "172.21.0.2", ""),  // one mask for two addresses
    });
    std::set<std::string> segments{"192.168.1.20/24"};  // already there: absorbed
    GetV4LocalNetworkSegments_dsk(segments);
    EXPECT_EQ(segments, (std::set<std::string>{"10.1.2.3/16", "172.20.0.1/32", "192.168.1.20/24"}));
    EXPECT_EQ(m_log.LinesContaining("Addresses not found").size(), 1u);
    EXPECT_EQ(m_log.LinesContaining("Subnet mask not found maybe a virtual interface").size(), 1u);
    EXPECT_EQ(m_log.LinesContaining("Addr count and mask count are different").size(), 1u);
    EXPECT_EQ(m_log.LinesContaining("Adding localAddr 172.20.0.1/32").size(), 1u);
}

TEST_F(NetworkConfigurationTest, SegmentsFromTheRealInterfacesAreWellFormed) {
    platform::SetInterfaceAddressReader(nullptr);
    std::set<std::string> segments;
    GetV4LocalNetworkSegments_dsk(segments);
    for (const auto& segment : segments) {
        const auto slash = segment.find('/');
        ASSERT_NE(slash, std::string::npos) << segment;
        IP::IpAddr_t address;
        uint8_t prefix = 0;
        EXPECT_TRUE(IP::ParseIpAddressAndMask(segment.substr(0, slash), address, prefix)) << segment;
        EXPECT_EQ(address.version, 4) << segment;
        const int length = std::stoi(segment.substr(slash + 1));
        EXPECT_TRUE(length >= 0 && length <= 32) << segment;
        EXPECT_NE(segment.rfind("127.", 0), 0u) << segment;
    }
}

TEST_F(NetworkConfigurationTest, ServiceForAddress) {
    m_addresses->SetAddresses({FakeInterfaceAddressReader::V4("eth0", "192.168.1.20", "255.255.255.0"),
                               FakeInterfaceAddressReader::V4("wlan0", "10.0.0.7", "255.0.0.0")});
    std::string name = "unchanged", id = "unchanged";
    EXPECT_FALSE(GetNetworkServiceForAddress_osx("10.0.0.8", name, id));
    EXPECT_EQ(name, "unchanged");
    EXPECT_TRUE(GetNetworkServiceForAddress_osx("10.0.0.7", name, id));
    EXPECT_EQ(name, "wlan0");
    EXPECT_EQ(id, "wlan0");
}

// --- Proxy configuration reads ---

platform::ProxySettings Manual(const std::string& httpHost, uint16_t httpPort, const std::string& httpsHost,
                               uint16_t httpsPort) {
    platform::ProxySettings settings;
    settings.httpEnable = 1;
    settings.httpProxy = httpHost;
    settings.httpPort = httpPort;
    settings.httpsEnable = 1;
    settings.httpsProxy = httpsHost;
    settings.httpsPort = httpsPort;
    return settings;
}

TEST_F(NetworkConfigurationTest, ManualProxiesSameHostAndPortCountOnce) {
    struct Case {
        platform::ProxySettings settings;
        std::vector<ManualProxy> expected;
    } cases[] = {
        {Manual("proxy.corp", 3128, "PROXY.Corp", 3128), {{"proxy.corp", 3128}}},
        {Manual("proxy.corp", 3128, "proxy.corp", 3129), {{"proxy.corp", 3128}, {"proxy.corp", 3129}}},
        {Manual("a.corp", 3128, "b.corp", 3128), {{"a.corp", 3128}, {"b.corp", 3128}}},
    };
    for (auto& c : cases) {
        m_store->SetCurrent(c.settings);
        std::string pac = "caller's";
        std::vector<ManualProxy> proxies;
        std::vector<std::string> exceptions;
        bool exclude = false;
        EXPECT_TRUE(GetSystemProxyConfig_dsk(pac, proxies, exceptions, exclude));
        EXPECT_EQ(proxies, c.expected);
        EXPECT_EQ(pac, "caller's");  // the settings hold no PAC URL
        EXPECT_FALSE(exclude);
    }
    // HTTP switched off: the HTTPS proxy compares with port 0 and stays.
    auto settings = Manual("proxy.corp", 3128, "proxy.corp", 3128);
    settings.httpEnable = 0;
    settings.exceptions = {"*.local", "169.254/16"};
    settings.excludeSimpleHostnames = 1;
    settings.autoConfigUrl = "  http://pac.corp/proxy.pac \n";
    m_store->SetCurrent(settings);
    std::string pac;
    std::vector<ManualProxy> proxies;
    std::vector<std::string> exceptions{"kept"};
    bool exclude = false;
    EXPECT_TRUE(GetSystemProxyConfig_dsk(pac, proxies, exceptions, exclude));
    EXPECT_EQ(proxies, (std::vector<ManualProxy>{{"proxy.corp", 3128}}));
    EXPECT_EQ(exceptions, (std::vector<std::string>{"kept", "*.local", "169.254/16"}));
    EXPECT_TRUE(exclude);
    EXPECT_EQ(pac, "http://pac.corp/proxy.pac");
}

// Sets environment variables for one test and puts back what was there.
class ScopedEnvironment {
public:
    void Set(const char* name, const char* value) {
        if (!m_saved.count(name)) {
            const char* old = std::getenv(name);
            m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : m_saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> m_saved;
};

TEST_F(NetworkConfigurationTest, ManualProxiesFromTheEnvironmentFillWhatTheStoreLeavesOpen) {
    ScopedEnvironment environment;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"})
        environment.Set(name, nullptr);
    environment.Set("http_proxy", "http://user:secret@env.proxy:3128/");
    environment.Set("HTTPS_PROXY", "[::1]:3129");
    environment.Set("no_proxy", "localhost,.corp");
    {
        // No store settings: the environment alone.
        std::string pac;
        std::vector<ManualProxy> proxies;
        std::vector<std::string> exceptions;
        bool exclude = false;
        EXPECT_TRUE(GetSystemProxyConfig_dsk(pac, proxies, exceptions, exclude));
        EXPECT_EQ(proxies, (std::vector<ManualProxy>{{"env.proxy", 3128}, {"::1", 3129}}));
        EXPECT_EQ(exceptions, (std::vector<std::string>{"localhost", ".corp"}));
    }
    // A store HTTP proxy wins over http_proxy; its HTTPS proxy is switched off, so https_proxy applies.
    auto settings = Manual("store.proxy", 8080, "unused", 1);
    settings.httpsEnable = 0;
    settings.exceptions = {"*.local"};
    m_store->SetCurrent(settings);
    std::string pac;
    std::vector<ManualProxy> proxies;
    std::vector<std::string> exceptions;
    bool exclude = false;
    EXPECT_TRUE(GetSystemProxyConfig_dsk(pac, proxies, exceptions, exclude));
    EXPECT_EQ(proxies, (std::vector<ManualProxy>{{"store.proxy", 8080}, {"::1", 3129}}));
    EXPECT_EQ(exceptions, (std::vector<std::string>{"*.local", "localhost", ".corp"}));
}

TEST_F(NetworkConfigurationTest, ReadsWithoutSettings) {
    ScopedEnvironment environment;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"})
        environment.Set(name, nullptr);
    std::string pac = "mine";
    std::vector<ManualProxy> proxies;
    std::vector<std::string> exceptions;
    bool exclude = false;
    EXPECT_FALSE(GetSystemProxyConfig_dsk(pac, proxies, exceptions, exclude));
    EXPECT_EQ(m_log.LinesContaining("Did not get value for SCDynamicStoreCopyProxies").size(), 1u);
    EXPECT_FALSE(GetCurrentProxyConfig_dsk(pac, proxies, exceptions, exclude, "eth0"));
    EXPECT_EQ(m_log.LinesContaining("dict not found").size(), 1u);
    EXPECT_EQ(pac, "mine");
    EXPECT_TRUE(proxies.empty());
}

TEST_F(NetworkConfigurationTest, ServiceReadTakesThePacOnlyWhenEnabled) {
    auto settings = Manual("p", 8080, "p", 8443);
    settings.autoConfigUrl = " http://pac/x.pac";
    settings.autoConfigEnable = 0;
    m_store->SetService("eth0", settings);
    std::string pac = "mine";
    std::vector<ManualProxy> proxies;
    std::vector<std::string> exceptions;
    bool exclude = false;
    EXPECT_TRUE(GetCurrentProxyConfig_dsk(pac, proxies, exceptions, exclude, "eth0"));
    EXPECT_EQ(pac, "mine");
    EXPECT_EQ(proxies.size(), 2u);
    settings.autoConfigEnable = 1;
    m_store->SetService("eth0", settings);
    EXPECT_TRUE(GetCurrentProxyConfig_dsk(pac, proxies, exceptions, exclude, "eth0"));
    EXPECT_EQ(pac, " http://pac/x.pac");  // not trimmed

    // An empty id gives the system-wide configuration.
    m_store->SetCurrent(Manual("sys", 1, "sys", 1));
    proxies.clear();
    EXPECT_TRUE(GetCurrentProxyConfig_dsk(pac, proxies, exceptions, exclude, ""));
    EXPECT_EQ(m_log.LinesContaining("Network Service ID is empty").size(), 1u);
    EXPECT_EQ(proxies, (std::vector<ManualProxy>{{"sys", 1}}));
}

// --- Setting the automatic proxy configuration ---

TEST_F(NetworkConfigurationTest, SetRequiresAService) {
    EXPECT_EQ(SetProxyConfiguration_dsk(true, "http://pac/x.pac", ""), MakeErrorCode(eInvalidParameter));
    EXPECT_EQ(m_log.LinesContaining("Network service not provided").size(), 1u);
    EXPECT_TRUE(m_store->Calls().empty());
}

TEST_F(NetworkConfigurationTest, SetEnablesOrDisablesAndReadsBack) {
    const std::string service = "Wi-Fi \"home\"; rm -rf / $(id)";
    EXPECT_FALSE(SetProxyConfiguration_dsk(true, "http://127.0.0.1:9/p.pac", service));
    EXPECT_FALSE(SetProxyConfiguration_dsk(false, "http://127.0.0.1:9/q.pac", service));
    EXPECT_EQ(
        m_store->Calls(),
        (std::vector<std::string>{"set auto proxy url \"" + service + "\" \"http://127.0.0.1:9/p.pac\"", "read current",
                                  "set auto proxy url \"" + service + "\" \"http://127.0.0.1:9/q.pac\"",
                                  "set auto proxy state \"" + service + "\" off", "read current"}));
    EXPECT_EQ(m_log.LinesContaining("Current APC - enabled:true  url:http://127.0.0.1:9/p.pac").size(), 1u);
    EXPECT_EQ(m_log.LinesContaining("Current APC - enabled:false  url:http://127.0.0.1:9/q.pac").size(), 1u);
    EXPECT_EQ(m_log.LinesContaining("Executing command: ").size(), 3u);
    EXPECT_EQ(m_log.LinesContaining("-setautoproxystate \"" + service + "\" \"off\"").size(), 1u);
}

TEST_F(NetworkConfigurationTest, SetThatDidNotTakeIsAFailure) {
    m_store->IgnoreWrites();
    const auto error = SetProxyConfiguration_dsk(true, "http://127.0.0.1:9/p.pac", "eth0");
    EXPECT_TRUE(error);
    EXPECT_EQ(m_log.LinesContaining("auto proxy configuration was not set correctly").size(), 1u);
    EXPECT_TRUE(m_log.LinesContaining("Current APC").empty());
}

TEST_F(NetworkConfigurationTest, FileStoreRoundTrip) {
    const std::string path = m_dir + "/proxies.json";
    platform::SetProxySettingsStore(std::make_shared<platform::FileProxySettingsStore>(path));
    std::string pac;
    EXPECT_FALSE(GetDefaultCurrentAutoConfigPacUrlAndState_osx(pac));
    EXPECT_FALSE(SetProxyConfiguration_dsk(true, "http://127.0.0.1:9/p.pac", "eth0"));
    EXPECT_TRUE(GetDefaultCurrentAutoConfigPacUrlAndState_osx(pac));
    EXPECT_EQ(pac, "http://127.0.0.1:9/p.pac");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::vector<ManualProxy> proxies;
    std::vector<std::string> exceptions;
    bool exclude = false;
    std::string servicePac;
    EXPECT_TRUE(GetCurrentProxyConfig_dsk(servicePac, proxies, exceptions, exclude, "eth0"));
    EXPECT_EQ(servicePac, "http://127.0.0.1:9/p.pac");
    EXPECT_FALSE(SetProxyConfiguration_dsk(false, "http://127.0.0.1:9/p.pac", "eth0"));
    servicePac.clear();
    EXPECT_TRUE(GetCurrentProxyConfig_dsk(servicePac, proxies, exceptions, exclude, "eth0"));
    EXPECT_EQ(servicePac, "");  // switched off
    // A store that cannot be written: the failure is reported.
    platform::SetProxySettingsStore(std::make_shared<platform::FileProxySettingsStore>(m_dir + "/absent/p.json"));
    EXPECT_TRUE(SetProxyConfiguration_dsk(true, "http://127.0.0.1:9/p.pac", "eth0"));
}

TEST_F(NetworkConfigurationTest, UnreadableFileStoreIsKept) {
    const std::string path = m_dir + "/proxies.json";
    const std::string damaged = "{\"services\":{\"wlan0\":{\"HTTPProxy\":\"p\"";  // cut short
    {
        std::ofstream out(path);
        out << damaged;
    }
    platform::FileProxySettingsStore store(path);
    EXPECT_TRUE(store.SetAutoProxyUrl("eth0", "http://127.0.0.1:9/p.pac"));
    EXPECT_TRUE(store.SetAutoProxyState("eth0", false));
    std::ifstream in(path);
    const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(after, damaged);
}

}  // namespace
}  // namespace veyra::util
