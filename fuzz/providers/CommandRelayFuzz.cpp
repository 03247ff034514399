// libFuzzer target: core commands as the provider end receives them, through the extension's
// relay (dispatcher, router and DNS snooper delegate in one object) wired to its AppComm and
// PacketProvider. One relay per input, so that rules, modes and pending decisions carry from one
// command to the next; a packet from the packet tunnel may come between commands.
//
// Input: records of a mode byte, a 16-bit big-endian length and that many bytes (fewer at the end).
// Mode bits 0-5 pick the command (an unknown number for the last ones); bit 6 sends it without a
// payload; bit 7 hands the bytes to the provider as a packet from the packet tunnel instead.
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "fuzz/FuzzInput.h"
#include "fuzz/providers/ProviderFixture.h"
#include "kcomm/Command.h"

using namespace veyra;

namespace {
constexpr kcomm::Command kCommands[] = {
    kcomm::eInjectIntoOutbound,
    kcomm::eInjectIntoInbound,
    kcomm::eAddBypassPorts,
    kcomm::eClearMarkIPRules,
    kcomm::eAddMarkIPRule,
    kcomm::eHookInbound,
    kcomm::eAddForwardPortRule,
    kcomm::eClearForwardPortRules,
    kcomm::eAddIPBypassRule,
    kcomm::eClearIPByassRules,
    kcomm::eRemoveIPBypassRule,
    kcomm::eAddIPAlwaysTunnelRule,
    kcomm::eClearIPAlwaysTunnelRules,
    kcomm::eClearDomainBypass,
    kcomm::eRemoveDomainBypass,
    kcomm::eAddLocalSegmentRule,
    kcomm::eClearLocalSegment,
    kcomm::eAddIPInterceptRule,
    kcomm::eRemoveIPInterceptRule,
    kcomm::eClearIPInterceptRules,
    kcomm::eSetDriverOperationMode,
    kcomm::eRoutingDecision,
    kcomm::eClearSplitDns,
    kcomm::eSplitDns,
    kcomm::eSetSendAllTraffic,
    kcomm::ePIDBypassDecision,
    kcomm::eSetAuthenticated,
    kcomm::eSetInterceptMode,
    kcomm::eRemovePIDBypass,
    kcomm::eSetDriverUnload,
    kcomm::eExemptSplitDns,
    kcomm::eDisableZTNA,
    kcomm::eSetLogRoutingDecision,
    kcomm::eProxiesInfo,
    kcomm::eSetVeyrClientProxyPort,
    kcomm::eServiceDomainBypass,
    kcomm::eNetworkChanged,
    kcomm::eCSSettingChanged,
    kcomm::eCheckDomainBypass,
    kcomm::eStreamData,
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::ProviderFixture fixture;
    fuzz::FuzzRecords records(data, size);
    for (fuzz::FuzzRecord record; records.Next(record);) {
        if (record.mode & 0x80) {
            fixture.Provider().Eval(record.data, record.size);
            continue;
        }
        const size_t index = record.mode & 0x3f;
        const auto command = index < std::size(kCommands) ? kCommands[index] : static_cast<kcomm::Command>(index);
        const util::AutoBuffer payload(record.data, static_cast<uint32_t>(record.size));
        (void)fixture.relay->HandleAvailableCmd(command, record.mode & 0x40 ? nullptr : &payload);
    }
    return 0;
}
