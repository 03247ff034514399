#include "purge_us/UninstallTool.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "console/ConsoleSession.h"
#include "purge_us/PurgeLog.h"
#include "purge_us/SafeRemoval.h"
#include "purge_us/SystemSteps.h"
#include "purge_us/UninstallerChannel.h"
#include "text/AsciiText.h"
#include "users/UserDatabase.h"
#include "util/crypto_us/Encoding.h"

namespace veyra::purge {

namespace {

using Clock = std::chrono::steady_clock;

int Fail(HelperChannel& channel, int code) {
    channel.SetHelperState(1, code);
    LogFault("%s uninstall failed with %d.", kProductWord, code);
    return code;
}

bool IsServiceFile(const std::string& path) {
    return path.find("/systemd/") != std::string::npos || path.find("/autostart/") != std::string::npos;
}

// The console user's pipe: made by root in the data directory under a name of its own, handed to
// the user, then put in place. Whoever finds a pipe at its path finds the user's: one made there
// would be root's (mode 0600) until the chown, and a status application that opened it then could
// not write its answer.
bool MakeUserPipe(const std::string& dataDirectory, const std::string& name, uid_t uid) {
    const int dir = OpenDirectory(dataDirectory);
    if (dir < 0) return false;
    const std::string made = name + ".new";
    // A pipe left there by an earlier run that ended between the steps below.
    (void)::unlinkat(dir, made.c_str(), 0);
    bool ok = ::mkfifoat(dir, made.c_str(), 0600) == 0;
    if (!ok) LogFault("mkfifo failed");
    if (ok && ::fchownat(dir, made.c_str(), uid, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) != 0) {
        LogFault("chown failed");
        ok = false;
    }
    // Replaces whatever stands at the path (a link is replaced, not followed).
    if (ok && ::renameat(dir, made.c_str(), dir, name.c_str()) != 0) {
        LogFault("mkfifo failed");
        ok = false;
    }
    if (!ok) (void)::unlinkat(dir, made.c_str(), 0);
    ::close(dir);
    return ok;
}

bool SignalAll(const std::vector<pid_t>& pids, int signal) {
    bool any = false;
    for (const pid_t pid : pids) any = ::kill(pid, signal) == 0 || any;
    return any;
}

// Stops the service and waits until no root process runs its program; false when one still runs.
bool StopAgent(const InstallLayout& layout, const ToolTimings& timings, pid_t& survivor) {
    if (layout.systemd) {
        if (RunProgram({"/usr/bin/systemctl", "stop", kServiceUnit}, timings.commandLimit).exitStatus != 0)
            LogFault("systemctl stop %s failed", kServiceUnit);
        if (RunProgram({"/usr/bin/systemctl", "disable", kServiceUnit}, timings.commandLimit).exitStatus != 0)
            LogFault("systemctl disable %s failed", kServiceUnit);
    }
    auto running = FindProcessesOf(layout.agentProgram, 0);
    if (!running.empty()) {
        // Not under systemd, or systemd did not stop it: the service stops on SIGTERM.
        SignalAll(running, SIGTERM);
        const auto deadline = Clock::now() + timings.stopLimit;
        while (!running.empty() && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            running = FindProcessesOf(layout.agentProgram, 0);
        }
    }
    if (!running.empty()) {
        survivor = running.front();
        return false;
    }
    // Rules, routes and the device of a service that did not end cleanly go as well.
    struct stat info {};
    if (::lstat(layout.agentProgram.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        const auto result = RunProgram({layout.agentProgram, "--remove-interception", "--force"}, timings.commandLimit);
        if (result.exitStatus != 0) LogFault("removing the interception failed %d", result.exitStatus);
    }
    return true;
}

std::string Sha1Hex(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha1(), digest, &length) != 1) return {};
    return util::crypto::BytesToHex(digest, length);
}

}  // namespace

std::vector<std::string> ReadInstalledFiles(const std::string& listPath, std::string& error) {
    std::vector<std::string> files;
    const int fd = ::open(listPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        error = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return files;
    }
    // A list that someone other than root could have written names nothing to remove.
    if (!S_ISREG(info.st_mode) || info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        info.st_size > (1 << 20)) {
        ::close(fd);
        error = "not a root-owned file";
        return files;
    }
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    const ssize_t n = ::read(fd, text.data(), text.size());
    ::close(fd);
    if (n != info.st_size) {
        error = "short read";
        return files;
    }
    std::set<std::string> seen;
    std::string::size_type start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line.front() != '/' || line.find("/../") != std::string::npos || line.ends_with("/..") ||
            line.find('\0') != std::string::npos)
            continue;
        if (seen.insert(line).second) files.push_back(line);
    }
    return files;
}

