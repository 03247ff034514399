#pragma once
// The block-notification clients of the service's tunnels: one per tunnel of a user, made when the
// service has told the tunnel who its user is. Its notices of type 1 go to the interceptor comm's
// NotifyUser (and from there to the user's status application); its socket is bound to the tunnel
// interface, and its reconnects run on the coordinator's scheduler.

#include <memory>
#include <string>

#include "veyra_us/openvpn-comm/TunnelInterfaces.h"
#include "veyra_us/openvpn-comm/in-tunnel/InTunnelPorts.h"

namespace veyra::wiring {

struct ServiceBlockNotificationOptions {
    std::shared_ptr<openvpn::TunnelSettings> settings;
    std::shared_ptr<openvpn::ServiceScheduler> scheduler;  // may be null: no reconnect
    std::string trustedRootsFile;                          // empty: the system's trust store
};

std::shared_ptr<openvpn::NotificationService> MakeServiceBlockNotifications(ServiceBlockNotificationOptions options);

}  // namespace veyra::wiring
