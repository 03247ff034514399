// Update requests name a file: the service takes only the requesting user's own download, never
// through a symbolic link and never beyond the size bound, and removes nothing of anyone else's. The
// hostile side prepares its files as an unprivileged user.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "support/ChildProcesses.h"
#include "util/error_us/ApplicationCategory.h"
#include "veyra_us/ac-comm_dsk/ACComm_dsk.h"
#include "veyra_us/orchestrator/VeyraOrchestrator.h"
#include "veyra_us/updater/UpdaterFiles.h"
#include "veyra_us/updater/UpdaterFixture.h"

namespace veyra::test {
namespace {

namespace fs = std::filesystem;
using boost::system::error_code;
using util::ApplicationError;
using util::MakeErrorCode;

constexpr uid_t kVictimUid = 65533;

// Runs a shell command as the downloading user, without any group of the test's.
void RunAsDownloader(const std::string& command) {
    const auto r =
        RunCommand("setpriv --reuid=" + std::to_string(kDownloaderUid) + " --regid=" + std::to_string(kDownloaderUid) +
                       " --clear-groups sh -c '" + command + "'",
                   true);
    ASSERT_EQ(r.exitCode, 0) << command << ": " << r.output;
}

class RequestedImageTest : public UpdaterTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "[needs root] for files of other users";
        UpdaterTest::SetUp();
        m_victim = std::make_unique<TempDir>();
        ::chmod(m_victim->Path().c_str(), 0755);
        ASSERT_EQ(::chown(m_victim->Path().c_str(), kVictimUid, kVictimUid), 0);
    }

    // Whatever the data directory holds besides what was there before the request.
    std::vector<std::string> DataEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_data->Path())) names.push_back(entry.path().filename());
        return names;
    }

    error_code Request(const std::string& path) {
        return AgentUpdaterComponent_dsk::Create("alice", Environment())->Start(path, kDownloaderUid);
    }

    std::unique_ptr<TempDir> m_victim;
};

TEST_F(RequestedImageTest, AnotherUsersFileIsNeitherCopiedNorRemoved) {
    // A correctly signed image with the announced digest, but it is the victim's.
    const std::string image = MakeImage();
    const std::string victimImage = *m_victim / "victim.tar";
    fs::copy_file(image, victimImage);
    fs::copy_file(image + ".sig", victimImage + ".sig");
    for (const std::string& file : {victimImage, victimImage + ".sig"})
        ASSERT_EQ(::chown(file.c_str(), kVictimUid, kVictimUid), 0);
    // The victim's file in the downloader's own directory, moved there by hard link or by the victim.
    const std::string planted = *m_downloads / "planted.tar";
    ASSERT_EQ(::link(victimImage.c_str(), planted.c_str()), 0);

    for (const std::string& path : {victimImage, planted}) {
        TraceCapture traces;
        EXPECT_EQ(Request(path), MakeErrorCode(ApplicationError::eTunnelInvalidState)) << path;
        EXPECT_EQ(traces.Count("Failed to move updater file for installation"), 1u) << path;
        EXPECT_TRUE(fs::exists(path)) << path;
    }
    EXPECT_TRUE(fs::exists(victimImage + ".sig"));
    EXPECT_TRUE(DataEntries().empty());
    EXPECT_FALSE(fs::exists(ResultFile()));
}

TEST_F(RequestedImageTest, SymbolicLinkAnywhereOnThePathIsRefused) {
    const std::string image = MakeImage();
    // The downloader's own image, reached through a link to its own directory, and a link to the file.
    RunAsDownloader("mkdir '" + (*m_downloads / "real") + "' && mv '" + image + "' '" + image + ".sig' '" +
                    (*m_downloads / "real") + "/' && ln -s real '" + (*m_downloads / "via") +
                    "' && ln -s real/download.tar '" + (*m_downloads / "link.tar") + "'");
    for (const std::string& path : {*m_downloads / "via/download.tar", *m_downloads / "link.tar"}) {
        EXPECT_EQ(Request(path), MakeErrorCode(ApplicationError::eTunnelInvalidState)) << path;
    }
    EXPECT_TRUE(fs::exists(*m_downloads / "real/download.tar"));
    EXPECT_TRUE(DataEntries().empty());
}

