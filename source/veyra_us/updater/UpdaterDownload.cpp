/*
 * Fetches an update image and its detached signature over https and, for a forced update, hands
 * the image to an updater. The blocking download call starts a courier transfer and sleeps on a
 * condition variable; the courier's completion callback sets a flag under the mutex and wakes it.
 * The callback only logs the reported error and status, so the result rests on a file being at the
 * destination once the transfer has ended. That is why an older file is removed before an
 * overwriting transfer starts.
 */
#include "veyra_us/updater/UpdaterDownload.h"

#include <filesystem>

#include "logging/TraceLog.h"
#include "text/AsciiText.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/httpclient_us/UserAgent.h"
#include "veyra_us/orchestrator/ConfigAccess.h"
#include "veyra_us/updater/AgentUpdaterComponent_dsk.h"

namespace veyra {

namespace fs = std::filesystem;
using logging::eLogError;
using logging::eLogInfo;
using logging::eLogNotice;

namespace {

bool FileExists(const std::string& path) {
    // The link itself is looked at, not its target, so a dangling symbolic link counts as an
    // existing file.
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// The signature's address: ".sig" added to the path, before a query or fragment.
std::string SignatureUrl(const std::string& url) {
    // For "/a.tar?v=2" the search stops at index 6 and the result is "/a.tar.sig?v=2"; without a
    // query or fragment the suffix simply goes at the end.
    const auto end = url.find_first_of("?#");
    if (end == std::string::npos) return url + ".sig";
    return url.substr(0, end) + ".sig" + url.substr(end);
}

}  // namespace

std::shared_ptr<FileDownloader> FileDownloader::Create(std::chrono::seconds timeLimit,
                                                       util::HttpCourierPlatform platform) {
    // The object must be owned by a shared_ptr, because DownloadFile passes weak_from_this() to
    // the courier. The constructor is private, which rules out make_shared here.
    return std::shared_ptr<FileDownloader>(new FileDownloader(timeLimit, std::move(platform)));
}

FileDownloader::FileDownloader(std::chrono::seconds timeLimit, util::HttpCourierPlatform platform)
    : m_timeLimit(timeLimit), m_platform(std::move(platform)) {}

FileDownloader::~FileDownloader() = default;

void FileDownloader::HandleProgressChange(uint32_t, uint32_t) {}

void FileDownloader::HandleErrorOrCompletion(int64_t error, uint16_t httpStatus, const std::string errorText) {
    if (!m_pCourier) {
        VEYRA_TRACE(eLogError, "Unable to access courier");
    } else {
        std::error_code ec;
        const bool exists = fs::exists(m_pCourier->GetDownloadFilePath(), ec);
        if (exists) VEYRA_TRACE(eLogInfo, "Update installer downloaded");
        if (exists && error == 0 && httpStatus == 200) {
            VEYRA_TRACE(eLogNotice, "Updater downloaded successfully");
        } else if (error != 0) {
            const std::string text = "Error: (" + std::to_string(error) + ") " + errorText;
            VEYRA_TRACE(eLogError, "%s", text.c_str());
        }
    }
    {
        // Setting the flag under the mutex keeps the wake-up from falling between the waiter's
        // check and its sleep. It is set on failure too, since it means "ended", not "succeeded".
        std::lock_guard lock(m_mutex);
        m_downloadComplete = true;
    }
    m_condition.notify_all();
}

bool FileDownloader::WaitForCompletion(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(m_mutex);
    while (!m_downloadComplete) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // Sleeps at most two seconds at a time and then checks the flag again: with five seconds
        // left and no notification the waits are 2, 2 and about 1 seconds.
        m_condition.wait_for(lock,
                             std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(2), deadline - now));
    }
    return true;
}

