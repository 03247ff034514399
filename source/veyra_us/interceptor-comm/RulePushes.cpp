// Rule and setting pushes to the provider side.

#include <algorithm>
#include <optional>

#include "kcomm/CommandPayloads.h"
#include "logging/DiagnosticLogUS.h"
#include "logging/TraceLog.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/preferences_us/Preferences.h"
#include "veyra_us/interceptor-comm/InterceptorCommImpl.h"

namespace veyra {

using boost::system::error_code;
using logging::eLogError;
using logging::eLogInfo;
using logging::eLogNotice;
using logging::eLogWarning;

namespace {

// Turns rule lists and settings into commands for the provider and sends them in one of two ways.
// A list that replaces another (IP rules without append, split DNS, forward ports) travels as one
// group whose first command is the clear, handed to the channel's SendCommandGroup. Additions,
// removals and single settings go command by command through SendCommand. For IP rules an action
// number selects the add and clear commands from a table, and an action outside it is refused
// before anything is sent. Groups hold plain pointers to payloads, so the payloads must outlive
// the send.
struct ActionCommands {
    int32_t action;
    kcomm::Command add;
    kcomm::Command clear;
};

// Each row pairs the add and the clear command of one list. SendIPRules puts both in the same
// group, so a row whose two commands belonged to different lists would clear one list and fill
// another. Numbers absent here, such as 1 to 3, make the senders return eInvalidParameter.
constexpr ActionCommands kActions[] = {
    {0, kcomm::eAddIPBypassRule, kcomm::eClearIPByassRules},
    {4, kcomm::eAddIPAlwaysTunnelRule, kcomm::eClearIPAlwaysTunnelRules},
    {5, kcomm::eAddMarkIPRule, kcomm::eClearMarkIPRules},
    {6, kcomm::eAddLocalSegmentRule, kcomm::eClearLocalSegment},
    {7, kcomm::eAddIPInterceptRule, kcomm::eClearIPInterceptRules},
};

// The result points into the constant table, so it stays valid for the life of the process and
// needs no release. Null means the action has no IP list, which the callers check before using the
// entry.
const ActionCommands* FindAction(int32_t action) {
    for (const auto& entry : kActions)
        if (entry.action == action) return &entry;
    return nullptr;
}

// Used for a full queue alone; other send failures get just the trace line from WarnSendFailure.
void QueueFullDiagnosticLine(const std::string& address, unsigned prefix) {
    try {
        logging::DiagnosticLogUS::Instance().Log(
            true, "SendCommand failed, queue was full, bypass rule not sent: ip %s, mask %u", address.c_str(), prefix);
    } catch (const std::exception&) {
        // No diagnostic log in this process: the trace line stands alone.
    }
}

// Counterpart of QueueFullDiagnosticLine for a whole replacement: the group failed as one, so a
// single line with the count stands for all its rules.
void QueueFullListDiagnosticLine(int32_t action, unsigned rules) {
    try {
        logging::DiagnosticLogUS::Instance().Log(
            true, "SendCommand failed, queue was full, %u rules for action %d not sent, the rules in force stay", rules,
            static_cast<int>(action));
    } catch (const std::exception&) {
        // No diagnostic log in this process: the trace line stands alone.
    }
}

// Reads the address back out of a finished record, at offset 4, for the log lines. The size check
// comes first so that a short record gives an empty text instead of a read past its end.
std::string RuleAddress(const util::AutoBuffer& rule) {
    if (rule.Size() < kcomm::kIpRuleRecordSize) return {};
    return util::IP::IpAddrToString(rule.DeserializeIpAddr(4));
}

// The prefix length is the byte at offset 21. A short record gives 0, so a mask of 0 in the log
// can mean either a real /0 rule or a record that was cut short.
unsigned RulePrefix(const util::AutoBuffer& rule) {
    return rule.Size() < kcomm::kIpRuleRecordSize ? 0u : rule.Get8bitField(21);
}

// Whole seconds, cut off and not rounded: 1999 ms gives 1. The start must not lie after now, or
// the negative count would wrap to a huge unsigned number.
uint32_t SecondsSince(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now) {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
}

}  // namespace

// Builds the record and sends nothing; the caller passes the result on to one of the senders. Null
// means a refused address or prefix. The action is written into the record unchecked here, since
// the lookup in kActions happens at sending time.
std::shared_ptr<util::AutoBuffer> InterceptorCommImpl::AddIPRule(const util::IP::IpAddr_t& address, uint8_t prefixBits,
                                                                 int32_t action) {
    if (address.version != 4 && address.version != 6) return nullptr;
    // The limit depends on the family: /33 is refused for IPv4 but accepted for IPv6, where 128 is
    // the highest. A prefix of 0 passes for both.
    if (prefixBits > (address.version == 4 ? 32 : 128)) return nullptr;
    kcomm::IpRuleRecord record;
    record.action = static_cast<config::RuleAction>(action);
    record.address = address;
    record.prefixBits = prefixBits;
    return std::make_shared<util::AutoBuffer>(kcomm::MakeIpRuleRecord(record));
}

// Empties one list and leaves it empty until rules are sent again. To swap a list without that
// gap, use SendIPRules with append false, which groups the clear with the new rules.
error_code InterceptorCommImpl::SendClearIPRules(int32_t action) {
    const auto* entry = FindAction(action);
    if (entry == nullptr) {
        VEYRA_TRACE(eLogWarning, "Rule action %s for clearing Ip rules is invalid", std::to_string(action).c_str());
        return util::MakeErrorCode(util::eInvalidParameter);
    }
    VEYRA_TRACE(eLogNotice, "Sending request to clear ip rules for %s", std::to_string(action).c_str());
    return SendCommand(entry->clear, nullptr);
}

// Sends one rule once, without a retry; the append path of SendIPRules wraps it in its own retry
// loop.
error_code InterceptorCommImpl::SendIpRule(int32_t action, const std::shared_ptr<util::AutoBuffer>& rule) {
    const auto* entry = FindAction(action);
    if (entry == nullptr) {
        VEYRA_TRACE(eLogWarning, "Rule action %s for Ip rules is invalid", std::to_string(action).c_str());
        return util::MakeErrorCode(util::eInvalidParameter);
    }
    // A missing or empty record is refused here, so an add command never leaves this method
    // without a payload.
    if (!rule || rule->Empty()) {
        VEYRA_TRACE(eLogError, "pData is empty for action %s", std::to_string(action).c_str());
        return util::MakeErrorCode(util::eInvalidParameter);
    }
    return SendCommand(entry->add, rule.get());
}

// Separates a full queue, where the lost rule is named by address and mask and also goes to the
// diagnostic log, from other errors, where the error's own message is enough. It reports only;
// going on or giving up is left to the caller.
void InterceptorCommImpl::WarnSendFailure(const error_code& error, const util::AutoBuffer& rule) {
    if (error == util::MakeErrorCode(util::eCommandQueueFull)) {
        const std::string address = RuleAddress(rule);
        VEYRA_TRACE(eLogWarning, "SendCommand failed, queue was full, bypass rule not sent: ip %s, mask %u",
                    address.c_str(), RulePrefix(rule));
        QueueFullDiagnosticLine(address, RulePrefix(rule));
    } else {
        VEYRA_TRACE(eLogWarning, "SendCommand failed: %s", error.message().c_str());
    }
}

// With append false the provider's list is replaced as a unit; with append true the rules are
// added one by one to what is there. Bad rules are skipped and do not stop the rest, so an error
// result does not mean that nothing was sent: of three rules with one null, two can be in force
// while eInvalidParameter is returned.
error_code InterceptorCommImpl::SendIPRules(const RuleList& rules, bool append, bool interceptMode, int32_t action) {
    const auto* entry = FindAction(action);
    if (entry == nullptr) {
        VEYRA_TRACE(eLogWarning, "Rule action %s for Ip rules is invalid", std::to_string(action).c_str());
        return util::MakeErrorCode(util::eInvalidParameter);
    }
    const auto start = Now();
    unsigned sent = 0;
    error_code result;
    if (!append) {
        // The clear and the rules as one group: the provider replaces the list in one step, so no
        // flow is decided against an empty or part-filled list (a flow to an intercepted address
        // would pass in clear meanwhile, also in fail-closed mode).
        VEYRA_TRACE(eLogNotice, "Sending request to clear ip rules for %s", std::to_string(action).c_str());
        // The clear is in the group from the start, so an empty rule list still sends a group and
        // empties the provider's list.
        kcomm::KCommBase::CommandGroup group{{entry->clear, nullptr}};
        group.reserve(rules.size() + 1);
        // Counts the caller's rules alone, without the clear and the connect list, so that the log
        // lines speak of the list that was passed in.
        unsigned rulesInGroup = 0;
        for (const auto& rule : rules) {
            if (!rule || rule->Empty()) {
                VEYRA_TRACE(eLogError, "pData is empty for action %s", std::to_string(action).c_str());
                result = util::MakeErrorCode(util::eInvalidParameter);
                continue;
            }
            // The group keeps the raw pointer; the shared pointers in the caller's list keep the
            // records alive until the send is done.
            group.emplace_back(entry->add, rule.get());
            ++rulesInGroup;
        }
        // The connect list goes with the bypass list, in the same step.
        std::optional<RuleList> connectList;
        // Connect-list addresses are sent with the same add command as action 0, so clearing that
        // list removes them too and they have to be put back in the same group. The optional is
        // declared outside this condition because the group points to its records until
        // SendCommandGroup returns. In intercept mode they are left out.
        if (action == 0 && !interceptMode) connectList = ConnectListRules();
        if (connectList)
            for (const auto& rule : *connectList) group.emplace_back(kcomm::eAddIPBypassRule, rule.get());
        // Without a channel the error is eNotInitialized and takes the same path as a failed send.
        const error_code error =
            m_deps.channel ? m_deps.channel->SendCommandGroup(group) : util::MakeErrorCode(util::eNotInitialized);
        if (!error) {
            // The group counts as all or nothing: sent becomes the full count on success and stays
            // 0 on failure.
            sent = rulesInGroup;
        } else {
            const bool full = error == util::MakeErrorCode(util::eCommandQueueFull);
            VEYRA_TRACE(eLogError, "SendCommand failed%s, %u rules for action %s not sent, the rules in force stay: %s",
                        full ? ", queue was full" : "", rulesInGroup, std::to_string(action).c_str(),
                        error.message().c_str());
            if (full) QueueFullListDiagnosticLine(action, rulesInGroup);
            // A failed group replaces an eInvalidParameter noted earlier for a skipped rule, since
            // now none of the rules went out.
            result = error;
        }
        VEYRA_TRACE(eLogNotice, "%u bypass rules sent. Took %u seconds.", sent, SecondsSince(start, Now()));
        if (connectList && !error)
            VEYRA_TRACE(eLogInfo, "%u IPs from connect list included in IP bypass list",
                        static_cast<unsigned>(connectList->size()));
        return result;
    }
    // Rules already accepted stay in force when a later one fails; there is no rollback on this
    // path.
    for (const auto& rule : rules) {
        if (!rule || rule->Empty()) {
            VEYRA_TRACE(eLogError, "pData is empty for action %s", std::to_string(action).c_str());
            result = util::MakeErrorCode(util::eInvalidParameter);
            continue;
        }
        error_code error;
        // Only a full queue is worth waiting for, so any other outcome ends the loop at once. Four
        // attempts with 5 ms before the second, third and fourth add up to 15 ms of sleep for one
        // rule; with 100 rules and a queue that stays full, that is 1.5 seconds.
        for (int attempt = 1; attempt <= 4; ++attempt) {
            if (attempt > 1) Sleep(std::chrono::milliseconds(5));
            error = SendIpRule(action, rule);
            if (error != util::MakeErrorCode(util::eCommandQueueFull)) break;
        }
        if (!error) {
            ++sent;
        } else {
            WarnSendFailure(error, *rule);
            // The last error wins, and the loop goes on to the next rule.
            result = error;
        }
    }
    VEYRA_TRACE(eLogNotice, "%u bypass rules sent. Took %u seconds.", sent, SecondsSince(start, Now()));
    return result;
}

// An empty optional means the connect list could not be had: no peers, no component, or one that
// reports an error. An empty list means it was read and gave no rules. The callers log a count
// only in the second case.
std::optional<InterceptorCommImpl::RuleList> InterceptorCommImpl::ConnectListRules() {
    auto tolk = m_deps.peers ? m_deps.peers->GetTolkComm() : nullptr;
    if (!tolk || tolk->GetLastError()) return std::nullopt;
    RuleList rules;
    for (const auto& address : tolk->GetConnectList()) {
        // Each address becomes a single-host rule, /32 or /128, for action 0. An address of
        // neither family gets 128 here, is refused by AddIPRule and is then logged and skipped.
        auto rule = AddIPRule(address, address.version == 4 ? 32 : 128, 0);
        const std::string text = util::IP::IpAddrToString(address);
        if (!rule) {
            VEYRA_TRACE(eLogError, "Failed to add bypass rule for %s (%d)", text.c_str(),
                        static_cast<int>(util::eInvalidParameter));
            continue;
        }
        VEYRA_TRACE(eLogInfo, "%s from CL added to IP bypass list", text.c_str());
        rules.push_back(std::move(rule));
    }
    return rules;
}

// Adds the connect list to the bypass rules in force without clearing them. Each rule is sent
// once, and a failure is logged without stopping the others.
void InterceptorCommImpl::AddConnectListToIPBypasses() {
    const std::optional<RuleList> found = ConnectListRules();
    if (!found) return;
    const RuleList& rules = *found;
    for (const auto& rule : rules) {
        if (const auto error = SendCommand(kcomm::eAddIPBypassRule, rule.get())) WarnSendFailure(error, *rule);
    }
    VEYRA_TRACE(eLogInfo, "%u IPs from connect list included in IP bypass list", static_cast<unsigned>(rules.size()));
}

// Works on the bypass list alone, as the command is fixed and no action is passed. Failed removals
// are logged and not retried, and the final count covers only commands that were accepted.
void InterceptorCommImpl::SendRemoveIPBypassRules(const RuleList& rules) {
    const auto start = Now();
    unsigned sent = 0;
    for (const auto& rule : rules) {
        if (!rule) continue;
        if (const auto error = SendCommand(kcomm::eRemoveIPBypassRule, rule.get())) {
            WarnSendFailure(error, *rule);
        } else {
            ++sent;
        }
    }
    VEYRA_TRACE(eLogNotice, "%u remove bypass rules sent. Took %u seconds.", sent, SecondsSince(start, Now()));
}

void InterceptorCommImpl::SendClearDomainBypass() {
    VEYRA_TRACE(eLogNotice, "Sending request to clear domain bypass");
    (void)SendCommand(kcomm::eClearDomainBypass, nullptr);
}

// Works in two steps: first the provider is told to forget the domains by name, then the addresses
// this side has cached for them are removed explicitly.
void InterceptorCommImpl::SendRemoveDomainBypass(const std::vector<std::string>& domains) {
    VEYRA_TRACE(eLogNotice, "Sending request to remove domain bypass");
    // Every address the provider learned for them, whatever this cache still holds of them.
    if (!domains.empty()) {
        for (const auto& forget : kcomm::MakeForgetDomainAddresses(domains))
            (void)SendCommand(kcomm::eForgetDomainAddresses, &forget);
    }
    std::vector<util::IP::IpAddr_t> addresses;
    for (const auto& domain : domains) {
        std::vector<util::IP::IpAddr_t> cached;
        // Asks the cache only (resolve is false), so removing a domain never starts a DNS look-up.
        // IPv6 addresses are filtered out, and a domain that is not cached adds nothing.
        GetAddrsForDomain(domain, cached, false, true);
        addresses.insert(addresses.end(), cached.begin(), cached.end());
    }
    // With nothing cached the second command is dropped; the forget commands above have already
    // gone out.
    if (addresses.empty()) return;
    const auto payload = kcomm::MakeRemoveDomainBypass(addresses);
    (void)SendCommand(kcomm::eRemoveDomainBypass, &payload);
}

// Shares the payload builder with the forget command, so the command code alone tells the provider
// whether to keep or to forget the named domains.
void InterceptorCommImpl::SendKeepDomainBypass(const std::vector<std::string>& domains) {
    for (const auto& payload : kcomm::MakeForgetDomainAddresses(domains))
        (void)SendCommand(kcomm::eKeepDomainAddresses, &payload);
}

void InterceptorCommImpl::SendClearSplitDns() {
    VEYRA_TRACE(eLogNotice, "Sending request to clear split Dns bypass rules");
    (void)SendCommand(kcomm::eClearSplitDns, nullptr);
}

// Adds one entry to the table in force. SendSplitDnsList is the one that replaces the table.
void InterceptorCommImpl::SendSplitDns(const std::string& domain, const util::IP::IpAddr_t& address) {
    const auto payload = kcomm::MakeSplitDns({address, domain});
    (void)SendCommand(kcomm::eSplitDns, &payload);
}

void InterceptorCommImpl::SendSplitDnsList(const std::vector<std::pair<std::string, util::IP::IpAddr_t>>& entries) {
    // The clear and the domains as one group: no DNS request is steered by an empty or part-filled
    // table meanwhile.
    VEYRA_TRACE(eLogNotice, "Sending request to clear split Dns bypass rules");
    // All payloads are built before the first pointer to one is taken, because a vector that grows
    // moves its elements. It must also live until SendCommandGroup returns.
    std::vector<util::AutoBuffer> payloads;
    payloads.reserve(entries.size());
    for (const auto& [domain, address] : entries) payloads.push_back(kcomm::MakeSplitDns({address, domain}));
    // With no entries the group is just the clear, which empties the table.
    kcomm::KCommBase::CommandGroup group{{kcomm::eClearSplitDns, nullptr}};
    for (const auto& payload : payloads) group.emplace_back(kcomm::eSplitDns, &payload);
    if (!m_deps.channel) return;
    if (const auto error = m_deps.channel->SendCommandGroup(group))
        VEYRA_TRACE(eLogError, "Sending the %zu split Dns rules failed, the rules in force stay: %s", entries.size(),
                    error.message().c_str());
}

// Exempts the always-tunnel and the bypass domains from split DNS, one command per domain. Without
// a bypass component there is no list to read and nothing is sent.
void InterceptorCommImpl::SendExemptSplitDnsDomains() {
    auto bypass = m_deps.peers ? m_deps.peers->GetBypassComponent() : nullptr;
    if (!bypass) return;
    // The payload has an address field but an exemption is about the domain, so a fixed address
    // from a range reserved for documentation fills it.
    const util::IP::IpAddr_t placeholder(boost::asio::ip::make_address("192.0.2.0"));
    for (const auto& domain : bypass->GetAlwaysTunnelDomains()) SendExemptSplitDns(domain, placeholder);
    for (const auto& domain : bypass->GetBypassDomains()) SendExemptSplitDns(domain, placeholder);
}

// Same payload layout as SendSplitDns; the command code is what makes it an exemption.
void InterceptorCommImpl::SendExemptSplitDns(const std::string& domain, const util::IP::IpAddr_t& address) {
    const auto payload = kcomm::MakeSplitDns({address, domain});
    (void)SendCommand(kcomm::eExemptSplitDns, &payload);
}

// All ports travel in one payload. The command adds, and no clear is sent before it.
void InterceptorCommImpl::SendBypassPorts(const std::vector<uint16_t>& ports) {
    const auto payload = kcomm::MakeBypassPorts(ports);
    (void)SendCommand(kcomm::eAddBypassPorts, &payload);
}

void InterceptorCommImpl::SendSetInterceptMode(bool intercept) {
    const auto payload = kcomm::MakeFlag(intercept);
    (void)SendCommand(kcomm::eSetInterceptMode, &payload);
}

void InterceptorCommImpl::SendDisableZTNA(const std::string& value) {
    const auto payload = kcomm::MakeFlag(util::StringToBool(value));
    (void)SendCommand(kcomm::eDisableZTNA, &payload);
}

void InterceptorCommImpl::SendSetAuthenticated(bool authenticated) {
    const auto payload = kcomm::MakeFlag(authenticated);
    (void)SendCommand(kcomm::eSetAuthenticated, &payload);
}

void InterceptorCommImpl::SendTunnelMtu(uint16_t mtu) {
    const auto payload = kcomm::MakeTunnelMtu(mtu);
    (void)SendCommand(kcomm::eSetTunnelMtu, &payload);
}

void InterceptorCommImpl::SendResetTunnelledFlows(std::optional<uint32_t> uid, const std::vector<uint32_t>& keep) {
    const auto payload = kcomm::MakeTunnelledFlowsReset(uid, keep);
    // An empty payload means there is nothing to reset, so no command is sent.
    if (payload.Empty()) return;
    (void)SendCommand(kcomm::eResetTunnelledFlows, &payload);
}

// Unlike the setting pushes above, this one hands the send result back, so the caller can react to
// a failure.
error_code InterceptorCommImpl::SendServiceDomainBypass(const std::string& host) {
    const auto payload = kcomm::MakeServiceDomainBypass(host);
    return SendCommand(kcomm::eServiceDomainBypass, &payload);
}

// Replaces the local segments in two places: the bypass component's own list and the provider's
// list for action 6. Text that does not parse as address and mask is skipped in both.
void InterceptorCommImpl::SendLocalSegmentsToKern_dsk(const std::vector<std::string>& segments) {
    // Held to the end, so that two changes arriving together cannot mix their segments in the
    // bypass component or reach the provider in a different order.
    std::lock_guard lock(m_localSegmentLock);
    auto bypass = m_deps.peers ? m_deps.peers->GetBypassComponent() : nullptr;
    if (bypass) bypass->ClearLocalSegments();
    RuleList rules;
    for (const auto& text : segments) {
        util::IP::IpAddr_t address;
        uint8_t prefix = 0;
        if (!util::IP::ParseIpAddressAndMask(text, address, prefix)) continue;
        if (auto rule = AddIPRule(address, prefix, 6)) {
            rules.push_back(std::move(rule));
        } else {
            VEYRA_TRACE(eLogError, "localSegment alloc failure");
        }
        if (bypass) bypass->AddLocalSegment(address, prefix);
    }
    // With the setting off, only the provider's rules are dropped. SendIPRules still runs with the
    // empty list and sends the clear, so segments pushed earlier do not stay in force; the bypass
    // component keeps its list.
    if (!BoolConfig("sacPreferLocalNetwork", true)) rules.clear();
    (void)SendIPRules(rules, false, false, 6);
}

void InterceptorCommImpl::Handle(const util::LocalSegmentHandler_dsk::EventType& segments) {
    VEYRA_TRACE(eLogInfo, "Local segment changed, sending to kernel");
    SendLocalSegmentsToKern_dsk(std::vector<std::string>(segments.begin(), segments.end()));
}

// Null rules are skipped, and an event without rules sends only the clear, which removes the
// forward ports. The group points into the event's records, which live through this call.
void InterceptorCommImpl::Handle(const config::ForwardPortHandler::EventType& rules) {
    // The clear and the rules as one group: the provider puts the new forward ports in force at
    // once, and no flow is decided between the clear and the rules (it would pass, undecided).
    VEYRA_TRACE(eLogNotice, "Sending request to clear forward port rules");
    kcomm::KCommBase::CommandGroup group{{kcomm::eClearForwardPortRules, nullptr}};
    for (const auto& rule : rules) {
        if (!rule) continue;
        VEYRA_TRACE(eLogNotice, "Sending forward port rule");
        group.emplace_back(kcomm::eAddForwardPortRule, rule.get());
    }
    if (!m_deps.channel) return;
    if (const auto error = m_deps.channel->SendCommandGroup(group))
        VEYRA_TRACE(eLogError, "Sending the forward port rules failed: %s", error.message().c_str());
}

// A bare notification: the event's content is not passed on.
void InterceptorCommImpl::Handle(const config::CSSettingsHandler::EventType&) {
    VEYRA_TRACE(eLogInfo, "CS settings changed, sending notification to kernel");
    (void)SendCommand(kcomm::eCSSettingChanged, nullptr);
}

}  // namespace veyra
