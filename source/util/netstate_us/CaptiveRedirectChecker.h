#pragma once
// The captive-portal probe: GET of the probe page over plain HTTP, bypassing any proxy and refusing
// redirects. A portal shows itself by a redirect or by blocking the probe host's name resolution.

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "util/threading_us/TaskRunner.h"

namespace veyra::util {

// The error code of a finished probe request: clear, the name-resolution host-not-found code for a
// host that could not be found, the "HTTP Response" category with the status for a status outside
// 200 to 299, or the courier's error number otherwise.
boost::system::error_code MakeProbeErrorCode(int64_t courierError, uint16_t httpStatus);

// The clock a probe's wait for its request runs on.
class ProbeClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~ProbeClock() = default;
    virtual TimePoint Now() = 0;
    // Waits until the request has ended or the deadline has passed on this clock; true when it ended.
    virtual bool WaitUntil(std::future<boost::system::error_code>& end, TimePoint deadline) = 0;
};

// Installs the clock that later probes wait on; null restores the steady clock (for tests).
void SetProbeClock(std::shared_ptr<ProbeClock> clock);

// Sends GET for the URL without any proxy and without following redirects, and waits for the end
// until the time-out; false when it did not end by then (the request is left to finish on its own).
// The error is that of MakeProbeErrorCode. Throws on failures of the machinery itself.
bool RunProbeRequest(const std::string& url, int64_t timeoutMs, boost::system::error_code& error);

class CaptiveRedirectChecker : public TaskRunner<bool, true> {
public:
    CaptiveRedirectChecker(std::string host, uint16_t port, std::string path, int timeoutSeconds);
    ~CaptiveRedirectChecker() override;

protected:
    // True when the network is captive.
    bool DoRunTask() override;

private:
    const std::string m_url;
    const std::string m_path;
    const int64_t m_timeoutMs;
};

}  // namespace veyra::util
