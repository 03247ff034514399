#pragma once
// The routing-policy component: fetches the routing-policy document from the lookup service on its
// monitor thread, keeps the last good one in the policy cache, applies the merged policy to the
// provider through the interceptor comm, and answers routing queries from its stores.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/ip_us/IpAddr.h"
#include "util/threading_us/AutoMonitor.h"
#include "veyra_us/bypass-component/BypassComponentEnvironment.h"
#include "veyra_us/bypass-component/BypassLists.h"
#include "veyra_us/bypass-component/DomainTrie.h"
#include "veyra_us/bypass-component/ExecutableBypassChecker.h"
#include "veyra_us/bypass-component/IBypassComponent.h"

namespace veyra {

// One address rule of a store: the address with its prefix length (port 0).
struct BypassIpEndpoint {
    util::IP::IpAddr_t address;
    uint8_t prefixLength = 0;
};

class BypassComponent final : public util::AutoMonitor, public IBypassComponent {
public:
    static constexpr const char* kInterceptModePref = "x-interceptMode";

    explicit BypassComponent(BypassComponentEnvironment env);
    ~BypassComponent() override;

    // Lifecycle (the static bypass list text for Startup).
    void Startup(const std::string& staticBypassList) override;
    void Stop() override;
    void RequestBypassListCheck() override;
    // One fetch-and-apply pass; always true.
    bool RunMonitor(bool timed) override;

    // From the lookup client and the tunnel client.
    void SetLookupProxyUsed(bool used);
    void ClearLookupProxyUsed();
    void SetClientInfoResponse(const std::string& response);
    // Writes "x-interceptMode": unset "NotConnected", true "Full", false "Selective".
    void SetFullInterceptModeInPrefs(std::optional<bool> value);

    // Sources of the policy.
    void SetBypassListText(int source, std::string text) { m_listTexts.SetBypassListText(source, std::move(text)); }
    [[nodiscard]] std::string GetBypassListText(int source) const { return m_listTexts.GetBypassListText(source); }
    bool FetchBypassLists();
    std::string GetBypassesJSON();
    std::string GetAdditionalBypassesJSON(std::string& logLine);
    bool ProcessAdditionalBypassFromUrl();
    void ClearEtagIfSet();

    // Application of the merged policy (cached: the document came from the cache file).
    void ParseBypassesJSON(bool cached);

    // Routing queries.
    // A flow to the named host: the policy's bypass domains and the captive-portal probe host.
    bool ShouldDomainBeBypassed(const std::string& domain);
    // The addresses of a DNS answer for the domain, bypassed for every flow to them: the policy's
    // bypass domains only. The probe host's bypass holds for flows to its name, never for its
    // (often shared) addresses, which anyone may look up.
    bool ShouldDomainAddressesBeBypassed(const std::string& domain);
    bool IsAlwaysTunnelDomain(const std::string& domain);
    bool IsNeverResolveDomain(const std::string& domain);
    bool IsAlwaysTunnelIpAddress(const util::IP::IpAddr_t& address);
    bool IsMarkIpAddress(const util::IP::IpAddr_t& address);
    bool ShouldAppBeBypassed_dsk(const std::string& executablePath);
    bool IsZtnaUsable();
    std::vector<std::string> GetBypassDomains();
    std::vector<std::string> GetAlwaysTunnelDomains();
    std::vector<BypassIpEndpoint> GetBypassIpEndpoints();
    std::vector<BypassIpEndpoint> GetInterceptIpEndpoints();
    std::vector<BypassIpEndpoint> GetAlwaysTunnelIpEndpoints();
    std::vector<BypassIpEndpoint> GetMarkIpEndpoints();
    std::vector<std::string> GetSplitDnsDomains();
    std::map<std::string, util::IP::IpAddr_t> GetSplitDns();

