/*
 * Holds what transports share: the response under construction, its promise, the phase stopwatch
 * and the stop checks. The response uses the request's header and body sinks.
 */
#include "util/http_us/BaseHttpTransport.h"

namespace veyra::util {

namespace {
std::atomic<bool> g_transportsDisabled{false};
}  // namespace

BaseHttpTransport::BaseHttpTransport(std::weak_ptr<std::atomic<bool>> stopFlag, std::shared_ptr<Ticker> ticker,
                                     const HttpRequest& request)
    : m_stopFlag(std::move(stopFlag)), m_stopwatch(std::move(ticker)), m_request(request) {
    m_response.headers = m_request.headerSink;
    m_response.body = m_request.bodySink;
}

BaseHttpTransport::~BaseHttpTransport() = default;

void BaseHttpTransport::Start() {}

boost::asio::ip::tcp::socket* BaseHttpTransport::GetSocketPtr() { return nullptr; }

bool BaseHttpTransport::IsStopRequested() const {
    if (g_transportsDisabled.load(std::memory_order_relaxed)) return true;
    const auto flag = m_stopFlag.lock();
    // An expired flag means its owner is gone, which counts as a stop.
    return !flag || flag->load();
}

void BaseHttpTransport::FulfilPromise() {
    if (m_fulfilled) return;
    m_fulfilled = true;
    // A second set_value would throw, hence the guard.
    m_promise.set_value(m_response);
}

int64_t BaseHttpTransport::StopPhase() {
    m_stopwatch.Stop();
    // Elapsed is in nanoseconds: 2,500,700 adds 2500 microseconds to the total and returns 2
    // milliseconds. StartPhase must reset the stopwatch between phases, or earlier time would be
    // added again.
    m_response.elapsedUs += m_stopwatch.Elapsed() / 1000;
    return ElapsedMs();
}

void BaseHttpTransport::StartPhase() {
    m_stopwatch.Reset();
    m_stopwatch.Start();
}

namespace http {
void DisableHttpTransports() noexcept { g_transportsDisabled.store(true); }
bool HttpTransportsDisabled() noexcept { return g_transportsDisabled.load(std::memory_order_relaxed); }
}  // namespace http

}  // namespace veyra::util