bool RemovePathIfPresent(const std::string& path, const char* label, bool recursive) {
    if (path.empty()) return false;
    const RemoveResult result = RemoveItem(path, recursive);
    switch (result.status) {
        case RemoveStatus::eRemoved:
            return true;
        case RemoveStatus::eAbsent:
            LogError("Could not find %s", label);
            return true;
        case RemoveStatus::eFailed:
            break;
    }
    LogFault("Failed to remove %s, error: %s, %d", label, std::strerror(result.error), result.error);
    return false;
}

int RemoveCertificateFiles(const std::string& directory, const std::string& thumbprint) {
    if (thumbprint.size() != 40) return 0;
    const std::string wanted = ascii::ToLower(thumbprint);
    const int dir = OpenDirectory(directory);
    if (dir < 0) return 0;
    int removed = 0;
    std::vector<std::string> names;
    if (DIR* listing = ::fdopendir(::dup(dir))) {
        while (dirent* entry = ::readdir(listing)) names.emplace_back(entry->d_name);
        ::closedir(listing);
    }
    for (const auto& name : names) {
        if (name == "." || name == "..") continue;
        const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat info {};
        bool match = false;
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size < (1 << 20)) {
            if (std::FILE* file = ::fdopen(::dup(fd), "r")) {
                while (X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr)) {
                    match = match || Sha1Hex(certificate) == wanted;
                    X509_free(certificate);
                }
                std::fclose(file);
            }
        }
        ::close(fd);
        if (match && ::unlinkat(dir, name.c_str(), 0) == 0) ++removed;
    }
    ::close(dir);
    return removed;
}

