// libFuzzer target: command payloads from the core as the router reads them. The first byte picks
// the command; the rest is the payload.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config/routing/EndpointPolicy.h"
#include "config/routing/Router.h"
#include "kcomm/CommandPayloads.h"

// Sends each input's payload to one of the router's rule commands, or to the payload readers that
// sit in front of it. The router is static, so rules taken from one input stay for the next and a
// result can depend on the inputs before it. Where a reader parses the payload first, the router
// is called only if the reader accepts it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Without a first byte there is no command to read, and size - 1 would wrap; a single byte
    // gives an empty payload.
    if (size < 1) return 0;
    using veyra::util::AutoBuffer;
    const AutoBuffer payload(data + 1, static_cast<uint32_t>(size - 1));
    static veyra::config::Router router;
    // The remainder is 0 to 13, and only 13 reaches the default branch: byte 27 goes there, byte
    // 14 to case 0.
    switch (data[0] % 14) {
        case 0:
            router.AddNetBypass(payload);
            break;
        case 1:
            router.RemoveNetBypass(payload);
            break;
        case 2:
            router.AddAlwaysTunnel(payload);
            break;
        case 3:
            router.AddMarkIpAddr(payload);
            break;
        case 4:
            router.AddLocalSegment(payload);
            break;
        case 5:
            router.AddIPIntercept(payload);
            router.RemoveIPIntercept(payload);
            break;
        case 6:
            router.AddForwardPortRange(payload);
            break;
        case 7:
            router.AddBypassPorts(payload);
            break;
        case 8:
            router.AddSplitDns(payload);
            router.AddExemptSplitDns(payload);
            break;
        case 9:
            router.AddKnownProxies(payload);
            break;
        case 10:
            router.AddServiceDomainBypass(payload);
            break;
        case 11: {
            std::vector<veyra::util::IP::IpAddr_t> addresses;
            if (veyra::config::ReadRemoveDomainBypass(payload, addresses)) {
                for (const auto& address : addresses) router.RemoveDomainBypass(address);
            }
            break;
        }
        case 12: {
            veyra::util::IP::IpAddr_t address;
            uint16_t port = 0;
            if (veyra::config::ReadHookInbound(payload, address, port)) router.AddInboundIntercept(address, port);
            break;
        }
        default: {
            uint16_t id = 0;
            bool bypass = false;
            bool alwaysTunnel = false;
            bool neverResolve = false;
            (void)veyra::config::ReadRoutingDecision(payload, id, bypass, alwaysTunnel, neverResolve);
            uint8_t mode = 0;
            // The remainder keeps the cast within 0 to 3, so a mode byte of 7 is set as 3.
            if (veyra::kcomm::ReadDriverOperationMode(&payload, mode))
                router.SetDriverOpMode(static_cast<veyra::config::DriverOpMode>(mode % 4));
            break;
        }
    }
    return 0;
}
