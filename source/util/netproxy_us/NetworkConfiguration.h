#pragma once
// Reading and changing the machine's network configuration: the DNS cache flush, the proxy
// configuration (system-wide or of one network service), the automatic proxy configuration (PAC URL)
// of a network service, the local IPv4 segments and the network service owning a local address.
// On this platform a network service is a network interface: its name and its id are the
// interface name.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace veyra::util {

// A manual proxy: host and port.
using ManualProxy = std::pair<std::string, uint16_t>;

// Flushes the system's DNS cache and waits for the flush to end.
void FlushDNSCache_dsk();

// The current system PAC URL, trimmed; false when no proxy settings exist. The URL is left as passed
// when the settings hold none.
bool GetDefaultCurrentAutoConfigPacUrlAndState_osx(std::string& pacUrl);

// The system-wide proxy configuration: PAC URL, manual proxies (HTTP first, then HTTPS), exceptions,
// and the exclude-simple-host-names flag (only ever set to true). True when both reads found settings.
bool GetSystemProxyConfig_dsk(std::string& pacUrl, std::vector<ManualProxy>& manualProxies,
                              std::vector<std::string>& exceptions, bool& excludeSimpleHostNames);

// The proxy configuration of one network service; an empty id gives the system-wide one.
bool GetCurrentProxyConfig_dsk(std::string& pacUrl, std::vector<ManualProxy>& manualProxies,
                               std::vector<std::string>& exceptions, bool& excludeSimpleHostNames,
                               const std::string& serviceId);

// Sets the PAC URL of the network service (and switches automatic configuration off when enable is
// false), then reads the current URL back: success only when it is the one requested.
[[nodiscard]] boost::system::error_code SetProxyConfiguration_dsk(bool enable, const std::string& pacUrl,
                                                                  const std::string& serviceName);

// Adds "address/prefix" of every local IPv4 address of every network service to the set.
void GetV4LocalNetworkSegments_dsk(std::set<std::string>& segments);

// The network service that owns the IPv4 address (compared as text, without regard to case).
bool GetNetworkServiceForAddress_osx(const std::string& address, std::string& serviceName, std::string& serviceId);

}  // namespace veyra::util
