// libFuzzer target: the first byte picks a command, the rest is its payload, read by every
// payload reader of the core/provider channel.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kcomm/CommandPayloads.h"
#include "kcomm/CommandQueue.h"

// Decodes one payload with the reader or readers its selector maps to, into fresh locals that are
// then dropped. Return values are ignored because a refused payload is a normal outcome, so only a
// crash, a hang or a sanitizer report marks an input as bad. The function itself keeps no state
// between inputs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace veyra::kcomm;
    // A lone selector byte passes and gives the readers an empty payload; the upper bound also
    // keeps the cast of size - 1 to 32 bits lossless.
    if (size == 0 || size > 70000) return 0;
    const veyra::util::AutoBuffer payload(data + 1, static_cast<uint32_t>(size - 1), true);
    const veyra::util::AutoBuffer* p = &payload;
    // The remainder runs from 0 to 16, and 16 lands in default: byte 33 gives 16, byte 18 gives 1.
    // A new case needs a larger modulus to be reached.
    switch (data[0] % 17) {
        case 0: { IpRuleRecord r; (void)ReadIpRuleRecord(p, r); break; }
        case 1: { ForwardPortRecord r; (void)ReadForwardPortRecord(p, r); break; }
        case 2: { std::vector<uint16_t> v; (void)ReadBypassPorts(p, v); break; }
        case 3: { Endpoint e; (void)ReadHookInbound(p, e); break; }
        case 4: { std::vector<IpAddr> v; (void)ReadRemoveDomainBypass(p, v); break; }
        case 5: { bool b; (void)ReadFlag(p, b); uint8_t m; (void)ReadDriverOperationMode(p, m); break; }
        case 6: { DomainAddresses d; (void)ReadDomainAddresses(p, d); break; }
        case 7: { DomainBypassCheck d; (void)ReadDomainBypassCheck(p, d); break; }
        case 8: { RoutingDecisionAnswer a; (void)ReadRoutingDecision(p, a); break; }
        case 9: { SplitDnsRecord s; (void)ReadSplitDns(p, s); break; }
        case 10: { PidEndpoint e; (void)ReadPidEndpoint(p, e); break; }
        case 11: { PidBypassDecision d; (void)ReadPidBypassDecision(p, d); break; }
        case 12: { std::vector<Endpoint> v; (void)ReadProxiesInfo(p, v); break; }
        case 13: { uint16_t port; (void)ReadClientProxyPort(p, port); std::string t; (void)ReadServiceDomainBypass(p, t); break; }
        case 14: { uint32_t pid; IpAddr a; uint16_t port; (void)GetAddProcessInfoData(p, pid, a, port); break; }
        case 15: { IpAddr a; uint16_t port; uint64_t o, i; (void)GetRemoveProcessInfoData(p, a, port, o, i); break; }
        // Both log decoders see the same bytes, whatever the first one returns.
        default: { RoutingLogRecord r; (void)DeserializeRoutingLog(r, payload); FlowLogRecord f; (void)DeserializeFlowLog(f, payload); break; }
    }
    return 0;
}
