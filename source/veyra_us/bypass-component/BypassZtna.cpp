// ZTNA mark addresses and split DNS of the routing policy.

#include <boost/asio/ip/address.hpp>

#include "config/routing/EndpointPolicy.h"
#include "logging/TraceLog.h"
#include "text/AsciiText.h"
#include "veyra_us/bypass-component/BypassComponent.h"
#include "veyra_us/bypass-component/BypassDiagnostics.h"

namespace veyra {

bool BypassContainsAddress(const std::vector<BypassIpEndpoint>& set, const util::IP::IpAddr_t& address);

using logging::eLogError;
using logging::eLogInfo;
using logging::eLogNotice;

namespace {

// Both incompatibility messages and both resets use this one key, so they count as the same
// notice.
constexpr const char* kZtnaLogKey = "ztna-compatibility";

// The words are compared without regard to case; other text, the empty one included, counts as
// false.
bool IsTrueText(const std::string& text) {
    for (const char* word : {"true", "yes", "on", "t", "y", "1"})
        if (ascii::EqualsNoCase(text, word)) return true;
    return false;
}

bool IsZeroAddress(const util::IP::IpAddr_t& address) { return address.address.is_unspecified(); }

}  // namespace

// The order of the checks decides: the force setting wins over everything, and the multi-user
// setting without allowed system DNS refuses even when SAML is required. Without a coordinator the
// last check gives false.
bool BypassComponent::IsZtnaUsable() {
    if (BoolConfig("forceZTNAConfig", false)) return true;
    if (BoolConfig("multipleConcurrentUsers", false) && !BoolConfig("allowSystemDNSToZTNA", false)) return false;
    return m_configCoordinator && m_configCoordinator->IsSamlAuthRequired();
}

// Replaces the mark addresses with `list`, brings "disableZTNA" in line with the outcome and sends
// both to the interceptor. Returns the number of accepted entries, which is 0 when ZTNA is not
// usable. An absent list acts like an empty one and clears the earlier addresses.
uint32_t BypassComponent::ProcessMarkIpAddrList(const std::optional<StringList>& list) {
    config::EndpointPolicy::Rules rules;
    uint32_t count = 0;
    {
        std::unique_lock lock(m_markIpsMutex);
        m_markIps.clear();
        if (list) {
            for (const std::string& entry : *list) {
                util::IP::IpAddr_t address;
                uint8_t prefix = 0;
                if (!util::IP::ParseIpAddressAndMask(entry, address, prefix)) continue;
                // A true result means the rule could not be added. The entry is then left out of
                // m_markIps too, so the local set and the rules sent stay the same.
                if (config::EndpointPolicy::AddIPRule(rules, address, prefix, config::RuleAction::MarkIp)) {
                    VEYRA_TRACE(eLogError, "markipAddress alloc failure");
                    continue;
                }
                m_markIps.push_back({address, prefix});
                ++count;
            }
        }
    }
    if (count > 0 && !IsZtnaUsable()) {
        if (BoolConfig("multipleConcurrentUsers", false))
            BYPASS_DIAG_ONCE(kZtnaLogKey, "ZTNA configuration is incompatible with MCU - ignoring ZTNA config");
        else
            BYPASS_DIAG_ONCE(kZtnaLogKey, "ZTNA configuration requires SAML - ignoring ZTNA config");
        if (m_peers->HasTolkComm())
            m_peers->SetTolkState(2, "ZTNA configuration is not compatible with this deployment");
        // An empty value stands for "ZTNA not modelled", and IsMarkIpAddress then marks nothing.
        if (m_configCoordinator) m_configCoordinator->SetConfig("disableZTNA", "");
        // The emptied rules are still sent below; as the send replaces earlier rules, that removes
        // marks left from a previous policy.
        rules.clear();
        count = 0;
        std::unique_lock lock(m_markIpsMutex);
        m_markIps.clear();
    } else if (count > 0) {
        // Only an empty value becomes "false", so a "true" that is already set survives the
        // arrival of another policy with mark addresses.
        if (m_configCoordinator && Config("disableZTNA").empty()) {
            m_configCoordinator->SetConfig("disableZTNA", "false");
            BYPASS_DIAG_RESET_ONCE(kZtnaLogKey);
        }
    } else {
        if (m_configCoordinator) m_configCoordinator->SetConfig("disableZTNA", "");
        BYPASS_DIAG_RESET_ONCE(kZtnaLogKey);
    }
    VEYRA_TRACE(eLogNotice, "Sending markIpAddresses: %s rules to kernel", std::to_string(count).c_str());
    if (m_peers->HasInterceptorComm()) {
        // The setting is read again here because the branches above may just have changed it.
        m_peers->SendDisableZTNA(Config("disableZTNA"));
        m_peers->SendIPRules(rules, BoolConfig("interceptMode", false),
                             static_cast<int32_t>(config::RuleAction::MarkIp));
    }
    return count;
}

bool BypassComponent::IsMarkIpAddress(const util::IP::IpAddr_t& address) {
    {
        // Every outbound packet asks: without mark addresses (ZTNA not modelled) none is marked,
        // and nothing is read or traced for it.
        std::shared_lock lock(m_markIpsMutex);
        if (m_markIps.empty()) return false;
    }
    // The lock is released before the configuration is read and taken again for the lookup, so the
    // address is checked against the list as it stands then, which may be newer than the one found
    // non-empty above.
    const std::string disabled = Config("disableZTNA");
    if (disabled.empty() || IsTrueText(disabled)) {
        VEYRA_TRACE(eLogInfo, "Skip ZTNA for address %s, as either ZTNA is not modeled or disabled by user",
                    util::IP::IpAddrToString(address).c_str());
        return false;
    }
    std::shared_lock lock(m_markIpsMutex);
    return BypassContainsAddress(m_markIps, address);
}

std::vector<BypassIpEndpoint> BypassComponent::GetMarkIpEndpoints() {
    std::shared_lock lock(m_markIpsMutex);
    return m_markIps;
}

void BypassComponent::ClearSplitDns() {
    std::unique_lock lock(m_splitDnsMutex);
    m_splitDns.clear();
    m_splitDnsDomains.clear();
}

// Builds the domain-to-resolver map, sends it to the interceptor and derives the list of domains
// from it. The mark addresses should be current before this runs, since the filter below asks
// IsMarkIpAddress. The returned count covers accepted policy entries, without the default and
// block-notification entries added here.
uint32_t BypassComponent::ProcessSplitDnsList(const std::optional<std::vector<SplitDnsEntry>>& list) {
    ClearSplitDns();
    boost::system::error_code ec;
    // An unparsable service address does not throw; it only leaves `ec` set, which turns off the
    // exception below and the block-notification entry.
    const auto serviceDns = boost::asio::ip::make_address(m_env.serviceDnsAddress, ec);
    const bool usable = IsZtnaUsable();
    std::map<std::string, util::IP::IpAddr_t> next;
    if (list) {
        for (const SplitDnsEntry& entry : *list) {
            if (entry.host.empty()) {
                BYPASS_DIAG("In split dns json, required element (host) is empty");
                continue;
            }
            if (entry.ip.empty()) {
                BYPASS_DIAG("In split dns json, required element (splitDnsEntry) is empty");
                continue;
            }
            // The empty domain is the key of the default resolver throughout this map.
            const std::string domain = entry.host == "_default_" ? std::string() : entry.host;
            boost::system::error_code parseError;
            const auto address = boost::asio::ip::make_address(entry.ip, parseError);
            if (parseError) {
                BYPASS_DIAG("Invalid IpAddress in SplitDNS config discovered for '%s': '%s'", entry.host.c_str(),
                            entry.ip.c_str());
                continue;
            }
            if (!usable && !(!ec && address == serviceDns) && address != boost::asio::ip::make_address("0.0.0.0")) {
                VEYRA_TRACE(eLogInfo, "Skip splitdns for domain %s and ip %s due to misconfiguration of ZTNA",
                            entry.host.c_str(), entry.ip.c_str());
                continue;
            }
            // emplace does not overwrite, so the first entry for a domain wins and later ones are
            // only logged.
            if (!next.emplace(domain, util::IP::IpAddr_t(address)).second) {
                if (domain.empty())
                    BYPASS_DIAG("More than one default ip address defined for SplitDNS config");
                else
                    BYPASS_DIAG("Duplicate entries in SplitDNS config discovered for '%s'", entry.host.c_str());
            }
        }
    }
    const uint32_t count = static_cast<uint32_t>(next.size());
    if (next.count(std::string()) == 0)
        next.emplace(std::string(), util::IP::IpAddr_t(boost::asio::ip::make_address("0.0.0.0")));
    const std::string bns = BlockNotificationHost();
    if (!bns.empty() && !ec) {
        VEYRA_TRACE(eLogInfo, "Adding Bns domain %s to split domain list with ip %s ", bns.c_str(),
                    m_env.serviceDnsAddress.c_str());
        // Unlike emplace above, this overwrites, so the service's DNS takes precedence over a
        // policy entry for the same host.
        next[bns] = util::IP::IpAddr_t(serviceDns);
    }
    {
        std::unique_lock lock(m_splitDnsMutex);
        m_splitDns = next;
    }
    std::vector<std::string> domains;
    std::vector<std::pair<std::string, util::IP::IpAddr_t>> entries;
    {
        // IsMarkIpAddress takes m_markIpsMutex while this lock is held. Code that needs both must
        // take them in this order, or two threads could block each other.
        std::shared_lock lock(m_splitDnsMutex);
        for (const auto& [domain, address] : m_splitDns) {
            entries.emplace_back(domain, address);
            if (domain.empty()) continue;
            // A domain is left out when its resolver is a real address that is always tunnelled
            // and not marked. It is still in `entries`, so the interceptor learns of it; only
            // GetSplitDnsDomains does not list it.
            if (!IsZeroAddress(address) && !IsMarkIpAddress(address) && IsAlwaysTunnelIpAddress(address)) continue;
            domains.push_back(domain);
        }
    }
    // The clear and the domains as one replacement.
    if (m_peers->HasInterceptorComm()) m_peers->SendSplitDnsList(entries);
    {
        // Stored after the send; from the clear at the start until here GetSplitDnsDomains returns
        // an empty list.
        std::unique_lock lock(m_splitDnsMutex);
        m_splitDnsDomains = std::move(domains);
    }
    return count;
}

std::vector<std::string> BypassComponent::GetSplitDnsDomains() {
    std::shared_lock lock(m_splitDnsMutex);
    return m_splitDnsDomains;
}

// A copy of the full map, including the default resolver under the empty key.
std::map<std::string, util::IP::IpAddr_t> BypassComponent::GetSplitDns() {
    std::shared_lock lock(m_splitDnsMutex);
    return m_splitDns;
}

}  // namespace veyra
