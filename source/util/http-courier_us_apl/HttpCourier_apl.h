#pragma once
// The courier on the platform URL session: a fresh ephemeral session for every request, its
// callbacks received by an HttpCourierSessionDelegate.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/http-courier_us_apl/HttpCourier.h"

namespace veyra::platform {
class PacEvaluator;
class UrlSession;
struct UrlTaskRequest;
}  // namespace veyra::platform

namespace veyra::util {

class HttpCourierSessionDelegate;

class HttpCourier_apl final : public HttpCourier, public std::enable_shared_from_this<HttpCourier_apl> {
public:
    HttpCourier_apl(const std::string& userAgent, HttpCourierPlatform platform);
    ~HttpCourier_apl() override;

    bool SetIgnoreProxySettings(bool ignore) override;
    void SetProxyCredentials(const std::string& user, const std::string& password) override;
    void SetClientCertificate(const std::string& identity) override;
    bool IsTaskInProgress() override;
    bool StartDownloadToBuffer(const std::string url) override;
    const std::vector<uint8_t>& GetResponseData() override;
    bool StartDownloadToFile(const std::string url, const std::string directory, const std::string fileName) override;
    const std::string& GetDownloadFilePath() override;
    bool StartPostFromBuffer(const std::string url, const std::string contentType,
                             const std::vector<uint8_t> body) override;
    void Cancel() override;
    bool IsTimedOutError(int64_t error) override { return error == kTimedOutError; }
    bool IsCancelledError(int64_t error) override { return error == kCancelledError; }
    const HeaderMap& GetResponseHeaders() override;
    std::shared_ptr<HttpCourierProxyInfo> GetProxyUsed() override;

    // Used by the session delegate on the session's delegate queue.
    void AppendResponseData(const uint8_t* data, size_t size);
    void AddResponseHeaders(const std::vector<std::pair<std::string, std::string>>& headers);
    std::string SessionDescription();
    void NotifyDelegateHandleErrorOrCompletion(int64_t error, uint16_t status, const std::string& text);
    void NotifyDelegateHandleProgressChange(uint64_t totalExpected, uint64_t totalWritten);

    // Works out which proxy the system configuration selects for the finished request.
    friend void LoadProxyUsed(HttpCourier_apl& courier);

private:
    enum class StartKind { kBuffer, kFile, kPost };
    bool CheckStart(const std::string& url, const std::string* directory, StartKind kind);
    void Reset();
    void BeginRequestPac();  // under the session lock
    // Under the session lock: the request's URL, with no proxy known yet and a fresh PAC cache.
    void BeginRequest(const std::string& url);
    void ClearResponse();
    // Under the session lock: hands the task for `url` to the session, its kind (`what`:
    // "download", "post") named in the trace; a task the session refuses is no longer in progress.
    bool StartTask(platform::UrlTaskRequest& task, const std::string& url, const char* what);
    void CreateAndConfigureEphemeralSession();  // under the session lock

    HttpCourierPlatform m_platform;

    std::vector<uint8_t> m_responseData;
    std::mutex m_dataLock;
    HeaderMap m_responseHeaders;
    std::string m_downloadFilePath;
    std::shared_ptr<HttpCourierSessionDelegate> m_sessionDelegate;
    std::shared_ptr<platform::UrlSession> m_session;
    std::optional<std::string> m_requestUrl;
    std::mutex m_sessionLock;
    bool m_proxyChecked = false;
    std::shared_ptr<HttpCourierProxyInfo> m_proxyUsed;
    std::optional<std::vector<uint8_t>> m_postBody;
    // The PAC evaluations of the current request (each script fetched once, each host evaluated
    // once), and the flag that ends them when the request is cancelled.
    std::shared_ptr<platform::PacEvaluator> m_requestPac;
    std::shared_ptr<std::atomic<bool>> m_requestCancelled = std::make_shared<std::atomic<bool>>(false);
};

void LoadProxyUsed(HttpCourier_apl& courier);

}  // namespace veyra::util
