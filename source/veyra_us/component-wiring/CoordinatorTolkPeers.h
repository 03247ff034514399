#pragma once
// The components the lookup client tells about a lookup, found through the component coordinator
// at the moment of use: the interceptor comm (the lookup host bypasses the tunnel), the identity
// cache (the default user's name), the bypass component (whether the lookup used a proxy, the
// client-info answer) and the connection manager (a retry after a good answer). The others
// (latency collector, authentication connector) keep the interface's do-nothing answers.

#include "veyra_us/tolk-comm/TolkCommEnvironment.h"

namespace veyra::wiring {

class CoordinatorTolkPeers final : public TolkCommPeers {
public:
    void SendServiceDomainBypass(const std::string& host) override;
    std::string GetDefaultUserName() override;
    void SetLookupProxyUsed(bool used) override;
    void ClearLookupProxyUsed() override;
    void SetClientInfoResponse(const std::string& response) override;
    std::vector<std::string> GetLocalSegments() override;
    // The connection manager leaves the passive-no-network mode for a retry.
    void RetryIfPassiveNoNetwork() override;
};

}  // namespace veyra::wiring
