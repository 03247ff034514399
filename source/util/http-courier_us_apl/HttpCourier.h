#pragma once
// The HTTP courier: one HTTP or HTTPS request at a time on the platform's URL session, obeying the
// system proxy settings, with progress and the end reported to an owner through a delegate.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/http_us/HttpTypes.h"

namespace veyra::platform {
class UrlSessionFactory;
class SystemProxySettings;
class PacEvaluator;
}  // namespace veyra::platform

namespace veyra::util {

// How an owner hears from its courier. Calls arrive on the URL session's delegate queue.
class HttpCourierProgressDelegate {
public:
    virtual ~HttpCourierProgressDelegate() = default;
    // File downloads: bytes expected (0 when not announced) and bytes written so far, low 32 bits.
    virtual void HandleProgressChange(uint32_t totalExpected, uint32_t totalWritten) = 0;
    // Once per request: a platform error number (0 on success), the HTTP status, a text.
    virtual void HandleErrorOrCompletion(int64_t error, uint16_t httpStatus, const std::string errorText) = 0;
};

// The proxy the system configuration selects for a completed request; an empty pointer is DIRECT.
struct HttpCourierProxyInfo {
    std::string host;
    uint16_t port = 0;
};

// The platform services a courier runs on; null members take the process-wide defaults.
struct HttpCourierPlatform {
    std::shared_ptr<platform::UrlSessionFactory> sessions;
    std::shared_ptr<platform::SystemProxySettings> proxySettings;
    std::shared_ptr<platform::PacEvaluator> pacEvaluator;
};

// The process-wide defaults (the Linux services unless a program or test installs others).
HttpCourierPlatform GetDefaultHttpCourierPlatform();
void SetDefaultHttpCourierPlatform(HttpCourierPlatform platform);  // empty members restore the Linux ones

class HttpCourier {
public:
    static constexpr int64_t kTimedOutError = -1001;
    static constexpr int64_t kCancelledError = -999;

    // A courier with the given user agent on the default platform services. No network activity.
    static std::shared_ptr<HttpCourier> Create(const std::string& userAgent);
    static std::shared_ptr<HttpCourier> Create(const std::string& userAgent, HttpCourierPlatform platform);

    virtual ~HttpCourier();

    // False while a task is in progress (the setting is then unchanged).
    virtual bool SetIgnoreProxySettings(bool ignore) = 0;
    // Not available on this platform: both throw std::runtime_error.
    virtual void SetProxyCredentials(const std::string& user, const std::string& password) = 0;
    virtual void SetClientCertificate(const std::string& identity) = 0;
    virtual bool IsTaskInProgress() = 0;
    virtual bool StartDownloadToBuffer(const std::string url) = 0;
    virtual const std::vector<uint8_t>& GetResponseData() = 0;
    virtual bool StartDownloadToFile(const std::string url, const std::string directory,
                                     const std::string fileName) = 0;
    virtual const std::string& GetDownloadFilePath() = 0;
    virtual bool StartPostFromBuffer(const std::string url, const std::string contentType,
                                     const std::vector<uint8_t> body) = 0;
    virtual void Cancel() = 0;
    virtual bool IsTimedOutError(int64_t error) = 0;
    virtual bool IsCancelledError(int64_t error) = 0;
    virtual const HeaderMap& GetResponseHeaders() = 0;
    virtual std::shared_ptr<HttpCourierProxyInfo> GetProxyUsed() = 0;

    // Settings the owner changes while no task is in progress.
    void SetDelegate(std::weak_ptr<HttpCourierProgressDelegate> delegate);
    std::shared_ptr<HttpCourierProgressDelegate> GetDelegate() const;
    void AddRequestHeader(const std::string& name, const std::string& value);  // replaces an earlier value
    void RemoveRequestHeader(const std::string& name);
    HeaderMap GetAdditionalHeaders() const;
    void SetSkipCertValidation(bool skip) noexcept { m_skipCertValidation = skip; }
    bool GetSkipCertValidation() const noexcept { return m_skipCertValidation; }
    void SetAllowUrlRedirection(bool allow) noexcept { m_allowUrlRedirection = allow; }
    bool GetAllowUrlRedirection() const noexcept { return m_allowUrlRedirection; }
    void SetTimeoutSeconds(uint32_t seconds) noexcept { m_timeoutSeconds = seconds; }
    uint32_t GetTimeoutSeconds() const noexcept { return m_timeoutSeconds; }
    bool GetIgnoreProxySettings() const noexcept { return m_ignoreProxySettings; }

    const std::string& GetUserAgent() const noexcept { return m_userAgent; }
    int32_t GetCourierNumber() const noexcept { return m_courierNumber; }
    const std::string& GetCourierTag() const noexcept { return m_courierTag; }
    std::string GetRequestTag() const;

protected:
    explicit HttpCourier(const std::string& userAgent);
    // Increments the request count and rebuilds the request tag.
    void NextRequest();

    mutable std::mutex m_settingsMutex;  // guards the delegate, the headers and the request tag
    std::weak_ptr<HttpCourierProgressDelegate> m_delegate;
    const std::string m_userAgent;
    HeaderMap m_additionalHeaders;
    std::atomic<bool> m_ignoreProxySettings{false};
    std::atomic<bool> m_skipCertValidation{false};
    std::atomic<bool> m_allowUrlRedirection{false};
    std::atomic<uint32_t> m_timeoutSeconds{60};
    const int32_t m_courierNumber;
    const std::string m_courierTag;
    std::atomic<int32_t> m_requestCount{0};
    std::string m_requestTag;
};

}  // namespace veyra::util
