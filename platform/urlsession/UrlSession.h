#pragma once
// A URL session: runs HTTP(S) tasks with a configuration of its own and reports every event of a
// task to its delegate on the session's serial delegate queue (one thread per session, callbacks
// one at a time, in order).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace veyra::platform {

class PacEvaluator;
class SystemProxySettings;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// URL-loading error numbers reported to delegates.
enum UrlError : int64_t {
    kUrlErrorUnknown = -1,
    kUrlErrorCancelled = -999,
    kUrlErrorBadUrl = -1000,
    kUrlErrorTimedOut = -1001,
    kUrlErrorUnsupportedUrl = -1002,
    kUrlErrorCannotFindHost = -1003,
    kUrlErrorCannotConnectToHost = -1004,
    kUrlErrorNetworkConnectionLost = -1005,
    kUrlErrorHttpTooManyRedirects = -1007,
    kUrlErrorBadServerResponse = -1011,
    kUrlErrorDataLengthExceedsMaximum = -1103,
    kUrlErrorSecureConnectionFailed = -1200,
    kUrlErrorServerCertificateUntrusted = -1202,
    kUrlErrorCannotWriteToFile = -3003,
    kUrlErrorCannotMoveFile = -3005,
};

struct UrlSessionConfiguration {
    uint32_t requestTimeoutSeconds = 60;  // longest wait without any progress
    bool useSystemProxy = true;           // false: connect directly whatever the system says
    HeaderList additionalHeaders;         // sent with every request of the session
};

struct UrlTaskRequest {
    enum class Kind { kData, kDownload, kUpload };
    Kind kind = Kind::kData;
    std::string url;
    std::string method = "GET";
    HeaderList headers;         // request headers; they win over the session's
    std::vector<uint8_t> body;  // kUpload only
    // The PAC evaluations of this task (a request keeps one for its lifetime); null: the session's.
    std::shared_ptr<PacEvaluator> pac;
};

struct UrlResponse {
    int status = 0;
    HeaderList headers;  // in the order received
};

struct UrlTaskError {
    int64_t code = 0;
    std::string description;
};

class UrlSessionDelegate {
public:
    virtual ~UrlSessionDelegate() = default;
    // Before an HTTPS exchange: true accepts the server's certificate chain without evaluation;
    // false lets the session evaluate it against the system's trust store and the host name.
    virtual bool ShouldAcceptServerTrustWithoutEvaluation() = 0;
    // A 3xx response names another URL: true follows it, false ends the task with this response.
    virtual bool ShouldFollowRedirection(int status, const std::string& newUrl) = 0;
    virtual void DidReceiveResponse(const UrlResponse& response) = 0;
    virtual void DidReceiveData(const uint8_t* data, size_t size) = 0;
    // Download tasks: progress as bytes of this step, written so far and expected (-1 unknown).
    virtual void DidWriteData(int64_t bytesWritten, int64_t totalWritten, int64_t totalExpected) = 0;
    // Download tasks: the body is in a temporary file that is removed after this call returns.
    virtual void DidFinishDownloadingTo(const std::string& temporaryPath) = 0;
    // Once per task: the error, or none with the final HTTP status.
    virtual void DidComplete(const std::optional<UrlTaskError>& error, int httpStatus) = 0;
    // After InvalidateAndCancel, once every task has completed.
    virtual void DidBecomeInvalid(const std::optional<UrlTaskError>& error) = 0;
};

class UrlSession {
public:
    virtual ~UrlSession() = default;
    virtual void SetDescription(const std::string& description) = 0;
    virtual std::string Description() const = 0;
    // Creates a task and resumes it; false when the session is invalidated.
    virtual bool StartTask(const UrlTaskRequest& request) = 0;
    // Cancels every task (each completes with kUrlErrorCancelled) and ends the session; the
    // delegate then hears DidBecomeInvalid and is released. Destroying a session cancels it and
    // waits for the thread that calls its delegate.
    virtual void InvalidateAndCancel() = 0;
};

class UrlSessionFactory {
public:
    virtual ~UrlSessionFactory() = default;
    // The session keeps the delegate alive until it has become invalid.
    virtual std::shared_ptr<UrlSession> Create(const UrlSessionConfiguration& configuration,
                                               std::shared_ptr<UrlSessionDelegate> delegate) = 0;
};

// The reason phrase of an HTTP status ("not found" for 404), lower case; "unknown" otherwise.
std::string LocalizedStringForStatusCode(int status);

// What a program may choose of the machine's URL sessions.
struct MachineUrlSessionOptions {
    // PEM roots used instead of the system trust store (empty: the system's).
    std::string trustedRootsFile;
    // Told about every worker thread a session starts (the agent announces its threads).
    std::function<void(const std::thread&)> threadStarted;
};

// The machine's URL sessions, defined by the implementation the program is linked with: tasks go
// through the proxy that the settings select for each URL, PAC answers included.
std::shared_ptr<UrlSessionFactory> CreateMachineUrlSessionFactory(std::shared_ptr<SystemProxySettings> proxySettings,
                                                                  std::shared_ptr<PacEvaluator> pac,
                                                                  MachineUrlSessionOptions options);

}  // namespace veyra::platform
