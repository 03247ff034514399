#include "veyra_us/openvpn-comm/in-tunnel/ServiceHttpClients.h"

#include <boost/system/system_error.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <tuple>

#include "logging/TraceLog.h"
#include "util/clock_us/Ticker.h"
#include "util/httpclient_us/BaseHttpClient.h"
#include "util/threading_us/ThreadPool.h"

namespace veyra::openvpn {

using namespace logging;

namespace {

// The clients of one kind, one per endpoint, kept as long as the services: a client's end stops its
// running requests, so a request made through a client that went with the call that started it
// would end before a slow answer came. A bounded number; the oldest goes first.
constexpr std::size_t kServiceHttpThreads = 4;

template <typename Client>
class ClientCache {
public:
    static constexpr std::size_t kMaxClients = 16;

    std::shared_ptr<Client> Get(util::HttpProtocol protocol, const std::string& host, uint16_t port,
                                const std::shared_ptr<util::ThreadPool>& pool) {
        const Key key{static_cast<int>(protocol), host, port};
        std::lock_guard lock(m_lock);
        if (const auto found = m_clients.find(key); found != m_clients.end()) return found->second;
        if (m_clients.size() >= kMaxClients) {
            m_clients.erase(m_order.front());
            m_order.pop_front();
        }
        auto client = std::make_shared<Client>(protocol, host, port, pool, util::GetDefaultTicker());
        m_clients.emplace(key, client);
        m_order.push_back(key);
        return client;
    }

private:
    using Key = std::tuple<int, std::string, uint16_t>;
    std::mutex m_lock;
    std::map<Key, std::shared_ptr<Client>> m_clients;
    std::deque<Key> m_order;
};

class ServiceHttpClients final : public ServiceHttp {
public:
    ServiceHttpClients(std::shared_ptr<TunnelInterceptorPort> interceptor, uint32_t tunnelId,
                       std::shared_ptr<util::ThreadPool> pool)
        : m_interceptor(std::move(interceptor)), m_tunnelId(tunnelId), m_pool(std::move(pool)) {
        // A request runs on a pool thread until its answer; one receiver that does not answer must
        // not hold back the tunnel's other requests.
        if (!m_pool) m_pool = std::make_shared<util::ThreadPool>("OpenVPNCommThreadPool", kServiceHttpThreads);
    }

    std::future<util::HttpResponse> InTunnel(util::HttpProtocol protocol, const std::string& host, uint16_t port,
                                             util::HttpRequest request) override {
        const uint16_t effectivePort = port == 0xFFFF ? util::DefaultPort(protocol) : port;
        VEYRA_TRACE(eLogInfo, "Mapping %s:%d on tunnelId %u", host.c_str(), static_cast<int>(effectivePort),
                    m_tunnelId);
        std::string target = host;
        std::string address;
        if (m_interceptor && m_interceptor->GetEndpointThroughTunnel(host, effectivePort, address) && !address.empty())
            target = address;
        // The Host header names the service, also when the connection goes to a mapped address, and
        // so does the certificate check of HTTPS: the address proves nothing.
        if (request.headers.find("Host") == request.headers.end())
            request.headers["Host"] = util::GetHostWithPort(protocol, host, effectivePort);
        if (request.tlsServerName.empty()) request.tlsServerName = host;
        try {
            return (*m_tunnelClients.Get(protocol, target, effectivePort, m_pool))(std::move(request));
        } catch (const boost::system::system_error& e) {
            // No tunnel interface to bind to, or the binding failed: the request fails at once.
            VEYRA_TRACE(eLogError, "Failed to GetTransport");
            return Failed(e.code());
        } catch (const std::exception&) {
            VEYRA_TRACE(eLogError, "Failed to GetTransport");
            return Failed(boost::system::errc::make_error_code(boost::system::errc::operation_not_supported));
        }
    }

    static std::future<util::HttpResponse> Failed(const boost::system::error_code& error) {
        std::promise<util::HttpResponse> promise;
        util::HttpResponse response;
        response.error = error;
        promise.set_value(std::move(response));
        return promise.get_future();
    }

    std::future<util::HttpResponse> Direct(util::HttpProtocol protocol, const std::string& host, uint16_t port,
                                           util::HttpRequest request) override {
        return (*m_directClients.Get(protocol, host, port, m_pool))(std::move(request));
    }

private:
    std::shared_ptr<TunnelInterceptorPort> m_interceptor;
    uint32_t m_tunnelId;
    std::shared_ptr<util::ThreadPool> m_pool;
    ClientCache<util::TunnelHttpClient> m_tunnelClients;
    ClientCache<util::DirectHttpClient> m_directClients;
};

}  // namespace

std::shared_ptr<ServiceHttp> MakeServiceHttp(std::shared_ptr<TunnelInterceptorPort> interceptor, uint32_t tunnelId,
                                             std::shared_ptr<util::ThreadPool> pool) {
    return std::make_shared<ServiceHttpClients>(std::move(interceptor), tunnelId, std::move(pool));
}

}  // namespace veyra::openvpn
