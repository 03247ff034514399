/*
 * Turns commands from the core into calls of the relay's virtual operations, after checking the
 * payload where one is needed. Outside a group, a clear, add or remove of a rule list acts at
 * once. Between BeginCommandGroup and EndCommandGroup, a clear opens a held replacement instead,
 * later adds and removes for that list edit it, and the end puts the replacements in force in the
 * order of their first clears. An add with no clear before it in the group still acts at once. The
 * held state has no lock here, so begin, commands and end must run on one thread.
 */
#include "kcomm/CommandRelay.h"

#include <vector>

#include "logging/PacketTrace.h"
#include "logging/TraceLog.h"
#include "util/packet_us/PacketHeaders.h"

namespace veyra::kcomm {
namespace {

using config::RuleAction;

// A missing payload counts as 0 bytes, so a refusal can be logged without a buffer to ask.
uint32_t SizeOf(const util::AutoBuffer* payload) { return payload == nullptr ? 0 : payload->Size(); }

// Used on the left of a comma in the dispatcher's return statements: the line is logged first,
// then the untouched result is returned. A refused payload therefore reaches the caller as
// success.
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
    // A readable record with another list's action is refused too. A Bypass record sent with
    // eAddMarkIPRule stops here, so it enters neither the mark list nor its held replacement.
    if (rule.action != expected) {
        VEYRA_TRACE(logging::eLogWarning, "Invalid action(%d) sent for %s", static_cast<int>(rule.action), commandText);
        return false;
    }
    return true;
}

}  // namespace

