#pragma once
// What the proxy comm reaches outside itself: the configuration, the coordinator's pool, the
// interceptor (the provider's local proxy port and the upstream bypass rule), the diagnostic log,
// the listener's options, and the system and desktop proxy settings. SystemProxyPeers gives the
// last group from the machine; the service adds the coordinator's components.

#include <boost/asio/ip/address.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/ConfigEvents.h"
#include "desktopproxy/DesktopProxySettings.h"
#include "veyra_us/proxy-comm_dsk/Acceptor.h"

namespace veyra::util {
class ThreadPool;
}

namespace veyra {

// The proxy settings of one network service.
struct ServiceProxySettings {
    std::string pacUrl;
    std::vector<proxycomm::SystemProxyEntry> proxies;
    std::vector<std::string> exceptions;
    bool excludeSimpleHostnames = false;
};

class ProxyCommPeers {
public:
    virtual ~ProxyCommPeers() = default;

    // --- Configuration ---
    virtual std::string GetConfig(const std::string& key, const std::string& defaultValue) = 0;
    virtual void SetConfig(const std::string& key, const std::string& value) = 0;
    // Subscribes the handler (tracked weakly) to the bypass-ETag signal; false without a
    // configuration coordinator.
    virtual bool SubscribeEtag(const std::shared_ptr<config::EtagSettingHandler>& handler,
                               boost::signals2::connection& connection) = 0;
    // The coordinator's "GlobalThreadPool"; null without a coordinator.
    virtual std::shared_ptr<util::ThreadPool> GlobalPool() = 0;

    // --- Interceptor (false / nothing without an interceptor comm) ---
    virtual bool HasInterceptor() = 0;
    // Command 302 with the port (0 clears it).
    [[nodiscard]] virtual boost::system::error_code SendProxyPort(uint16_t port) = 0;
    virtual void AddIpBypass(const boost::asio::ip::address& address) = 0;
    virtual void RemoveIpBypass(const boost::asio::ip::address& address) = 0;

    virtual void Diagnostic(const std::string& line) = 0;
    // The listener's options for the user it serves (PAC sources, bridge factory, bounds).
    virtual proxycomm::AcceptorOptions MakeAcceptorOptions(uint32_t sessionUid) = 0;

    // --- System and desktop proxy settings ---
    // The settings of the network service (empty values when they cannot be read).
    virtual void ReadServiceProxies(const std::string& serviceId, ServiceProxySettings& settings) = 0;
    // Sets the service's automatic proxy URL (and switches it off when enable is false), then
    // checks that it took.
    [[nodiscard]] virtual boost::system::error_code SetProxyConfiguration(bool enable, const std::string& url,
                                                                          const std::string& serviceName) = 0;
    virtual bool GetPacContents(const std::string& url, std::string& text) = 0;
    [[nodiscard]] virtual boost::system::error_code ConsoleUserName(std::string& name) = 0;
    // The network service whose local address carries traffic to the address.
    virtual bool FindNetworkService(const boost::asio::ip::address& upstream, std::string& name, std::string& id) = 0;
    virtual bool ReadDesktopProxy(const std::string& user, platform::DesktopProxyState& state) = 0;
    [[nodiscard]] virtual boost::system::error_code WriteDesktopProxy(const std::string& user,
                                                                      const platform::DesktopProxyState& state) = 0;
};

// The system and desktop proxy settings of this machine: the agent's proxy store and environment,
// the PAC download, logind's console user, the outbound address's interface, and the desktop
// settings of GetDesktopProxySettings.
class SystemProxyPeers : public ProxyCommPeers {
public:
    void ReadServiceProxies(const std::string& serviceId, ServiceProxySettings& settings) override;
    boost::system::error_code SetProxyConfiguration(bool enable, const std::string& url,
                                                    const std::string& serviceName) override;
    bool GetPacContents(const std::string& url, std::string& text) override;
    boost::system::error_code ConsoleUserName(std::string& name) override;
    bool FindNetworkService(const boost::asio::ip::address& upstream, std::string& name, std::string& id) override;
    bool ReadDesktopProxy(const std::string& user, platform::DesktopProxyState& state) override;
    boost::system::error_code WriteDesktopProxy(const std::string& user,
                                                const platform::DesktopProxyState& state) override;

private:
    std::shared_ptr<util::ThreadPool> m_pacPool;
};

}  // namespace veyra
