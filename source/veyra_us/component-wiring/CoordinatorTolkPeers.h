#pragma once
// The components the lookup client tells about a lookup, found through the component coordinator
// at the moment of use: the interceptor comm (the lookup host bypasses the tunnel) and the identity
// cache (the default user's name) and the bypass component (whether the lookup used a proxy, the
// client-info answer). The others (latency collector, connection manager, authentication connector)
// keep the interface's do-nothing answers until they are built.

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
};

}  // namespace veyra::wiring
