#pragma once
// The direct-or-cloud (CDQ) component as the service runs it: the component slot of the
// coordinator and the stream control the interceptor comm and the tunnels' receive path call,
// over the real CDQComponent. Its commands go to the provider through the interceptor comm, its
// cloud-path packets into the tunnels through the connection manager, both found at the moment of
// use; its query sockets are bound to the tunnel interface, so that the cloud answers them.

#include <memory>

#include "veyra_us/cdq-component/ICDQComponent.h"
#include "veyra_us/cdq/CDQComponent.h"
#include "veyra_us/component-wiring/CoordinatorSource.h"
#include "veyra_us/interceptor-comm/InterceptorPeers.h"

namespace veyra::wiring {

class ServiceCDQComponent final : public ICDQComponent, public CdqStreamControl {
public:
    // "viDodado" and "cloudFirst" are read from the coordinator once, as the component starts.
    static std::shared_ptr<ServiceCDQComponent> Create(CoordinatorSource coordinator);
    // The component over given peers and options (tests).
    ServiceCDQComponent(std::shared_ptr<CdqInterceptorComm> interceptor,
                        std::shared_ptr<CdqConnectionManager> connections, CDQComponent::Options options);

    // CdqStreamControl.
    bool CheckViDodado(util::AutoBuffer& packet) override { return m_component.CheckViDodado(packet); }
    void HandleInboundHookReply(const util::AutoBuffer& payload) override {
        m_component.HandleInboundHookReply(payload);
    }
    void HandleInboundIpPacket(util::AutoBuffer& packet) override { m_component.HandleInboundIpPacket(packet); }
    void StreamEnded(const util::IP::IpAddr_t& address, uint16_t port, uint64_t first, uint64_t second) override {
        m_component.StreamEnded(address, port, first, second);
    }
    // Service streams are made only for a channel that does not bind its callers to the tunnel
    // interface; the service's in-process channel does, so none is made here.
    bool NewServiceStreamCtrl(const util::IP::IpAddr_t&, uint16_t, uint32_t, util::IP::IpAddr_t&, uint16_t&) override {
        return false;
    }

    // The tunnels' receive path: true when the component took the packet of a spliced stream
    // (the caller does not deliver it); it may rewrite the packet (answers to a query socket).
    bool CheckTcpSplice(util::AutoBuffer& packet) { return m_component.CheckTcpSplice(packet); }
    CDQComponent& Component() { return m_component; }

private:
    CDQComponent m_component;
};

}  // namespace veyra::wiring
