#pragma once
// One download of the speed-test tool: a GET that starts when the request is made and whose
// response is collected later with a deadline. The body is counted as it arrives; only its first
// 64 KiB are kept (enough for the service's refusal texts and the pod-check answer). The service's
// refusals become codes of the "SpeedTest Error" category.

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "speedtest_us_dsk/Interruption.h"
#include "speedtest_us_dsk/SpeedTestTypes.h"
#include "util/httpclient_us/BaseHttpClient.h"

namespace veyra::speedtest {

// "Veyr Speedtest Utility 1.10": the tool's title and version.
inline constexpr const char* kToolTitle = "Veyr Speedtest Utility";
inline constexpr const char* kToolVersion = "1.10";
// The header that carries the speed-test token.
inline constexpr const char* kTokenHeader = "X-Veyr-Speedtest-Token";
// The most body bytes a request keeps.
inline constexpr size_t kKeptBodyBytes = 64 * 1024;

struct UserAgentResolver {
    static const std::string& GetUserAgent();
};

using SpeedTestHttpClient =
    util::BaseHttpClient<UserAgentResolver, util::http::DefaultHeaderResolver, util::http::DefaultHttpTransport>;

// What a collected download reports.
struct DownloadResponse {
    boost::system::error_code error;
    std::string body;       // the first kKeptBodyBytes of the body
    int64_t bytes = 0;      // body bytes received
    int64_t elapsedMs = 0;  // from the start of the name resolution to the end of the body
    int64_t elapsedUs = 0;  // the same in microseconds
};

// The error a refused download becomes: 404 "File not found", a 403 by the rules of its body text;
// any other error is returned unchanged.
boost::system::error_code MapServiceRefusal(const boost::system::error_code& error, const std::string& body);

class SpeedTestRequest {
public:
    // Starts the GET of the file with the options (through the proxy when one is in use) and the
    // further headers.
    static std::shared_ptr<SpeedTestRequest> Create(const Url& file, const ConnectionOptions& options,
                                                    const util::HeaderMap& extraHeaders = {});
    ~SpeedTestRequest();
    SpeedTestRequest(const SpeedTestRequest&) = delete;
    SpeedTestRequest& operator=(const SpeedTestRequest&) = delete;

    // Waits at most the given seconds, counted from the call; ETIMEDOUT (system category) when the
    // response is not ready by then, "operation canceled" when the tool was interrupted meanwhile.
    // Later calls return the first result without waiting. Destroying the request ends a transfer
    // that is still running.
    const DownloadResponse& GetResponse(Seconds seconds);

private:
    SpeedTestRequest(const Url& file, const ConnectionOptions& options, const util::HeaderMap& extraHeaders);

    std::unique_ptr<SpeedTestHttpClient> m_client;
    std::future<util::HttpResponse> m_pending;
    std::shared_ptr<std::string> m_body;
    bool m_collected = false;
    DownloadResponse m_response;
};

// Waits for a future until the deadline in slices, ending early when the tool is interrupted:
// std::future_status::ready, timeout, or deferred for an interruption.
template <typename T>
std::future_status WaitInterruptible(std::future<T>& future, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (InterruptSignal() != 0) return std::future_status::deferred;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return future.wait_until(now);
        if (future.wait_until(std::min(deadline, now + std::chrono::milliseconds(50))) == std::future_status::ready)
            return std::future_status::ready;
    }
}

}  // namespace veyra::speedtest