int RunUninstall(const InstallLayout& layout, const ToolTimings& timings, HelperChannel& channel, std::FILE* out) {
    channel.SetStatusMessage("Starting uninstall");
    channel.SetHelperState(2, 0);
    LogDefault("%s uninstall starting", kProductWord);

    // The console user's status application is asked to let go of the agent. On this system root
    // stops the service itself, so a machine without a console user (a server) is uninstalled too.
    platform::ConsoleUser console;
    const bool haveConsoleUser = !platform::GetConsoleSession()->ReadConsoleUser(console) &&
                                 console.state == platform::ConsoleUser::eUser && !console.name.empty();
    std::string answer;
    bool asked = false;
    uid_t consoleUid = 0;
    if (!haveConsoleUser) {
        LogInfo("No user at the console: no status application is asked");
    } else {
        std::optional<platform::PasswdEntry> account;
        if (platform::GetUserDatabase()->LookupName(console.name, account) || !account) {
            LogFault("Cannot find console user for %s", console.name.c_str());
            std::fprintf(out,
                         "Could not find console userID for %s. Uninstalling Veyr Agent requires\na user be logged "
                         "in to the console to approve extension unload.\n",
                         console.name.c_str());
            return Fail(channel, eExitNoConsoleUser);
        }
        consoleUid = account->uid;
        const std::string pipeName = "uninstall." + std::to_string(consoleUid);
        const std::string pipePath = layout.dataDirectory + "/" + pipeName;
        (void)RemovePathIfPresent(pipePath, "fifo");
        if (!MakeUserPipe(layout.dataDirectory, pipeName, consoleUid)) {
            std::fprintf(out, "%s was not removed: the answer pipe %s could not be made.\n", kProductWord,
                         pipePath.c_str());
            return Fail(channel, eExitPipe);
        }
        channel.SetPercentComplete(11);
        // The installed status application's processes: another program of the same name (another
        // installation's, a copy somewhere) is not this installation's to stop.
        const auto statusApps = FindProcessesOf(layout.statusProgram, consoleUid);
        if (!SignalAll(statusApps, SIGUSR1)) {
            LogFault("sigusr failed");
        } else {
            std::this_thread::sleep_for(timings.pause);
            if (!SignalAll(statusApps, SIGHUP)) {
                LogFault("sighup failed");
            } else {
                channel.SetPercentComplete(22);
                // An answer whose writer did not finish within the limit counts as no answer.
                asked = ReadFifoReply(pipePath, timings.answerLimit, answer) == FifoReadOutcome::eRead;
                if (!asked)
                    LogFault("no complete answer from the status application within %lld ms",
                             static_cast<long long>(timings.answerLimit.count()));
                std::this_thread::sleep_for(timings.pause);
                channel.SetPercentComplete(33);
            }
        }
        (void)RemovePathIfPresent(pipePath, "fifo");
        channel.SetPercentComplete(44);
    }

    pid_t survivor = 0;
    if (!StopAgent(layout, timings, survivor)) {
        LogFault("%s is still running (process %d)", kProductWord, static_cast<int>(survivor));
        std::fprintf(out, "%s is still running (process %d) and was not removed.\n", kProductWord,
                     static_cast<int>(survivor));
        return Fail(channel, eExitAgentRunning);
    }
    if (haveConsoleUser) {
        if (asked && AnswerIsSuccess(answer)) {
            const auto statusApps = FindProcessesOf(layout.statusProgram, consoleUid);
            SignalAll(statusApps, SIGTERM);
            std::this_thread::sleep_for(timings.pause);
        } else {
            std::string shown = answer;
            if (!shown.empty() && shown.back() == '\n') shown.pop_back();
            LogFault("unload netext failed (%s)", shown.c_str());
        }
    }
    channel.SetPercentComplete(55);

    std::string listError;
    const auto installed = ReadInstalledFiles(layout.installedFiles, listError);
    // The folders the installation made are read now: their list is one of the installed files.
    std::string folderListError;
    std::vector<std::string> madeFolders;
    if (!layout.installedFolders.empty()) {
        madeFolders = ReadInstalledFiles(layout.installedFolders, folderListError);
        if (madeFolders.empty() && !folderListError.empty())
            LogInfo("No installed-folders list at %s: %s", layout.installedFolders.c_str(), folderListError.c_str());
    }
    const auto cannotRemove = [&](const std::string& path, int code) {
        std::fprintf(out, "%s was not removed completely: %s could not be removed.\n", kProductWord, path.c_str());
        return Fail(channel, code);
    };
    if (installed.empty()) {
        // Without its list only the service's program is known by name; it goes all the same.
        LogFault("No installed-files list at %s: %s", layout.installedFiles.c_str(), listError.c_str());
        if (!RemovePathIfPresent(layout.agentProgram, "netext app", false))
            return cannotRemove(layout.agentProgram, eExitPrograms);
    }
    for (const auto& file : installed) {
        if (IsServiceFile(file) && !RemovePathIfPresent(layout.installedFilesPrefix + file, "netext plist", false))
            return cannotRemove(layout.installedFilesPrefix + file, eExitServiceFiles);
    }
    if (layout.systemd) (void)RunProgram({"/usr/bin/systemctl", "daemon-reload"}, timings.commandLimit);
    channel.SetPercentComplete(66);

    std::set<std::string> productDirectories;
    for (const auto& file : installed) {
        if (IsServiceFile(file)) continue;
        const std::string path = layout.installedFilesPrefix + file;
        if (path == layout.installedFiles) continue;  // the list goes last
        if (!RemovePathIfPresent(path, "netext app", false)) return cannotRemove(path, eExitPrograms);
        // The product's own directories ("veyra..." below the prefix) and those inside them.
        std::string directory = path.substr(0, path.rfind('/'));
        while (directory.size() > layout.installedFilesPrefix.size() &&
               directory.find("/veyra", layout.installedFilesPrefix.size()) != std::string::npos) {
            productDirectories.insert(directory);
            directory = directory.substr(0, directory.rfind('/'));
        }
    }
    if (!installed.empty() && !RemovePathIfPresent(layout.installedFiles, "netext app"))
        return cannotRemove(layout.installedFiles, eExitPrograms);
    const std::string listDirectory = layout.installedFiles.substr(0, layout.installedFiles.rfind('/'));
    productDirectories.insert(listDirectory);
    // Deepest first: a directory sorts after its parent.
    for (auto it = productDirectories.rbegin(); it != productDirectories.rend(); ++it)
        (void)RemoveDirectoryIfEmpty(*it);
    channel.SetPercentComplete(77);

    if (!layout.thumbprint.empty() && RemoveCertificateFiles(layout.certificateDirectory, layout.thumbprint) > 0 &&
        layout.systemTrustStore) {
        const auto result = RunProgram({"/usr/sbin/update-ca-certificates"}, timings.commandLimit);
        if (result.exitStatus != 0) LogFault("security command failed %d", result.exitStatus);
    }
    channel.SetPercentComplete(85);

    if (!RemovePathIfPresent(layout.dataDirectory, "app support"))
        return cannotRemove(layout.dataDirectory, eExitDataDirectory);
    (void)RemovePathIfPresent(layout.runtimeDirectory, "run directory");
    // Last, the folders the product made that the machine did not have, deepest first; one that holds
    // something else now stays.
    std::sort(madeFolders.begin(), madeFolders.end(), std::greater<>());
    std::string kept;
    for (const auto& folder : madeFolders) {
        const std::string path = layout.installedFilesPrefix + folder;
        if (RemoveDirectoryIfEmpty(path)) continue;
        LogError("Kept %s: %s", path.c_str(), std::strerror(errno));
        kept += (kept.empty() ? "" : ", ") + path;
    }
    channel.SetPercentComplete(88);
    channel.SetPercentComplete(90);
    // Installer package receipts have no counterpart here; the steps keep their progress values.
    channel.SetPercentComplete(93);
    channel.SetPercentComplete(96);
    channel.SetPercentComplete(100);
    channel.SetHelperState(0, 0);
    LogDefault("%s uninstalled", kProductWord);
    if (kept.empty())
        std::fprintf(out, "%s was removed.\n", kProductWord);
    else
        std::fprintf(out, "%s was removed; these folders it made were kept, as they are not empty: %s\n", kProductWord,
                     kept.c_str());
    return eExitUninstalled;
}

}  // namespace veyra::purge
