// The proxy store file as the root service writes it: planted links, several writer processes,
// stores that cannot be read, ports that are not ports.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "fake/syslog/RecordingSystemLog.h"
#include "linux/netproxy/FileProxySettingsStore.h"
#include "logging/TraceLog.h"
#include "support/TestSupport.h"

namespace veyra::platform {
namespace {

class FileProxyStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        logging::TraceEnabled() = true;
        logging::SetTraceSink(&m_log);
        m_path = m_dir / "network-proxies.json";
    }
    void TearDown() override {
        logging::SetTraceSink(nullptr);
        logging::TraceEnabled() = false;
    }

    test::TempDir m_dir;
    std::string m_path;
    RecordingSystemLog m_log;
};

// Waits for a forked child and returns its exit status (-1 when it did not exit normally).
int WaitFor(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_F(FileProxyStoreTest, PlantedLinksAreNeverFollowed) {
    const std::string victim = m_dir.Write("shadow", "root:secret:19000::::::\n");
    // Where a fixed temporary name used to be, and beside it every name a careless writer might use.
    std::filesystem::create_symlink(victim, m_path + ".tmp");
    FileProxySettingsStore store(m_path);
    ASSERT_FALSE(store.SetAutoProxyUrl("eth0", "http://127.0.0.1:9/a.pac"));
    EXPECT_EQ(test::ReadFile(victim), "root:secret:19000::::::\n");
    EXPECT_TRUE(std::filesystem::is_symlink(m_path + ".tmp"));
    ProxySettings settings;
    ASSERT_TRUE(store.ReadCurrent(settings));
    EXPECT_EQ(settings.autoConfigUrl, "http://127.0.0.1:9/a.pac");
    struct stat info {};
    ASSERT_EQ(::lstat(m_path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::lstat((m_path + ".lock").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A link in the lock file's place: the change is refused and nothing is created at its target.
    const std::string missing = m_dir / "created-by-root";
    std::filesystem::remove(m_path + ".lock");
    std::filesystem::create_symlink(missing, m_path + ".lock");
    EXPECT_EQ(store.SetAutoProxyState("eth0", false),
              boost::system::error_code(ELOOP, boost::system::system_category()));
    EXPECT_FALSE(std::filesystem::exists(missing));
    ASSERT_TRUE(store.ReadCurrent(settings));
    EXPECT_EQ(settings.autoConfigEnable, 1);  // unchanged
    EXPECT_EQ(m_log.LinesContaining("Unable to lock").size(), 1u);
}

TEST_F(FileProxyStoreTest, FourWriterProcessesKeepEverySetting) {
    constexpr int kWriters = 4;
    constexpr int kChanges = 40;
    std::vector<pid_t> children;
    for (int writer = 0; writer < kWriters; ++writer) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            FileProxySettingsStore store(m_path);
            int failures = 0;
            for (int change = 0; change < kChanges; ++change) {
                const std::string service = "svc" + std::to_string(writer) + "-" + std::to_string(change);
                if (store.SetAutoProxyUrl(service, "http://127.0.0.1:9/" + service + ".pac")) ++failures;
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) EXPECT_EQ(WaitFor(pid), 0);

    const boost::json::value document = boost::json::parse(test::ReadFile(m_path));  // one whole document
    ASSERT_TRUE(document.is_object());
    FileProxySettingsStore store(m_path);
    for (int writer = 0; writer < kWriters; ++writer) {
        for (int change = 0; change < kChanges; ++change) {
            const std::string service = "svc" + std::to_string(writer) + "-" + std::to_string(change);
            ProxySettings settings;
            ASSERT_TRUE(store.ReadService(service, settings)) << service;
            EXPECT_EQ(settings.autoConfigUrl, "http://127.0.0.1:9/" + service + ".pac");
        }
    }
    // No temporary file is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(m_dir.Path())) {
        const std::string name = entry.path().filename();
        EXPECT_TRUE(name == "network-proxies.json" || name == "network-proxies.json.lock") << name;
    }
}

TEST_F(FileProxyStoreTest, StoreThatCannotBeOpenedIsReportedAndKept) {
    if (::geteuid() != 0) GTEST_SKIP() << "[needs root] to write a store another user cannot read";
    const std::string kept = R"({"primary":"eth0","services":{"eth0":{"ProxyAutoConfigEnable":1}}})";
    test::WriteFile(m_path, kept);
    ASSERT_EQ(::chmod(m_path.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(m_dir.Path().c_str(), 0777), 0);  // the other user may create files here
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
        FileProxySettingsStore store(m_path);
        ProxySettings settings;
        if (store.ReadCurrent(settings)) ::_exit(91);
        const auto ec = store.SetAutoProxyUrl("wlan0", "http://127.0.0.1:9/x.pac");
        ::_exit(ec == boost::system::error_code(EACCES, boost::system::system_category()) ? 0 : 92);
    }
    EXPECT_EQ(WaitFor(pid), 0);
    EXPECT_EQ(test::ReadFile(m_path), kept);
}

TEST_F(FileProxyStoreTest, PortsBeyondTheRangeAreRefusedNotWrapped) {
    struct Case {
        const char* port;
        bool taken;
    } cases[] = {
        {"3128", true},         {"0", true},
        {"65535", true},        {"65536", false},
        {"4294970424", false},  {"-1", false},
        {"-4294963768", false}, {"3128.5", false},
        {"\"3128\"", false},    {"18446744073709551615", false},
    };
    FileProxySettingsStore store(m_path);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        test::WriteFile(m_path,
                        std::string(R"({"services":{"eth0":{"HTTPEnable":1,"HTTPProxy":"proxy.corp","HTTPPort":)") +
                            c.port + R"(,"HTTPSEnable":1,"HTTPSProxy":"s.corp","HTTPSPort":)" + c.port +
                            R"(,"ProxyAutoConfigEnable":4294967296}}})");
        ProxySettings settings;
        ASSERT_TRUE(store.ReadService("eth0", settings));
        EXPECT_FALSE(settings.autoConfigEnable.has_value());  // 2^32 is no switch value either
        if (c.taken) {
            EXPECT_EQ(settings.httpPort, static_cast<uint16_t>(std::stoul(c.port)));
            EXPECT_EQ(settings.httpProxy, "proxy.corp");
            EXPECT_EQ(settings.httpsPort, static_cast<uint16_t>(std::stoul(c.port)));
        } else {
            EXPECT_FALSE(settings.httpPort.has_value());
            EXPECT_FALSE(settings.httpProxy.has_value());
            EXPECT_FALSE(settings.httpsPort.has_value());
            EXPECT_FALSE(settings.httpsProxy.has_value());
        }
    }
}

}  // namespace
}  // namespace veyra::platform
