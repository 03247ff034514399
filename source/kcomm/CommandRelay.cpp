#include "kcomm/CommandRelay.h"

#include "logging/PacketTrace.h"
#include "logging/TraceLog.h"
#include "util/packet_us/PacketHeaders.h"

namespace veyra::kcomm {
namespace {

using config::RuleAction;

uint32_t SizeOf(const util::AutoBuffer* payload) { return payload == nullptr ? 0 : payload->Size(); }

void LogRefused(Command command, const util::AutoBuffer* payload) {
    VEYRA_TRACE(logging::eLogWarning, "%s payload was invalid (%u bytes)", CommandName(command), SizeOf(payload));
}

// Checks an IP rule record: its layout (else the command's message) and its action (else the
// "Invalid action" line naming the command).
bool CheckIpRule(const util::AutoBuffer* payload, RuleAction expected, const char* invalidData,
                 const char* commandText) {
    IpRuleRecord rule;
    if (!ReadIpRuleRecord(payload, rule)) {
        VEYRA_TRACE(logging::eLogWarning, "%s", invalidData);
        return false;
    }
    if (rule.action != expected) {
        VEYRA_TRACE(logging::eLogWarning, "Invalid action(%d) sent for %s", static_cast<int>(rule.action), commandText);
        return false;
    }
    return true;
}

}  // namespace

boost::system::error_code CommandRelay::HandleAvailableCmd(Command command, const util::AutoBuffer* payload) {
    boost::system::error_code result;
    VEYRA_TRACE_PACKET(logging::eLogDebug, "CommandRelay received command %d (%s)", static_cast<int>(command),
                       CommandName(command));
    bool flag = false;
    switch (command) {
        case eInjectIntoOutbound:
            if (payload == nullptr || payload->Empty()) return LogRefused(command, payload), result;
            SendPacketToDriver(*payload, 3, 0);
            break;
        case eInjectIntoInbound:
            if (payload == nullptr || payload->Empty()) return LogRefused(command, payload), result;
            util::IP::TracePacket(*payload, "KQI");
            InjectInbound(*payload);
            break;
        case eAddBypassPorts: {
            std::vector<uint16_t> ports;
            if (!ReadBypassPorts(payload, ports)) {
                VEYRA_TRACE(logging::eLogWarning, "bypass port data was invalid");
                break;
            }
            AddBypassPorts(*payload);
            break;
        }
        case eClearMarkIPRules:
            ClearMarkIpAddrs();
            break;
        case eAddMarkIPRule:
            if (CheckIpRule(payload, RuleAction::MarkIp, "Mark Ip rule data was invalid", "eAddMarkIPRule"))
                AddMarkIpAddr(*payload);
            break;
        case eHookInbound: {
            Endpoint endpoint;
            if (!ReadHookInbound(payload, endpoint)) return LogRefused(command, payload), result;
            AddInboundIntercept(endpoint.address, endpoint.port);
            result = SendCommand(eHookInbound, payload);
            if (result) VEYRA_TRACE(logging::eLogError, "Sending eHookInbound reply up to service failed");
            break;
        }
        case eAddForwardPortRule: {
            VEYRA_TRACE(logging::eLogNotice, "Add forward port rule");
            ForwardPortRecord rule;
            if (payload == nullptr ||
                (payload->Size() != kForwardPortRecordSize && payload->Size() != kForwardPortRangeRecordSize)) {
                VEYRA_TRACE(logging::eLogWarning, "Forward port rule data was invalid");
            } else if (!ReadForwardPortRecord(payload, rule)) {
                VEYRA_TRACE(logging::eLogWarning, "Invalid action(%d) sent for eAddForwardPortRule",
                            static_cast<int>(payload->Get32bitField(0, false)));
            } else if (m_forwardPortReplacement) {
                m_forwardPortReplacement->push_back(*payload);
            } else {
                AddForwardPortRange(*payload);
            }
            break;
        }
        case eClearForwardPortRules:
            if (m_inGroup)
                m_forwardPortReplacement.emplace();
            else
                ClearForwardPortRanges(true);
            break;
        case eAddIPBypassRule:
            VEYRA_TRACE(logging::eLogNotice, "Add IP bypass rule");
            if (CheckIpRule(payload, RuleAction::Bypass, "IP bypass rule data was invalid", "eAddIPBypassRule"))
                AddNetBypass(*payload);
            break;
        case eClearIPByassRules:
            ClearNetBypass();
            break;
        case eRemoveIPBypassRule:
            VEYRA_TRACE(logging::eLogNotice, "Remove IP bypass rule");
            if (CheckIpRule(payload, RuleAction::Bypass, "IP bypass rule data was invalid", "eRemoveIPBypassRule"))
                RemoveNetBypass(*payload);
            break;
        case eAddIPAlwaysTunnelRule:
            VEYRA_TRACE(logging::eLogNotice, "Add IP always tunnel rule");
            if (CheckIpRule(payload, RuleAction::AlwaysTunnel, "IP always tunnel rule data was invalid",
                            "eAddAlwaysTunnelRule"))
                AddAlwaysTunnel(*payload);
            break;
        case eClearIPAlwaysTunnelRules:
            ClearAlwaysTunnel();
            ClearAlwaysTunnelTrie();
            break;
        case eClearDomainBypass:
            ClearDomainBypass();
            break;
        case eRemoveDomainBypass: {
            std::vector<IpAddr> addresses;
            if (!ReadRemoveDomainBypass(payload, addresses)) {
                VEYRA_TRACE(logging::eLogWarning, "Remove domain bypass data was invalid");
                break;
            }
            for (const auto& address : addresses) RemoveDomainBypass(address);
            break;
        }
        case eAddLocalSegmentRule:
            if (CheckIpRule(payload, RuleAction::LocalSegment, "local segment data was invalid", "eLocalSegment"))
                AddLocalSegment(*payload);
            break;
        case eClearLocalSegment:
            ClearLocalSegments();
            break;
        case eAddIPInterceptRule:
            VEYRA_TRACE(logging::eLogNotice, "Add IP intercept rule");
            if (CheckIpRule(payload, RuleAction::Intercept, "IP intercept rule data was invalid",
                            "eAddIPInterceptRule"))
                AddIPIntercept(*payload);
            break;
        case eRemoveIPInterceptRule:
            VEYRA_TRACE(logging::eLogNotice, "Remove IP intercept rule");
            if (CheckIpRule(payload, RuleAction::Intercept, "IP intercept rule data was invalid",
                            "eRemoveIPInterceptRule"))
                RemoveIPIntercept(*payload);
            break;
        case eClearIPInterceptRules:
            ClearIPIntercept();
            break;
        case eSetDriverOperationMode: {
            uint8_t mode = 0;
            if (!ReadDriverOperationMode(payload, mode)) {
                VEYRA_TRACE(logging::eLogError, "Set driver operation mode failed because mode was invalid");
                break;
            }
            SetDriverOperationMode(mode);
            break;
        }
        case eRoutingDecision: {
            RoutingDecisionAnswer answer;
            if (!ReadRoutingDecision(payload, answer)) return LogRefused(command, payload), result;
            RoutingDecision(answer.requestId, answer.bypass, answer.alwaysTunnel, answer.neverResolve);
            break;
        }
        case eClearSplitDns:
            ClearSplitDns();
            break;
        case eSplitDns: {
            SplitDnsRecord record;
            if (!ReadSplitDns(payload, record)) {
                VEYRA_TRACE(logging::eLogWarning, "SplitDns was invalid");
                break;
            }
            AddSplitDns(*payload);
            break;
        }
        case eExemptSplitDns: {
            SplitDnsRecord record;
            if (!ReadSplitDns(payload, record)) {
                VEYRA_TRACE(logging::eLogWarning, "ExemptSplitDns was invalid");
                break;
            }
            AddExemptSplitDns(*payload);
            break;
        }
        case eSetSendAllTraffic:
            if (!ReadFlag(payload, flag)) return LogRefused(command, payload), result;
            SetSendAllTraffic(flag);
            break;
        case ePIDBypassDecision: {
            PidBypassDecision decision;
            if (!ReadPidBypassDecision(payload, decision)) return LogRefused(command, payload), result;
            PIDBypassDecision(decision.endpoint.pid, decision.endpoint.address, decision.endpoint.port,
                              decision.bypass);
            break;
        }
        case eSetAuthenticated:
            if (!ReadFlag(payload, flag)) return LogRefused(command, payload), result;
            SetAuthenticated(flag);
            break;
        case eSetInterceptMode:
            if (!ReadFlag(payload, flag)) return LogRefused(command, payload), result;
            SetInterceptMode(flag);
            break;
        case eRemovePIDBypass: {
            PidEndpoint endpoint;
            if (!ReadPidEndpoint(payload, endpoint)) return LogRefused(command, payload), result;
            RemovePidBypass(endpoint.pid, endpoint.address, endpoint.port);
            break;
        }
        case eSetDriverUnload:
            if (!ReadFlag(payload, flag)) return LogRefused(command, payload), result;
            SetDriverUnload(flag);
            break;
        case eDisableZTNA:
            if (!ReadFlag(payload, flag)) return LogRefused(command, payload), result;
            SetDisableZTNA(flag);
            break;
        case eSetLogRoutingDecision:
            if (!ReadFlag(payload, flag)) return LogRefused(command, payload), result;
            SetLogRoutingDecision(flag);
            break;
        case eProxiesInfo:
            // Fewer bytes than one record empty the list; the relay takes whole records only.
            if (payload == nullptr) {
                const util::AutoBuffer none;
                AddKnownProxies(none);
            } else {
                AddKnownProxies(*payload);
            }
            break;
        case eSetVeyrClientProxyPort: {
            uint16_t port = 0;
            if (!ReadClientProxyPort(payload, port)) return LogRefused(command, payload), result;
            SetVeyrClientProxyPort(port);
            if (port != 0) (void)ChangeTunnelSettings(true);
            break;
        }
        case eForgetDomainAddresses: {
            std::vector<std::string> domains;
            if (!ReadForgetDomainAddresses(payload, domains)) return LogRefused(command, payload), result;
            ForgetDomainAddresses(domains);
            break;
        }
        case eKeepDomainAddresses: {
            std::vector<std::string> domains;
            bool more = false;
            if (!ReadForgetDomainAddresses(payload, domains, &more)) return LogRefused(command, payload), result;
            KeepDomainAddresses(domains, !more);
            break;
        }
        case eResetTunnelledFlows: {
            std::optional<uint32_t> uid;
            std::vector<uint32_t> keep;
            if (!ReadTunnelledFlowsReset(payload, uid, keep)) return LogRefused(command, payload), result;
            ResetTunnelledFlows(uid, keep);
            break;
        }
        case eSetTunnelMtu: {
            uint16_t mtu = 0;
            if (!ReadTunnelMtu(payload, mtu) || mtu == 0) return LogRefused(command, payload), result;
            SetTunnelMtu(mtu);
            break;
        }
        case eServiceDomainBypass: {
            std::string text;
            if (!ReadServiceDomainBypass(payload, text)) return LogRefused(command, payload), result;
            AddServiceDomainBypass(*payload);
            break;
        }
        case eNetworkChanged:
            VEYRA_TRACE(logging::eLogDebug, "eNetworkChanged seen on queue");
            break;
        case eCSSettingChanged:
            CSSettingChanged();
            break;
        default:
            VEYRA_TRACE(logging::eLogWarning, "Unknown command (%d) on queue", static_cast<int>(command));
            break;
    }
    return result;
}

void CommandRelay::BeginCommandGroup() {
    m_inGroup = true;
    m_forwardPortReplacement.reset();
}

void CommandRelay::EndCommandGroup() {
    m_inGroup = false;
    if (!m_forwardPortReplacement) return;
    const std::vector<util::AutoBuffer> rules = std::move(*m_forwardPortReplacement);
    m_forwardPortReplacement.reset();
    ReplaceForwardPortRanges(rules);
}

}  // namespace veyra::kcomm
