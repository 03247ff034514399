// The machine's proxy settings as the proxy comm reads and changes them.

#include "logging/TraceLog.h"
#include "util/consoleuser_us/ConsoleUserInfo.h"
#include "util/ip_us/IpAddr.h"
#include "util/netproxy_us/NetworkConfiguration.h"
#include "util/outbound_us/OutboundAddressSignaler.h"
#include "util/pac_us/PacContents.h"
#include "veyra_us/proxy-comm_dsk/ProxyCommPeers.h"

namespace veyra {

using namespace logging;

// The PAC URL, the exceptions and the flag are handed straight to the lookup, while the manual
// proxies pass through a local list because their entry type differs. They are appended, so a
// settings object used twice would keep the proxies of the first call.
void SystemProxyPeers::ReadServiceProxies(const std::string& serviceId, ServiceProxySettings& settings) {
    std::vector<util::ManualProxy> proxies;
    util::GetCurrentProxyConfig_dsk(settings.pacUrl, proxies, settings.exceptions, settings.excludeSimpleHostnames,
                                    serviceId);
    for (const auto& [host, port] : proxies) settings.proxies.push_back({host, port});
}

boost::system::error_code SystemProxyPeers::SetProxyConfiguration(bool enable, const std::string& url,
                                                                  const std::string& serviceName) {
    return util::SetProxyConfiguration_dsk(enable, url, serviceName);
}

bool SystemProxyPeers::GetPacContents(const std::string& url, std::string& text) {
    return util::GetPacContents_dsk(url, text, m_pacPool);
}

boost::system::error_code SystemProxyPeers::ConsoleUserName(std::string& name) {
    boost::system::error_code error;
    const auto user = util::GetCurrentConsoleUserInfo(error);
    // On failure the caller's name is left as it was, so the returned error has to be checked
    // before the name is used.
    if (!error) name = user.m_userName;
    return error;
}

bool SystemProxyPeers::FindNetworkService(const boost::asio::ip::address& upstream, std::string& name,
                                          std::string& id) {
    boost::system::error_code error;
    const util::IP::IpAddr_t local = util::GetOutboundAddressForHost(upstream.to_string(), error);
    if (error) VEYRA_TRACE(eLogError, "Could not get outbound addr (%d - %s)", error.value(), error.message().c_str());
    // A failed outbound lookup is logged but does not end the search. The service lookup then gets
    // an empty address text in place of the unusable local address, and its answer alone decides
    // the result.
    if (!util::GetNetworkServiceForAddress_osx(error ? std::string() : util::IP::IpAddrToString(local), name, id)) {
        VEYRA_TRACE(eLogError, "Could not get network service");
        return false;
    }
    return true;
}

bool SystemProxyPeers::ReadDesktopProxy(const std::string& user, platform::DesktopProxyState& state) {
    const auto desktop = platform::GetDesktopProxySettings();
    // Without desktop settings support the pointer is null, and the short circuit returns false
    // with state untouched.
    return desktop && desktop->Read(user, state);
}

boost::system::error_code SystemProxyPeers::WriteDesktopProxy(const std::string& user,
                                                              const platform::DesktopProxyState& state) {
    const auto desktop = platform::GetDesktopProxySettings();
    // The missing desktop is reported as ENOENT here, where ReadDesktopProxy can only answer
    // false.
    if (!desktop) return {ENOENT, boost::system::generic_category()};
    return desktop->Write(user, state);
}

}  // namespace veyra