TEST_F(RequestedImageTest, OwnFileInADirectoryOfAnotherUserIsRefused) {
    const std::string image = MakeImage();
    const std::string elsewhere = *m_victim / "download.tar";
    fs::copy_file(image, elsewhere);
    fs::copy_file(image + ".sig", elsewhere + ".sig");
    for (const std::string& file : {elsewhere, elsewhere + ".sig"})
        ASSERT_EQ(::chown(file.c_str(), kDownloaderUid, kDownloaderUid), 0);
    EXPECT_EQ(Request(elsewhere), MakeErrorCode(ApplicationError::eTunnelInvalidState));
    EXPECT_TRUE(fs::exists(elsewhere));
    EXPECT_TRUE(DataEntries().empty());
}

TEST_F(RequestedImageTest, OversizedSparseFileIsRefusedBeforeAnythingIsCopied) {
    const std::string big = *m_downloads / "big.tar";
    RunAsDownloader("truncate -s " + std::to_string(kMaxUpdaterImageSize + 1) + " '" + big + "'");
    TraceCapture traces;
    EXPECT_EQ(Request(big), MakeErrorCode(ApplicationError::eTunnelInvalidState));
    EXPECT_GE(traces.Count("File too large"), 1u);
    EXPECT_TRUE(fs::exists(big));  // a refused download stays where it is
    EXPECT_TRUE(DataEntries().empty());
}

TEST_F(RequestedImageTest, ConcurrentRequestsAreServedOneAfterTheOther) {
    const std::string image = MakeImage();
    auto updater = AgentUpdaterComponent_dsk::Create("alice", Environment());
    std::vector<std::string> copies;
    for (int i = 0; i < 4; ++i) {
        const std::string copy = *m_downloads / ("copy" + std::to_string(i) + ".tar");
        fs::copy_file(image, copy);
        fs::copy_file(image + ".sig", copy + ".sig");
        for (const std::string& file : {copy, copy + ".sig"})
            ASSERT_EQ(::chown(file.c_str(), kDownloaderUid, kDownloaderUid), 0);
        copies.push_back(copy);
    }
    std::vector<std::future<error_code>> results;
    for (const std::string& copy : copies)
        results.push_back(
            std::async(std::launch::async, [&updater, copy] { return updater->Start(copy, kDownloaderUid); }));
    for (auto& result : results) EXPECT_FALSE(result.get());
    EXPECT_TRUE(WaitForFileText(ResultFile(), "installed "));
}

// The programs the service starts are waited for even when the service was started with SIGCHLD
// ignored: the orchestrator's signal handling restores its default.
TEST_F(UpdaterTest, UpdateAndLaunchSucceedInAProcessWithTheOrchestrator) {
    const IgnoredChildSignal ignored;
    ASSERT_TRUE(ignored.Set());
    VeyraOrchestrator::SetEnvironment({});
    // Made on a thread of its own: the signal handling blocks the handled signals on the thread that
    // makes it, and the programs later tests start would inherit that mask.
    std::shared_ptr<VeyraOrchestrator> orchestrator;
    std::thread([&orchestrator] { orchestrator = VeyraOrchestrator::Create(); }).join();

    const std::string image = MakeImage();
    auto updater = AgentUpdaterComponent_dsk::Create("alice", Environment());
    EXPECT_FALSE(updater->Start(image, kDownloaderUid));
    EXPECT_TRUE(WaitForFileText(ResultFile(), std::string("installed ") + kPackageName));

    TempDir dir;
    const std::string script = dir.Write("launcher.sh", "#!/bin/sh\nexit 3\n");
    fs::permissions(script, fs::perms::owner_all);
    ACLaunch launch;
    launch.uid = ::getuid();
    launch.gid = ::getgid();
    launch.user = "root";
    launch.arguments = {script};
    EXPECT_EQ(ACComm_dsk::RunAsUser(launch), 3);

    std::thread([&orchestrator] { orchestrator.reset(); }).join();
}

}  // namespace
}  // namespace veyra::test
