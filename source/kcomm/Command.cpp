/*
 * Maps commands to printable names and plain integers to commands. CommandName serves traces, such
 * as the one ProviderChannelRelay::SendCommand writes, and ToCommand stands where a number arrives
 * as an int, as in SendCommandFromDns, so that a number outside its list goes on as eNoCommand.
 * The two functions share no table: the names follow the enumerators, the accepted numbers are
 * written out as ranges. A new command therefore needs a case in the first and, if it may arrive
 * as an int, its number in the second.
 */
#include "kcomm/Command.h"

namespace veyra::kcomm {

const char* CommandName(Command command) noexcept {
    // There is no default case, so a compiler that warns about unhandled enumerators can point out
    // a command added without a name here.
    switch (command) {
        // ToCommand also returns this value for a number it does not list, so in a trace this name
        // can stand for a refused number as well as for no command.
        case eNoCommand:
            return "eNoCommand";
        case eInjectIntoOutbound:
            return "eInjectIntoOutbound";
        case eInjectIntoInbound:
            return "eInjectIntoInbound";
        case eSendPacket:
            return "eSendPacket";
        case eAddProcessInfo_dsk:
            return "eAddProcessInfo_dsk";
        case eRemoveProcessInfo_dsk:
            return "eRemoveProcessInfo_dsk";
        case eAddBypassPorts:
            return "eAddBypassPorts";
        case eClearMarkIPRules:
            return "eClearMarkIPRules";
        case eAddMarkIPRule:
            return "eAddMarkIPRule";
        case eHookInbound:
            return "eHookInbound";
        case eInboundPacket:
            return "eInboundPacket";
        case eAddForwardPortRule:
            return "eAddForwardPortRule";
        case eClearForwardPortRules:
            return "eClearForwardPortRules";
        case eAddIPBypassRule:
            return "eAddIPBypassRule";
        // The string repeats the enumerator letter for letter, as the others do, so a name seen in
        // a trace can be searched for in the code. Renaming an enumerator means changing its
        // string too.
        case eClearIPByassRules:
            return "eClearIPByassRules";
        case eRemoveIPBypassRule:
            return "eRemoveIPBypassRule";
        case eAddIPAlwaysTunnelRule:
            return "eAddIPAlwaysTunnelRule";
        case eClearIPAlwaysTunnelRules:
            return "eClearIPAlwaysTunnelRules";
        case eClearDomainBypass:
            return "eClearDomainBypass";
        case eRemoveDomainBypass:
            return "eRemoveDomainBypass";
        case eAddLocalSegmentRule:
            return "eAddLocalSegmentRule";
        case eClearLocalSegment:
            return "eClearLocalSegment";
        case eAddIPInterceptRule:
            return "eAddIPInterceptRule";
        case eRemoveIPInterceptRule:
            return "eRemoveIPInterceptRule";
        case eClearIPInterceptRules:
            return "eClearIPInterceptRules";
        case eDumpQueueInfoToTrace:
            return "eDumpQueueInfoToTrace";
        case eSetDriverOperationMode:
            return "eSetDriverOperationMode";
        case eIPsForDomain:
            return "eIPsForDomain";
        case eCheckDomainBypass:
            return "eCheckDomainBypass";
        case eRoutingDecision:
            return "eRoutingDecision";
        case eClearSplitDns:
            return "eClearSplitDns";
        case eSplitDns:
            return "eSplitDns";
        case eSetSendAllTraffic:
            return "eSetSendAllTraffic";
        case eCheckPIDBypass_dsk:
            return "eCheckPIDBypass_dsk";
        case ePIDBypassDecision:
            return "ePIDBypassDecision";
        case eSetAuthenticated:
            return "eSetAuthenticated";
        case eSetInterceptMode:
            return "eSetInterceptMode";
        case eRemovePIDBypass:
            return "eRemovePIDBypass";
        case eSetDriverUnload:
            return "eSetDriverUnload";
        case eDriverUnloadModified:
            return "eDriverUnloadModified";
        case eExemptSplitDns:
            return "eExemptSplitDns";
        case eDisableZTNA:
            return "eDisableZTNA";
        case eSetLogRoutingDecision:
            return "eSetLogRoutingDecision";
        case eRoutingLog:
            return "eRoutingLog";
        case eFlowLog:
            return "eFlowLog";
        case eSetTunnelMtu:
            return "eSetTunnelMtu";
        case eForgetDomainAddresses:
            return "eForgetDomainAddresses";
        case eKeepDomainAddresses:
            return "eKeepDomainAddresses";
        case eResetTunnelledFlows:
            return "eResetTunnelledFlows";
        case eProxiesInfo:
            return "eProxiesInfo";
        case eSendProxyPacket:
            return "eSendProxyPacket";
        case eSetVeyrClientProxyPort:
            return "eSetVeyrClientProxyPort";
        case eStreamOpened:
            return "eStreamOpened";
        case eStreamData:
            return "eStreamData";
        case eStreamClosed:
            return "eStreamClosed";
        case eStreamNeedMoreData:
            return "eStreamNeedMoreData";
        case eStreamCustomResponse:
            return "eStreamCustomResponse";
        case eStreamRewrittenRequest:
            return "eStreamRewrittenRequest";
        case eStreamAllowFullStream:
            return "eStreamAllowFullStream";
        case eStreamAllowXBytes:
            return "eStreamAllowXBytes";
        case eStreamDiscardFullStream:
            return "eStreamDiscardFullStream";
        case eStreamDiscardXBytes:
            return "eStreamDiscardXBytes";
        case eServiceDomainBypass:
            return "eServiceDomainBypass";
        case eNetworkChanged:
            return "eNetworkChanged";
        case eCSSettingChanged:
            return "eCSSettingChanged";
    }
    // Reached when a value cast to Command matches no case. Like the names above it is a string
    // literal, so the caller may keep the pointer and must not free it; the result is never null
    // and can go straight into a %s.
    return "unknown";
}

Command ToCommand(int n) noexcept {
    // The ranges leave gaps on purpose of the check, not just at the ends: 104 and 106 are
    // accepted but 105 is not, 115 and 117 are but 116 is not, and 450 is accepted while 449 and
    // 451 are refused. Negative numbers and 0 match no range. Widening a range across a gap would
    // let through numbers that are now turned into eNoCommand.
    const bool listed = (n >= 100 && n <= 104) || (n >= 106 && n <= 115) || (n >= 117 && n <= 125) || n == 200 ||
                        (n >= 202 && n <= 220) || (n >= 230 && n <= 232) || (n >= 300 && n <= 302) ||
                        (n >= 400 && n <= 409) || n == 450 || n == 500 || n == 501;
    // The refused number itself is not kept, so a caller that wants to report it has to do so
    // before converting.
    return listed ? static_cast<Command>(n) : eNoCommand;
}

}  // namespace veyra::kcomm