// The rule list cases share one pattern: check the payload, offer the rule to the list's
// replacement, and call the operation directly when no replacement is held. The order of the &&
// operands matters, as a refused rule must not get as far as AddToReplacement or
// RemoveFromReplacement.
boost::system::error_code CommandRelay::HandleAvailableCmd(Command command, const util::AutoBuffer* payload) {
    boost::system::error_code result;
    VEYRA_TRACE_PACKET(logging::eLogDebug, "CommandRelay received command %d (%s)", static_cast<int>(command),
                       CommandName(command));
    // Shared by the on/off cases, each of which fills it through ReadFlag before use. It stands
    // before the switch because C++ forbids a jump to a case label past an initialized variable in
    // the same scope; cases with locals of their own have braces for that reason.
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
            // The parsed ports serve as the check alone; the operation receives the payload
            // itself.
            if (!ReadBypassPorts(payload, ports)) {
                VEYRA_TRACE(logging::eLogWarning, "bypass port data was invalid");
                break;
            }
            AddBypassPorts(*payload);
            break;
        }
        case eClearMarkIPRules:
            // In a group this leaves the marks in force untouched and opens an empty replacement.
            // If no rule follows before the group ends, the list is then replaced by an empty one.
            if (!HoldReplacement(eHeldMark)) ClearMarkIpAddrs();
            break;
        case eAddMarkIPRule:
            if (CheckIpRule(payload, RuleAction::MarkIp, "Mark Ip rule data was invalid", "eAddMarkIPRule") &&
                !AddToReplacement(eHeldMark, *payload))
                AddMarkIpAddr(*payload);
            break;
        case eHookInbound: {
            Endpoint endpoint;
            if (!ReadHookInbound(payload, endpoint)) return LogRefused(command, payload), result;
            // The intercept is added before the reply goes out, so it is already registered when
            // the other side hears of it. A failed send does not take it back; the error is
            // returned to the caller.
            AddInboundIntercept(endpoint.address, endpoint.port);
            result = SendCommand(eHookInbound, payload);
            if (result) VEYRA_TRACE(logging::eLogError, "Sending eHookInbound reply up to service failed");
            break;
        }
        case eAddForwardPortRule: {
            VEYRA_TRACE(logging::eLogNotice, "Add forward port rule");
            ForwardPortRecord rule;
            // The size is tested before the record is read, which separates the two log lines: a
            // wrong size is reported as invalid data, and a record of a valid size that the reader
            // rejects is reported by its action. It also means that the action field is fetched
            // from a payload that is present and has one of the two record sizes.
            if (payload == nullptr ||
                (payload->Size() != kForwardPortRecordSize && payload->Size() != kForwardPortRangeRecordSize)) {
                VEYRA_TRACE(logging::eLogWarning, "Forward port rule data was invalid");
            } else if (!ReadForwardPortRecord(payload, rule)) {
                VEYRA_TRACE(logging::eLogWarning, "Invalid action(%d) sent for eAddForwardPortRule",
                            static_cast<int>(payload->Get32bitField(0, false)));
            } else if (!AddToReplacement(eHeldForwardPorts, *payload)) {
                AddForwardPortRange(*payload);
            }
            break;
        }
        case eClearForwardPortRules:
            if (!HoldReplacement(eHeldForwardPorts)) ClearForwardPortRanges(true);
            break;
        case eAddIPBypassRule:
            VEYRA_TRACE(logging::eLogNotice, "Add IP bypass rule");
            if (CheckIpRule(payload, RuleAction::Bypass, "IP bypass rule data was invalid", "eAddIPBypassRule") &&
                !AddToReplacement(eHeldNetBypass, *payload))
                AddNetBypass(*payload);
            break;
        case eClearIPByassRules:
            if (!HoldReplacement(eHeldNetBypass)) ClearNetBypass();
            break;
        case eRemoveIPBypassRule:
            VEYRA_TRACE(logging::eLogNotice, "Remove IP bypass rule");
            // With a replacement held, the rule is taken out of the held rules and the list in
            // force is left alone, since the end of the group replaces it anyway. Otherwise the
            // removal acts at once, in a group or not.
            if (CheckIpRule(payload, RuleAction::Bypass, "IP bypass rule data was invalid", "eRemoveIPBypassRule") &&
                !RemoveFromReplacement(eHeldNetBypass, *payload))
                RemoveNetBypass(*payload);
            break;
        case eAddIPAlwaysTunnelRule:
            VEYRA_TRACE(logging::eLogNotice, "Add IP always tunnel rule");
            if (CheckIpRule(payload, RuleAction::AlwaysTunnel, "IP always tunnel rule data was invalid",
                            "eAddAlwaysTunnelRule") &&
                !AddToReplacement(eHeldAlwaysTunnel, *payload))
                AddAlwaysTunnel(*payload);
            break;
        case eClearIPAlwaysTunnelRules:
            // One hold stands for both clears below. PutInForce makes up for them at the end of
            // the group: it calls ClearAlwaysTunnel itself and leaves the trie to ReplaceIpRules.
            if (HoldReplacement(eHeldAlwaysTunnel)) break;
            ClearAlwaysTunnel();
            ClearAlwaysTunnelTrie();
            break;
        case eClearDomainBypass:
            // Domain bypass has no held list, so this clear and the removals below act at once
            // even within a group.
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
            if (CheckIpRule(payload, RuleAction::LocalSegment, "local segment data was invalid", "eLocalSegment") &&
                !AddToReplacement(eHeldLocalSegments, *payload))
                AddLocalSegment(*payload);
            break;
        case eClearLocalSegment:
            if (!HoldReplacement(eHeldLocalSegments)) ClearLocalSegments();
            break;
        case eAddIPInterceptRule:
            VEYRA_TRACE(logging::eLogNotice, "Add IP intercept rule");
            if (CheckIpRule(payload, RuleAction::Intercept, "IP intercept rule data was invalid",
                            "eAddIPInterceptRule") &&
                !AddToReplacement(eHeldIpIntercept, *payload))
                AddIPIntercept(*payload);
            break;
        case eRemoveIPInterceptRule:
            VEYRA_TRACE(logging::eLogNotice, "Remove IP intercept rule");
            if (CheckIpRule(payload, RuleAction::Intercept, "IP intercept rule data was invalid",
                            "eRemoveIPInterceptRule") &&
                !RemoveFromReplacement(eHeldIpIntercept, *payload))
                RemoveIPIntercept(*payload);
            break;
        case eClearIPInterceptRules:
            if (!HoldReplacement(eHeldIpIntercept)) ClearIPIntercept();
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
            if (!HoldReplacement(eHeldSplitDns)) ClearSplitDns();
            break;
        case eSplitDns: {
            SplitDnsRecord record;
            if (!ReadSplitDns(payload, record)) {
                VEYRA_TRACE(logging::eLogWarning, "SplitDns was invalid");
                break;
            }
            // What is held or added is the payload, not the parsed record, because AddSplitDns and
            // ReplaceSplitDns both take buffers.
            if (!AddToReplacement(eHeldSplitDns, *payload)) AddSplitDns(*payload);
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
            // The return value tells whether the payload could be read, and the setting itself
            // lands in flag. A command that turns the setting off is thus carried out, not
            // refused.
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
                // Unlike most cases that need a payload, a null one is not refused here.
                // AddKnownProxies takes a reference, so an empty buffer stands in for it.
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
            // The port is set first, so the tunnel settings change with the new value in place.
            // Port 0 is stored as well but triggers no change: 8080 leads to both calls, 0 to the
            // first alone. The outcome of the change does not affect the command's result.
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
            // Shares its reader with eForgetDomainAddresses and also asks whether further parts
            // follow. For a list sent in three parts, more reads true, true, false, so the last
            // argument becomes false, false, true.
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
            // Zero is refused although it can be read, because SetTunnelMtu is promised a nonzero
            // value.
            if (!ReadTunnelMtu(payload, mtu) || mtu == 0) return LogRefused(command, payload), result;
            SetTunnelMtu(mtu);
            break;
        }
        case eServiceDomainBypass: {
            std::string text;
            // The text is read to validate the payload; the operation takes the buffer.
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
            // An unknown command is logged and dropped, and the caller still sees success.
            VEYRA_TRACE(logging::eLogWarning, "Unknown command (%d) on queue", static_cast<int>(command));
            break;
    }
    return result;
}

