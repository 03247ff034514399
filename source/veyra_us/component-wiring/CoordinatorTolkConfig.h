#pragma once
// The lookup client's configuration operations on the configuration coordinator: settings, cloud
// intake (connect lists, forward ports as forward-port rule records, geo, speed test, disable
// reasons), bearer and enrollment tokens, and the uninstall token in the preferences.

#include "veyra_us/component-wiring/CoordinatorSource.h"
#include "veyra_us/tolk-comm/TolkCommEnvironment.h"

namespace veyra::wiring {

class CoordinatorTolkConfig final : public TolkConfigAccess {
public:
    explicit CoordinatorTolkConfig(CoordinatorSource coordinator = ProcessCoordinator());

    std::string GetConfig(const std::string& key, const std::string& defaultValue) override;
    void SetConfigsFromTolk(const std::map<std::string, std::string>& values, bool merge) override;
    void SetDPConnectList(const std::vector<config::DatapodConnectionListItem>& list) override;
    void GetDPConnectList(std::vector<config::DatapodConnectionListItem>& list) override;
    void GetPreviousDPConnectList(std::vector<config::DatapodConnectionListItem>& list) override;
    void ClearDPConnectList() override;
    void ClearPreviousDPConnectList() override;
    // Each port becomes one 6-byte forward-port rule; the coordinator posts the rules as its event.
    void SetForwardPorts(const std::vector<uint16_t>& ports) override;
    void SetGeoInfo(const std::optional<config::GeoStruct>& geo) override;
    std::optional<config::GeoStruct> GetGeoInfo() override;
    void SetDisableReasonsList(const std::vector<std::string>& reasons) override;
    void SetSpeedtestRequest(const std::optional<config::SpeedtestRequest>& request) override;
    bool UpdateConfigStoreFromTolk() override;
    void SignalSettingUsedByUIChanged() override;
    bool GetDeviceTags(std::string& tags) override;
    std::string GetTolkHostForEnvironment(const std::string& environment) override;

    std::string GetBearerToken(const std::string& tolkHost, const std::string& user) override;
    void UpdateBearerToken(const std::string& token) override;
    // An expired (refused, never accepted) bearer token makes later lookups use version 1.
    void SetBearerTokenExpired(bool expired) override;
    void SetBearerTokenConfirmed() override;
    bool IsBearerTokenConfirmed() override;
    void SetTolkVersionReason(const std::string& reason) override;
    [[nodiscard]] boost::system::error_code UnobfuscateEnrollmentToken(uint32_t customerId, const std::string& token,
                                                                       std::string& plain) override;
    void SetEnrollmentToken(const std::string& token) override;

    bool SetUninstallToken(const std::string& hash, const std::string& salt) override;
    void DeleteUninstallToken() override;
    bool UninstallTokenExists() override;

private:
    std::shared_ptr<config::ConfigCoordinator> Coordinator() const;

    CoordinatorSource m_coordinator;
};

}  // namespace veyra::wiring
