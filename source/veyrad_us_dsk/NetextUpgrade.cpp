// The status application's upgrade. The archive is taken only when its detached signature passes
// the agent updater's pinned check; it is checked on a private copy, unpacked into a fresh
// directory, and only a complete unpacked application replaces the installed one.

#include "veyrad_us_dsk/NetextUpgrade.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "logging/TraceLog.h"
#include "paths/PathResolver.h"
#include "text/AsciiText.h"
#include "util/consoleuser_us/ConsoleUserInfo.h"
#include "util/sysinfo_us/SystemInfo.h"
#include "veyra_us/updater/UpdaterFiles.h"
#include "veyra_us/updater/UpdaterSignature.h"

namespace veyra::launcher {

namespace fs = std::filesystem;
using logging::eLogError;
using logging::eLogNotice;

namespace {

// The single failure result of the upgrade; the cause goes to the trace.
constexpr int kUpgradeFailed = -40;

// A directory of its own (mode 0700) under the parent; empty on failure.
std::string MakeFreshDirectory(const std::string& parent, const std::string& prefix) {
    // mkdtemp replaces the six X characters in place, so pattern holds the real directory name
    // afterwards.
    std::string pattern = parent + "/" + prefix + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

// Deletes a directory tree when the scope ends, which covers every early return of the upgrade. An
// empty path does nothing, and removal errors are dropped because a destructor must not throw. It
// cannot be copied, since two owners would delete the same tree.
class RemoveOnExit {
public:
    explicit RemoveOnExit(std::string path) : m_path(std::move(path)) {}
    ~RemoveOnExit() {
        std::error_code ec;
        if (!m_path.empty()) fs::remove_all(m_path, ec);
    }
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;

private:
    std::string m_path;
};

// A missing path counts as success. Links are not followed: symlink_status sees a dangling link as
// present, and remove_all removes the link, not its target.
bool DeleteFileOrDir(const std::string& path, const char* description) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) {
        VEYRA_TRACE(eLogNotice, "%s does not exist", description);
        return true;
    }
    fs::remove_all(path, ec);
    if (ec) {
        VEYRA_TRACE(eLogError, "remove %s failed with (%d)%s", description, ec.value(), ec.message().c_str());
        return false;
    }
    return true;
}

int Failed() {
    std::fputs("upgrade failed\n", stderr);
    return kUpgradeFailed;
}

// Copies the archive to a private directory and checks the copy's signature. The open copy, or -1.
int VerifiedPrivateCopy(const std::string& archive, const std::string& privateDirectory,
                        const std::string& certificates) {
    boost::system::error_code error;
    const int source = OpenProtectedFile(archive, error);
    if (source < 0) {
        VEYRA_TRACE(eLogError, "The archive %s is not the service's own: %s", archive.c_str(), error.message().c_str());
        return -1;
    }
    const std::string copy = privateDirectory + "/" + kNetextArchiveName;
    // Copying comes before checking. The signature is verified on the private copy, and that copy
    // is what gets unpacked, so a later change to the original archive has no effect.
    error = CopyIntoProtectedDirectory(source, copy, kMaxUpdaterImageSize);
    ::close(source);
    if (error) {
        VEYRA_TRACE(eLogError, "Copying the archive failed: %s", error.message().c_str());
        return -1;
    }
    std::string signature;
    // The signature is read from beside the original archive, not from the private directory. If
    // it belongs to other contents than those copied, the verification below fails.
    if ((error = ReadSmallFile(archive + ".sig", kMaxUpdaterSignatureSize, signature))) {
        VEYRA_TRACE(eLogError, "The archive's signature cannot be read: %s", error.message().c_str());
        return -1;
    }
    const int fd = OpenProtectedFile(copy, error);
    if (fd < 0) return -1;
    std::string failedCheck;
    if ((error = VerifyUpdaterSignature(fd, signature, certificates, failedCheck))) {
        VEYRA_TRACE(eLogError, "The archive's signature was refused: %s", failedCheck.c_str());
        ::close(fd);
        return -1;
    }
    // The caller owns this descriptor and must close it.
    return fd;
}

// Fills user only on success. The account must exist and must not have a shell containing
// "/bin/false".
bool RealConsoleUser(ConsoleUser& user) {
    boost::system::error_code error;
    const util::ConsoleUserInfo info = util::GetCurrentConsoleUserInfo(error);
    if (error) {
        VEYRA_TRACE(eLogError, "GetCurrentConsoleUserInfo failed with (%d)%s", error.value(), error.message().c_str());
        return false;
    }
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(4096);
    int rc = 0;
    // ERANGE means the buffer was too small for the entry. It doubles from 4096 bytes up to 1 MiB,
    // eight steps at most; if that is still too small, rc stays ERANGE and the lookup fails.
    while ((rc = ::getpwnam_r(info.m_userName.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    // An unknown name gives rc 0 with found null, so both are tested. The strings of the entry
    // point into buffer and are copied while it lives.
    const std::string shell = found && found->pw_shell ? found->pw_shell : "";
    if (rc != 0 || !found || ascii::ContainsNoCase(shell, "/bin/false")) {
        VEYRA_TRACE(eLogError, "GetUIDForUserName_osx failed");
        return false;
    }
    user.name = info.m_userName;
    user.uid = found->pw_uid;
    user.gid = found->pw_gid;
    return true;
}

// Results of the start are discarded, so a failed start does not fail the upgrade.
void RealStart(const std::vector<std::string>& command) {
    // The user manager's start returns at once; runuser stays with the application, so it is left
    // to run on its own.
    if (!command.empty() && command.front().find("systemd-run") != std::string::npos) {
        int status = 0;
        (void)RunProgram(command, -1, status);
    } else {
        (void)StartDetached(command);
    }
}

}  // namespace

// Picks the way into the user's session. With a user manager, systemd-run hands it the program;
// "name@" without a host means that user on the local machine. Otherwise runuser switches to the
// user, and "--" keeps the executable from being read as an option.
std::vector<std::string> StatusApplicationStartCommand(const ConsoleUser& user, const std::string& executable,
                                                       bool userManagerRuns) {
    if (userManagerRuns)
        return {"/usr/bin/systemd-run", "--user", "--machine=" + user.name + "@", "--collect", "--quiet", executable};
    return {"/usr/sbin/runuser", "-u", user.name, "--", executable};
}

// Verifies, unpacks, swaps the bundle, copies the plist and starts the application, in that order.
// Nothing installed is touched before the archive has been verified and unpacked. Returns 0 or
// kUpgradeFailed.
int UpgradeToNetextApplication(const NetextUpgradeOptions& options) {
    std::string dataDirectory;
    try {
        dataDirectory = util::GetApplicationDataDirectory();
    } catch (const std::exception& e) {
        VEYRA_TRACE(eLogError, "%s", e.what());
        return Failed();
    }
    const std::string certificates = options.signingCertificatesFile.empty()
                                         ? dataDirectory + "/TrustAnchors/updater-signing.pem"
                                         : options.signingCertificatesFile;
    const std::string bundle = platform::ResolveSystemPath(kNetextBundle);
    const std::string applications = fs::path(bundle).parent_path().string();
    // This name serves twice: it is the installed bundle's directory and the entry expected at the
    // top of the archive.
    const std::string bundleName = fs::path(bundle).filename().string();

    // The archive, checked on a copy only root can reach.
    const std::string privateDirectory = MakeFreshDirectory(dataDirectory, ".netext-upgrade-");
    if (privateDirectory.empty()) return Failed();
    // Keeps the verified copy until the function returns, because unzip reads it by path further
    // down.
    RemoveOnExit removePrivate(privateDirectory);
    // The descriptor only tells that verification passed; unzip opens the file by name, so it is
    // closed at once.
    const int archive = VerifiedPrivateCopy(dataDirectory + "/" + kNetextArchiveName, privateDirectory, certificates);
    if (archive < 0) return Failed();
    ::close(archive);

    // Unpacked into a fresh directory beside the installed application.
    std::error_code ec;
    // The error is not tested here: if the directory is still missing, creating the fresh one
    // below fails.
    fs::create_directories(applications, ec);
    // The same parent as the bundle keeps both on one file system, which the renames below need;
    // rename cannot move between file systems.
    const std::string unpacked = MakeFreshDirectory(applications, ".veyra-status-");
    if (unpacked.empty()) return Failed();
    RemoveOnExit removeUnpacked(unpacked);
    int status = -1;
    const boost::system::error_code runError = RunProgram(
        {options.unzipProgram, "-qq", privateDirectory + "/" + kNetextArchiveName, "-d", unpacked}, -1, status);
    // Any non-zero exit counts as failure, including the 1 unzip uses for mere warnings.
    if (runError || status != 0) {
        VEYRA_TRACE(eLogError, "unzip failed with error:%d", runError ? -1 : status);
        return Failed();
    }
    const fs::path newBundle = fs::path(unpacked) / bundleName;
    // A symbolic link with the bundle's name is refused, because symlink_status does not follow
    // it.
    if (!fs::is_directory(fs::symlink_status(newBundle, ec))) {
        VEYRA_TRACE(eLogError, "The archive holds no %s", bundleName.c_str());
        return Failed();
    }

    // Failing to delete the old application only prints a message; the renames below deal with
    // what remains.
    if (fs::exists(fs::symlink_status(platform::ResolveSystemPath(kNetextExecutable), ec)) &&
        !DeleteFileOrDir(bundle, "older netext application"))
        std::fputs("Failed to delete older netext application\n", stderr);
    // Whatever is left of an older application is set aside, then replaced as a whole.
    const std::string aside = unpacked + "/.previous";
    // Looked up again, since the deletion may have succeeded, failed halfway or been skipped.
    const bool hadOld = fs::exists(fs::symlink_status(bundle, ec));
    // The lookup may leave a "not found" error in ec when there is no old bundle; uncleared, it
    // would stop the install below.
    ec.clear();
    // The old bundle moves into the unpacked directory, so removeUnpacked deletes it on return.
    // The second rename runs only if this one worked.
    if (hadOld) fs::rename(bundle, aside, ec);
    if (!ec) fs::rename(newBundle, bundle, ec);
    if (ec) {
        VEYRA_TRACE(eLogError, "Installing the application failed: %s", ec.message().c_str());
        // A separate code for putting the old bundle back; its own failure is not reported.
        std::error_code restore;
        if (hadOld) fs::rename(aside, bundle, restore);
        return Failed();
    }
    ::chmod(bundle.c_str(), 0755);

    const fs::path plistSource = fs::path(bundle) / "Contents/Resources" / kNetextPlistName;
    const fs::path launchAgents = platform::ResolveSystemPath(kLaunchAgentsDirectory);
    fs::create_directories(launchAgents, ec);
    // Overwriting lets a repeated upgrade refresh the plist. The call also replaces the previous
    // value of ec, and it fails if the target directory could not be created.
    fs::copy_file(plistSource, launchAgents / kNetextPlistName, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        VEYRA_TRACE(eLogError, "copy plist failed with (%d)%s", ec.value(), ec.message().c_str());
        return Failed();
    }

    ConsoleUser user;
    // Without a usable console user the upgrade still counts as done: the application is installed
    // but not started.
    if (!(options.consoleUser ? options.consoleUser(user) : RealConsoleUser(user))) return 0;
    const auto sleep =
        options.sleep ? options.sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    sleep(std::chrono::seconds(2));
    struct stat info {};
    // The user manager's private socket is taken as the sign that it runs; for uid 1000 the path
    // is /run/user/1000/systemd/private.
    const bool userManagerRuns =
        ::stat(("/run/user/" + std::to_string(user.uid) + "/systemd/private").c_str(), &info) == 0;
    const auto command =
        StatusApplicationStartCommand(user, platform::ResolveSystemPath(kNetextExecutable), userManagerRuns);
    // A start function in the options replaces the real start, as consoleUser and sleep do for
    // their steps.
    if (options.start) {
        options.start(command);
    } else {
        RealStart(command);
    }
    sleep(std::chrono::seconds(1));
    return 0;
}

}  // namespace veyra::launcher
