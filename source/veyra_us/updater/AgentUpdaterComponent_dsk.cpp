/*
 * Takes an update image from a path given by a requester to the point where the platform class may
 * install it. Start copies the image and its signature into the data directory, locks the copy,
 * computes the digest through the locked descriptor and compares it with the configured one.
 * LaunchUpdater is called only when both agree, and its result becomes that of Start. The lock is
 * released on each way out once it is taken. Locking, unlocking and launching are virtual, so this
 * part holds only the steps common to the platforms.
 */
#include "veyra_us/updater/AgentUpdaterComponent_dsk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "ipc_us/uicomm_dsk/UIComm_dsk.h"
#include "logging/LocalTime.h"
#include "logging/TraceLog.h"
#include "paths/PathResolver.h"
#include "text/AsciiText.h"
#include "util/crypto_us/Hashing.h"
#include "util/error_us/ApplicationCategory.h"
#include "veyra_us/orchestrator/ComponentCoordinator.h"
#include "veyra_us/orchestrator/ConfigAccess.h"
#include "veyra_us/orchestrator/OrchestratorLog.h"
#include "veyra_us/updater/UpdaterFiles.h"
#include "veyra_us/updater/UpdaterSignature.h"

namespace veyra {

using boost::system::error_code;
using logging::eLogError;
using logging::eLogInfo;
using logging::eLogWarning;
using util::ApplicationError;
using util::MakeErrorCode;

// Fills only the settings the caller left empty, so a caller can replace single parts, such as the
// sleep or the process test, and keep the defaults for the others.
AgentUpdaterEnvironment ResolveUpdaterEnvironment(AgentUpdaterEnvironment environment) {
    const OrchestratorEnvironment orchestrator = detail::CurrentEnvironment();
    if (!environment.config) environment.config = orchestrator.config;
    // The directory is settled in order of preference: the caller's, the orchestrator's, then the
    // platform's. This has to precede the certificate file, whose default path is built from it.
    if (environment.dataDirectory.empty()) environment.dataDirectory = orchestrator.dataDirectory;
    if (environment.dataDirectory.empty()) environment.dataDirectory = platform::DataDirectory();
    if (environment.signingCertificatesFile.empty())
        environment.signingCertificatesFile = environment.dataDirectory + "/TrustAnchors/updater-signing.pem";
    // The component is looked up at each call instead of being held here, so the result may be
    // null and callers have to test it.
    if (!environment.uiComm) environment.uiComm = [] { return FindComponent(&ComponentCoordinator::GetUIComm); };
    if (!environment.sleep) environment.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    if (!environment.isProgressAppRunning)
        environment.isProgressAppRunning = [] { return IsProcessRunning("veyra-setup"); };
    return environment;
}

AgentUpdaterComponent_dsk::AgentUpdaterComponent_dsk(std::string userName, AgentUpdaterEnvironment environment)
    : m_userName(std::move(userName)), m_environment(ResolveUpdaterEnvironment(std::move(environment))) {}

AgentUpdaterComponent_dsk::~AgentUpdaterComponent_dsk() = default;

std::string AgentUpdaterComponent_dsk::GetUpdaterImagePath(const std::string& dataDirectory) {
    return (std::filesystem::path(dataDirectory) / "veyra-updater.dmg").string();
}

std::string AgentUpdaterComponent_dsk::GetUpdaterImagePath() const {
    return GetUpdaterImagePath(m_environment.dataDirectory);
}

// The name is built from the modification time and stays in the result file's own directory. A
// file last changed on 5 March 2024 at 14:07 local time becomes
// "updater-results-03052024-1407.txt".
std::string AgentUpdaterComponent_dsk::ArchivedResultFilePath(const std::string& resultFile, std::time_t modified) {
    const std::string stamp = util::FormatLocalTime(std::chrono::system_clock::from_time_t(modified), "%m%d%Y-%H%M");
    return (std::filesystem::path(resultFile).parent_path() / ("updater-results-" + stamp + ".txt")).string();
}

// Both the function object and the pointer it returns may be empty. Either case is only logged, so
// a missing user interface does not change the outcome of the update.
void AgentUpdaterComponent_dsk::SendUpdaterErrorToUser(int code) {
    if (m_userName.empty()) return;
    if (const auto ui = m_environment.uiComm ? m_environment.uiComm() : nullptr)
        ui->SendUpdaterError(code, m_userName);
    else
        VEYRA_TRACE(eLogError, "Failed to send updater error as UIComm doesn't exist");
}

// On success imagePath is rewritten to the protected path, which the caller must use from then on;
// on refusal it keeps its old value. An image already named by the protected path is accepted
// without a copy, and the signature beside it is left as it is.
bool AgentUpdaterComponent_dsk::RelocateUpdaterToProtectedDirectory(std::string& imagePath, uid_t requester) {
    const std::string target = GetUpdaterImagePath();
    if (imagePath == target) return true;
    // The image is copied, never renamed: a rename would keep a file that whoever downloaded it may
    // still hold open for writing. Only the requester's own download is taken, read through
    // descriptors opened without following symbolic links and never beyond the size bound.
    const auto refuse = [](const error_code& ec) {
        VEYRA_TRACE(eLogError, "Failed to relocate downloaded updater: %d - %s", ec.value(), ec.message().c_str());
        VEYRA_TRACE(eLogError, "Failed to move updater file for installation");
        return false;
    };
    UserDownload image;
    if (const error_code ec = image.Open(imagePath, requester, kMaxUpdaterImageSize)) return refuse(ec);
    // The signature travels with its image; a missing one fails the signature test later.
    UserDownload signature;
    // The descriptor is opened before anything is copied, so a signature refused for a reason
    // other than absence leaves the protected files untouched.
    const error_code sigError = signature.Open(imagePath + ".sig", requester, kMaxUpdaterSignatureSize);
    if (sigError && sigError != boost::system::errc::no_such_file_or_directory) return refuse(sigError);
    if (const error_code ec = CopyIntoProtectedDirectory(image.FileDescriptor(), target, kMaxUpdaterImageSize))
        return refuse(ec);
    std::error_code ignored;
    // A signature left from an earlier update must not stay beside the new image, which matters
    // when the download brings none of its own.
    std::filesystem::remove(target + ".sig", ignored);
    if (!sigError) {
        if (const error_code ec =
                CopyIntoProtectedDirectory(signature.FileDescriptor(), target + ".sig", kMaxUpdaterSignatureSize))
            return refuse(ec);
    }
    // The downloaded files are removed only where they are the requester's own.
    if (!image.Remove()) VEYRA_TRACE(eLogInfo, "Downloaded updater left in place: %s", imagePath.c_str());
    if (!sigError) (void)signature.Remove();
    VEYRA_TRACE(eLogInfo, "Updater moved to: %s", target.c_str());
    imagePath = target;
    return true;
}

error_code AgentUpdaterComponent_dsk::Start(const std::string& path) { return Start(path, ::geteuid()); }

// The mutex is held until LaunchUpdater has returned, because requests share the protected path,
// the locked descriptor and the unpacking directory. A second caller therefore waits instead of
// being refused.
error_code AgentUpdaterComponent_dsk::Start(const std::string& path, uid_t requester) {
    if (path.empty()) return MakeErrorCode(ApplicationError::eInvalidParameter);
    std::lock_guard serialised(m_startMutex);
    struct stat st {};
    // This only tells a missing name from a present one. lstat does not follow links, so even a
    // dangling link passes here; ownership and file kind are tested when the image is opened for
    // the copy.
    if (::lstat(path.c_str(), &st) != 0) {
        VEYRA_TRACE(eLogError, "Updater file doesn't exist: %s", path.c_str());
        return MakeErrorCode(ApplicationError::eNotFound);
    }
    // Without a configuration, or without this value in it, the text is empty and the comparison
    // below fails.
    const std::string expected =
        m_environment.config ? m_environment.config->GetConfigValue("latestVeyraSha256", "") : std::string();

    std::string image = path;
    if (!RelocateUpdaterToProtectedDirectory(image, requester))
        return MakeErrorCode(ApplicationError::eTunnelInvalidState);
    if (!LockUpdaterFile(image)) {
        VEYRA_TRACE(eLogError, "Failed to lock updater file for installation");
        return MakeErrorCode(ApplicationError::eTunnelInvalidState);
    }
    // Declared after the mutex guard, so it is destroyed first: the image is unlocked while the
    // mutex is still held, and the next request cannot have its own lock undone.
    struct Unlock {
        AgentUpdaterComponent_dsk* self;
        ~Unlock() { self->UnlockUpdaterFile(); }
    } unlock{this};

    // The digest is taken of the locked file itself, whatever its name points at by now.
    std::string computed;
    // Opening the descriptor's entry under /proc gives a new file description of the same file.
    // Reading starts at offset 0 and does not move the position of the locked descriptor.
    const error_code digestError =
        util::crypto::GetSHA256ForFile("/proc/self/fd/" + std::to_string(ImageDescriptor()), computed);
    if (digestError) {
        VEYRA_TRACE(eLogError, "GetSHA256ForFile failed with: (%d)%s", digestError.value(),
                    digestError.message().c_str());
        return digestError;
    }
    // An empty expected digest counts as a mismatch, so an image is not launched when no digest is
    // known. Letter case is ignored because hex digits may come in either case: "AB12" equals
    // "ab12".
    if (!expected.empty() && ascii::EqualsNoCase(expected, computed)) {
        m_updaterPath = image;
        return LaunchUpdater();
    }
    detail::DiagLog("Validation of update installer failed, update process aborted");
    VEYRA_TRACE(eLogWarning, "SHA256 mismatch for downloaded updater: %s  fromtolk:%s  fromfile:%s", image.c_str(),
                detail::EscapeForLog(expected).c_str(), computed.c_str());
    SendUpdaterErrorToUser(1);
    return MakeErrorCode(ApplicationError::eInvalidFile);
}

}  // namespace veyra
