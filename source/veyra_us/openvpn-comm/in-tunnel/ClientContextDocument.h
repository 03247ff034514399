#pragma once
// The client-context document the tunnel sends to the service's proxy (Base64 in a header), and
// the whoami document the service answers with.

#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veyra::openvpn {

struct ClientContextGeo {
    std::optional<std::string> countryCode, regionCode, city;
};

struct ClientContextData {
    std::string tenantId;
    std::string userId;
    std::string clientIp;
    std::string deviceId;
    std::string deviceName;
    std::string deviceType;
    std::optional<std::string> deviceTags;
    std::string agentType;
    std::string os;
    std::string clientSw;
    std::optional<ClientContextGeo> geo;
};

// Compact JSON, members in the document's order; absent optionals are left out.
std::string WriteClientContextJson(const ClientContextData& data);

struct WhoamiDocument {
    std::string user;
    std::vector<std::string> groups;
};

// Strict JSON object; "user-id" a string, "groups" an array of strings; missing members are
// empty. Anything else is the generic invalid-argument error.
[[nodiscard]] boost::system::error_code ReadWhoamiDocument(const std::string& text, WhoamiDocument& out);

// The values of the document that come from the machine and the configuration.
class ClientContextSystem {
public:
    virtual ~ClientContextSystem() = default;
    virtual uint32_t CustomerId() = 0;                    // "custID", 4294967295 when missing
    virtual std::string MachineId() = 0;                  // "machineID"
    virtual std::optional<std::string> DeviceTags() = 0;  // "deviceTags" with ":" -> ","; none when empty
    virtual std::optional<ClientContextGeo> Geo() = 0;
    virtual boost::system::error_code OutboundAddressFor(const std::string& host, std::string& address) = 0;
    virtual boost::system::error_code ComputerName(std::string& name) = 0;
    virtual boost::system::error_code OsName(std::string& name) = 0;
    virtual boost::system::error_code ProcessorArchitecture(std::string& name) = 0;
    virtual boost::system::error_code OsVersion(std::string& version) = 0;
    virtual std::string AgentVersion() = 0;
};

// The geolocation the lookup returned, as the configuration coordinator holds it (none when it
// holds none or does not exist).
std::optional<ClientContextGeo> GeoFromConfigCoordinator();

// The machine's own values (system information, outbound address) over the tunnel settings; the
// geolocation from `geo` (by default the configuration coordinator's).
class TunnelSettings;
std::shared_ptr<ClientContextSystem> MakeSystemClientContext(
    std::shared_ptr<TunnelSettings> settings,
    std::function<std::optional<ClientContextGeo>()> geo = &GeoFromConfigCoordinator);

}  // namespace veyra::openvpn
