#pragma once
// The numbered commands of the in-process channel between the agent core and the providers.

#include <cstdint>

namespace veyra::kcomm {

enum Command : int {
    eNoCommand = 0,
    eInjectIntoOutbound = 100,
    eInjectIntoInbound = 101,
    eSendPacket = 102,
    eAddProcessInfo_dsk = 103,
    eRemoveProcessInfo_dsk = 104,
    eAddBypassPorts = 106,
    eClearMarkIPRules = 107,
    eAddMarkIPRule = 108,
    eHookInbound = 109,
    eInboundPacket = 110,
    eAddForwardPortRule = 111,
    eClearForwardPortRules = 112,
    eAddIPBypassRule = 113,
    eClearIPByassRules = 114,
    eRemoveIPBypassRule = 115,
    eAddIPAlwaysTunnelRule = 117,
    eClearIPAlwaysTunnelRules = 118,
    eClearDomainBypass = 119,
    eRemoveDomainBypass = 120,
    eAddLocalSegmentRule = 121,
    eClearLocalSegment = 122,
    eAddIPInterceptRule = 123,
    eRemoveIPInterceptRule = 124,
    eClearIPInterceptRules = 125,
    eDumpQueueInfoToTrace = 200,
    eSetDriverOperationMode = 202,
    eIPsForDomain = 203,
    eCheckDomainBypass = 204,
    eRoutingDecision = 205,
    eClearSplitDns = 206,
    eSplitDns = 207,
    eSetSendAllTraffic = 208,
    eCheckPIDBypass_dsk = 209,
    ePIDBypassDecision = 210,
    eSetAuthenticated = 211,
    eSetInterceptMode = 212,
    eRemovePIDBypass = 213,
    eSetDriverUnload = 214,
    eDriverUnloadModified = 215,
    eExemptSplitDns = 216,
    eDisableZTNA = 217,
    eSetLogRoutingDecision = 218,
    eRoutingLog = 219,
    eFlowLog = 220,
    // The MTU of the tunnels' traffic: the packet tunnel's device follows it.
    eSetTunnelMtu = 230,
    // Domains taken off the bypass policy: every address learned for them (or names below them) is
    // forgotten.
    eForgetDomainAddresses = 231,
    // The domains of the bypass policy as it now stands (after a clear of the domain bypasses, and
    // when the list is applied): learned addresses restored from an earlier run stay only for them.
    eKeepDomainAddresses = 232,
    // The tunnel that carried relayed flows is gone, or goes next: the proxy resets their relays.
    eResetTunnelledFlows = 233,
    eProxiesInfo = 300,
    eSendProxyPacket = 301,
    eSetVeyrClientProxyPort = 302,
    eStreamOpened = 400,
    eStreamData = 401,
    eStreamClosed = 402,
    eStreamNeedMoreData = 403,
    eStreamCustomResponse = 404,
    eStreamRewrittenRequest = 405,
    eStreamAllowFullStream = 406,
    eStreamAllowXBytes = 407,
    eStreamDiscardFullStream = 408,
    eStreamDiscardXBytes = 409,
    eServiceDomainBypass = 450,
    eNetworkChanged = 500,
    eCSSettingChanged = 501,
};

// The enumerator's name for every listed command, "unknown" for any other number.
const char* CommandName(Command command) noexcept;

// The number as a Command when it is one, eNoCommand otherwise.
Command ToCommand(int number) noexcept;

}  // namespace veyra::kcomm
