#pragma once
// The base of every HTTP transport: the promise through which the response reaches the caller,
// the phase stopwatch, the request and the response being built, and the stop request.

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <future>
#include <memory>

#include "util/clock_us/Ticker.h"
#include "util/http_us/HttpTypes.h"

namespace veyra::util {

class BaseHttpTransport {
public:
    BaseHttpTransport(std::weak_ptr<std::atomic<bool>> stopFlag, std::shared_ptr<Ticker> ticker,
                      const HttpRequest& request);
    virtual ~BaseHttpTransport();
    BaseHttpTransport(const BaseHttpTransport&) = delete;
    BaseHttpTransport& operator=(const BaseHttpTransport&) = delete;

    // Performs the request and fulfils the promise; runs on a pool thread.
    virtual void operator()() = 0;
    // Begins asynchronous work before the transport is posted; nothing in the base.
    virtual void Start();
    // The socket a caller may configure before the connection is made; null in the base.
    virtual boost::asio::ip::tcp::socket* GetSocketPtr();

    // The future of the promise; may be taken once.
    std::future<HttpResponse> GetFuture() { return m_promise.get_future(); }

    // True when the client is gone, its stop flag is set, or transports are disabled.
    bool IsStopRequested() const;

protected:
    // Fulfils the promise with the response; later calls do nothing.
    void FulfilPromise();
    // Whole milliseconds of the stopwatch's current total.
    int64_t ElapsedMs() const noexcept { return m_stopwatch.Elapsed() / 1000000; }
    // Stops the stopwatch and returns the phase duration in whole milliseconds.
    int64_t StopPhase();
    // Resets and starts the stopwatch for the next phase.
    void StartPhase();

    std::promise<HttpResponse> m_promise;
    std::weak_ptr<std::atomic<bool>> m_stopFlag;
    Stopwatch m_stopwatch;
    HttpRequest m_request;
    HttpResponse m_response;

private:
    bool m_fulfilled = false;
};

namespace http {

// Sets the process-wide transports-disabled flag; nothing clears it.
void DisableHttpTransports() noexcept;
bool HttpTransportsDisabled() noexcept;

}  // namespace http

}  // namespace veyra::util
