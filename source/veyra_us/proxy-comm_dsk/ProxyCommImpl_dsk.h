#pragma once
// The proxy comm component: the local proxy's thread and listener, the test request that puts it
// into service, stopping, restarting after a rejected session within the failure limit, and the
// switching of the system's automatic proxy setting to the local PAC URL and back.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/signals2/connection.hpp>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "veyra_us/proxy-comm_dsk/ProxyCommPeers.h"
#include "veyra_us/proxy-comm_dsk/ProxyComm_dsk.h"

namespace veyra {

namespace proxycomm {
class Acceptor;
}

// The agent's PAC URL for the bound port and the digest of the bypass ETag.
std::string LocalPacUrl(uint16_t port, const std::string& digest);
// True for a PAC URL of the agent's shape (any port, any digest).
bool IsLocalPacUrl(const std::string& url);

class ProxyCommImpl_dsk final : public ProxyComm_dsk {
public:
    ProxyCommImpl_dsk(std::shared_ptr<util::ThreadPool> pool, std::shared_ptr<ProxyCommPeers> peers);
    ~ProxyCommImpl_dsk() override;

    void Handle(const EventType& event) override;
    void Stop(bool resetFailureCount) override;
    void Start(std::shared_ptr<PacketStatsQueue> statsQueue, uint32_t tunnelId,
               std::weak_ptr<ProxyCommTunnel> tunnel) override;
    bool IsRunning() override;
    bool IsConfigured(boost::asio::ip::tcp::endpoint& upstream) override;
    std::string GetLastErrorMessage() override;
    void SetUpstreamAddress(const std::string& address) override;
    boost::asio::ip::tcp::endpoint GetUpstreamEndpoint() override;
    bool IsDisabledByUser() override;
    void SetDisabledByUser(bool disabled) override;
    void DoTestRequest() override;
    void RestartInThreadPool() override;
    std::string GetSessionToken() override;

    // The port the listener bound (0 before); tests read it.
    uint16_t LocalProxyPort() const { return m_localProxyPort.load(); }
    uint32_t SessionFailCount();

    // --- System automatic-proxy switching ---
    void SaveExistingProxyConfiguration();
    void SetAutoProxyConfiguration();
    void ReviewProxyConfiguration();

private:
    bool IsSessionFailureLimitExceeded(uint32_t* limit = nullptr);
    uint32_t SessionFailureLimit();
    void StartProxy(const boost::asio::ip::address& address, uint16_t port);
    void Run(boost::asio::io_context& io, uint64_t generation);
    void Restart();
    void SetLastError(const std::string& text);
    void LogProxySettings(const ServiceProxySettings& settings);
    // Posts to the coordinator's pool (or runs nothing without one).
    bool PostToGlobalPool(std::function<void()> task);

    std::shared_ptr<ProxyCommPeers> m_peers;
    std::shared_mutex m_componentLock;
    std::unique_ptr<boost::asio::io_context> m_ioContext;
    std::shared_ptr<proxycomm::Acceptor> m_acceptor;
    std::mutex m_acceptorLock;  // m_acceptor between the proxy thread and the switching
    std::mutex m_textLock;      // m_upstreamAddress, m_lastErrorMessage
    std::string m_upstreamAddress;
    std::shared_mutex m_endpointLock;
    boost::asio::ip::tcp::endpoint m_upstreamEndpoint{boost::asio::ip::address_v4::any(), 0};
    std::atomic<uint16_t> m_localProxyPort{0};
    std::thread m_proxyThread;
    std::string m_networkServiceName;  // written by the test request before the switching reads it
    std::string m_networkServiceId;
    std::string m_lastErrorMessage;
    std::atomic<bool> m_active{false};
    std::atomic<bool> m_stopping{false};
    std::atomic<uint64_t> m_generation{0};
    boost::signals2::connection m_etagConnection;
    std::shared_mutex m_disabledLock;
    bool m_disabledByUser = false;
    std::mutex m_apcLock;
    std::string m_apcUserName;
    std::string m_apcPacUrl;
    std::shared_ptr<PacketStatsQueue> m_statsQueue;
    std::atomic<uint32_t> m_tunnelId{0};
    std::shared_ptr<util::ThreadPool> m_threadPool;
    std::shared_mutex m_tunnelLock;
    std::weak_ptr<ProxyCommTunnel> m_tunnel;
    std::shared_mutex m_failCountLock;
    uint32_t m_sessionFailCount = 0;
};

}  // namespace veyra
