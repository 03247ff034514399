// Update offers with a fake clock, and the update download from an HTTPS server on loopback: success
// handed to the agent, 404, a server too slow for the time-out, cancel, a plain-http address, and a
// retry after each failure.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "linux/urlsession/CurlUrlSession.h"
#include "status_us/ModelTestSupport.h"
#include "support/TraceCapture.h"
#include "util/http-courier_us_apl/HttpCourier.h"

namespace veyra::status {
namespace {

using namespace std::chrono_literals;
using test::Byte;
using test::Int32Bytes;
using test::Num;
using test::Str;

// Runs update offers and downloads end to end against a real TLS server on loopback. The fixture
// starts the server, gives the model a courier that trusts its certificate, and lets the fake
// agent announce versions. The model answers with posted notifications, which the tests read from
// a mark taken before each step, so that older ones don't count. The server must come before the
// rig, because the courier needs its certificate file and the announced addresses need its port.
const std::string kAgentVersion = VEYRA_AGENT_VERSION;

// python's http.server behind TLS on 127.0.0.1, with a certificate made now.
class HttpsServer {
public:
    explicit HttpsServer(const std::string& directory) {
        cert = directory + "/cert.pem";
        const std::string key = directory + "/key.pem";
        // The subjectAltName carries the IP because clients match the address they connect to
        // against it, and -nodes leaves the key without a passphrase the server would have to ask
        // for. The quotes allow spaces in the directory, but not a single quote.
        const std::string make =
            "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
            "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
            key + "' -out '" + cert + "' >/dev/null 2>&1";
        // An early return leaves port at 0, m_pid at -1 and m_output null: the destructor copes
        // with that, and SetUp stops on the port.
        if (std::system(make.c_str()) != 0) return;
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copy on descriptor 1 does not inherit O_CLOEXEC, so the child keeps its standard
        // output while both original pipe ends close on exec.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string python = "/usr/bin/python3";
        std::string script = std::string(VEYRA_SOURCE_DIR) + "/tests/status_us/https_server.py";
        std::string keyFile = key;
        char* argv[] = {python.data(), script.data(), cert.data(), keyFile.data(), nullptr};
        // After a failed spawn the pid is not dependable, so it goes back to -1 and the destructor
        // signals nothing.
        if (::posix_spawn(&m_pid, python.c_str(), &actions, nullptr, argv, environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        m_output = ::fdopen(out[0], "r");
        // This blocks until the script prints its port. The parent has closed its own write end by
        // now, so a child that dies early gives end of file instead of a hang, and port becomes 0.
        if (m_pid <= 0 || !m_output || std::fscanf(m_output, "%d", &port) != 1) port = 0;
    }
    ~HttpsServer() {
        // The guard matters: kill with pid -1 would signal every process this user may signal. The
        // wait reaps the child so that no zombie remains.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_output) std::fclose(m_output);
    }
    std::string Url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port) + path; }
    std::string cert;
    int port = 0;

private:
    pid_t m_pid = -1;
    FILE* m_output = nullptr;
};

class UpdateTest : public ::testing::Test {
protected:
    // The proxy variables are cleared first, since libcurl takes them from the environment and
    // could send the loopback requests to a proxy.
    void SetUp() override {
        ::unsetenv("https_proxy");
        ::unsetenv("HTTPS_PROXY");
        ::unsetenv("all_proxy");
        m_server = std::make_unique<HttpsServer>(m_rig.Scratch());
        ASSERT_GT(m_server->port, 0);
        // The path is copied into the lambda, which therefore doesn't depend on m_server.
        const std::string roots = m_server->cert;
        m_rig.environment.makeCourier = [roots](const std::string& agent) {
            util::HttpCourierPlatform platform = util::GetDefaultHttpCourierPlatform();
            platform::CurlUrlSessionFactory::Options options;
            options.trustedRootsFile = roots;
            platform.sessions = std::make_shared<platform::CurlUrlSessionFactory>(platform.proxySettings,
                                                                                  platform.pacEvaluator, options);
            return util::HttpCourier::Create(agent, platform);
        };
        // Two seconds let the slow address time out well within the 15 seconds that Download
        // waits.
        m_rig.environment.downloadTimeoutSeconds = 2;
        ASSERT_TRUE(m_rig.Start());
    }
    // Publishes notification 4 and waits until the model has taken it in, so a Download right
    // after it uses this address. A failed ASSERT here leaves only this helper; the calling test
    // goes on.
    void Announce(const std::string& version, const std::string& url, int prompt = 1) {
        const std::size_t mark = m_rig.PostedSoFar().size();
        m_rig.agent->Publish("[" + Str("ALL") + "," + Num(4) + "," + Str(version) + "," + Str(url) + "," +
                             Byte(prompt) + "]");
        ASSERT_GE(m_rig.WaitPosted(kVeyraVerInfoReceived, 5s, mark), 0);
    }
    // The outcome of one download: the notification's name and the description after a failure.
    std::pair<std::string, std::string> Download(std::chrono::milliseconds cancelAfter = 0ms) {
        const std::size_t mark = m_rig.PostedSoFar().size();
        m_rig.model->DownloadUpdater();
        if (cancelAfter > 0ms) {
            std::this_thread::sleep_for(cancelAfter);
            m_rig.model->CancelUpdateDownload();
        }
        // If neither outcome arrives in 15 seconds the result is "none", which fails the callers'
        // comparisons instead of hanging the test.
        const auto deadline = test::Clock::now() + 15s;
        while (test::Clock::now() < deadline) {
            m_rig.Pump(20ms);
            for (std::size_t i = mark; i < m_rig.PostedSoFar().size(); ++i) {
                const auto& name = m_rig.PostedSoFar()[i].name;
                if (name == kVeyraUpdaterFailed) return {name, m_rig.model->GetUpdaterErrorDescription()};
                if (name == kVeyraUpdaterDownloadSucceeded) return {name, ""};
            }
        }
        return {"none", ""};
    }
    test::ModelRig m_rig;
    std::unique_ptr<HttpsServer> m_server;
};

TEST_F(UpdateTest, ANewerVersionIsOfferedAtOnceAndEveryFourHours) {
    const std::size_t mark = m_rig.PostedSoFar().size();
    // Not prompted, no address, or the agent's own version: kept, announced, not offered.
    Announce("9.0.0", m_server->Url("/ok"), 0);
    Announce("9.0.0", "", 1);
    Announce(kAgentVersion, m_server->Url("/ok"), 1);
    EXPECT_EQ(m_rig.model->GetUpdateVerString(), kAgentVersion);
    EXPECT_FALSE(m_rig.model->ShouldShowUpdateUI());
    EXPECT_EQ(m_rig.Count(kVeyraUserNotification, mark), 0u);

    Announce("9.0.0", m_server->Url("/ok"));
    EXPECT_TRUE(m_rig.model->ShouldShowUpdateUI());
    ASSERT_EQ(m_rig.Count(kVeyraUserNotification, mark), 1u);
    // The count above shows the notice is already there, so a wait of 0 ms just finds its index.
    // The search for the reminder starts one past it.
    const int notice = m_rig.WaitPosted(kVeyraUserNotification, 0ms, mark);
    EXPECT_EQ(m_rig.PostedSoFar()[static_cast<std::size_t>(notice)].info,
              (UserInfo{{"title", "Update Available"},
                        {"message", "A newer version of Orvalle Veyr Agent is available."},
                        {"url", ""}}));
    const auto logged = m_rig.agent->WaitForCommands(2001, 2, 5s);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[1].parts[2],
              "A newer version is available. Current version: " + kAgentVersion + "     New version: 9.0.0");
    // A newer one still: no extra notice.
    Announce("9.0.1", m_server->Url("/ok"));
    // Pumping for a while gives an unwanted second notice the time to show up before the count is
    // checked.
    m_rig.Pump(300ms);
    EXPECT_EQ(m_rig.Count(kVeyraUserNotification, mark), 1u);
    // Four hours on the clock (and a second) bring the reminder.
    m_rig.clock += 14400;
    m_rig.Pump(300ms);
    EXPECT_EQ(m_rig.Count(kVeyraUserNotification, mark), 1u);
    // The interval must be exceeded, not just reached: at 14400 seconds the count was still 1, and
    // at 14401 the reminder comes.
    m_rig.clock += 1;
    ASSERT_GE(m_rig.WaitPosted(kVeyraUserNotification, 3s, static_cast<std::size_t>(notice) + 1), 0);
    m_rig.Pump(300ms);
    EXPECT_EQ(m_rig.Count(kVeyraUserNotification, mark), 2u);
    const auto again = m_rig.agent->WaitForCommands(2001, 3, 5s);
    ASSERT_EQ(again.size(), 3u);
    // The reminder names the latest announced version, 9.0.1, not the 9.0.0 of the first notice.
    // It is the third 2001, so the announcement of 9.0.1 itself logged nothing.
    EXPECT_EQ(again[2].parts[2],
              "A newer version is available. Current version: " + kAgentVersion + "     New version: 9.0.1");
}

TEST_F(UpdateTest, DownloadsOnlyHttpsIntoAPrivateDirectoryAndMayBeRetriedAfterEachFailure) {
    test::TraceCapture trace;
    Announce("9.0.0", "http://127.0.0.1:" + std::to_string(m_server->port) + "/ok");
    EXPECT_EQ(Download(),
              std::make_pair(std::string(kVeyraUpdaterFailed), std::string("Download failed - invalid URL")));

    Announce("9.0.0", m_server->Url("/missing"));
    EXPECT_EQ(Download(), std::make_pair(std::string(kVeyraUpdaterFailed),
                                         std::string("Veyr Agent Downloader failed , file not downloaded")));
    const std::string failedDirectory = m_rig.model->GetDownloadDirectory();
    // A failed download leaves no directory behind, though the model still reports its path. The
    // later success must use a different one.
    EXPECT_FALSE(std::filesystem::exists(failedDirectory));

    Announce("9.0.0", m_server->Url("/slow"));
    auto slow = Download();
    EXPECT_EQ(slow.first, kVeyraUpdaterFailed);
    // rfind with position 0 is a test for a prefix; the text after the code is left open.
    EXPECT_EQ(slow.second.rfind("Error: (-1001) ", 0), 0u) << slow.second;

    // The slow address is still the announced one. Cancelling at 300 ms comes well before the 2
    // second time-out, so the code must be -999 and not -1001.
    auto cancelled = Download(300ms);
    EXPECT_EQ(cancelled.first, kVeyraUpdaterFailed);
    EXPECT_EQ(cancelled.second.rfind("Error: (-999) ", 0), 0u) << cancelled.second;

    Announce("9.0.0", m_server->Url("/ok"));
    EXPECT_EQ(Download(), std::make_pair(std::string(kVeyraUpdaterDownloadSucceeded), std::string()));
    const std::string directory = m_rig.model->GetDownloadDirectory();
    EXPECT_NE(directory, failedDirectory);
    EXPECT_EQ(directory.rfind(m_rig.Scratch() + "/tmp/veyra-update-", 0), 0u);
    // lstat does not follow links, so a symbolic link in place of the directory or the file would
    // fail these checks. The mask 07777 also covers the set-id and sticky bits.
    struct stat status {};
    ASSERT_EQ(::lstat(directory.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    const std::string file = directory + "/veyra-updater.dmg";
    ASSERT_EQ(::lstat(file.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_size, 13 + 4096);
    // The handover carries the user, the address and the full path of the finished file, in that
    // order.
    const auto handed = m_rig.agent->WaitForCommands(2005, 1, 5s);
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].parts, (std::vector<std::string>{Int32Bytes(2005), "Tester", m_server->Url("/ok"), file}));
    // Handed over: no second download.
    const std::size_t mark = m_rig.PostedSoFar().size();
    m_rig.model->DownloadUpdater();
    m_rig.Pump(500ms);
    EXPECT_EQ(m_rig.PostedSoFar().size(), mark);
}

}  // namespace
}  // namespace veyra::status
