/*
 * Connects the direct-or-cloud component to the rest of the service. Create reads two flags from
 * the configuration, installs the hook that prepares query sockets, and hands the component two
 * adapters. The adapters keep no pointer to their target: they look it up through the coordinator
 * on every call, so a command or packet sent while the target is absent is dropped, not queued.
 */
#include "veyra_us/component-wiring/ServiceCDQComponent.h"

#include <utility>

#include "config/ConfigCoordinator.h"
#include "kcomm/Command.h"
#include "logging/TraceLog.h"
#include "netbind/AgentSocketMark.h"
#include "netbind/InterfaceBinder.h"
#include "util/ip_us/IpAddr.h"
#include "util/packet_us/PacketHeaders.h"
#include "veyra_us/connection-manager/VeyrConnectionManager.h"
#include "veyra_us/interceptor-comm/InterceptorComm.h"
#include "veyra_us/orchestrator/ComponentCoordinator.h"

namespace veyra::wiring {
namespace {

using logging::eLogWarning;

class CoordinatorCdqInterceptor final : public CdqInterceptorComm {
public:
    void SendCommandToInterceptor(uint32_t command, const util::AutoBuffer& payload) override {
        const auto interceptor = FindComponent(&ComponentCoordinator::GetInterceptorComm);
        if (!interceptor) return;
        // The interface returns nothing, so a failed send shows only in this trace and the caller
        // carries on.
        if (const auto error = interceptor->SendCommand(command, &payload))
            VEYRA_TRACE(eLogWarning, "Direct-or-cloud command %u not sent: %s", command, error.message().c_str());
    }
};

class CoordinatorCdqConnections final : public CdqConnectionManager {
public:
    void SendPacket(util::AutoBuffer& packet) override {
        const auto manager = std::dynamic_pointer_cast<VeyrConnectionManager>(
            FindComponent(&ComponentCoordinator::GetVeyrConnectionManager));
        // The cast gives null for an empty slot as well as for a manager of another type, so both
        // end here.
        if (!manager) {
            VEYRA_TRACE(eLogWarning, "VeyrConnectionManager doesn't exist");
            return;
        }
        const auto error = manager->SendPacket(packet, util::IP::IpAddr_t());
        util::IP::TracePacket(packet, error ? "SDO" : "SNO");
    }
};

}  // namespace

ServiceCDQComponent::ServiceCDQComponent(std::shared_ptr<CdqInterceptorComm> interceptor,
                                         std::shared_ptr<CdqConnectionManager> connections,
                                         CDQComponent::Options options)
    : m_component(std::move(interceptor), std::move(connections), std::move(options)) {}

std::shared_ptr<ServiceCDQComponent> ServiceCDQComponent::Create(CoordinatorSource coordinator) {
    CDQComponent::Options options;
    // An empty source and a source that yields null both leave the flags at the defaults of
    // Options.
    if (const auto config = coordinator ? coordinator() : nullptr) {
        options.viDodado = config->GetConfig("viDodado", false);
        options.cloudFirst = config->GetConfig("cloudFirst", false);
    }
    // A query travels through the tunnel: its socket carries the agent's mark (the interception
    // leaves it alone, and the tunnel interface carries only the agent's sockets) and leaves through
    // the tunnel interface, where the provider hands its packets to the core.
    options.prepareQuerySocket = [](int socket) -> boost::system::error_code {
        // Asked anew for each socket, so a changed interface name is picked up. With no name the
        // socket fails with network_down before it is marked or bound, and a failed mark likewise
        // stops before the bind.
        const std::string name = platform::GetTunnelInterfaceName();
        if (name.empty()) return boost::system::errc::make_error_code(boost::system::errc::network_down);
        if (const auto error = platform::ApplyAgentSocketMark(socket)) return error;
        return platform::GetInterfaceBinder()->BindToInterface(socket, name);
    };
    return std::make_shared<ServiceCDQComponent>(std::make_shared<CoordinatorCdqInterceptor>(),
                                                 std::make_shared<CoordinatorCdqConnections>(), std::move(options));
}

}  // namespace veyra::wiring
