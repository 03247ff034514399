#pragma once
// The download of an update image for a forced update, and the forced update itself. Images are
// fetched over https only; a download that has not ended within the environment's time limit is
// cancelled.

#include <boost/system/error_code.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "util/http-courier_us_apl/HttpCourier.h"
#include "veyra_us/updater/AgentUpdaterEnvironment.h"

namespace veyra {

// Runs one file download on an HTTP courier and blocks its caller until the courier reports the
// end of the transfer (or the time limit has passed).
class FileDownloader : public util::HttpCourierProgressDelegate, public std::enable_shared_from_this<FileDownloader> {
public:
    // `platform` members left empty take the courier's defaults.
    static std::shared_ptr<FileDownloader> Create(std::chrono::seconds timeLimit,
                                                  util::HttpCourierPlatform platform = {});
    ~FileDownloader() override;

    void HandleProgressChange(uint32_t totalExpected, uint32_t totalWritten) override;
    void HandleErrorOrCompletion(int64_t error, uint16_t httpStatus, const std::string errorText) override;

    // True when, after the transfer has ended, a file exists at the destination. Only https URLs.
    bool DownloadFile(const std::string& url, const std::string& downloadedFilePath, bool overwrite);

private:
    FileDownloader(std::chrono::seconds timeLimit, util::HttpCourierPlatform platform);
    bool WaitForCompletion(std::chrono::steady_clock::time_point deadline);

    std::shared_ptr<util::HttpCourier> m_pCourier;
    std::condition_variable m_condition;
    std::mutex m_mutex;
    bool m_downloadComplete = false;
    std::chrono::seconds m_timeLimit;
    util::HttpCourierPlatform m_platform;
};

// Downloads the image announced in "latestVeyraUrl" to the updater image path, and its signature
// from the same address with ".sig" added to "<image path>.sig", replacing files already there. On
// success sets `outputPath` to the image path.
bool DownloadUpdaterInstaller(std::string& outputPath, const AgentUpdaterEnvironment& environment = {},
                              util::HttpCourierPlatform platform = {});

// A forced update: downloads the announced image and installs it with an updater without a user
// (nothing is published to a user). Blocks the caller for the download, the checks and the start of
// the update script. Success when the update script was started; 45 (invalid download file) when
// the download failed; otherwise the updater's error.
[[nodiscard]] boost::system::error_code RunForcedUpdate(const AgentUpdaterEnvironment& environment = {},
                                                        util::HttpCourierPlatform platform = {});

}  // namespace veyra