// Picks the clear and the matching add for the action, clears at once, then adds the rules in
// their given order. An empty vector leaves the list cleared.
void CommandRelay::ReplaceIpRules(RuleAction action, const std::vector<util::AutoBuffer>& rules) {
    void (CommandRelay::*add)(const util::AutoBuffer&) = nullptr;
    switch (action) {
        case RuleAction::Bypass:
            ClearNetBypass();
            add = &CommandRelay::AddNetBypass;
            break;
        case RuleAction::AlwaysTunnel:
            // Clears the trie alone. The addresses learned for always-tunnel domains are the
            // caller's part, and PutInForce clears them just before it calls this.
            ClearAlwaysTunnelTrie();
            add = &CommandRelay::AddAlwaysTunnel;
            break;
        case RuleAction::MarkIp:
            ClearMarkIpAddrs();
            add = &CommandRelay::AddMarkIpAddr;
            break;
        case RuleAction::LocalSegment:
            ClearLocalSegments();
            add = &CommandRelay::AddLocalSegment;
            break;
        case RuleAction::Intercept:
            ClearIPIntercept();
            add = &CommandRelay::AddIPIntercept;
            break;
        default:
            // An action without an IP rule list returns before anything is cleared, and before the
            // null member pointer could be called.
            return;
    }
    // A call through a pointer to a virtual member still reaches the derived class's override.
    for (const auto& rule : rules) (this->*add)(rule);
}

bool CommandRelay::HoldReplacement(HeldList list) {
    // False tells the dispatcher to clear the list in force itself.
    if (!m_inGroup) return false;
    // A second clear of the list in the group starts its replacement over.
    if (!m_replacements[list]) m_replacementOrder.push_back(list);
    // An engaged but empty vector means "cleared, no rules yet", which differs from an empty
    // optional, "not cleared in this group". For clear, add A, clear, add B, the list is entered
    // in the order once and ends up with B alone.
    m_replacements[list].emplace();
    return true;
}

bool CommandRelay::AddToReplacement(HeldList list, const util::AutoBuffer& rule) {
    // The optional decides here, not m_inGroup: a group that adds rules without clearing the list
    // first extends the list in force.
    if (!m_replacements[list]) return false;
    m_replacements[list]->push_back(rule);
    return true;
}

bool CommandRelay::RemoveFromReplacement(HeldList list, const util::AutoBuffer& rule) {
    if (!m_replacements[list]) return false;
    IpRuleRecord removed;
    // True keeps the dispatcher from trying the list in force. The dispatcher has already read
    // this record in CheckIpRule, so this is a guard.
    if (!ReadIpRuleRecord(&rule, removed)) return true;
    auto& held = *m_replacements[list];
    std::erase_if(held, [&](const util::AutoBuffer& kept) {
        IpRuleRecord record;
        return ReadIpRuleRecord(&kept, record) && record.prefixBits == removed.prefixBits &&
               record.address == removed.address;
    });
    // True even if nothing matched: the held rules are what the list will become, so there is
    // nothing left to remove elsewhere.
    return true;
}

void CommandRelay::PutInForce(HeldList list, const std::vector<util::AutoBuffer>& rules) {
    switch (list) {
        case eHeldForwardPorts:
            ReplaceForwardPortRanges(rules);
            break;
        case eHeldNetBypass:
            ReplaceIpRules(RuleAction::Bypass, rules);
            break;
        case eHeldAlwaysTunnel:
            // The clear forgets the addresses learned for always-tunnel domains too, as it does alone.
            ClearAlwaysTunnel();
            // With the trie cleared in ReplaceIpRules before the adds, both clears of
            // eClearIPAlwaysTunnelRules have been made.
            ReplaceIpRules(RuleAction::AlwaysTunnel, rules);
            break;
        case eHeldMark:
            ReplaceIpRules(RuleAction::MarkIp, rules);
            break;
        case eHeldLocalSegments:
            ReplaceIpRules(RuleAction::LocalSegment, rules);
            break;
        case eHeldIpIntercept:
            ReplaceIpRules(RuleAction::Intercept, rules);
            break;
        case eHeldSplitDns:
            ReplaceSplitDns(rules);
            break;
        // The number of lists, used to size m_replacements; HoldReplacement is not called with it.
        case eHeldLists:
            break;
    }
}

// Starts from a clean state: replacements left from a group that was not ended are dropped without
// being put in force.
void CommandRelay::BeginCommandGroup() {
    m_inGroup = true;
    for (auto& replacement : m_replacements) replacement.reset();
    m_replacementOrder.clear();
}

void CommandRelay::EndCommandGroup() {
    m_inGroup = false;
    const std::vector<HeldList> order = std::move(m_replacementOrder);
    m_replacementOrder.clear();
    for (const HeldList list : order) {
        // The dereference is valid because a list enters the order just when HoldReplacement is
        // about to engage its replacement.
        const std::vector<util::AutoBuffer> rules = std::move(*m_replacements[list]);
        // A moved-from optional stays engaged. Without the reset, a later add outside a group
        // would go into the replacement and not take effect.
        m_replacements[list].reset();
        PutInForce(list, rules);
    }
}

}  // namespace veyra::kcomm