bool FileDownloader::DownloadFile(const std::string& url, const std::string& downloadedFilePath, bool overwrite) {
    if (url.empty()) {
        VEYRA_TRACE(eLogError, "downloadUrl is empty");
        return false;
    }
    // An update image is code the service will install: it travels over TLS or not at all.
    if (!ascii::StartsWithNoCase(url, "https://")) {
        VEYRA_TRACE(eLogError, "downloadUrl is not an https address");
        return false;
    }
    const fs::path destination(downloadedFilePath);
    if (!destination.has_filename()) {
        VEYRA_TRACE(eLogError, "Invalid downloadedFilePath, no file name specified");
        return false;
    }
    if (!overwrite && FileExists(downloadedFilePath)) {
        VEYRA_TRACE(eLogError, "File already exists at %s", downloadedFilePath.c_str());
        return false;
    }
    m_pCourier = util::HttpCourier::Create(util::GetUserAgentString(), m_platform);
    if (!m_pCourier) {
        VEYRA_TRACE(eLogError, "HttpCourier creation failed");
        return false;
    }
    m_pCourier->SetDelegate(weak_from_this());
    // The final check only asks whether a file exists, so a leftover that could not be removed
    // must stop the download here.
    if (overwrite && FileExists(downloadedFilePath)) {
        std::error_code ec;
        if (!fs::remove(downloadedFilePath, ec) || ec) {
            VEYRA_TRACE(eLogError, "File could not be downloaded, a file already exists at %s",
                        downloadedFilePath.c_str());
            return false;
        }
    }
    {
        // The reset has to come before the start: a quick transfer could otherwise report its end
        // first and have that erased, leaving the caller to wait out the time limit.
        std::lock_guard lock(m_mutex);
        m_downloadComplete = false;
    }
    if (!m_pCourier->StartDownloadToFile(url, destination.parent_path().string(), destination.filename().string())) {
        VEYRA_TRACE(eLogError, "StartDownloadToFile failed");
        return false;
    }
    if (!WaitForCompletion(std::chrono::steady_clock::now() + m_timeLimit)) {
        VEYRA_TRACE(eLogError, "Download did not end within %lld seconds", static_cast<long long>(m_timeLimit.count()));
        // The caller may be blocked for up to 30 seconds beyond the time limit while the cancelled
        // transfer winds down; the partial file is removed after that wait.
        m_pCourier->Cancel();
        // The cancelled transfer reports its end; whatever it left is not a download.
        (void)WaitForCompletion(std::chrono::steady_clock::now() + std::chrono::seconds(30));
        std::error_code ec;
        fs::remove(downloadedFilePath, ec);
        VEYRA_TRACE(eLogError, "Download failed");
        return false;
    }
    if (FileExists(downloadedFilePath)) return true;
    VEYRA_TRACE(eLogError, "Download failed");
    return false;
}

bool DownloadUpdaterInstaller(std::string& outputPath, const AgentUpdaterEnvironment& environment,
                              util::HttpCourierPlatform platform) {
    const AgentUpdaterEnvironment resolved = ResolveUpdaterEnvironment(environment);
    // Without a configuration the address is empty, which DownloadFile refuses.
    const std::string url = resolved.config ? resolved.config->GetConfigValue("latestVeyraUrl", "") : std::string();
    const std::string imagePath = AgentUpdaterComponent_dsk::GetUpdaterImagePath(resolved.dataDirectory);
    // An old signature must never be taken for the new image's.
    std::error_code ec;
    fs::remove(imagePath + ".sig", ec);
    // Image and signature each get a downloader and a full time limit of their own. The platform
    // is copied, not moved, because the second download needs it too.
    if (!FileDownloader::Create(resolved.downloadTimeLimit, platform)->DownloadFile(url, imagePath, true)) return false;
    if (!FileDownloader::Create(resolved.downloadTimeLimit, platform)
             ->DownloadFile(SignatureUrl(url), imagePath + ".sig", true))
        return false;
    // Set only once both files have arrived; on failure the caller's string is untouched.
    outputPath = imagePath;
    return true;
}

boost::system::error_code RunForcedUpdate(const AgentUpdaterEnvironment& environment,
                                          util::HttpCourierPlatform platform) {
    std::string imagePath;
    if (!DownloadUpdaterInstaller(imagePath, environment, std::move(platform)))
        return util::MakeErrorCode(util::ApplicationError::eInvalidDownloadFile);
    const auto updater = AgentUpdaterComponent_dsk::Create(std::string(), environment);
    return updater->Start(imagePath);
}

}  // namespace veyra
