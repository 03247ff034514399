#pragma once
// The agent's HTTP client: bound to one server (protocol, host, port); each call builds a request,
// merges the headers of the client's policies into it, obtains a transport from the transport
// policy and runs it on the client's thread pool, returning a future of the response.
//
// Policies: a user-agent policy (GetUserAgent), a header policy (GetConnectionHeaders,
// GetAcceptHeaders, GetRequestHeaders) and a transport policy (kName, ObtainTransport). The
// combinations in use are aliased at the end of this file.

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "util/clock_us/Ticker.h"
#include "util/http_us/BaseHttpTransport.h"
#include "util/http_us/HttpTypes.h"
#include "util/httpclient_us/DefaultHttpTransport.h"
#include "util/httpclient_us/HeaderPolicies.h"
#include "util/httpclient_us/HttpCourierTransport.h"
#include "util/httpclient_us/TunnelClientTransport.h"
#include "util/httpclient_us/UserAgent.h"
#include "util/threading_us/ThreadPool.h"

namespace veyra::util {

// The host, followed by ":" and the port unless the port is the protocol's default.
std::string GetHostWithPort(HttpProtocol protocol, const std::string& host, uint16_t port);
// The host as it stands in a URL or Host header: an IPv6 address in brackets, others unchanged.
std::string BracketedHost(const std::string& host);

// The response of a request for which no transport was available: generic code 45 (operation
// not supported), status 0, the request's sinks.
HttpResponse MakeNoTransportResponse(const HttpRequest& request);

template <typename UserAgentPolicy, typename HeaderPolicy, typename TransportPolicy>
class BaseHttpClient {
public:
    // port: -1 (or 65535) for the protocol's default port. pool: null to get a pool of one thread
    // named "BaseHttpClient-" followed by the transport policy's name.
    BaseHttpClient(HttpProtocol protocol, std::string host, int32_t port, std::shared_ptr<ThreadPool> pool,
                   std::shared_ptr<Ticker> ticker)
        : m_protocol(protocol),
          m_host(std::move(host)),
          m_port(static_cast<uint16_t>(port) == 0xFFFF ? DefaultPort(protocol) : static_cast<uint16_t>(port)),
          m_stopping(std::make_shared<std::atomic<bool>>(false)),
          m_ticker(std::move(ticker)),
          m_pool(std::move(pool)) {
        if (!m_pool) m_pool = std::make_shared<ThreadPool>(std::string("BaseHttpClient-") + TransportPolicy::kName, 1);
        if (m_protocol != HttpProtocol::file) m_headers["Host"] = GetHostWithPort(m_protocol, m_host, m_port);
        m_headers["User-Agent"] = UserAgentPolicy::GetUserAgent();
    }

    // Sets the stop flag: running transports end at their next check, queued ones at their start.
    ~BaseHttpClient() { m_stopping->store(true); }

    BaseHttpClient(const BaseHttpClient&) = delete;
    BaseHttpClient& operator=(const BaseHttpClient&) = delete;

    // Takes the arguments of any HttpRequest constructor. May be called from any thread. An
    // exception from building the request or from the transport's Start passes to the caller.
    template <typename... Args>
    std::future<HttpResponse> operator()(Args&&... args) const {
        HttpRequest request(std::forward<Args>(args)...);
        request.headers = MergeHeaders<HeaderPolicy>(request, m_headers);
        std::unique_ptr<BaseHttpTransport> transport = TransportPolicy::ObtainTransport(
            std::weak_ptr<std::atomic<bool>>(m_stopping), m_ticker, m_protocol, m_host, m_port, request);
        if (!transport) {
            std::promise<HttpResponse> ready;
            ready.set_value(MakeNoTransportResponse(request));
            return ready.get_future();
        }
        std::future<HttpResponse> future = transport->GetFuture();
        // A pool that is stopping refuses the task; the transport is then destroyed unrun and the
        // future reports a broken promise.
        m_pool->Post([transport = std::move(transport)]() mutable {
            (*transport)();
            transport.reset();
        });
        return future;
    }

    const std::string& Host() const noexcept { return m_host; }
    uint16_t Port() const noexcept { return m_port; }
    const HeaderMap& DefaultHeaders() const noexcept { return m_headers; }
    const std::shared_ptr<ThreadPool>& Pool() const noexcept { return m_pool; }

private:
    HttpProtocol m_protocol;
    std::string m_host;
    uint16_t m_port;
    std::shared_ptr<std::atomic<bool>> m_stopping;
    std::shared_ptr<Ticker> m_ticker;
    HeaderMap m_headers;
    std::shared_ptr<ThreadPool> m_pool;
};

// The four clients of the agent.
using CourierHttpClient = BaseHttpClient<HttpCourierTransport, HttpCourierTransport, HttpCourierTransport>;
using PacHttpClient = BaseHttpClient<http::DefaultUserAgent, http::DefaultHeaderResolver, http::DefaultHttpTransport>;
using DirectHttpClient = BaseHttpClient<UserAgentResolver, http::DefaultHeaderResolver, http::DefaultHttpTransport>;
using TunnelHttpClient = BaseHttpClient<UserAgentResolver, http::DefaultHeaderResolver, TunnelClientTransport>;

}  // namespace veyra::util
