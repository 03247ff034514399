#include "util/http-courier_us_apl/HttpCourierSessionDelegate.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "logging/TraceLog.h"
#include "util/http-courier_us_apl/HttpCourier_apl.h"

// Trace lines of the delegate name the callback the way the URL-loading delegate protocol does.
#define DELEGATE_TRACE(level, function, ...)                                                          \
    do {                                                                                              \
        if (::veyra::logging::TraceEnabled().load(std::memory_order_relaxed))                         \
            ::veyra::logging::TraceLog((level), VEYRA_TRACE_FILE, __LINE__, (function), __VA_ARGS__); \
    } while (0)

namespace veyra::util {

namespace {
std::string Prefix(const std::shared_ptr<HttpCourier_apl>& courier) {
    return courier ? courier->GetRequestTag() : std::string("n/a");
}

// Moves the file into place without replacing an existing one; copies across file systems.
int MoveWithoutReplacing(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EXDEV) return errno;
    std::error_code error;
    if (!std::filesystem::copy_file(from, to, std::filesystem::copy_options::none, error))
        return error ? error.value() : EEXIST;
    std::filesystem::remove(from, error);
    return 0;
}
}  // namespace

bool HttpCourierSessionDelegate::ShouldAcceptServerTrustWithoutEvaluation() {
    const char* function = "-[HttpCourierSessionDelegate URLSession:didReceiveChallenge:completionHandler:]";
    const auto courier = m_wpCourier.lock();
    if (!m_skipCertValidation) return false;
    const std::string description = courier ? courier->SessionDescription() : std::string();
    if (!description.empty())
        DELEGATE_TRACE(logging::eLogInfo, function, "%s **Allowing all certificates %s**", Prefix(courier).c_str(),
                       description.c_str());
    else
        DELEGATE_TRACE(logging::eLogInfo, function, "%s **Allowing all certificates**", Prefix(courier).c_str());
    return true;
}

bool HttpCourierSessionDelegate::ShouldFollowRedirection(int, const std::string&) {
    const char* function =
        "-[HttpCourierSessionDelegate URLSession:task:willPerformHTTPRedirection:newRequest:completionHandler:]";
    const auto courier = m_wpCourier.lock();
    if (courier && courier->GetAllowUrlRedirection()) {
        DELEGATE_TRACE(logging::eLogInfo, function, "%s Allowing redirect", Prefix(courier).c_str());
        return true;
    }
    DELEGATE_TRACE(logging::eLogInfo, function, "%s Refusing redirect", Prefix(courier).c_str());
    return false;
}

void HttpCourierSessionDelegate::DidReceiveResponse(const platform::UrlResponse& response) {
    if (const auto courier = m_wpCourier.lock(); courier && !response.headers.empty())
        courier->AddResponseHeaders(response.headers);
}

void HttpCourierSessionDelegate::DidReceiveData(const uint8_t* data, size_t size) {
    const char* function = "-[HttpCourierSessionDelegate URLSession:dataTask:didReceiveData:]";
    const auto courier = m_wpCourier.lock();
    if (!data) {
        DELEGATE_TRACE(logging::eLogWarning, function, "%s didReceiveData - data is nil", Prefix(courier).c_str());
    } else if (size == 0) {
        DELEGATE_TRACE(logging::eLogWarning, function, "%s didReceiveData - data is empty", Prefix(courier).c_str());
    } else if (courier) {
        courier->AppendResponseData(data, size);
    }
}

void HttpCourierSessionDelegate::DidWriteData(int64_t bytesWritten, int64_t totalWritten, int64_t totalExpected) {
    const char* function =
        "-[HttpCourierSessionDelegate "
        "URLSession:downloadTask:didWriteData:totalBytesWritten:totalBytesExpectedToWrite:]";
    const auto courier = m_wpCourier.lock();
    if (!courier) return;
    if (totalExpected >= 0)
        DELEGATE_TRACE(logging::eLogInfo, function, "%s Wrote %lld bytes to %s", Prefix(courier).c_str(),
                       static_cast<long long>(bytesWritten), courier->GetDownloadFilePath().c_str());
    courier->NotifyDelegateHandleProgressChange(static_cast<uint64_t>(std::max<int64_t>(0, totalExpected)),
                                                static_cast<uint64_t>(totalWritten));
}

