/*
 * Runs one download on an HTTP courier and blocks the calling thread until the courier reports the
 * end. operator() creates the courier, starts it and waits on m_condition, while the courier's
 * reports arrive through ProgressDelegate, fill m_response and finally clear m_inProgress under
 * m_mutex. That cleared flag hands m_response back to the waiting thread, which then fulfils the
 * promise. Whatever is thrown on the way ends as a 400 response instead of leaving operator().
 */
#include "util/httpclient_us/CourierHttpTransport.h"

#include <boost/asio/error.hpp>
#include <chrono>

#include "logging/TraceLog.h"
#include "util/httpclient_us/BaseHttpClient.h"

namespace veyra::util {

namespace {

using logging::eLogError;
using logging::eLogInfo;
using logging::eLogWarning;

std::string BuildUrl(bool https, const std::string& host, uint16_t port, const std::string& path) {
    std::string url = https ? "https://" : "http://";
    url += BracketedHost(host);
    if (port != (https ? 443 : 80)) url += ":" + std::to_string(port);
    return url + path;
}

}  // namespace

boost::system::error_code MakeCourierErrorCode(int64_t courierError) {
    switch (courierError) {
        case 0:
            return {};
        case -1005:  // network connection lost
            return boost::asio::error::eof;
        case -1004:  // cannot connect to host
            return boost::asio::error::connection_refused;
        case -1003:  // cannot find host
            return boost::asio::error::host_not_found;
        default:
            // Codes without a mapping keep their number, narrowed to 32 bits, so the value can
            // still be read from the error.
            return boost::system::error_code(static_cast<int32_t>(courierError), boost::system::system_category());
    }
}

namespace impl {

CourierHttpTransport::CourierHttpTransport(std::weak_ptr<std::atomic<bool>> stopFlag, std::shared_ptr<Ticker> ticker,
                                           bool https, const std::string& host, uint16_t port,
                                           const HttpRequest& request, CourierFactory courierFactory)
    : BaseHttpTransport(std::move(stopFlag), std::move(ticker), request),
      m_url(BuildUrl(https, host, port, request.path)),
      m_courierFactory(std::move(courierFactory)) {}

CourierHttpTransport::~CourierHttpTransport() = default;

// Sorts the merged headers into options that configure the courier and headers that are sent. The
// loop has to finish first because the user agent is needed to create the courier.
void CourierHttpTransport::CreateCourier() {
    std::string userAgent;
    bool ignoreProxy = false;
    bool skipCertValidation = false;
    bool allowRedirection = false;
    HeaderMap extraHeaders;
    const ILess less;
    // Equality derived from the ordering: two names are the same when neither sorts before the
    // other.
    const auto same = [&less](const std::string& a, const char* b) {
        const std::string other(b);
        return !less(a, other) && !less(other, a);
    };
    for (const auto& [name, value] : m_request.headers) {
        if (same(name, "User-Agent")) {
            userAgent = value;
        } else if (same(name, kIgnoreProxySettingsHeader)) {
            ignoreProxy = IsTrueOptionValue(value);
        } else if (same(name, kSkipCertValidationHeader)) {
            skipCertValidation = IsTrueOptionValue(value);
        } else if (same(name, kMultipleConcurrentUsersHeader)) {
            // An option of other clients; it has no effect here and is never sent.
        } else if (same(name, kAllowUrlRedirectionHeader)) {
            allowRedirection = IsTrueOptionValue(value);
        } else {
            extraHeaders.emplace(name, value);
        }
    }
    m_courier = m_courierFactory ? m_courierFactory(userAgent) : HttpCourier::Create(userAgent);
    // A null courier is not reported here; operator() finds it still null and treats it as a
    // failed start.
    if (!m_courier) return;
    m_progressDelegate = std::make_shared<ProgressDelegate>(this);
    m_courier->SetDelegate(m_progressDelegate);
    for (const auto& [name, value] : extraHeaders) {
        if (!m_courier->IsTaskInProgress()) m_courier->AddRequestHeader(name, value);
    }
    m_courier->SetIgnoreProxySettings(ignoreProxy);
    m_courier->SetSkipCertValidation(skipCertValidation);
    m_courier->SetAllowUrlRedirection(allowRedirection);
}

void CourierHttpTransport::operator()() {
    try {
        if (!m_courier) CreateCourier();
        {
            // Set before the start, because the completion report may come in on the delegate
            // queue before StartDownloadToBuffer returns. Set afterwards, it would overwrite that
            // report's false and the loop below would never end.
            std::lock_guard lock(m_mutex);
            m_inProgress = true;
        }
        VEYRA_TRACE(eLogInfo, "Initializing courier download for %s", RedactUrlCredentials(m_url).c_str());
        StartPhase();
        if (!m_courier || !m_courier->StartDownloadToBuffer(m_url)) {
            {
                std::lock_guard lock(m_mutex);
                m_inProgress = false;
            }
            // Caught by the handler at the end of this method, so a failed start becomes a 400
            // response.
            throw std::runtime_error("Could not start download");
        }
        bool cancelled = false;
        std::unique_lock lock(m_mutex);
        // The flag is tested before each wait, which covers both a report that came before the
        // first wait and spurious wake-ups.
        while (m_inProgress) {
            if (!cancelled && IsStopRequested()) {
                // The completion handler takes m_mutex, so holding it across Cancel could deadlock
                // if the report is delivered during the call. After the single Cancel the loop
                // goes on waiting for the report.
                lock.unlock();
                m_courier->Cancel();
                cancelled = true;
                lock.lock();
                continue;
            }
            // A stop request does not signal the condition; the timeout makes the loop look at the
            // stop flag about every 100 ms.
            m_condition.wait_for(lock, std::chrono::milliseconds(100));
        }
        lock.unlock();
        // A stop turns even a finished download into connection_aborted, but an error already
        // reported by the courier is kept.
        if (IsStopRequested() && !m_response.error) m_response.error = boost::asio::error::connection_aborted;
        FulfilPromise();
    } catch (...) {
        VEYRA_TRACE(eLogError, "Bad request '%s'", RedactUrlCredentials(m_request.path).c_str());
        m_response.status = 400;
        m_response.error = MakeHttpResponseError(400);
        FulfilPromise();
    }
}

// Writes m_response without the lock; the waiting thread reads it only after seeing m_inProgress
// cleared under m_mutex, which orders these writes before its reads.
void CourierHttpTransport::HandleErrorOrCompletion(int64_t error, uint16_t httpStatus, const std::string&) {
    if (error != 0) {
        m_response.error = MakeCourierErrorCode(error);
    } else {
        m_stopwatch.Stop();
        m_response.receiveTimeMs = ElapsedMs();
        m_response.elapsedUs = m_stopwatch.Elapsed() / 1000;
        m_response.status = httpStatus;
        // Headers and body are passed on only for 2xx. A 404 sets the status and an error made
        // from it, and its body is dropped.
        if (httpStatus >= 200 && httpStatus <= 299) {
            const std::vector<uint8_t>& data = m_courier->GetResponseData();
            ++m_response.readCount;
            m_response.bytesReceived = static_cast<int64_t>(data.size());
            VEYRA_TRACE(eLogInfo, "Finished downloading from %s (%s)", RedactUrlCredentials(m_url).c_str(),
                        (std::to_string(data.size()) + "B").c_str());
            if (m_response.headers) *m_response.headers = m_courier->GetResponseHeaders();
            // Appends, so content already in the body object stays in front of the downloaded
            // data.
            if (m_response.body) m_response.body->append(data.begin(), data.end());
        } else {
            VEYRA_TRACE(eLogWarning, "HTTP %s response from %s", std::to_string(httpStatus).c_str(),
                        RedactUrlCredentials(m_url).c_str());
            m_response.error = MakeHttpResponseError(httpStatus);
        }
    }
    // Woken under the lock: once it is released the transport may be gone at any moment.
    std::lock_guard lock(m_mutex);
    m_inProgress = false;
    m_condition.notify_one();
}

// Each progress report counts as one read, and a 2xx completion adds another: three reports and a
// success raise readCount by 4.
void CourierHttpTransport::ProgressDelegate::HandleProgressChange(uint32_t, uint32_t) {
    ++m_transport->m_response.readCount;
}

void CourierHttpTransport::ProgressDelegate::HandleErrorOrCompletion(int64_t error, uint16_t httpStatus,
                                                                     const std::string errorText) {
    m_transport->HandleErrorOrCompletion(error, httpStatus, errorText);
}

}  // namespace impl
}  // namespace veyra::util
