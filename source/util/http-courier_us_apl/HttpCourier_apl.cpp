/*
 * Runs one HTTP transfer at a time on the platform's URL session. A start call goes through
 * CheckStart, which refuses bad URLs and overlapping requests, discards the last session and
 * builds a fresh one; the call then records the request and hands a task to the session through
 * StartTask. The session delegate feeds headers and body bytes back and passes progress and the
 * end on to the courier's owner. m_sessionLock guards the session, the delegate pointer and the
 * request's state, while m_dataLock covers writes to the response; where both are held, the
 * session lock is taken first.
 */
#include "util/http-courier_us_apl/HttpCourier_apl.h"

#include <filesystem>
#include <stdexcept>

#include "logging/TraceLog.h"
#include "pac/PacRequestCache.h"
#include "proxy/UrlHost.h"
#include "text/AsciiText.h"
#include "urlsession/UrlSession.h"
#include "util/http-courier_us_apl/HttpCourierSessionDelegate.h"

namespace veyra::util {

namespace {
// What the URL loading accepts as a URL: a scheme, "://", an authority, and no white space or
// control characters anywhere (a line break must never reach a request line).
bool IsUsableUrl(const std::string& url) {
    // The bytes are read as unsigned so that those from 0x80 up, as in UTF-8 text, pass; as signed
    // chars they would be negative and count as control characters.
    for (const unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    const auto scheme = url.find("://");
    return scheme != std::string::npos && scheme > 0 && scheme + 3 < url.size() && url[scheme + 3] != '/';
}

// Compares just the first four letters, in either case, so https addresses pass too.
bool BeginsWithHttp(const std::string& url) { return ascii::StartsWithNoCase(url, "http"); }

}  // namespace

HttpCourier_apl::HttpCourier_apl(const std::string& userAgent, HttpCourierPlatform platform)
    : HttpCourier(userAgent), m_platform(std::move(platform)) {}

HttpCourier_apl::~HttpCourier_apl() { Cancel(); }

void HttpCourier_apl::SetProxyCredentials(const std::string&, const std::string&) {
    throw std::runtime_error("This function is not implemented on this platform");
}

void HttpCourier_apl::SetClientCertificate(const std::string&) {
    throw std::runtime_error("This function is not implemented on this platform");
}

// False before the first start and after Cancel, when there is no delegate to ask.
bool HttpCourier_apl::IsTaskInProgress() {
    std::lock_guard lock(m_sessionLock);
    return m_sessionDelegate && m_sessionDelegate->taskInProgress.load();
}

// The proxy choice is built into a session when it is created, so a change drops the current
// session and takes effect with the one the next start builds. An unchanged value keeps the
// session and still counts as success.
bool HttpCourier_apl::SetIgnoreProxySettings(bool ignore) {
    if (IsTaskInProgress()) {
        VEYRA_TRACE(logging::eLogInfo, "%s Operation in progress, setting not changed", m_courierTag.c_str());
        return false;
    }
    if (ignore == m_ignoreProxySettings.load()) return true;
    // Declared outside the locked block so that, if this is the last reference, the session is
    // destroyed after m_sessionLock has been released.
    std::shared_ptr<platform::UrlSession> dropped;
    {
        std::lock_guard lock(m_sessionLock);
        dropped = std::move(m_session);
        m_ignoreProxySettings = ignore;
    }
    VEYRA_TRACE(logging::eLogInfo, "%s ignore proxy settings set to %s", m_courierTag.c_str(),
                ignore ? "true" : "false");
    return true;
}

// Common gate of the three start calls, entered without m_sessionLock because it and Reset take
// that non-recursive lock themselves. The lock is free again on return, so the callers lock and
// test m_session once more: a Cancel in between may have taken it.
bool HttpCourier_apl::CheckStart(const std::string& url, const std::string* directory, StartKind kind) {
    if (!BeginsWithHttp(url) || !IsUsableUrl(url)) {
        VEYRA_TRACE(logging::eLogError, "%s Invalid URL", m_courierTag.c_str());
        return false;
    }
    if (directory) {
        std::error_code error;
        // The error_code overload answers false for a failed lookup instead of throwing. An empty
        // directory name does not exist either and is refused here.
        if (!std::filesystem::exists(*directory, error)) {
            VEYRA_TRACE(logging::eLogError, "%s %s does not exist", m_courierTag.c_str(), directory->c_str());
            return false;
        }
    }
    std::shared_ptr<HttpCourierSessionDelegate> delegate;
    {
        std::lock_guard lock(m_sessionLock);
        delegate = m_sessionDelegate;
    }
    // The end of the last task may still be being told to the owner (on the session's thread):
    // that ends first, so a request started as soon as the owner hears of it is taken.
    if (delegate && !delegate->WaitForCompletionReport()) {
        if (kind == StartKind::kPost)
            VEYRA_TRACE(logging::eLogInfo, "%s POST in progress, not starting a new one", m_courierTag.c_str());
        else
            VEYRA_TRACE(logging::eLogInfo, "%s Download in progress, not starting a new one", m_courierTag.c_str());
        return false;
    }
    // Must come before the new session is made, since it takes whatever session is in m_session
    // and cancels it.
    Reset();
    std::lock_guard lock(m_sessionLock);
    CreateAndConfigureEphemeralSession();
    return true;
}

bool HttpCourier_apl::StartDownloadToBuffer(const std::string url) {
    if (!CheckStart(url, nullptr, StartKind::kBuffer)) return false;
    std::lock_guard lock(m_sessionLock);
    if (!m_session) {
        VEYRA_TRACE(logging::eLogError, "%s Failed to start; download session was not created", m_courierTag.c_str());
        return false;
    }
    NextRequest();
    BeginRequest(url);
    m_session->SetDescription(platform::UrlHost(url));
    // Set before the task is handed over, because the session may report the end on its own thread
    // before StartTask returns.
    m_sessionDelegate->taskInProgress = true;
    // The old response has to be gone before the new task can append to it.
    ClearResponse();
    platform::UrlTaskRequest task;
    task.kind = platform::UrlTaskRequest::Kind::kData;
    return StartTask(task, url, "download");
}

bool HttpCourier_apl::StartDownloadToFile(const std::string url, const std::string directory,
                                          const std::string fileName) {
    if (!CheckStart(url, &directory, StartKind::kFile)) return false;
    std::lock_guard lock(m_sessionLock);
    if (!m_session) {
        VEYRA_TRACE(logging::eLogError, "%s Failed to start; download session was not created", m_courierTag.c_str());
        return false;
    }
    NextRequest();
    // An absolute file name is taken as it is, although CheckStart has still required the
    // directory to exist. Otherwise one slash joins the parts: "/tmp" and "/tmp/" with "a.bin"
    // both give "/tmp/a.bin".
    if (!fileName.empty() && fileName[0] == '/')
        m_downloadFilePath = fileName;
    else if (!directory.empty() && directory.back() == '/')
        m_downloadFilePath = directory + fileName;
    else
        m_downloadFilePath = directory + "/" + fileName;
    m_sessionDelegate->taskInProgress = true;
    BeginRequest(url);
    platform::UrlTaskRequest task;
    task.kind = platform::UrlTaskRequest::Kind::kDownload;
    return StartTask(task, url, "download");
}

bool HttpCourier_apl::StartPostFromBuffer(const std::string url, const std::string contentType,
                                          const std::vector<uint8_t> body) {
    if (!CheckStart(url, nullptr, StartKind::kPost)) return false;
    std::lock_guard lock(m_sessionLock);
    if (!m_session) return false;
    NextRequest();
    m_postBody = body;
    m_sessionDelegate->taskInProgress = true;
    BeginRequest(url);
    platform::UrlTaskRequest task;
    task.kind = platform::UrlTaskRequest::Kind::kUpload;
    task.method = "POST";
    // Large enough for a 64-bit size, which has at most 20 digits, and the terminator.
    char length[32];
    std::snprintf(length, sizeof length, "%zu", body.size());
    task.headers = {{"Content-Length", length}, {"Content-Type", contentType}};
    task.body = *m_postBody;
    ClearResponse();
    return StartTask(task, url, "post");
}

// Clearing m_proxyChecked allows LoadProxyUsed one lookup for this request, and dropping
// m_proxyUsed keeps the last request's proxy from being reported for it.
void HttpCourier_apl::BeginRequest(const std::string& url) {
    m_requestUrl = url;
    m_proxyChecked = false;
    m_proxyUsed.reset();
    BeginRequestPac();
}

void HttpCourier_apl::ClearResponse() {
    std::lock_guard data(m_dataLock);
    m_responseData.clear();
    m_responseHeaders.clear();
}

bool HttpCourier_apl::StartTask(platform::UrlTaskRequest& task, const std::string& url, const char* what) {
    task.url = url;
    task.pac = m_requestPac;
    if (!m_session->StartTask(task)) {
        m_sessionDelegate->taskInProgress = false;
        return false;
    }
    VEYRA_TRACE(logging::eLogNotice, "%s Started %s: %s", GetRequestTag().c_str(), what,
                RedactUrlCredentials(url).c_str());
    return true;
}

void HttpCourier_apl::BeginRequestPac() {
    // A new flag is made instead of setting the old one back to false: an evaluation still holding
    // the previous flag must go on seeing it as cancelled.
    m_requestCancelled = std::make_shared<std::atomic<bool>>(false);
    m_requestPac =
        m_platform.pacEvaluator ? std::make_shared<platform::PacRequestCache>(m_platform.pacEvaluator) : nullptr;
}

void HttpCourier_apl::Reset() {
    std::shared_ptr<platform::UrlSession> session;
    {
        std::lock_guard lock(m_sessionLock);
        m_requestUrl.reset();
        m_postBody.reset();
        m_requestCancelled->store(true);  // a PAC evaluation of the request ends now
    }
    VEYRA_TRACE(logging::eLogInfo, "%s Cancelling any outstanding tasks", m_courierTag.c_str());
    {
        std::lock_guard lock(m_sessionLock);
        session = std::move(m_session);
    }
    // Called after the lock is released, because SessionDescription, used by the session's
    // callbacks, takes the same lock. Since m_session was moved out first, a second Reset finds
    // null and does not cancel the same session again.
    if (session) session->InvalidateAndCancel();
}

void HttpCourier_apl::CreateAndConfigureEphemeralSession() {
    // The delegate is kept from one request to the next and made anew after Cancel has dropped it.
    // It is given a weak reference, which refers to the courier only if a shared_ptr owns it.
    if (!m_sessionDelegate)
        m_sessionDelegate = std::make_shared<HttpCourierSessionDelegate>(weak_from_this(), m_skipCertValidation.load());
    platform::UrlSessionConfiguration configuration;
    configuration.requestTimeoutSeconds = m_timeoutSeconds.load();
    VEYRA_TRACE(logging::eLogInfo, "%s Setting timeout for session to %u seconds", m_courierTag.c_str(),
                configuration.requestTimeoutSeconds);
    if (m_ignoreProxySettings.load()) {
        configuration.useSystemProxy = false;
        VEYRA_TRACE(logging::eLogInfo, "Setting emptyDict for ignore proxy setting");
    } else {
        configuration.useSystemProxy = true;
        VEYRA_TRACE(logging::eLogInfo, "Setting default system proxy settings");
    }
    HeaderMap headers;
    headers["User-Agent"] = m_userAgent;
    // These come second, so an additional header named User-Agent replaces the courier's own
    // value.
    for (const auto& [name, value] : GetAdditionalHeaders()) headers[name] = value;
    for (const auto& [name, value] : headers) configuration.additionalHeaders.emplace_back(name, value);
    m_session = m_platform.sessions->Create(configuration, m_sessionDelegate);
}

// Unlike Reset, this lets go of the delegate too, so the next start has no last task to wait for.
void HttpCourier_apl::Cancel() {
    Reset();
    std::lock_guard lock(m_sessionLock);
    m_sessionDelegate.reset();
}

const std::vector<uint8_t>& HttpCourier_apl::GetResponseData() { return m_responseData; }
const HeaderMap& HttpCourier_apl::GetResponseHeaders() { return m_responseHeaders; }
const std::string& HttpCourier_apl::GetDownloadFilePath() { return m_downloadFilePath; }

void HttpCourier_apl::AppendResponseData(const uint8_t* data, size_t size) {
    std::lock_guard lock(m_dataLock);
    m_responseData.insert(m_responseData.end(), data, data + size);
}

void HttpCourier_apl::AddResponseHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
    std::lock_guard lock(m_dataLock);
    for (const auto& [name, value] : headers) m_responseHeaders.emplace(name, value);  // the first value stays
}

// Empty once Reset has taken the session, as after a cancel.
std::string HttpCourier_apl::SessionDescription() {
    std::lock_guard lock(m_sessionLock);
    return m_session ? m_session->Description() : std::string();
}

// With no delegate to call, the outcome is traced and dropped; it is not stored for later.
void HttpCourier_apl::NotifyDelegateHandleErrorOrCompletion(int64_t error, uint16_t status, const std::string& text) {
    if (auto delegate = GetDelegate()) {
        delegate->HandleErrorOrCompletion(error, status, text);
        return;
    }
    VEYRA_TRACE(logging::eLogNotice, "%s Unable to call delegate for HandleError", GetRequestTag().c_str());
}

void HttpCourier_apl::NotifyDelegateHandleProgressChange(uint64_t totalExpected, uint64_t totalWritten) {
    if (auto delegate = GetDelegate()) {
        delegate->HandleProgressChange(static_cast<uint32_t>(totalExpected), static_cast<uint32_t>(totalWritten));
        return;
    }
    VEYRA_TRACE(logging::eLogNotice, "%s Unable to call delegate for HandleProgressChange", GetRequestTag().c_str());
}

}  // namespace veyra::util
