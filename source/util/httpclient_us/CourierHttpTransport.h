#pragma once
// The transport of the courier-based client: hands a GET to an HTTP courier (which obeys the
// system proxy settings), waits for its completion report and turns it into the response.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "util/http-courier_us_apl/HttpCourier.h"
#include "util/http_us/BaseHttpTransport.h"

namespace veyra::util {

// Maps a courier error number (the URL-loading codes) to the error stored in a response.
boost::system::error_code MakeCourierErrorCode(int64_t courierError);

// Creates the courier of a transport from the user-agent text; null when it cannot.
using CourierFactory = std::function<std::shared_ptr<HttpCourier>(const std::string& userAgent)>;

namespace impl {

class CourierHttpTransport final : public BaseHttpTransport {
public:
    CourierHttpTransport(std::weak_ptr<std::atomic<bool>> stopFlag, std::shared_ptr<Ticker> ticker, bool https,
                         const std::string& host, uint16_t port, const HttpRequest& request,
                         CourierFactory courierFactory);
    ~CourierHttpTransport() override;

    void operator()() override;

    // Called through the progress delegate on the courier's delegate queue.
    void HandleErrorOrCompletion(int64_t error, uint16_t httpStatus, const std::string& errorText);

    const std::string& Url() const noexcept { return m_url; }

private:
    class ProgressDelegate final : public HttpCourierProgressDelegate {
    public:
        explicit ProgressDelegate(CourierHttpTransport* transport) : m_transport(transport) {}
        void HandleProgressChange(uint32_t totalExpected, uint32_t totalWritten) override;
        void HandleErrorOrCompletion(int64_t error, uint16_t httpStatus, const std::string errorText) override;

    private:
        CourierHttpTransport* m_transport;
    };

    // Builds the courier from the merged request headers.
    void CreateCourier();

    std::shared_ptr<HttpCourier> m_courier;
    std::shared_ptr<ProgressDelegate> m_progressDelegate;
    const std::string m_url;
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_inProgress = false;
    CourierFactory m_courierFactory;
};

}  // namespace impl
}  // namespace veyra::util
