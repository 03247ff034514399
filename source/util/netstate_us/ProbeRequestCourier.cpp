// The probe request through the HTTP courier.

#include <chrono>
#include <future>
#include <mutex>

#include "util/http-courier_us_apl/HttpCourier.h"
#include "util/http_us/HttpTypes.h"
#include "util/netstate_us/CaptiveRedirectChecker.h"
#include "util/product_us/Product.h"

namespace veyra::util {

namespace {

// Receives the end of one probe request.
class ProbeDelegate final : public HttpCourierProgressDelegate {
public:
    void HandleProgressChange(uint32_t, uint32_t) override {}
    void HandleErrorOrCompletion(int64_t error, uint16_t httpStatus, const std::string) override {
        std::call_once(m_once, [&] { m_result.set_value(MakeProbeErrorCode(error, httpStatus)); });
    }
    std::future<boost::system::error_code> Result() { return m_result.get_future(); }

private:
    std::once_flag m_once;
    std::promise<boost::system::error_code> m_result;
};

// The courier and delegate of the latest probe, kept so that a request that outlived its wait can
// finish; replaced by the next probe.
std::mutex g_lastMutex;
std::shared_ptr<HttpCourier> g_lastCourier;
std::shared_ptr<ProbeDelegate> g_lastDelegate;

class SteadyProbeClock final : public ProbeClock {
public:
    TimePoint Now() override { return std::chrono::steady_clock::now(); }
    bool WaitUntil(std::future<boost::system::error_code>& end, TimePoint deadline) override {
        return end.wait_until(deadline) == std::future_status::ready;
    }
};

std::mutex g_clockMutex;
std::shared_ptr<ProbeClock> g_clock;

std::shared_ptr<ProbeClock> Clock() {
    std::lock_guard lock(g_clockMutex);
    if (!g_clock) g_clock = std::make_shared<SteadyProbeClock>();
    return g_clock;
}

}  // namespace

void SetProbeClock(std::shared_ptr<ProbeClock> clock) {
    std::lock_guard lock(g_clockMutex);
    g_clock = std::move(clock);
}

bool RunProbeRequest(const std::string& url, int64_t timeoutMs, boost::system::error_code& error) {
    const std::shared_ptr<ProbeClock> clock = Clock();
    const auto deadline = clock->Now() + std::chrono::milliseconds(timeoutMs);
    auto delegate = std::make_shared<ProbeDelegate>();
    auto result = delegate->Result();
    auto courier = HttpCourier::Create(std::string("Orvalle Veyr Agent/") + GetAgentVersion());
    // No system proxy; redirects are not followed, so a portal's redirect arrives as a 3xx status.
    courier->SetIgnoreProxySettings(true);
    courier->SetAllowUrlRedirection(false);
    courier->SetTimeoutSeconds(static_cast<uint32_t>((timeoutMs + 999) / 1000));
    courier->SetDelegate(delegate);
    {
        std::lock_guard lock(g_lastMutex);
        g_lastCourier = courier;
        g_lastDelegate = delegate;
    }
    if (!courier->StartDownloadToBuffer(url)) {
        error = MakeHttpResponseError(400);  // the request could not start
        return true;
    }
    if (!clock->WaitUntil(result, deadline)) return false;
    error = result.get();
    return true;
}

}  // namespace veyra::util
