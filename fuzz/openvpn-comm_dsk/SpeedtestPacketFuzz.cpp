// Outbound packets seen by the speed-test check: any bytes, addressed to the pod-check host.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "veyra_us/openvpn-comm/in-tunnel/InTunnelFakes.h"
#include "veyra_us/openvpn-comm_dsk/TunnelDesktopServices.h"

// Hands each input as one packet to CheckForSpeedtest_dsk on a service object that is built on the
// first call and kept for the process, so whatever state it holds carries over to later inputs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace veyra::openvpn;
    static std::shared_ptr<TunnelDesktopServices> services = [] {
        auto interceptor = std::make_shared<fakes::FakeInterceptorPort>();
        interceptor->SetDomain(kDefaultPodCheckHost, {"192.0.2.40", "2001:db8::40"});
        DesktopPorts ports;
        ports.settings = std::make_shared<MapTunnelSettings>();
        ports.interceptor = interceptor;
        // The owner, path and signature stubs succeed whatever they are given, so none of these
        // lookups turns a packet away.
        ports.findPacketOwner = [](const uint8_t*, std::size_t, pid_t& pid) {
            pid = 1;
            return true;
        };
        ports.processPath = [](pid_t) { return std::string("/x"); };
        ports.signedLikeAgent = [](const std::string&) { return true; };
        return TunnelDesktopServices::Create(TunnelFacts{}, ports);
    }();
    services->CheckForSpeedtest_dsk(data, size);
    return 0;
}
