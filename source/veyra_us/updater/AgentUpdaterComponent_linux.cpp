/*
 * Installs an update on Linux from an image that is a tar archive with a detached signature.
 * Locking opens the protected image and reads its signature into memory; the signature test and
 * the unpacking then both use that one descriptor, so they see the same file. LaunchUpdater runs
 * the steps in a fixed order: signature, unpacking, search for package and script, message to the
 * user, result file, detached start of the script. It relies on the lock that Start has taken
 * beforehand and reports a failed step through its error code.
 */
#include "veyra_us/updater/AgentUpdaterComponent_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "ipc_us/uicomm_dsk/UIComm_dsk.h"
#include "logging/TraceLog.h"
#include "text/AsciiText.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/product_us/Product.h"
#include "veyra_us/orchestrator/OrchestratorLog.h"
#include "veyra_us/updater/UpdaterFiles.h"
#include "veyra_us/updater/UpdaterSignature.h"

namespace veyra {

namespace fs = std::filesystem;
using boost::system::error_code;
using logging::eLogError;
using logging::eLogInfo;
using logging::eLogNotice;
using logging::eLogWarning;
using util::ApplicationError;
using util::MakeErrorCode;

std::shared_ptr<AgentUpdaterComponent_dsk> AgentUpdaterComponent_dsk::Create(const std::string& userName) {
    return Create(userName, AgentUpdaterEnvironment{});
}

// The base class declares this factory and the platform's source defines it, so callers obtain the
// Linux updater without naming its type.
std::shared_ptr<AgentUpdaterComponent_dsk> AgentUpdaterComponent_dsk::Create(const std::string& userName,
                                                                             AgentUpdaterEnvironment environment) {
    return std::make_shared<AgentUpdaterComponent_linux>(userName, std::move(environment));
}

AgentUpdaterComponent_linux::AgentUpdaterComponent_linux(std::string userName, AgentUpdaterEnvironment environment)
    : AgentUpdaterComponent_dsk(std::move(userName), std::move(environment)) {}

// The release has to happen here, since the base destructor can no longer reach this class's
// override or its descriptor.
AgentUpdaterComponent_linux::~AgentUpdaterComponent_linux() { UnlockUpdaterFile(); }

// The path is the same for every update in a data directory, which is why unpacking first removes
// what an earlier run left.
std::string AgentUpdaterComponent_linux::GetMountPoint() const {
    return (fs::path(m_environment.dataDirectory) / "veyra-updater-volume").string();
}

// An earlier lock is dropped first so its descriptor is not leaked. An unreadable signature does
// not fail the lock: it leaves m_signature empty, and the refusal comes later from
// VerifyImageSigning.
bool AgentUpdaterComponent_linux::LockUpdaterFile(const std::string& imagePath) {
    UnlockUpdaterFile();
    // Only a file in a directory that nobody but the service can change stays what was checked.
    if (const error_code ec = CheckProtectedDirectory(fs::path(imagePath).parent_path().string())) {
        VEYRA_TRACE(eLogError, "Updater directory is not protected: %s", ec.message().c_str());
        return false;
    }
    error_code ec;
    m_imageFd = OpenProtectedFile(imagePath, ec);
    if (m_imageFd < 0) {
        VEYRA_TRACE(eLogError, "Updater file cannot be protected: %s", ec.message().c_str());
        return false;
    }
    // A signature that cannot be read fails the signature test.
    if (const error_code sigError = ReadSmallFile(imagePath + ".sig", kMaxUpdaterSignatureSize, m_signature))
        m_signature.clear();
    return true;
}

// May be called any number of times, with or without a lock. Resetting the descriptor to -1 keeps
// a second call from closing a number the process has since reused for another file.
void AgentUpdaterComponent_linux::UnlockUpdaterFile() {
    if (m_imageFd >= 0) ::close(m_imageFd);
    m_imageFd = -1;
    m_signature.clear();
}

bool AgentUpdaterComponent_linux::VerifyImageSigning() {
    std::string failedCheck;
    if (const error_code ec =
            VerifyUpdaterSignature(m_imageFd, m_signature, m_environment.signingCertificatesFile, failedCheck)) {
        VEYRA_TRACE(eLogWarning, "signing check failed: %s", failedCheck.c_str());
        return false;
    }
    return true;
}

// Nothing is mounted in the sense of the system: the archive is unpacked into a fresh directory.
// mountPoint is set even when the call fails.
bool AgentUpdaterComponent_linux::MountUpdaterDiskImage(std::string& mountPoint) {
    mountPoint = GetMountPoint();
    std::error_code fsError;
    fs::remove_all(mountPoint, fsError);
    // mkdir fails if the name still exists, so going on means that this call created the
    // directory. The mode is set again afterwards because the umask may have narrowed the one
    // given here.
    if (fsError || ::mkdir(mountPoint.c_str(), 0755) != 0) {
        VEYRA_TRACE(eLogWarning, "mount point doesn't exist:%s", mountPoint.c_str());
        return false;
    }
    ::chmod(mountPoint.c_str(), 0755);
    // tar reads from the descriptor's current position, which earlier reads such as the signature
    // test may have moved. Without the rewind it could begin in the middle of the archive.
    if (::lseek(m_imageFd, 0, SEEK_SET) != 0) {
        VEYRA_TRACE(eLogWarning, "tar extract failed: %d", errno);
        return false;
    }
    // The archive is read from the locked descriptor; its entries become the service's files with
    // ordinary permissions, whatever owners and modes the archive names.
    int status = -1;
    // "-f -" makes tar read its standard input, for which the locked descriptor is handed over;
    // the image's name is not opened again.
    const error_code ec = RunProgram({m_environment.tarProgram, "-x", "-f", "-", "-C", mountPoint, "--no-same-owner",
                                      "--no-same-permissions", "--no-overwrite-dir"},
                                     m_imageFd, status);
    if (ec || status != 0) {
        VEYRA_TRACE(eLogWarning, "tar extract failed: %d", ec ? ec.value() : status);
        return false;
    }
    return true;
}

// Looks only at the top level and returns the first match in directory order, which is
// unspecified. Name and extension are compared in lower case. An unreadable directory ends the
// loop and gives an empty string, just like a missing package.
std::string AgentUpdaterComponent_linux::GetPathToPKG(const std::string& mountPoint) {
    std::error_code ec;
    for (fs::directory_iterator it(mountPoint, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        // is_regular_file follows links, so a link to a regular file would pass it; the second
        // test excludes that case.
        if (!it->is_regular_file(typeError) || it->is_symlink(typeError)) continue;
        const std::string name = ascii::ToLower(it->path().filename().string());
        if (name.rfind("orvalle veyr agent", 0) == 0 && ascii::ToLower(it->path().extension().string()) == ".pkg")
            return it->path().string();
    }
    return std::string();
}

// Sleeps 1 second, then checks up to ten times with nine pauses of 500 ms between, so the sleeps
// add up to at most 5.5 seconds. Running out of attempts is only logged, and the update continues.
void AgentUpdaterComponent_linux::WaitForProgressApp() {
    m_environment.sleep(std::chrono::seconds(1));
    for (int attempt = 1; attempt <= 10; ++attempt) {
        if (m_environment.isProgressAppRunning()) return;
        if (attempt < 10) m_environment.sleep(std::chrono::milliseconds(500));
    }
    VEYRA_TRACE(eLogInfo, "progress app not running after %u seconds", 5u);
}

// Leaves a new result file holding only the version line, with the earlier one kept under its
// archived name. If the renaming fails, the old file is deleted instead.
std::string AgentUpdaterComponent_linux::PrepareResultFile() {
    const std::string resultFile = (fs::path(m_environment.dataDirectory) / "updater-results.txt").string();
    struct stat st {};
    if (::lstat(resultFile.c_str(), &st) == 0) {
        const std::string archived = ArchivedResultFilePath(resultFile, st.st_mtime);
        if (archived.empty() || ::rename(resultFile.c_str(), archived.c_str()) != 0) {
            if (::unlink(resultFile.c_str()) != 0)
                VEYRA_TRACE(eLogError, "Unable to delete existing updater log, error: %s", std::strerror(errno));
        }
    }
    // Owned by the service and readable by all: the update script runs as the service and appends,
    // the upgrade-report application only reads.
    const int fd = ::open(resultFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    // The path is returned even when the file could not be opened, so a missing report does not
    // stop the update. fchmod gives the file its full mode whatever the umask removed at creation.
    if (fd >= 0) {
        ::fchmod(fd, 0644);
        const std::string line = std::string("Current version: ") + GetAgentVersion() + "\n";
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
    }
    return resultFile;
}

// The user is sent code 2 when unpacking fails and code 1 when the signature, package or script is
// not accepted. If the script cannot be started, only the log and the returned error tell of it.
error_code AgentUpdaterComponent_linux::LaunchUpdater() {
    // The signature is checked before anything reads the archive's content.
    if (!VerifyImageSigning()) {
        SendUpdaterErrorToUser(1);
        return MakeErrorCode(ApplicationError::eInvalidFile);
    }
    std::string mountPoint;
    if (!MountUpdaterDiskImage(mountPoint)) {
        detail::DiagLog("LaunchUpdater - Mount updater dmg failed!");
        SendUpdaterErrorToUser(2);
        return MakeErrorCode(ApplicationError::eInvalidFile);
    }
    const std::string package = GetPathToPKG(mountPoint);
    if (package.empty()) {
        VEYRA_TRACE(eLogWarning, "installer .pkg not found");
        SendUpdaterErrorToUser(1);
        return MakeErrorCode(ApplicationError::eInvalidFile);
    }
    // This rests on the archive's signature tested above, which covers the package inside it.
    VEYRA_TRACE(eLogNotice, "The updater .pkg seems to be properly signed");
    const std::string script = (fs::path(mountPoint) / "run-updater.sh").string();
    struct stat st {};
    // lstat examines the entry itself, so a symbolic link with the script's name is refused like a
    // missing script.
    if (::lstat(script.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        VEYRA_TRACE(eLogWarning, "update script not found: %s", script.c_str());
        SendUpdaterErrorToUser(1);
        return MakeErrorCode(ApplicationError::eInvalidFile);
    }
    // A forced update has no user name and sends no message, but still goes through the wait
    // below.
    if (!m_userName.empty()) {
        if (const auto ui = m_environment.uiComm ? m_environment.uiComm() : nullptr)
            ui->SendLaunchInstallerForUpdateMessage(mountPoint, m_userName);
        else
            VEYRA_TRACE(eLogError, "Failed to send updater error as UIComm doesn't exist");
    }
    WaitForProgressApp();
    // Must come before the script starts, because preparing the file truncates it and would wipe
    // what the script had already written.
    const std::string resultFile = PrepareResultFile();
    // The script is passed to the shell as an argument, so it needs no execute permission. Success
    // means only that it was started; its outcome is not known when this method returns.
    if (const error_code ec = StartDetached({m_environment.shellProgram, script, package, resultFile})) {
        VEYRA_TRACE(eLogError, "Failed to start the update script: %s", ec.message().c_str());
        return MakeErrorCode(ApplicationError::eObjectNotCreated);
    }
    VEYRA_TRACE(eLogInfo, "Update script started: %s", script.c_str());
    return {};
}

}  // namespace veyra
