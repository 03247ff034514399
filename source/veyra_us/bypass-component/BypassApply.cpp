// Applying the merged routing policy: the stores of the component and the provider's rules.
#include <boost/format.hpp>
#include <unordered_set>

#include "config/routing/EndpointPolicy.h"
#include "logging/TraceLog.h"
#include "util/http_us/HttpTypes.h"
#include "util/stats-collector_us/StatsCollector.h"
#include "veyra_us/bypass-component/BypassComponent.h"
#include "veyra_us/bypass-component/BypassDiagnostics.h"
#include "veyra_us/rtstats/StatsRecords.h"

namespace veyra {

using logging::eLogError;
using logging::eLogInfo;
using logging::eLogNotice;
using logging::eLogWarning;

namespace {

// A linear scan over entries of the same address family; the first match decides.
bool ContainsAddress(const std::vector<BypassIpEndpoint>& set, const util::IP::IpAddr_t& address) {
    for (const auto& entry : set) {
        if (entry.address.version != address.version) continue;
        // A prefix of 0 is the whole family, as the routing engine takes it.
        const uint16_t full = address.version == 4 ? 32 : 128;
        // Caps the prefix at the width of the family, so 40 on an IPv4 entry is treated as 32, a
        // single host.
        const uint16_t prefix = entry.prefixLength > full ? full : entry.prefixLength;
        if (address.IsInNetwork(entry.address, prefix)) return true;
    }
    return false;
}

}  // namespace

// Applies one merged policy: the mode is chosen first, then every list goes to its own Process
// method, which replaces the matching store and, where the provider needs it, sends rules. The
// counts they return serve only the summary line at the end.
void BypassComponent::ParseBypassesJSON(bool cached) {
    MergedBypassLists lists;
    std::string unparsed;
    m_listTexts.GetMergedBypassListsFromJson(lists, unparsed);
    // Read before SetInterceptMode, so it still tells the mode of the policy applied before this
    // one.
    const bool previous = BoolConfig("interceptMode", false);

    uint32_t addressCount = 0;
    uint32_t domainCount = 0;
    // An intercept list that is present but empty still selects intercept mode; only an absent one
    // does not. A bypass list covering all of IPv4 selects it as well.
    const bool selective = lists.interceptDomains.has_value() || lists.interceptIpAddresses.has_value() ||
                           CheckForGlobalRange(lists.bypassIpAddresses);
    // The mode has to be set before the lists are processed, because the address methods read
    // "interceptMode" and pass it along with their rules.
    if (m_configCoordinator) m_configCoordinator->SetInterceptMode(selective);
    if (selective) {
        addressCount = ProcessIPSelectiveInterceptList(lists.interceptIpAddresses);
        // Both modes share the one domain store: in intercept mode it holds the domains to
        // intercept, otherwise those to bypass. The second argument says whether the mode changed:
        // going from bypass to intercept, previous is false and !previous is true, so the old
        // domains are dropped rather than compared.
        domainCount = ProcessDomainBypassList(lists.interceptDomains, !previous);
    } else {
        domainCount = ProcessDomainBypassList(lists.bypassDomains, previous);
    }
    // The bypass addresses are applied in both modes, but their count is reported only in bypass
    // mode; in intercept mode the summary shows the count of intercept addresses.
    const uint32_t bypassAddressCount = ProcessIPBypassList(lists.bypassIpAddresses);
    if (!selective) addressCount = bypassAddressCount;
    const uint32_t appCount = ProcessAppBypassList(lists.bypassExecutables);
    const uint32_t tunnelIpCount = ProcessIPTunnelList(lists.tunnelIpAddresses);
    const uint32_t markCount = ProcessMarkIpAddrList(lists.markIpAddresses);
    const uint32_t splitDnsCount = ProcessSplitDnsList(lists.splitDNS);
    const uint32_t tunnelDomainCount = ProcessDomainTunnelList(lists.tunnelDomains);
    const uint32_t neverResolveCount = ProcessNeverResolveDomainList(lists.neverResolveDomains);
    const uint32_t portCount = ProcessBypassPortsList(lists.bypassPorts);

    // What the merge did not recognise is passed on only after all lists above are in place.
    if (!unparsed.empty()) {
        VEYRA_TRACE(eLogInfo, "Processing unparsedProperties from Tolk");
        if (m_peers->HasTolkComm()) m_peers->ProcessUnparsedProperties(unparsed);
        if (m_peers->HasConnectionManager()) m_peers->NotifySendAllTraffic(BoolConfig("sendAllTraffic", false));
    }

    // The label for the summary line: "cached" wins over "all-users", which wins over the user's
    // name. An empty name, or no connection manager, gives "pre-auth".
    std::string who;
    if (cached) {
        who = "cached";
    } else if (BoolConfig("multipleConcurrentUsers", false)) {
        who = "all-users";
    } else if (m_peers->HasConnectionManager()) {
        who = m_peers->GetUserNameFromVeyr();
    }
    if (who.empty()) who = "pre-auth";
    // %2% appears twice, so the mode word is the same for both counts, as in "Routing Response
    // (cached) - IP bypass count: 3, Domain bypass count: 2".
    const std::string line =
        (boost::format("%1%IP %2% count: %3%, Domain %2% count: %4%, Executable bypass count: %5%, Split DNS count: "
                       "%6%, Tunnel IP count: %7%, Tunnel Domain Count: %8%, NeverResolve Domain Count: %9%, "
                       "MarkIpAddresses count: %10%, Bypass Ports Count: %11%") %
         ("Routing Response (" + who + ") - ") % (BoolConfig("interceptMode", false) ? "intercept" : "bypass") %
         addressCount % domainCount % appCount % splitDnsCount % tunnelIpCount % tunnelDomainCount % neverResolveCount %
         markCount % portCount)
            .str();
    // The line contains a user name, so it is passed as an argument; used as the format itself, a
    // '%' in it would be interpreted.
    BYPASS_DIAG("%s", line.c_str());
}

bool BypassComponent::CheckForGlobalRange(const std::optional<StringList>& list) {
    if (!list) return false;
    bool low = false, high = false;
    for (const std::string& entry : *list) {
        if (entry == "0.0.0.0/0") {
            VEYRA_TRACE(eLogInfo, "Found global range %s, switching to Intercept Mode", "0.0.0.0/0");
            return true;
        }
        low = low || entry == "1.1.1.1/1";
        high = high || entry == "128.1.1.1/1";
        if (low && high) {
            VEYRA_TRACE(eLogInfo, "Found global range %s and %s, switching to Intercept Mode", "1.1.1.1/1",
                        "128.1.1.1/1");
            return true;
        }
    }
    return false;
}

// Common part of the bypass and intercept address lists. It returns the accepted entries instead
// of storing them, so each caller can swap them in under its own mutex and no lock is held while
// the peers are called. The format text must take exactly one unsigned value.
std::vector<BypassIpEndpoint> BypassComponent::SendAddressRules(const std::optional<StringList>& list, int32_t action,
                                                                const char* noticeFormat) {
    config::EndpointPolicy::Rules rules;
    std::vector<BypassIpEndpoint> accepted;
    if (list) {
        for (const std::string& entry : *list) {
            util::IP::IpAddr_t address;
            uint8_t prefix = 0;
            // Entries that do not parse, or that AddIPRule turns down, are left out of both the
            // rules and the store, which therefore stay in step.
            if (!util::IP::ParseIpAddressAndMask(entry, address, prefix)) continue;
            if (config::EndpointPolicy::AddIPRule(rules, address, prefix, static_cast<config::RuleAction>(action)))
                continue;
            accepted.push_back({address, prefix});
        }
    }
    VEYRA_TRACE(eLogNotice, noticeFormat, static_cast<unsigned>(accepted.size()));
    // Sent even when no entry was accepted, so an absent or empty list still reaches the provider
    // as an empty rule set for this action.
    if (m_peers->HasInterceptorComm()) m_peers->SendIPRules(rules, BoolConfig("interceptMode", false), action);
    return accepted;
}

uint32_t BypassComponent::ProcessIPBypassList(const std::optional<StringList>& list) {
    auto accepted = SendAddressRules(list, static_cast<int32_t>(config::RuleAction::Bypass),
                                     "Sending IP bypass rules to kernel - ipbypass: %u");
    std::unique_lock lock(m_bypassIpsMutex);
    m_bypassIps = std::move(accepted);
    // The result is the length of the list as received, not of the store: three entries with one
    // malformed store two and return 3.
    return list ? static_cast<uint32_t>(list->size()) : 0;
}

uint32_t BypassComponent::ProcessIPSelectiveInterceptList(const std::optional<StringList>& list) {
    auto accepted = SendAddressRules(list, static_cast<int32_t>(config::RuleAction::Intercept),
                                     "Sending IP Selective Intercept rules to kernel - ipIntercept: %u");
    std::unique_lock lock(m_interceptIpsMutex);
    m_interceptIps = std::move(accepted);
    return list ? static_cast<uint32_t>(list->size()) : 0;
}

// Works like SendAddressRules with two differences: the store is refilled in place, and the result
// counts accepted entries only, so three entries with one malformed return 2.
uint32_t BypassComponent::ProcessIPTunnelList(const std::optional<StringList>& list) {
    config::EndpointPolicy::Rules rules;
    uint32_t count = 0;
    {
        // Held over the clear and the refill, so a reader sees the old list or the new one but
        // never a half-filled one. It is released before the peers are called.
        std::unique_lock lock(m_tunnelIpsMutex);
        m_tunnelIps.clear();
        if (list) {
            for (const std::string& entry : *list) {
                util::IP::IpAddr_t address;
                uint8_t prefix = 0;
                if (!util::IP::ParseIpAddressAndMask(entry, address, prefix)) continue;
                if (config::EndpointPolicy::AddIPRule(rules, address, prefix, config::RuleAction::AlwaysTunnel))
                    continue;
                m_tunnelIps.push_back({address, prefix});
                ++count;
            }
        }
    }
    VEYRA_TRACE(eLogNotice, "Sending IP always tunnel: %s rules to kernel", std::to_string(count).c_str());
    if (m_peers->HasInterceptorComm())
        m_peers->SendIPRules(rules, BoolConfig("interceptMode", false),
                             static_cast<int32_t>(config::RuleAction::AlwaysTunnel));
    return count;
}

uint32_t BypassComponent::ProcessDomainBypassList(const std::optional<StringList>& list, bool modeChanged) {
    const uint32_t count = list ? static_cast<uint32_t>(list->size()) : 0;
    bool flush = false;
    // An absent list, an empty list and a change of mode all wipe the store first. After a change
    // of mode the old domains have the opposite meaning, so a comparison with them would be wrong.
    if (!list || list->empty() || modeChanged) {
        {
            std::unique_lock lock(m_domainBypassMutex);
            m_domainBypass = DomainTrie();
        }
        if (m_peers->HasInterceptorComm()) m_peers->SendClearDomainBypass();
        flush = true;
    }
    if (list && !list->empty()) {
        DomainTrie next;
        for (const std::string& domain : *list) {
            if (domain.empty()) continue;
            next.Insert(domain);
            // Asks the store that is still in force, so this has to run before the new trie is
            // moved in. After a wipe every listed domain that is not a probe host counts as new.
            if (!ShouldDomainBeBypassed(domain)) {
                flush = true;
                VEYRA_TRACE(eLogNotice, "Adding domain %s to current domain bypass list", domain.c_str());
            }
        }
        // A copy, so the comparison below runs without holding the lock across the peer calls.
        const std::vector<std::string> current = GetBypassDomains();
        if (current.empty()) {
            if (m_peers->HasInterceptorComm()) m_peers->SendClearDomainBypass();
        } else {
            std::vector<std::string> removed;
            for (const std::string& domain : current) {
                // A domain the new trie still finds is kept; only the others are reported for
                // removal.
                if (next.Find(domain)) continue;
                VEYRA_TRACE(eLogNotice, "Removing domain %s from kernel cache", domain.c_str());
                removed.push_back(domain);
            }
            if (!removed.empty() && m_peers->HasInterceptorComm()) m_peers->SendRemoveDomainBypass(removed);
        }
        {
            std::unique_lock lock(m_domainBypassMutex);
            m_domainBypass = std::move(next);
        }
        VEYRA_TRACE(eLogNotice, "Domain bypass rules added: %d", static_cast<int>(count));
    }
    // What the provider restored from an earlier run stays for these domains only.
    if (m_peers->HasInterceptorComm()) m_peers->SendKeepDomainBypass(GetBypassDomains());
    // Comes last, when the store and the provider already have the new list, so names resolved
    // afresh are judged by it.
    if (flush) m_peers->FlushDnsCache();
    return count;
}

std::string BypassComponent::BlockNotificationHost() {
    const std::string url = Config("blockNotificationService");
    if (url.empty()) return {};
    util::HttpProtocol protocol{};
    std::string host, path;
    uint16_t port = 0;
    if (const auto ec = util::ParseURL(url, protocol, host, port, path)) {
        VEYRA_TRACE(eLogError, "Invalid bns url: %s with error: %s", url.c_str(), ec.message().c_str());
        return {};
    }
    if (protocol != util::HttpProtocol::ws && protocol != util::HttpProtocol::wss) return {};
    return host;
}

// Collects the accepted domains in their listed order without repeats, adds the notification host,
// then builds a new trie. A list of a.example, a.example and "b,c" with the host n.example gives
// two rules.
uint32_t BypassComponent::ProcessDomainTunnelList(const std::optional<StringList>& list) {
    std::vector<std::string> unique;
    std::unordered_set<std::string> seen;
    if (list) {
        for (const std::string& domain : *list) {
            if (domain.empty() || domain.find(',') != std::string::npos) {
                VEYRA_TRACE(eLogWarning, "Bypass list contains an unsupported domain value: %s", domain.c_str());
                continue;
            }
            if (seen.insert(domain).second) unique.push_back(domain);
        }
    }
    const std::string bns = BlockNotificationHost();
    // Added even when the policy has no tunnel list at all, and not twice when the list already
    // names it.
    if (!bns.empty()) {
        VEYRA_TRACE(eLogInfo, "Adding Bns domain %s to always tunnel domain list", bns.c_str());
        if (seen.insert(bns).second) unique.push_back(bns);
    }
    DomainTrie next;
    uint32_t count = 0;
    for (const std::string& domain : unique)
        if (next.Insert(domain)) ++count;
    {
        // The trie was built without the lock, so lookups wait only for the move.
        std::unique_lock lock(m_tunnelDomainsMutex);
        m_tunnelDomains = std::move(next);
    }
    VEYRA_TRACE(eLogNotice, "Always tunnel domain rules added: %d", static_cast<int>(count));
    return count;
}

// An absent list empties the set and returns 0; the lock is held throughout, so no lookup meets a
// partly filled set.
uint32_t BypassComponent::ProcessNeverResolveDomainList(const std::optional<StringList>& list) {
    std::unique_lock lock(m_neverResolveMutex);
    m_neverResolve.clear();
    if (!list) return 0;
    uint32_t count = 0;
    for (const std::string& domain : *list) {
        if (domain.empty() || domain.find(',') != std::string::npos) {
            VEYRA_TRACE(eLogWarning, "NeverResolve list contains an unsupported domain value: %s", domain.c_str());
            continue;
        }
        VEYRA_TRACE(eLogWarning, "Adding domain %s to neverResolve list", domain.c_str());
        m_neverResolve.insert(domain);
        // Counts accepted entries rather than distinct ones: the same domain listed twice adds 2.
        ++count;
    }
    VEYRA_TRACE(eLogNotice, "Never Resolve domain rules added: %d", static_cast<int>(count));
    return count;
}

uint32_t BypassComponent::ProcessAppBypassList(const std::optional<std::vector<ExecutableBypass>>& list) {
    std::vector<ExecutableBypass> entries;
    if (list) {
        for (const ExecutableBypass& entry : *list) {
            if (entry.executablePath.empty()) {
                BYPASS_DIAG("In bypass json, required element (executablePath) is empty");
                continue;
            }
            VEYRA_TRACE(eLogInfo, "Adding %s to the bypass list", entry.executablePath.c_str());
            entries.push_back(entry);
        }
    }
    // Called for an absent list too, with no entries, before the early return.
    m_executables.ProcessAppBypassList(entries);
    if (!list) return 0;
    VEYRA_TRACE(eLogNotice, "Executable bypass rules added: %d", static_cast<int>(entries.size()));
    return static_cast<uint32_t>(entries.size());
}

uint32_t BypassComponent::ProcessBypassPortsList(const std::optional<std::vector<uint16_t>>& list) {
    // m_bypassPortsModeled remembers whether the last set sent held any port. After {443}, an
    // absent list still sends an empty set once to withdraw it; the next absent list stops here. A
    // list that is present is always sent, even when empty.
    if (!list && !m_bypassPortsModeled) {
        VEYRA_TRACE(eLogInfo, "Bypass ports are not modeled");
        return 0;
    }
    std::vector<uint16_t> ports;
    if (list) {
        // Zero and repeats are dropped with a trace and the first occurrence keeps its place: 443,
        // 0, 443, 80 becomes 443, 80.
        for (uint16_t port : *list) {
            if (port == 0) {
                VEYRA_TRACE(eLogInfo, "Invalid bypass port: %d", static_cast<int>(port));
            } else if (std::find(ports.begin(), ports.end(), port) != ports.end()) {
                VEYRA_TRACE(eLogInfo, "Duplicate bypass port found: %d", static_cast<int>(port));
            } else {
                ports.push_back(port);
            }
        }
    }
    VEYRA_TRACE(eLogNotice, "Sending bypassPorts: %s to kernel", std::to_string(ports.size()).c_str());
    if (m_peers->HasInterceptorComm()) {
        m_peers->SendBypassPorts(ports);
        // Updated only when the ports were really sent, so without an interceptor the flag keeps
        // describing the last set that was.
        m_bypassPortsModeled = !ports.empty();
    }
    return static_cast<uint32_t>(ports.size());
}

// Probe hosts count as bypassed whatever the lists say, and are checked before the lock is taken.
// In intercept mode the store holds intercept domains, so a caller has to read the answer together
// with the mode.
bool BypassComponent::ShouldDomainBeBypassed(const std::string& domain) {
    if (m_probeHosts.count(domain) != 0) {
        VEYRA_TRACE(eLogInfo, "Probe Domain %s bypassed.", domain.c_str());
        return true;
    }
    std::unique_lock lock(m_domainBypassMutex);
    return m_domainBypass.Find(domain);
}

// Leaves out the probe hosts: for one that is not in the store, ShouldDomainBeBypassed says true
// and this says false.
bool BypassComponent::ShouldDomainAddressesBeBypassed(const std::string& domain) {
    std::unique_lock lock(m_domainBypassMutex);
    return m_domainBypass.Find(domain);
}

bool BypassComponent::IsAlwaysTunnelDomain(const std::string& domain) {
    std::unique_lock lock(m_tunnelDomainsMutex);
    return m_tunnelDomains.Find(domain);
}

bool BypassComponent::IsNeverResolveDomain(const std::string& domain) {
    std::shared_lock lock(m_neverResolveMutex);
    return m_neverResolve.count(domain) != 0;
}

bool BypassComponent::IsAlwaysTunnelIpAddress(const util::IP::IpAddr_t& address) {
    std::shared_lock lock(m_tunnelIpsMutex);
    return ContainsAddress(m_tunnelIps, address);
}

bool BypassComponent::ShouldAppBeBypassed_dsk(const std::string& executablePath) {
    // Recorded for each check before the decision, so the statistics hold the path whatever the
    // answer.
    util::LogStats(RTStatsComponent::AppBypassCheckInfo{executablePath});
    return m_executables.ShouldAppBeBypassed(executablePath);
}

// Returns a copy taken under a shared lock, so the caller may go through it while a new policy is
// applied, but it can be out of date by then.
std::vector<std::string> BypassComponent::GetBypassDomains() {
    std::shared_lock lock(m_domainBypassMutex);
    return m_domainBypass.Domains();
}

std::vector<std::string> BypassComponent::GetAlwaysTunnelDomains() {
    std::shared_lock lock(m_tunnelDomainsMutex);
    return m_tunnelDomains.Domains();
}

std::vector<BypassIpEndpoint> BypassComponent::GetBypassIpEndpoints() {
    std::shared_lock lock(m_bypassIpsMutex);
    return m_bypassIps;
}

// Another copy made under the lock; handing out a reference would expose the vector to the move in
// ProcessIPSelectiveInterceptList.
std::vector<BypassIpEndpoint> BypassComponent::GetInterceptIpEndpoints() {
    std::shared_lock lock(m_interceptIpsMutex);
    return m_interceptIps;
}

std::vector<BypassIpEndpoint> BypassComponent::GetAlwaysTunnelIpEndpoints() {
    std::shared_lock lock(m_tunnelIpsMutex);
    return m_tunnelIps;
}

// Shared with the ZTNA part.
bool BypassContainsAddress(const std::vector<BypassIpEndpoint>& set, const util::IP::IpAddr_t& address) {
    // ContainsAddress sits in the unnamed namespace and cannot be linked from another source file;
    // this wrapper can, and keeps the prefix rules in one place.
    return ContainsAddress(set, address);
}

}  // namespace veyra
