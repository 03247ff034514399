#pragma once
// Receives the URL session's callbacks for a courier and passes them on. Holds the courier only
// weakly, so a running task keeps neither the courier nor its owner alive.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "urlsession/UrlSession.h"

namespace veyra::util {

class HttpCourier_apl;

class HttpCourierSessionDelegate final : public platform::UrlSessionDelegate {
public:
    HttpCourierSessionDelegate(std::weak_ptr<HttpCourier_apl> courier, bool skipCertValidation)
        : m_wpCourier(std::move(courier)), m_skipCertValidation(skipCertValidation) {}

    bool ShouldAcceptServerTrustWithoutEvaluation() override;
    bool ShouldFollowRedirection(int status, const std::string& newUrl) override;
    void DidReceiveResponse(const platform::UrlResponse& response) override;
    void DidReceiveData(const uint8_t* data, size_t size) override;
    void DidWriteData(int64_t bytesWritten, int64_t totalWritten, int64_t totalExpected) override;
    void DidFinishDownloadingTo(const std::string& temporaryPath) override;
    void DidComplete(const std::optional<platform::UrlTaskError>& error, int httpStatus) override;
    void DidBecomeInvalid(const std::optional<platform::UrlTaskError>& error) override;

    // A task stays in progress until its owner has been told of its end. A request started on
    // another thread while that is being told waits for it, and is then free to start: whoever
    // starts the next request as soon as it hears of the end is never refused. True when no task
    // is in progress then. (On the thread that tells, the task is still in progress.)
    bool WaitForCompletionReport();

    std::atomic<bool> taskInProgress{false};

private:
    std::mutex m_reportMutex;
    std::condition_variable m_reported;
    std::thread::id m_reportingThread;  // the thread telling the owner of a task's end, while it does
    const std::weak_ptr<HttpCourier_apl> m_wpCourier;
    const bool m_skipCertValidation;
    // A downloaded file that could not be moved into place fails the task (set per task).
    std::optional<platform::UrlTaskError> m_moveError;
};

}  // namespace veyra::util
