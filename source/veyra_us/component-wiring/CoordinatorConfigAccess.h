#pragma once
// The orchestrator's, interceptor comm's and identity cache's view of configuration, backed by the
// configuration coordinator: values resolve through the key table (sources, precedence, tamper
// protection as the configuration store holds it), writes go to the preferences or the memory keys.
// Also the coordinator's change events and disable reasons as the interceptor comm subscribes to them.

#include <string>
#include <vector>

#include "veyra_us/component-wiring/CoordinatorSource.h"
#include "veyra_us/interceptor-comm/InterceptorPeers.h"
#include "veyra_us/orchestrator/ConfigAccess.h"

namespace veyra::wiring {

class CoordinatorConfigAccess final : public ConfigAccess {
public:
    explicit CoordinatorConfigAccess(CoordinatorSource coordinator = ProcessCoordinator());

    std::string GetConfigValue(const std::string& key, const std::string& defaultValue) override;
    bool GetBoolConfig(const std::string& key, bool defaultValue) override;
    bool RemoveConfig(const std::string& key) override;
    bool SetConfig(const std::string& key, const std::string& value) override;
    // The coordinator's obfuscated state dump ("cgdp.lic" in the data directory).
    bool WriteStateDump() override;

private:
    CoordinatorSource m_coordinator;
};

class CoordinatorConfigEvents final : public ConfigEventSource {
public:
    explicit CoordinatorConfigEvents(CoordinatorSource coordinator = ProcessCoordinator());

    void ConnectForwardPorts(std::weak_ptr<config::ForwardPortHandler> handler) override;
    void ConnectCSSettings(std::weak_ptr<config::CSSettingsHandler> handler) override;
    void ConnectSettingsUsedByUI(std::weak_ptr<config::SettingsUsedByUIHandler> handler) override;
    std::vector<std::string> GetDisableReasonsList() override;

private:
    CoordinatorSource m_coordinator;
};

}  // namespace veyra::wiring
