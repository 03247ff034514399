// The status model's update share: latest-version notices and their reminder, the update download
// into a private directory, the hand-over to the agent, and the installer's start and failures.

#include <glib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "ipc_us/notification_client/NotificationRecords.h"
#include "ipc_us/notification_client/NotifierUtils.h"
#include "logging/TraceLog.h"
#include "status_us/VeyraModel.h"
#include "text/AsciiText.h"
#include "util/httpclient_us/UserAgent.h"
#include "util/product_us/Product.h"
#include "util/threading_us/ThreadGroup.h"

namespace veyra::status {

using logging::eLogError;
using logging::eLogInfo;
using logging::eLogNotice;

namespace {

// Four hours (4 * 3600). RunUpdateReminder compares with a strict greater-than, so after a notice
// at time 1000 the next one is due from 15401.
constexpr int64_t kReminderIntervalSeconds = 14400;
constexpr const char* kDownloadFileName = "veyra-updater.dmg";
constexpr const char* kInstallerApplication = "veyra-setup.app";

bool IsHttpsUrl(const std::string& url) {
    constexpr std::string_view kScheme = "https://";
    return url.size() > kScheme.size() && ascii::StartsWithNoCase(url, kScheme);
}

// The path's canonical form lies inside the directory's.
bool InsideDirectory(const std::string& path, const std::string& directory) {
    namespace fs = std::filesystem;
    // A relative path would be resolved against the process's working directory, so only absolute
    // paths are considered.
    if (path.empty() || directory.empty() || path[0] != '/') return false;
    std::error_code error;
    // Resolves symbolic links and ".." in the part that exists and also accepts a path whose tail
    // does not exist yet. An error counts as "not inside", so a path that cannot be resolved is
    // refused.
    const fs::path base = fs::weakly_canonical(directory, error);
    if (error) return false;
    const fs::path target = fs::weakly_canonical(path, error);
    if (error) return false;
    auto b = base.begin();
    auto t = target.begin();
    // Compares whole path components rather than characters. With the base /var/lib/veyra, the
    // target /var/lib/veyra2/x fails at "veyra2", although it begins with the same text. A target
    // equal to the base passes.
    for (; b != base.end(); ++b, ++t)
        if (t == target.end() || *t != *b) return false;
    return true;
}

}  // namespace

// Stores the announced version and, if it is newer and prompting is wanted, makes the offer: log
// text first, then the first notice, then the reminder thread.
void VeyraModel::HandleVersionInfoChange(const sci::LatestVersionInfo& info) {
    // Held to the end of the method, so version, URL and prompt change together. m_textMutex and
    // m_reminderMutex are taken inside it; code that takes them in the opposite order could
    // deadlock.
    std::lock_guard lock(m_versionLock);
    m_latestVersion = info.version;
    m_latestVersionURL = info.url;
    m_promptForUpdate = info.prompt;
    const std::string own = GetAgentVersion();
    if (!info.version.empty() && !info.url.empty() && info.version != own && info.prompt) {
        VEYRA_TRACE(eLogNotice, "Latest version info changed, lmv: %s", info.version.c_str());
        std::string text;
        // NewerVersionAvailable makes the final decision and fills the text that is later sent to
        // the log. An announced version that merely differs from the own one is not enough for an
        // offer.
        if (NewerVersionAvailable(own, info.version, text)) {
            m_updateOffered = true;
            {
                std::lock_guard texts(m_textMutex);
                m_updateLogText = text;
            }
            // Zero means no update notice has been given yet. A repeated version message therefore
            // causes no second notice here; repeats are left to the reminder thread.
            if (m_lastUpdateNoticeTime.load() == 0) {
                DoNewVersionAvailableNotification();
                std::lock_guard reminder(m_reminderMutex);
                // Assigning to a joinable std::thread would end the process, hence the first test.
                // The exchange sets the running flag before the thread starts, so the loop in
                // RunUpdateReminder finds it true at its first check.
                if (!m_reminderThread.joinable() && !m_reminderRunning.exchange(true)) {
                    m_reminderThread = std::thread([this] { RunUpdateReminder(); });
                    util::LogThread(m_reminderThread, "VeyraModel");
                }
            }
        }
    }
    // Posted for every version message, whether or not an update is offered.
    Post(kVeyraVerInfoReceived);
}

std::string VeyraModel::GetUpdateVerString() {
    std::lock_guard lock(m_versionLock);
    return m_latestVersion;
}

// Tells the user, then sends the stored text to the log through the connector. It runs on two
// threads: the one delivering the version message, with m_versionLock already held, and the
// reminder thread, without it.
void VeyraModel::DoNewVersionAvailableNotification() {
    HandleUserNotification(MakeUserNotificationInfo(
        "Update Available", std::string("A newer version of ") + GetProductName() + " is available.", std::string(),
        1));
    std::string text;
    {
        std::lock_guard lock(m_textMutex);
        // Copied so that m_textMutex is free again before the connector is used.
        text = m_updateLogText;
    }
    if (text.empty()) return;
    if (IsConnected())
        WithConnector([&](NotificationClientConnector& c) { c.SendLogMessage(true, text); });
    else
        VEYRA_TRACE(eLogError, "Connector is NULL or not connected, can't send log message");
}

// Body of the reminder thread. It runs until StopReminder clears the flag and repeats the notice
// once an update has been offered and the interval since the last one has passed.
void VeyraModel::RunUpdateReminder() {
    while (m_reminderRunning.load()) {
        if (m_updateOffered.load() && Now() > m_lastUpdateNoticeTime.load() + kReminderIntervalSeconds)
            DoNewVersionAvailableNotification();
        // The sleep is not interrupted, so the poll period bounds both how late a reminder comes
        // and how long StopReminder may have to wait for the thread.
        std::this_thread::sleep_for(m_env.reminderPoll);
    }
}

void VeyraModel::StopReminder() {
    std::lock_guard lock(m_reminderMutex);
    // Cleared before the join, because the loop ends only when it sees this flag false.
    m_reminderRunning = false;
    // A thread cannot join itself: std::thread would throw. When called on the reminder thread,
    // this only clears the flag, and the loop ends at its next check.
    if (m_reminderThread.joinable() && m_reminderThread.get_id() != std::this_thread::get_id()) m_reminderThread.join();
}

// Common exit for failed downloads and installations. The description is stored before the event
// is posted, so a receiver that reads it finds the text of this failure, and m_textMutex is
// released before Post runs.
void VeyraModel::FailUpdate(const std::string& description) {
    {
        std::lock_guard lock(m_textMutex);
        m_updaterErrorDescription = description;
    }
    Post(kVeyraUpdaterFailed);
}

// Names the directory made by the latest download attempt. A failed download deletes the directory
// but leaves its name here until the next attempt replaces it.
std::string VeyraModel::GetDownloadDirectory() {
    std::lock_guard lock(m_courierMutex);
    return m_downloadDirectory;
}

// Prepares and starts a download, then returns without waiting for it. The outcome arrives in
// HandleErrorOrCompletion; whatever fails before that is reported through FailUpdate.
void VeyraModel::DownloadUpdater() {
    std::shared_ptr<util::HttpCourier> courier;
    {
        std::lock_guard lock(m_courierMutex);
        // One download at a time, and none after one has been handed to the agent; a failed one may
        // be tried again.
        if (m_downloading || m_downloaded) return;
        // The courier is made once and kept for later attempts. An exception and a null result
        // from the factory are treated alike, as a failed download.
        if (!m_courier) {
            try {
                m_courier = m_env.makeCourier(util::GetUserAgentString());
            } catch (const std::exception&) {
                m_courier.reset();
            }
            if (!m_courier) {
                VEYRA_TRACE(eLogError, "HttpCourier creation failed");
                FailUpdate("Download failed");
                return;
            }
            // The model owns the courier, so it passes itself only as a weak pointer; a strong one
            // would let the two keep each other alive.
            m_courier->SetDelegate(weak_from_this());
            // Zero means no timeout is set here and the courier keeps its own.
            if (m_env.downloadTimeoutSeconds) m_courier->SetTimeoutSeconds(m_env.downloadTimeoutSeconds);
        }
        // A shared copy lets the courier be used after the lock is released and keeps it alive
        // meanwhile.
        courier = m_courier;
    }
    std::string url;
    {
        std::lock_guard lock(m_versionLock);
        url = m_latestVersionURL;
    }
    // Only an https address is fetched.
    if (!IsHttpsUrl(url)) {
        VEYRA_TRACE(eLogError, "Download failed - invalid URL: %s", url.c_str());
        FailUpdate("Download failed - invalid URL");
        return;
    }
    // A directory of this download's own (0700, a name no one could have chosen beforehand); the
    // courier moves the finished file in without replacing anything there.
    std::string pattern = m_env.temporaryDirectory + "/veyra-update-XXXXXX";
    // mkdtemp replaces the six X characters in place, so from here on pattern holds the real
    // directory name, for example /tmp/veyra-update-a1B2c3 for a temporary directory of /tmp.
    if (!::mkdtemp(pattern.data())) {
        VEYRA_TRACE(eLogError, "Unable to make a download directory in %s: %s", m_env.temporaryDirectory.c_str(),
                    std::strerror(errno));
        FailUpdate("Updater could not be saved, a previously downloaded version could not be deleted.");
        return;
    }
    {
        std::lock_guard lock(m_courierMutex);
        // Directory and flag are set before the start, so that a completion arriving at once finds
        // the directory to clean up and clears the flag after it was set, not before.
        m_downloadDirectory = pattern;
        m_downloading = true;
    }
    if (!courier->StartDownloadToFile(url, pattern, kDownloadFileName)) {
        VEYRA_TRACE(eLogError, "StartDownloadToFile failed");
        {
            std::lock_guard lock(m_courierMutex);
            // Without this the early return at the top would refuse every later attempt, since no
            // completion is awaited for a download that did not start.
            m_downloading = false;
        }
        std::error_code ignored;
        std::filesystem::remove_all(pattern, ignored);
        FailUpdate("Download failed");
    }
}

// Has an effect only while a download is running. The flag is not cleared here; that is left to
// HandleErrorOrCompletion.
void VeyraModel::CancelUpdateDownload() {
    std::shared_ptr<util::HttpCourier> courier;
    {
        std::lock_guard lock(m_courierMutex);
        if (m_downloading) courier = m_courier;
    }
    // Called after the lock is released, because HandleErrorOrCompletion takes m_courierMutex
    // itself and Cancel might report back on this same thread.
    if (courier) courier->Cancel();
}

// Progress changes nothing in the model; only the final result does.
void VeyraModel::HandleProgressChange(uint32_t, uint32_t) {}

// Takes the courier's final report and settles the download: either the file goes to the agent and
// no further download is allowed, or the directory is removed and a retry becomes possible.
void VeyraModel::HandleErrorOrCompletion(int64_t error, uint16_t httpStatus, const std::string errorText) {
    std::shared_ptr<util::HttpCourier> courier;
    std::string directory;
    {
        std::lock_guard lock(m_courierMutex);
        courier = m_courier;
        // Copied now, so that the removal below still targets this download's directory if a retry
        // stores a new name once m_downloading is cleared.
        directory = m_downloadDirectory;
    }
    if (!courier) {
        VEYRA_TRACE(eLogError, "Unable to access courier");
        return;
    }
    std::shared_ptr<NotificationClientConnector> connector;
    {
        std::lock_guard lock(m_connectorMutex);
        connector = m_connector;
    }
    const std::string path = courier->GetDownloadFilePath();
    struct stat status {};
    // lstat does not follow links, so a symbolic link in place of the file counts as no file, as
    // does a directory.
    const bool exists = !path.empty() && ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
    if (exists) {
        if (connector) {
            connector->SendLogMessage(true, "Update installer downloaded");
            VEYRA_TRACE(eLogInfo, "Update installer downloaded");
        } else {
            VEYRA_TRACE(eLogError, "Connector is NULL, can't send log message");
        }
    }
    // All three conditions are needed. A server answer of 404 with error 0 goes to the failure
    // branch even if a body was saved, and gets the "file not downloaded" text.
    if (exists && error == 0 && httpStatus == 200) {
        if (!connector) {
            VEYRA_TRACE(eLogError, "Connector is NULL, can't send updater downloaded");
            {
                std::lock_guard lock(m_courierMutex);
                // m_downloaded stays false here, so the user can start the download again.
                m_downloading = false;
            }
            FailUpdate("Update aborted - IPC failure");
            return;
        }
        {
            std::lock_guard lock(m_courierMutex);
            m_downloading = false;
            m_downloaded = true;
        }
        Post(kVeyraUpdaterDownloadSucceeded);
        VEYRA_TRACE(eLogNotice, "Updater downloaded successfully");
        std::lock_guard lock(m_versionLock);
        connector->SendUpdaterDownloaded(m_latestVersionURL, path);
        return;
    }
    // A transport error keeps its number and text: error 28 with "timed out" becomes "Error: (28)
    // timed out". With error 0 the cause is a missing file or a status other than 200.
    const std::string text = error == 0 ? std::string("Veyr Agent Downloader failed , file not downloaded")
                                        : "Error: (" + std::to_string(error) + ") " + errorText;
    {
        std::lock_guard lock(m_courierMutex);
        m_downloading = false;
    }
    // Nothing of a failed download stays behind; the next try makes a new directory.
    std::error_code ignored;
    if (!directory.empty()) std::filesystem::remove_all(directory, ignored);
    FailUpdate(text);
    if (connector) {
        VEYRA_TRACE(eLogError, "%s", text.c_str());
        connector->SendLogMessage(true, text);
    } else {
        VEYRA_TRACE(eLogError, "Connector is NULL, can't send log message");
    }
}

void VeyraModel::HandleUpdaterError(const sci::UpdaterErrorInfo& info) {
    std::string description;
    if (info.error == 1 || info.error == 2) {
        description = "Installation failed: File error";
    } else if (info.error == 3) {
        description = "Installation failed: Installer could not be started";
        // Runs before the failure is reported, so FailUpdate below is delayed by up to two signal
        // waits if an installer is still running.
        TerminateRunningInstaller();
    } else {
        description = "Installation failed";
    }
    FailUpdate(description);
}

// Asks running installers to quit, and kills those still found after the wait. It blocks the
// calling thread for one wait if they quit and for two if they do not.
void VeyraModel::TerminateRunningInstaller() {
    auto running = m_env.findInstaller();
    if (running.empty()) return;
    for (const pid_t pid : running) m_env.signalProcess(pid, SIGTERM);
    std::this_thread::sleep_for(m_env.installerSignalWait);
    // Searched again rather than reusing the first list, so SIGKILL goes only to processes that
    // are found as installers at this moment.
    running = m_env.findInstaller();
    if (running.empty()) return;
    for (const pid_t pid : running) m_env.signalProcess(pid, SIGKILL);
    std::this_thread::sleep_for(m_env.installerSignalWait);
}

// Expects the directory that holds the application, not the application itself. It starts no
// process: it posts the application's address as an event.
void VeyraModel::HandleLaunchInstallerForUpdate(const sci::LaunchInstallerForUpdateInfo& info) {
    // The agent unpacks update images into its data directory: no other directory is opened.
    if (!InsideDirectory(info.path, m_env.dataDirectory)) {
        VEYRA_TRACE(eLogError, "Refusing to launch an installer outside the data directory: %s", info.path.c_str());
        return;
    }
    const std::string application = (std::filesystem::path(info.path) / kInstallerApplication).string();
    struct stat status {};
    // The second check resolves the application entry itself. A link in an accepted directory that
    // points to /tmp/x resolves to /tmp/x and is refused; it then ends in the "doesn't exist"
    // message below.
    if (::stat(application.c_str(), &status) == 0 && InsideDirectory(application, m_env.dataDirectory)) {
        // Escapes special characters such as spaces. The result is null on failure, which becomes
        // an empty string, and then nothing is posted. The returned text belongs to the caller;
        // g_free accepts null.
        gchar* uri = g_filename_to_uri(application.c_str(), nullptr, nullptr);
        const std::string url = uri ? uri : std::string();
        g_free(uri);
        if (!url.empty()) Post(kVeyraOpenApplication, {{"url", url}});
        return;
    }
    if (IsConnected()) {
        const std::string text = "Can't launch, app doesn't exist: " + info.path;
        SendDiagLogMessage(text);
        VEYRA_TRACE(eLogError, "%s", text.c_str());
    } else {
        VEYRA_TRACE(eLogError, "Connector is NULL or not connected, can't send log message");
    }
}

}  // namespace veyra::status