void HttpCourierSessionDelegate::DidFinishDownloadingTo(const std::string& temporaryPath) {
    const char* function = "-[HttpCourierSessionDelegate URLSession:downloadTask:didFinishDownloadingToURL:]";
    m_moveError.reset();
    if (const auto courier = m_wpCourier.lock()) {
        const std::string target = courier->GetDownloadFilePath();
        if (const int error = MoveWithoutReplacing(temporaryPath, target)) {
            const std::string text = std::strerror(error);
            DELEGATE_TRACE(logging::eLogNotice, function, "%s moveItemAtURL failed with error(%ld): %s",
                           Prefix(courier).c_str(), static_cast<long>(error), text.c_str());
            // The owner must not take a file that is not there (or an older one) for this download.
            m_moveError = platform::UrlTaskError{platform::kUrlErrorCannotMoveFile,
                                                 "The downloaded file could not be moved to " + target + ": " + text};
        }
        DELEGATE_TRACE(logging::eLogInfo, function, "%s File downloaded to %s", Prefix(courier).c_str(),
                       target.c_str());
    }
    // The task stays in progress until its completion has been reported: a request started in between
    // would share this delegate's move result and have its busy flag cleared by the old task.
}

void HttpCourierSessionDelegate::DidComplete(const std::optional<platform::UrlTaskError>& taskError, int httpStatus) {
    const char* function = "-[HttpCourierSessionDelegate URLSession:task:didCompleteWithError:]";
    std::optional<platform::UrlTaskError> error = taskError;
    if (!error && m_moveError) error = m_moveError;
    m_moveError.reset();
    {
        std::lock_guard lock(m_reportMutex);
        m_reportingThread = std::this_thread::get_id();
    }
    if (const auto courier = m_wpCourier.lock()) {
        const std::string tag = courier->GetRequestTag();
        DELEGATE_TRACE(logging::eLogNotice, function, "%s Task did complete with error %ld", tag.c_str(),
                       static_cast<long>(error ? error->code : 0));
        if (error) {
            DELEGATE_TRACE(logging::eLogNotice, function, "%s Download failed with error(%ld): %s", tag.c_str(),
                           static_cast<long>(error->code), error->description.c_str());
            courier->NotifyDelegateHandleErrorOrCompletion(error->code, 0, error->description);
        } else {
            LoadProxyUsed(*courier);
            char text[512];
            std::snprintf(text, sizeof text, "%s HTTP status code %d (%s)", tag.c_str(), httpStatus,
                          platform::LocalizedStringForStatusCode(httpStatus).c_str());
            courier->NotifyDelegateHandleErrorOrCompletion(0, static_cast<uint16_t>(httpStatus), text);
        }
    } else {
        DELEGATE_TRACE(logging::eLogError, function, "Unable to notify delegate for completed download");
    }
    {
        std::lock_guard lock(m_reportMutex);
        taskInProgress = false;
        m_reportingThread = std::thread::id();
    }
    m_reported.notify_all();
}

bool HttpCourierSessionDelegate::WaitForCompletionReport() {
    std::unique_lock lock(m_reportMutex);
    m_reported.wait(lock, [&] {
        return m_reportingThread == std::thread::id() || m_reportingThread == std::this_thread::get_id();
    });
    return !taskInProgress;
}

void HttpCourierSessionDelegate::DidBecomeInvalid(const std::optional<platform::UrlTaskError>& error) {
    const char* function = "-[HttpCourierSessionDelegate URLSession:didBecomeInvalidWithError:]";
    const auto courier = m_wpCourier.lock();
    DELEGATE_TRACE(logging::eLogError, function, "%s NSURLSession became invalid error:%d", Prefix(courier).c_str(),
                   static_cast<int>(error ? error->code : 0));
}

}  // namespace veyra::util
