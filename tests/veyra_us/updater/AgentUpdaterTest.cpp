// The agent updater on real files: signed tar images made at test time, the copy into the data
// directory, digest and signature tests, unpacking, the result file and the detached update script.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <functional>

#include "logging/DiagnosticLogUS.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/product_us/Product.h"
#include "veyra_us/updater/AgentUpdaterComponent_linux.h"
#include "veyra_us/updater/UpdaterFixture.h"

namespace veyra::test {
namespace {

namespace fs = std::filesystem;
using util::ApplicationError;
using util::MakeErrorCode;

// The plain successful run: Start returns an empty error code, which converts to false, and the
// file modes, the notification and the traces are then checked one by one.
TEST_F(UpdaterTest, GoodImageIsCopiedCheckedUnpackedAndItsScriptRun) {
    const std::string image = MakeImage();
    const std::string digest = m_config->GetConfigValue("latestVeyraSha256", "");
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    m_config->SetConfig("latestVeyraSha256", upper);  // letter case does not matter
    TraceCapture traces;
    auto updater = AgentUpdaterComponent_dsk::Create("alice", Environment());
    EXPECT_FALSE(updater->Start(image, kDownloaderUid));

    // The download is gone; the image and its signature lie in the data directory, for the service only.
    EXPECT_FALSE(fs::exists(image));
    EXPECT_FALSE(fs::exists(image + ".sig"));
    struct stat st {};
    ASSERT_EQ(::stat(DataFile("veyra-updater.dmg").c_str(), &st), 0);
    // No permission bit for group or others may be set: 0600 passes, 0640 does not.
    EXPECT_EQ(st.st_mode & 077, 0u);
    // The copy must hash to the original digest, although the configuration now holds it in upper
    // case.
    EXPECT_EQ(Sha256Of(DataFile("veyra-updater.dmg")), digest);
    EXPECT_EQ(traces.Count("Updater moved to: " + DataFile("veyra-updater.dmg")), 1u);

    // The script ran with the package and the result file; the result file is not world-writable.
    const std::string volume = DataFile("veyra-updater-volume");
    // The script runs detached, so Start can return before it has written anything. The test
    // therefore waits for the text, and shows the file's content if it does not come.
    ASSERT_TRUE(WaitForFileText(ResultFile(), std::string("installed ") + kPackageName)) << ReadFile(ResultFile());
    // With a start position of 0, rfind matches only at the very beginning, so the version line
    // has to come first in the file.
    EXPECT_EQ(ReadFile(ResultFile()).rfind(std::string("Current version: ") + GetAgentVersion() + "\n", 0), 0u);
    ASSERT_EQ(::stat(ResultFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat((volume + "/run-updater.sh").c_str(), &st), 0);
    // Neither group nor others may write the script: 0755 passes, 0775 does not. Together with the
    // owner check below, this means no other ordinary user can alter what the service runs.
    EXPECT_EQ(st.st_mode & 022, 0u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(m_ui->Lines(), std::vector<std::string>{"launch installer " + volume + " to alice"});
    EXPECT_EQ(traces.Count("The updater .pkg seems to be properly signed"), 1u);
}

// An empty user name leads to no notification. The progress app never appears here, yet the update
// goes ahead after the last poll and Start still succeeds.
TEST_F(UpdaterTest, ForcedUpdatePublishesNothingAndWaitsForTheProgressApp) {
    const std::string image = MakeImage();
    auto environment = Environment();
    environment.isProgressAppRunning = [] { return false; };
    TraceCapture traces;
    auto updater = AgentUpdaterComponent_dsk::Create("", environment);
    EXPECT_FALSE(updater->Start(image, kDownloaderUid));
    ASSERT_TRUE(WaitForFileText(ResultFile(), "installed "));
    EXPECT_TRUE(m_ui->Lines().empty());
    std::vector<long> expected = {1000};
    // One sleep of 1000 and then nine of 500 make ten in all. Comparing the whole list also
    // catches an additional sleep or a changed order.
    for (int i = 0; i < 9; ++i) expected.push_back(500);
    EXPECT_EQ(Sleeps(), expected);
    EXPECT_EQ(traces.Count("progress app not running after 5 seconds"), 1u);
}

// What is wrong with an image, and how the updater refuses it. No update script runs for any.
struct RefusedCase {
    // Becomes the last part of the test's name, so it must be unique in the table and consist of
    // letters, digits and underscores.
    const char* name;
    // Runs inside the test before Start. The lambdas cast the fixture down to RefusedImageTest,
    // which holds because only that fixture's test uses this table.
    std::function<std::string(UpdaterTest&)> prepare;  // returns the path handed to Start
    ApplicationError error;
    const char* published;  // the user's notification ("" for none)
    // Must occur at least once among the traces of Start. The test also searches this text for
    // "SHA256" to decide whether to check the diagnostic log, so rewording it can drop that check
    // unnoticed.
    const char* trace;
};

// The lambdas of the table are not members of the fixture, so they reach the image maker, the
// configuration and the download directory through these public methods.
class RefusedImageTest : public UpdaterTest, public ::testing::WithParamInterface<RefusedCase> {
public:
    std::string Make(const ArchiveEntries& entries, const std::string& signer = "signer") {
        return MakeImage(entries, signer);
    }
    MemoryConfig& Config() { return *m_config; }
    std::string Download(const std::string& name) { return *m_downloads / name; }
};

const RefusedCase kRefused[] = {
    {"WrongDigest",
     [](UpdaterTest& t) {
         auto& self = static_cast<RefusedImageTest&>(t);
         const std::string image = self.Make(GoodEntries());
         // Has the length of a real SHA-256 in hex, 64 digits, so the refusal comes from the value
         // and not from its form. The image and its signature stay good.
         self.Config().SetConfig("latestVeyraSha256", std::string(64, 'a'));
         return image;
     },
     ApplicationError::eInvalidFile, "updater error 1 to alice", "SHA256 mismatch for downloaded updater"},
    {"NoAnnouncedDigest",
     [](UpdaterTest& t) {
         auto& self = static_cast<RefusedImageTest&>(t);
         const std::string image = self.Make(GoodEntries());
         // A missing digest has to count as a mismatch and must not skip the comparison, hence the
         // same error and trace as for a wrong one.
         self.Config().RemoveConfig("latestVeyraSha256");
         return image;
     },
     ApplicationError::eInvalidFile, "updater error 1 to alice", "SHA256 mismatch for downloaded updater"},
    {"SignatureOfOtherContent",
     [](UpdaterTest& t) {
         auto& self = static_cast<RefusedImageTest&>(t);
         const std::string other = self.Download("other.tar");
         MakeArchive({{"x", "y"}}, other);
         const std::string image = self.Make(GoodEntries());
         // A genuine signature by the right signer, but over other.tar. It is written after the
         // image is made so that this is the signature Start finds, while the announced digest
         // still fits the image.
         TestPki::Get().Sign(other, "signer", image + ".sig");
         return image;
     },
     ApplicationError::eInvalidFile, "updater error 1 to alice", "signing check failed: signature verification"},
    {"SignedByAnotherKey",
     [](UpdaterTest& t) { return static_cast<RefusedImageTest&>(t).Make(GoodEntries(), "other-signer"); },
     ApplicationError::eInvalidFile, "updater error 1 to alice", "signing check failed: signature verification"},
    {"SignerNotForCodeSigning",
     [](UpdaterTest& t) { return static_cast<RefusedImageTest&>(t).Make(GoodEntries(), "tls-signer"); },
     ApplicationError::eInvalidFile, "updater error 1 to alice", "signing check failed: signer certificate"},
    {"NoSignature", [](UpdaterTest& t) { return static_cast<RefusedImageTest&>(t).Make(GoodEntries(), ""); },
     ApplicationError::eInvalidFile, "updater error 1 to alice", "signing check failed: no signature"},
    {"GarbageSignature",
     [](UpdaterTest& t) {
         const std::string image = static_cast<RefusedImageTest&>(t).Make(GoodEntries());
         // Here a signature file exists but cannot be parsed, which is traced differently from a
         // signature file that is absent.
         WriteFile(image + ".sig", "not a signature");
         return image;
     },
     ApplicationError::eInvalidFile, "updater error 1 to alice", "signing check failed: signature malformed"},
    {"SignedButNotAnArchive",
     [](UpdaterTest& t) {
         auto& self = static_cast<RefusedImageTest&>(t);
         const std::string image = self.Download("download.tar");
         // These bytes are no tar archive, but they are signed correctly and their digest is
         // announced below. The digest and signature tests therefore pass and only the unpacking
         // fails, which the user sees as error 2 instead of 1.
         WriteFile(image, std::string(5000, 'z'));
         TestPki::Get().Sign(image, "signer", image + ".sig");
         (void)!::chown(image.c_str(), kDownloaderUid, kDownloaderUid);
         (void)!::chown((image + ".sig").c_str(), kDownloaderUid, kDownloaderUid);
         self.Config().SetConfig("latestVeyraSha256", Sha256Of(image));
         return image;
     },
     ApplicationError::eInvalidFile, "updater error 2 to alice", "tar extract failed"},
    {"NoPackage",
     [](UpdaterTest& t) {
         // The script is there, but both package candidates are near misses: the first lacks the
         // "Orvalle" prefix and the second is a directory. If the script ran all the same, it
         // would create the result file that the test expects to be absent.
         return static_cast<RefusedImageTest&>(t).Make({{"run-updater.sh", "echo installed >> \"$2\"\n"},
                                                        {"Veyr Agent.pkg", "p"},
                                                        {"Orvalle Veyr Agent.pkg/", ""}});
     },
     ApplicationError::eInvalidFile, "updater error 1 to alice", "installer .pkg not found"},
    {"NoScript",
     [](UpdaterTest& t) {
         // The package alone is not enough: without run-updater.sh there is nothing to start, and
         // the image is refused.
         return static_cast<RefusedImageTest&>(t).Make({{kPackageName, "p"}});
     },
     ApplicationError::eInvalidFile, "updater error 1 to alice", "update script not found"},
    {"DownloadIsASymbolicLink",
     [](UpdaterTest& t) {
         auto& self = static_cast<RefusedImageTest&>(t);
         const std::string image = self.Make(GoodEntries());
         const std::string link = self.Download("link.tar");
         // The link leads to a good image, so it is the link itself that is refused. This happens
         // while the file is being moved, before any notification to the user.
         fs::create_symlink(image, link);
         return link;
     },
     ApplicationError::eTunnelInvalidState, "", "Failed to move updater file for installation"},
    {"DownloadIsAFifo",
     [](UpdaterTest& t) {
         // Nobody writes to this FIFO, so an ordinary blocking open for reading would hang the
         // test. The updater has to return an error for it instead.
         const std::string fifo = static_cast<RefusedImageTest&>(t).Download("fifo.tar");
         ::mkfifo(fifo.c_str(), 0600);
         return fifo;
     },
     ApplicationError::eTunnelInvalidState, "", "Failed to move updater file for installation"},
    {"Missing", [](UpdaterTest& t) { return static_cast<RefusedImageTest&>(t).Download("none.tar"); },
     ApplicationError::eNotFound, "", "Updater file doesn't exist: "},
};

// Runs once for each row of the table. The row's damage is done before the traces are captured, so
// only what the updater itself reports is counted.
TEST_P(RefusedImageTest, IsReportedAsAFailureAndNothingRuns) {
    const RefusedCase& c = GetParam();
    const std::string path = c.prepare(*this);
    TraceCapture traces;
    TempDir logDir;
    logging::DiagnosticLogUS::Initialize(logDir.Path().string(), "veyr-agent-log");
    auto updater = AgentUpdaterComponent_dsk::Create("alice", Environment());
    EXPECT_EQ(updater->Start(path, kDownloaderUid), MakeErrorCode(c.error));
    logging::DiagnosticLogUS::Shutdown();
    EXPECT_GE(traces.Count(c.trace), 1u) << c.trace;
    std::vector<std::string> published;
    // An empty text means that no notification at all is expected. Because the lists are compared
    // whole, an additional message fails the test too.
    if (*c.published) published.push_back(c.published);
    EXPECT_EQ(m_ui->Lines(), published);
    // The update script writes to this file, so its absence shows that no script ran.
    EXPECT_FALSE(fs::exists(ResultFile()));
    std::string diagnostics;
    for (const auto& entry : fs::directory_iterator(logDir.Path())) diagnostics += ReadFile(entry.path().string());
    // True for the two digest rows only; they must also leave a message in the diagnostic log.
    if (std::string(c.trace).find("SHA256") != std::string::npos) {
        EXPECT_NE(diagnostics.find("Validation of update installer failed, update process aborted"), std::string::npos);
    }
    // Only the row whose content cannot be unpacked publishes error 2, and only there is the
    // failed mount expected in the log.
    if (std::string(c.published) == "updater error 2 to alice") {
        EXPECT_NE(diagnostics.find("LaunchUpdater - Mount updater dmg failed!"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Images, RefusedImageTest, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

// An empty path has its own error, distinct from eNotFound for a path at which no file exists.
TEST_F(UpdaterTest, EmptyPathIsAnInvalidParameter) {
    auto updater = AgentUpdaterComponent_dsk::Create("alice", Environment());
    EXPECT_EQ(updater->Start(""), MakeErrorCode(ApplicationError::eInvalidParameter));
}

TEST_F(UpdaterTest, ImageAlreadyInPlaceIsCheckedWithoutBeingMoved) {
    const std::string image = MakeImage();
    // Puts the image and its signature where the updater would copy them, then gives the image the
    // owner and mode of a private service file. The move is skipped, as the trace count of 0
    // shows, but the script still runs.
    fs::rename(image, DataFile("veyra-updater.dmg"));
    fs::rename(image + ".sig", DataFile("veyra-updater.dmg.sig"));
    ::chmod(DataFile("veyra-updater.dmg").c_str(), 0600);
    ASSERT_EQ(::chown(DataFile("veyra-updater.dmg").c_str(), ::geteuid(), ::getegid()), 0);
    TraceCapture traces;
    auto updater = AgentUpdaterComponent_dsk::Create("alice", Environment());
    EXPECT_FALSE(updater->Start(DataFile("veyra-updater.dmg")));
    EXPECT_EQ(traces.Count("Updater moved to: "), 0u);
    EXPECT_TRUE(WaitForFileText(ResultFile(), "installed "));
}

TEST_F(UpdaterTest, DownloadOfTheServicesOwnIsCopiedButNotRemoved) {
    const std::string image = MakeImage();
    // The image, its signature and their directory all change to the service's own user, and Start
    // gets no downloader uid. In the first test, where a downloader is named, the same files are
    // removed after the copy.
    ASSERT_EQ(::chown(image.c_str(), ::geteuid(), ::getegid()), 0);
    ASSERT_EQ(::chown((image + ".sig").c_str(), ::geteuid(), ::getegid()), 0);
    ASSERT_EQ(::chown(m_downloads->Path().c_str(), ::geteuid(), ::getegid()), 0);
    TraceCapture traces;
    auto updater = AgentUpdaterComponent_dsk::Create("alice", Environment());
    EXPECT_FALSE(updater->Start(image));
    EXPECT_TRUE(fs::exists(image));
    EXPECT_EQ(traces.Count("Downloaded updater left in place: " + image), 1u);
    EXPECT_TRUE(WaitForFileText(ResultFile(), "installed "));
}

// The image is good, so the directory's mode alone causes the refusal. Whoever may write to the
// directory could swap the image between its check and its use.
TEST_F(UpdaterTest, DataDirectoryOthersMayWriteIsRefused) {
    const std::string image = MakeImage();
    ::chmod(m_data->Path().c_str(), 0777);
    TraceCapture traces;
    auto updater = AgentUpdaterComponent_dsk::Create("alice", Environment());
    EXPECT_EQ(updater->Start(image, kDownloaderUid), MakeErrorCode(ApplicationError::eTunnelInvalidState));
    EXPECT_EQ(traces.Count("Failed to lock updater file for installation"), 1u);
    EXPECT_FALSE(fs::exists(ResultFile()));
}

// Lets a test change files at the moment the updater has locked its image.
class HookedUpdater final : public AgentUpdaterComponent_linux {
public:
    HookedUpdater(AgentUpdaterEnvironment environment, std::function<void()> hook)
        : AgentUpdaterComponent_linux("alice", std::move(environment)), m_hook(std::move(hook)) {}

protected:
    bool LockUpdaterFile(const std::string& imagePath) override {
        const bool locked = AgentUpdaterComponent_linux::LockUpdaterFile(imagePath);
        // Runs once the base class has finished locking, whether or not that succeeded, and the
        // result is passed on unchanged. Whatever the hook alters is thus altered before the steps
        // that follow the lock.
        m_hook();
        return locked;
    }

private:
    std::function<void()> m_hook;
};

TEST_F(UpdaterTest, FilesChangedAfterTheCopyDoNotReachTheInstallation) {
    const std::string image = MakeImage();
    // The downloader keeps the file open for writing, and later replaces the data directory's file.
    const int held = ::open(image.c_str(), O_WRONLY);
    ASSERT_GE(held, 0);
    const std::string evil = *m_downloads / "evil.tar";
    // This script writes "tampered" and never "installed", so the text in the result file tells
    // which image was unpacked.
    MakeArchive({{kPackageName, "p"}, {"run-updater.sh", "echo tampered >> \"$2\"\n"}}, evil);
    // Read now because the hook moves evil.tar away.
    const std::string evilBytes = ReadFile(evil);
    auto updater = std::make_shared<HookedUpdater>(Environment(), [&] {
        (void)!::pwrite(held, evilBytes.data(), evilBytes.size(), 0);
        // The hook makes two changes. The write would reach the installation if the updater had
        // renamed the download instead of copying it; this rename would reach it if the updater
        // opened the image again by its path after the lock.
        fs::rename(evil, DataFile("veyra-updater.dmg"));
    });
    EXPECT_FALSE(updater->Start(image, kDownloaderUid));
    ::close(held);
    ASSERT_TRUE(WaitForFileText(ResultFile(), "installed ")) << ReadFile(ResultFile());
    EXPECT_EQ(ReadFile(ResultFile()).find("tampered"), std::string::npos);
}

// The image passes its checks, but the shell does not exist. The failed launch has to come back
// from Start as an error, even though the script would have run detached.
TEST_F(UpdaterTest, UpdateScriptThatCannotStartIsAFailure) {
    const std::string image = MakeImage();
    auto environment = Environment();
    environment.shellProgram = "/nonexistent/bash";
    TraceCapture traces;
    auto updater = AgentUpdaterComponent_dsk::Create("alice", environment);
    EXPECT_EQ(updater->Start(image, kDownloaderUid), MakeErrorCode(ApplicationError::eObjectNotCreated));
    EXPECT_EQ(traces.Count("Failed to start the update script"), 1u);
}

TEST_F(UpdaterTest, EarlierResultFileIsArchivedUnderItsModificationTime) {
    std::tm local{};
    local.tm_year = 2024 - 1900;
    // Months count from 0, so 2 is March, and years count from 1900. With tm_isdst at -1, mktime
    // works out daylight saving time itself.
    local.tm_mon = 2;
    local.tm_mday = 15;
    local.tm_hour = 14;
    local.tm_min = 5;
    local.tm_isdst = -1;
    const std::time_t modified = std::mktime(&local);
    // The name carries month, day, year and then hour and minute in local time, so 15 March 2024,
    // 14:05 becomes 03152024-1405.
    EXPECT_EQ(AgentUpdaterComponent_dsk::ArchivedResultFilePath("/d/updater-results.txt", modified),
              "/d/updater-results-03152024-1405.txt");

    WriteFile(ResultFile(), "old run\n");
    // Sets access and modification time alike. It has to follow the write above, which would
    // otherwise leave the current time on the file.
    const utimbuf times{modified, modified};
    ASSERT_EQ(::utime(ResultFile().c_str(), &times), 0);
    auto updater = AgentUpdaterComponent_dsk::Create("alice", Environment());
    EXPECT_FALSE(updater->Start(MakeImage(), kDownloaderUid));
    EXPECT_EQ(ReadFile(DataFile("updater-results-03152024-1405.txt")), "old run\n");
    EXPECT_TRUE(WaitForFileText(ResultFile(), "installed "));
}

TEST(UpdaterPackageTest, PackageIsFoundByPrefixAndExtensionInAnyCase) {
    struct Case {
        std::vector<std::string> files;
        // An empty string stands for no package found.
        std::string found;
    };
    const Case cases[] = {
        {{"orvalle veyr agent 9.1.pkg"}, "orvalle veyr agent 9.1.pkg"},
        {{"Orvalle Veyr Agent 9.1.PKG"}, "Orvalle Veyr Agent 9.1.PKG"},
        {{"Veyr Agent.pkg", "Orvalle Veyr Agent.deb"}, ""},
        {{"Orvalle Veyr Agent.pkg/"}, ""},
    };
    // The third case has a name with the wrong prefix and one with the wrong extension; the fourth
    // fits in both but is a directory.
    for (const auto& c : cases) {
        TempDir dir;
        for (const auto& f : c.files) {
            // A trailing slash in the table asks for a directory instead of a file.
            if (f.back() == '/')
                fs::create_directories(dir / f);
            else
                WriteFile(dir / f, "x");
        }
        const std::string found = AgentUpdaterComponent_linux::GetPathToPKG(dir.Path().string());
        // A hit is the full path with the file's own letter case kept; without a hit the result is
        // an empty string.
        EXPECT_EQ(found, c.found.empty() ? std::string() : dir / c.found) << c.files[0];
    }
}

}  // namespace
}  // namespace veyra::test
