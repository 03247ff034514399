#pragma once
// The service's bypass component: the real routing-policy component on the coordinator's
// configuration, telling the coordinator's interceptor comm and lookup client, and answering the
// interceptor comm's routing queries. It also keeps the machine's local segments the interceptor
// comm hands it.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "veyra_us/bypass-component/BypassComponentEnvironment.h"
#include "veyra_us/bypass-component/IBypassComponent.h"
#include "veyra_us/component-wiring/CoordinatorSource.h"
#include "veyra_us/interceptor-comm/InterceptorPeers.h"

namespace veyra {
class BypassComponent;
}

namespace veyra::wiring {

// The components the policy reaches, found through the component coordinator at the moment of use:
// the interceptor comm (rules to the provider), the lookup client (host, result, bearer token,
// additional properties), the connection manager (tunnel mode, the user name the service attributes
// to the system tunnel, the send-all-traffic flag), the system's DNS cache and the agent's
// preferences.
class CoordinatorBypassPeers final : public BypassPeers {
public:
    bool HasInterceptorComm() override;
    void SendIPRules(const RuleList& rules, bool interceptMode, int32_t action) override;
    void SendClearDomainBypass() override;
    void SendRemoveDomainBypass(const std::vector<std::string>& domains) override;
    void SendKeepDomainBypass(const std::vector<std::string>& domains) override;
    void SendSetInterceptMode(bool intercept) override;
    void SendDisableZTNA(const std::string& value) override;
    void SendClearSplitDns() override;
    void SendSplitDns(const std::string& domain, const util::IP::IpAddr_t& address) override;
    void SendSplitDnsList(const std::vector<std::pair<std::string, util::IP::IpAddr_t>>& entries) override;
    void SendBypassPorts(const std::vector<uint16_t>& ports) override;

    bool HasTolkComm() override;
    std::string GetTolkHost() override;
    int GetTolkResult() override;
    std::string GetBearerToken() override;
    void ProcessUnparsedProperties(const std::string& text) override;
    void SetTolkState(int type, const std::string& message) override;

    bool HasConnectionManager() override;
    bool IsTunnelConnected() override;
    std::string GetUserNameFromVeyr() override;
    void NotifySendAllTraffic(bool sendAll) override;

    void FlushDnsCache() override;
    PrefResult WriteInterceptModePref(const std::string& value, bool commit) override;
};

class ServiceBypassComponent final : public IBypassComponent, public BypassQueries {
public:
    explicit ServiceBypassComponent(std::shared_ptr<BypassComponent> component);
    ~ServiceBypassComponent() override;

    // Lifecycle: the static bypass list text for Startup.
    void Startup(const std::string& staticBypassList) override;
    void Stop() override;
    void RequestBypassListCheck() override;

    // Routing queries of the interceptor comm.
    bool IsAlwaysTunnelDomain(const std::string& domain) override;
    bool ShouldDomainBeBypassed(const std::string& domain) override;
    bool ShouldDomainAddressesBeBypassed(const std::string& domain) override;
    bool IsNeverResolveDomain(const std::string& domain) override;
    bool ShouldAppBeBypassed_dsk(const std::string& executablePath) override;
    std::vector<std::string> GetAlwaysTunnelDomains() override;
    std::vector<std::string> GetBypassDomains() override;
    void ClearLocalSegments() override;
    void AddLocalSegment(const util::IP::IpAddr_t& address, uint8_t prefixBits) override;
    // The local segments as "address/prefix" texts, in the order they came.
    std::vector<std::string> GetLocalSegments();

    // From the lookup client.
    void SetLookupProxyUsed(bool used);
    void ClearLookupProxyUsed();
    void SetClientInfoResponse(const std::string& response);

    [[nodiscard]] BypassComponent& Component() { return *m_component; }

private:
    std::shared_ptr<BypassComponent> m_component;
    std::mutex m_segmentsMutex;
    std::vector<std::string> m_localSegments;
};

struct ServiceBypassOptions {
    CoordinatorSource coordinator = ProcessCoordinator();
    // Runs the policy requests (the coordinator's global pool); null: a pool of the component's own.
    std::shared_ptr<util::ThreadPool> threadPool;
    std::string dataDirectory;
    std::string defaultTolkHost;
    // Null: the coordinator's components (CoordinatorBypassPeers).
    std::shared_ptr<BypassPeers> peers;
    // Whether Startup starts the monitor thread (tests apply the policy themselves).
    bool startMonitor = true;
};

std::shared_ptr<ServiceBypassComponent> CreateServiceBypassComponent(ServiceBypassOptions options);

}  // namespace veyra::wiring
