// The client context's geolocation: the one the lookup returned, held by the configuration
// coordinator.
#include "config/ConfigCoordinator.h"
#include "veyra_us/openvpn-comm/in-tunnel/ClientContextDocument.h"

namespace veyra::openvpn {

std::optional<ClientContextGeo> GeoFromConfigCoordinator() {
    const auto coordinator = config::ConfigCoordinator::GetInstance(false);
    if (!coordinator) return std::nullopt;
    std::optional<config::GeoStruct> geo;
    coordinator->GetGeoInfo(geo);
    if (!geo) return std::nullopt;
    return ClientContextGeo{geo->countryCode, geo->regionCode, geo->city};
}

}  // namespace veyra::openvpn
