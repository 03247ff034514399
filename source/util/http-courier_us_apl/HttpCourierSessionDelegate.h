#pragma once
// Receives the URL session's callbacks for a courier and passes them on. Holds the courier only
// weakly, so a running task keeps neither the courier nor its owner alive.

#include <atomic>
#include <memory>
#include <optional>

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

    std::atomic<bool> taskInProgress{false};

private:
    const std::weak_ptr<HttpCourier_apl> m_wpCourier;
    const bool m_skipCertValidation;
    // A downloaded file that could not be moved into place fails the task (set per task).
    std::optional<platform::UrlTaskError> m_moveError;
};

}  // namespace veyra::util