    // The monitor's check period in seconds, as chosen at construction.
    [[nodiscard]] int64_t CheckPeriodSeconds() const noexcept { return m_periodSeconds; }
    // Seconds a version-2 request still waits after refused tokens (0: none).
    [[nodiscard]] int64_t UnauthorizedBackoffRemaining();

private:
    struct Target;
    // The list operations of an application; each returns the count of its summary line.
    uint32_t ProcessIPBypassList(const std::optional<StringList>& list);
    uint32_t ProcessIPSelectiveInterceptList(const std::optional<StringList>& list);
    uint32_t ProcessIPTunnelList(const std::optional<StringList>& list);
    uint32_t ProcessDomainBypassList(const std::optional<StringList>& list, bool modeChanged);
    uint32_t ProcessDomainTunnelList(const std::optional<StringList>& list);
    uint32_t ProcessNeverResolveDomainList(const std::optional<StringList>& list);
    uint32_t ProcessAppBypassList(const std::optional<std::vector<ExecutableBypass>>& list);
    uint32_t ProcessBypassPortsList(const std::optional<std::vector<uint16_t>>& list);
    uint32_t ProcessMarkIpAddrList(const std::optional<StringList>& list);
    uint32_t ProcessSplitDnsList(const std::optional<std::vector<SplitDnsEntry>>& list);
    bool CheckForGlobalRange(const std::optional<StringList>& list);
    // Address rules of one kind sent in replacing form; the accepted endpoints.
    std::vector<BypassIpEndpoint> SendAddressRules(const std::optional<StringList>& list, int32_t action,
                                                   const char* noticeFormat);
    std::string BlockNotificationHost();
    void ClearSplitDns();

    std::string Config(const std::string& key, const std::string& defaultValue = {});
    bool BoolConfig(const std::string& key, bool defaultValue);
    uint32_t UIntConfig(const std::string& key, uint32_t defaultValue);
    int64_t Now();
    void NoteUnauthorized();
    void ClearUnauthorized();

    BypassComponentEnvironment m_env;
    std::shared_ptr<BypassPeers> m_peers;
    std::unique_ptr<PolicyCache> m_cache;
    int64_t m_periodSeconds = 0;

    std::shared_mutex m_requestMutex;
    std::optional<bool> m_lookupProxyUsed;

    std::shared_mutex m_domainBypassMutex;
    DomainTrie m_domainBypass;
    ExecutableBypassChecker m_executables;
    std::shared_ptr<BypassConfigAccess> m_configCoordinator;
    std::shared_mutex m_interceptIpsMutex;
    std::vector<BypassIpEndpoint> m_interceptIps;
    std::shared_mutex m_bypassIpsMutex;
    std::vector<BypassIpEndpoint> m_bypassIps;
    std::set<std::string> m_probeHosts;
    std::shared_mutex m_splitDnsMutex;
    std::map<std::string, util::IP::IpAddr_t> m_splitDns;
    std::vector<std::string> m_splitDnsDomains;
    std::shared_mutex m_tunnelDomainsMutex;
    DomainTrie m_tunnelDomains;
    std::shared_mutex m_markIpsMutex;
    std::vector<BypassIpEndpoint> m_markIps;
    std::shared_mutex m_tunnelIpsMutex;
    std::vector<BypassIpEndpoint> m_tunnelIps;
    std::shared_mutex m_neverResolveMutex;
    std::unordered_set<std::string> m_neverResolve;
    BypassListTexts m_listTexts;
    std::shared_ptr<util::ThreadPool> m_threadPool;
    // The value last written to "x-interceptMode": 0 unset, 1 false, 2 true.
    std::atomic<int> m_fullInterceptMode{0};
    std::shared_mutex m_clientInfoMutex;
    std::string m_clientInfo;
    bool m_bypassPortsModeled = false;

    // Refused version-2 requests in a row, and when the next one may go out.
    std::mutex m_unauthorizedMutex;
    uint32_t m_unauthorizedCount = 0;
    int64_t m_unauthorizedUntil = 0;
};

}  // namespace veyra
