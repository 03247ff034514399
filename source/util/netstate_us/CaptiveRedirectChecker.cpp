/*
 * Decides whether a captive portal is holding the network by fetching one probe page and
 * classifying how the request ended. The constructor fixes the URL and time-out, and DoRunTask
 * hands them to RunProbeRequest, whose error comes from MakeProbeErrorCode. A 3xx status or a
 * failed host lookup means captive. Other outcomes, including time-outs and standard exceptions,
 * count as non-captive.
 */
#include "util/netstate_us/CaptiveRedirectChecker.h"

#include <boost/asio/error.hpp>
#include <cerrno>
#include <exception>

#include "logging/TraceLog.h"
#include "util/http_us/HttpTypes.h"

namespace veyra::util {

using namespace veyra::logging;

namespace {

// The platform's URL-loading error numbers the probe tells apart.
constexpr int64_t kCannotFindHost = -1003;
constexpr int64_t kCannotConnectToHost = -1004;
constexpr int64_t kConnectionLost = -1005;

std::string MakeUrl(const std::string& host, uint16_t port, const std::string& path) {
    const char* scheme = port == 443 ? "https" : "http";
    return std::string(scheme) + "://" + host + ":" + std::to_string(port) + path;
}

}  // namespace

boost::system::error_code MakeProbeErrorCode(int64_t courierError, uint16_t httpStatus) {
    switch (courierError) {
        case 0:
            // The courier reports success for any answer it received, so the status decides here:
            // 204 gives a clear code, while 302 becomes an HTTP response error that DoRunTask
            // reads as a redirect.
            if (httpStatus < 200 || httpStatus > 299) return MakeHttpResponseError(httpStatus);
            return {};
        case kCannotFindHost:
            return boost::asio::error::host_not_found;
        case kCannotConnectToHost:
            return boost::system::error_code(ECONNREFUSED, boost::system::system_category());
        case kConnectionLost:
            return boost::asio::error::eof;
        default:
            return boost::system::error_code(static_cast<int32_t>(courierError), boost::system::system_category());
    }
}

// Members are initialised in declaration order, so m_url is built from path before path is moved
// into m_path; declaring m_path first would build the URL from a moved-from string. The time-out
// is widened before multiplying, so 5 becomes 5000 without int overflow.
CaptiveRedirectChecker::CaptiveRedirectChecker(std::string host, uint16_t port, std::string path, int timeoutSeconds)
    : m_url(MakeUrl(host, port, path)), m_path(std::move(path)), m_timeoutMs(int64_t{timeoutSeconds} * 1000) {}

CaptiveRedirectChecker::~CaptiveRedirectChecker() = default;

bool CaptiveRedirectChecker::DoRunTask() {
    VEYRA_TRACE(eLogInfo, "Checking directly for captive redirection");
    try {
        boost::system::error_code error;
        if (!RunProbeRequest(m_url, m_timeoutMs, error)) {
            VEYRA_TRACE(eLogWarning, "Timed out checking for captive network - treating as non-captive");
            return false;
        }
        if (error == boost::asio::error::host_not_found) {
            VEYRA_TRACE(eLogInfo, "DNS resolution being blocked - treating as captive");
            return true;
        }
        // The category is compared as well as the value, because a courier or system error could
        // also carry a number from 300 to 399.
        if (error.category() == GetHttpResponseErrorCategory() && error.value() >= 300 && error.value() <= 399) {
            VEYRA_TRACE(eLogInfo, "HTTP requests are being redirected - treating as captive");
            return true;
        }
        if (error) {
            const std::string text = std::string(error.category().name()) + ":" + std::to_string(error.value());
            VEYRA_TRACE(eLogWarning, "Error %s checking for captive network - treating as non-captive", text.c_str());
            return false;
        }
        VEYRA_TRACE(eLogInfo, "Captive check succeeded");
        return false;
    } catch (const std::exception& e) {
        VEYRA_TRACE(eLogWarning, "Exception %s thrown checking for captive network - treating as non-captive",
                    e.what());
        return false;
    }
}

}  // namespace veyra::util
