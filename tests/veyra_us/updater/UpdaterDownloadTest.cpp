// The forced update's download over https from a server the test starts on 127.0.0.1: good,
// tampered and wrongly signed images, an http address, and a server that never finishes.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>

#include "fake/pac/FakePacEvaluator.h"
#include "fake/proxy/FakeSystemProxySettings.h"
#include "linux/urlsession/CurlUrlSession.h"
#include "util/error_us/ApplicationCategory.h"
#include "veyra_us/updater/UpdaterDownload.h"
#include "veyra_us/updater/UpdaterFixture.h"

namespace veyra::test {
namespace {

namespace fs = std::filesystem;
using util::ApplicationError;
using util::MakeErrorCode;

// The https file server of update_server.py, serving a directory of its own.
class UpdateServer {
public:
    // Starts the Python server as a child process and blocks until it has printed its port, so an
    // object that exists has a server ready for requests. A failed start throws.
    UpdateServer() {
        const std::string script = std::string(VEYRA_SOURCE_DIR) + "/tests/veyra_us/updater/update_server.py";
        std::vector<std::string> args = {"/usr/bin/python3", script, m_root.Path().string(),
                                         TestPki::Get() / "server.pem", TestPki::Get() / "server.key"};
        // The pointers lead into the strings of args, so args must stay alive and unchanged until
        // posix_spawn has returned.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        // The server's standard output becomes the pipe's write end. The parent closes its own
        // copy after the spawn, since otherwise a server that exits early would give no end of
        // file and the read loop would sit out its poll timeout.
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const int rc = ::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // posix_spawn returns the error number itself, so the result is compared with 0 rather
        // than with -1.
        if (rc != 0) throw std::runtime_error("cannot start the update server");
        std::string line;
        char c;
        // The 20000 ms apply to each poll, that is to each byte awaited, not to the whole line.
        pollfd p{out[0], POLLIN, 0};
        while (::poll(&p, 1, 20000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("update server did not start: " + line);
        // With the line "PORT 40123", substr(5) leaves "40123" and the port becomes 40123.
        m_port = std::stoi(line.substr(5));
    }
    ~UpdateServer() {
        ::kill(m_pid, SIGTERM);
        // Waiting after the signal reaps the child, so no zombie is left and the server no longer
        // uses its directory when m_root is destroyed.
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    // The host must be localhost, a name in the server certificate's subjectAltName.
    std::string Url(const std::string& path) const {
        return "https://localhost:" + std::to_string(m_port) + "/" + path;
    }
    const TempDir& Root() const { return m_root; }

private:
    // Must be initialised before the constructor body runs, which passes its path to the server.
    TempDir m_root;
    pid_t m_pid = -1;
    int m_port = 0;
};

// GoogleTest builds a new fixture for each test, so each test has a server process, port and
// directory of its own. The server is a member and therefore outlives TearDown, where transfers
// may still be ending.
class UpdaterDownloadTest : public UpdaterTest {
protected:
    void SetUp() override {
        UpdaterTest::SetUp();
        platform::CurlUrlSessionFactory::Options options;
        // The server's certificate is signed by this CA, which no system root store knows; without
        // it the TLS handshake would fail.
        options.trustedRootsFile = TestPki::Get() / "ca.pem";
        m_platform.proxySettings = std::make_shared<platform::FakeSystemProxySettings>();
        m_platform.pacEvaluator = std::make_shared<platform::FakePacEvaluator>();
        // The factory shares the proxy and PAC objects held by m_platform, so both must be set
        // before it is made.
        m_platform.sessions = std::make_shared<platform::CurlUrlSessionFactory>(m_platform.proxySettings,
                                                                                m_platform.pacEvaluator, options);
    }
    // The fixture's reference to the session factory is dropped first, then the session workers
    // get up to 30 seconds to end, so none runs on into the next test.
    void TearDown() override {
        m_platform = {};
        EXPECT_TRUE(platform::WaitForUrlSessionWorkers(std::chrono::seconds(30)));
    }

    // Publishes a good image (and its signature) on the server as update.tar; announces its digest.
    void Publish() {
        // MakeImage also announces the image's digest, which holds for the copy too. copy_file
        // throws when the target exists, so a test can publish only once.
        const std::string image = MakeImage();
        fs::copy_file(image, m_server.Root() / "update.tar");
        fs::copy_file(image + ".sig", m_server.Root() / "update.tar.sig");
        m_config->SetConfig("latestVeyraUrl", m_server.Url("update.tar"));
    }

    util::HttpCourierPlatform m_platform;
    UpdateServer m_server;
};

TEST_F(UpdaterDownloadTest, ForcedUpdateDownloadsChecksAndInstallsTheImage) {
    Publish();
    TraceCapture traces;
    EXPECT_FALSE(RunForcedUpdate(Environment(), m_platform));
    EXPECT_TRUE(WaitForFileText(ResultFile(), std::string("installed ") + kPackageName));
    // One transfer for the image and one for its signature.
    EXPECT_EQ(traces.Count("Updater downloaded successfully"), 2u);
    EXPECT_TRUE(m_ui->Lines().empty());
}

TEST_F(UpdaterDownloadTest, DownloadReplacesAnEarlierImageAndSetsThePath) {
    Publish();
    // Different contents in both files show that each is overwritten. The destination keeps this
    // name although the address ends in update.tar.
    WriteFile(DataFile("veyra-updater.dmg"), "old image");
    WriteFile(DataFile("veyra-updater.dmg.sig"), "old signature");
    std::string path;
    EXPECT_TRUE(DownloadUpdaterInstaller(path, Environment(), m_platform));
    EXPECT_EQ(path, DataFile("veyra-updater.dmg"));
    EXPECT_EQ(ReadFile(path), ReadFile(m_server.Root() / "update.tar"));
    EXPECT_EQ(ReadFile(path + ".sig"), ReadFile(m_server.Root() / "update.tar.sig"));
}

TEST_F(UpdaterDownloadTest, TamperedOrWronglySignedImagesAreRefused) {
    Publish();
    // Kept to restore the image after the first attempt. The zero bytes appended there follow the
    // tar's end marker and change none of its entries, so the refusal can't come from a broken
    // archive.
    const std::string good = ReadFile(m_server.Root() / "update.tar");
    // The server's image changed after its digest was announced.
    WriteFile(m_server.Root() / "update.tar", good + std::string(512, '\0'));
    EXPECT_EQ(RunForcedUpdate(Environment(), m_platform), MakeErrorCode(ApplicationError::eInvalidFile));
    // Digest right, signature made by a key that is not pinned.
    WriteFile(m_server.Root() / "update.tar", good);
    // This signer's certificate permits code signing just as the good one does; only its issuing
    // CA differs.
    TestPki::Get().Sign(m_server.Root() / "update.tar", "other-signer", m_server.Root() / "update.tar.sig");
    EXPECT_EQ(RunForcedUpdate(Environment(), m_platform), MakeErrorCode(ApplicationError::eInvalidFile));
    // No signature on the server at all.
    fs::remove(m_server.Root() / "update.tar.sig");
    EXPECT_NE(RunForcedUpdate(Environment(), m_platform), boost::system::error_code());
    // Checked once after all three attempts: the update script creates this file, so its absence
    // shows that none of them installed anything.
    EXPECT_FALSE(fs::exists(ResultFile()));
}

TEST_F(UpdaterDownloadTest, AddressesOtherThanHttpsAreRefusedBeforeAnyTransfer) {
    struct Case {
        std::string url;
        const char* trace;
    };
    const Case cases[] = {
        {"", "downloadUrl is empty"},
        {"http://localhost:1/update.tar", "downloadUrl is not an https address"},
        {"ftp://localhost/update.tar", "downloadUrl is not an https address"},
        {"file:///etc/passwd", "downloadUrl is not an https address"},
    };
    for (const auto& c : cases) {
        m_config->SetConfig("latestVeyraUrl", c.url);
        // A capture for each case keeps the three cases with the same message from adding up.
        TraceCapture traces;
        std::string path = "unchanged";
        EXPECT_FALSE(DownloadUpdaterInstaller(path, Environment(), m_platform)) << c.url;
        EXPECT_EQ(path, "unchanged");
        // Counted before RunForcedUpdate below, which handles the same address and could add to
        // the capture.
        EXPECT_EQ(traces.Count(c.trace), 1u) << c.url;
        EXPECT_EQ(RunForcedUpdate(Environment(), m_platform), MakeErrorCode(ApplicationError::eInvalidDownloadFile));
    }
}

TEST_F(UpdaterDownloadTest, DestinationWithoutFileNameIsRefused) {
    auto downloader = FileDownloader::Create(std::chrono::seconds(10), m_platform);
    TraceCapture traces;
    EXPECT_FALSE(downloader->DownloadFile(m_server.Url("update.tar"), *m_data / "", true));
    EXPECT_EQ(traces.Count("Invalid downloadedFilePath, no file name specified"), 1u);
}

TEST_F(UpdaterDownloadTest, MissingFileFailsAfterTheCouriersError) {
    TraceCapture traces;
    auto downloader = FileDownloader::Create(std::chrono::seconds(10), m_platform);
    // A server that refuses connections: the transfer fails and leaves no file.
    EXPECT_FALSE(downloader->DownloadFile("https://127.0.0.1:1/update.tar", DataFile("x.tar"), true));
    // The shorter text is also part of the longer one, so the difference leaves just the plain
    // message: with one trace of each kind, 2 - 1 = 1.
    EXPECT_EQ(traces.Count("Download failed") - traces.Count("Download failed with"), 1u);
    EXPECT_GE(traces.Count("Error: ("), 1u);
    EXPECT_FALSE(fs::exists(DataFile("x.tar")));
}

TEST_F(UpdaterDownloadTest, ServerThatNeverFinishesIsCutOffAtTheTimeLimit) {
    auto environment = Environment();
    // Environment() returns a new object, so the short limit applies to this test alone.
    environment.downloadTimeLimit = std::chrono::seconds(2);
    m_config->SetConfig("latestVeyraUrl", m_server.Url("hang/update.tar"));
    TraceCapture traces;
    const auto started = std::chrono::steady_clock::now();
    std::string path;
    EXPECT_FALSE(DownloadUpdaterInstaller(path, environment, m_platform));
    // The bound is far above the 2 second limit, which leaves room for a slow machine while still
    // catching a transfer that isn't cut off.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(traces.Count("Download did not end within 2 seconds"), 1u);
    // A transfer that was cut off must not leave a partial image under the final name.
    EXPECT_FALSE(fs::exists(DataFile("veyra-updater.dmg")));
}

}  // namespace
}  // namespace veyra::test
