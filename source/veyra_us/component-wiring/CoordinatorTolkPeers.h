#pragma once
// The components the lookup client tells about a lookup, found through the component coordinator
// at the moment of use: the interceptor comm (the lookup host bypasses the tunnel), the identity
// cache (the default user's name), the bypass component (whether the lookup used a proxy, the
// client-info answer) and the connection manager (a retry after a good answer). The datapod latency
// collector lives here while the lookup client wants it (reporting allowed); its records go to the
// statistics component. The authentication connector is asked for its logon notice while the agent is
// passive; the intercept certificate is looked for in the certificate stores the agent reads; the
// machine's local segments go to the interceptor comm after each answer from the service.

#include <atomic>
#include <memory>
#include <mutex>

#include "veyra_us/tolk-comm/TolkCommEnvironment.h"

namespace veyra {
class DatapodLatencyCollector;
}

namespace veyra::wiring {

class CoordinatorTolkPeers final : public TolkCommPeers {
public:
    void SendServiceDomainBypass(const std::string& host) override;
    std::string GetDefaultUserName() override;
    void SetLookupProxyUsed(bool used) override;
    void ClearLookupProxyUsed() override;
    void SetClientInfoResponse(const std::string& response) override;
    std::vector<std::string> GetLocalSegments() override;
    // The machine's local IPv4 segments to the interceptor comm (nothing without one).
    void UpdateLocalSegments() override;
    // The authentication-connector component starts its work queue when needed and queues the logon
    // (logon true) or withdraws it; nothing with several concurrent users or without a connector host.
    void DoAuthConnectorComm(bool logon) override;
    // Whether the service's intercept root certificate is in one of the agent's certificate stores.
    bool IsInterceptCertPresent() override;
    // The connection manager leaves the passive-no-network mode for a retry.
    void RetryIfPassiveNoNetwork() override;
    // The connection manager's monitor runs its next pass now: the lookup's result is final.
    void LookupSettled() override;

    // The datapod latency collector, subscribed to the coordinator's connect-list signal.
    void StartLatencyCollector() override;
    void StopLatencyCollector() override;
    bool HasLatencyCollector() override;
    void SetLatencyCollectorProxyUsed(bool used) override;

private:
    std::mutex m_collectorMutex;
    std::shared_ptr<DatapodLatencyCollector> m_collector;
    std::atomic<bool> m_proxyUsed{false};
};

}  // namespace veyra::wiring
