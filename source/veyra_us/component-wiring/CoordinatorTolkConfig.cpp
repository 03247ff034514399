#include "veyra_us/component-wiring/CoordinatorTolkConfig.h"

#include <utility>

#include "config/ConfigCoordinator.h"
#include "config/UninstallTokenAndPrivacy.h"
#include "config/routing/EndpointPolicy.h"
#include "logging/TraceLog.h"
#include "util/stats-collector_us/StatsCollector.h"

namespace veyra::wiring {

CoordinatorTolkConfig::CoordinatorTolkConfig(CoordinatorSource coordinator) : m_coordinator(std::move(coordinator)) {}

// Callers keep the returned pointer in a local for the whole call, so the coordinator cannot be
// destroyed halfway through. The source must hold a callable: an empty std::function would throw
// here.
std::shared_ptr<config::ConfigCoordinator> CoordinatorTolkConfig::Coordinator() const { return m_coordinator(); }

std::string CoordinatorTolkConfig::GetConfig(const std::string& key, const std::string& defaultValue) {
    const auto c = Coordinator();
    return c ? c->GetConfig(key, defaultValue) : defaultValue;
}

void CoordinatorTolkConfig::SetConfigsFromTolk(const std::map<std::string, std::string>& values, bool merge) {
    if (const auto c = Coordinator()) c->SetConfigsFromTolk(values, merge);
}

void CoordinatorTolkConfig::SetDPConnectList(const std::vector<config::DatapodConnectionListItem>& list) {
    if (const auto c = Coordinator()) c->SetDPConnectList(list);
}

// Without a coordinator the list keeps whatever the caller put in it, so a caller that reuses a
// list has to clear it first.
void CoordinatorTolkConfig::GetDPConnectList(std::vector<config::DatapodConnectionListItem>& list) {
    if (const auto c = Coordinator()) c->GetDPConnectList(list);
}

void CoordinatorTolkConfig::GetPreviousDPConnectList(std::vector<config::DatapodConnectionListItem>& list) {
    if (const auto c = Coordinator()) c->GetPreviousDPConnectList(list);
}

void CoordinatorTolkConfig::ClearDPConnectList() {
    if (const auto c = Coordinator()) c->ClearDPConnectList();
}

void CoordinatorTolkConfig::ClearPreviousDPConnectList() {
    if (const auto c = Coordinator()) c->ClearPreviousDPConnectList();
}

void CoordinatorTolkConfig::SetForwardPorts(const std::vector<uint16_t>& ports) {
    const auto c = Coordinator();
    if (!c) return;
    config::ForwardPortRules rules;
    for (const uint16_t port : ports) {
        // A port that gives an error is traced and the loop goes on, so one bad port does not hold
        // back the others.
        if (const auto error = config::EndpointPolicy::AddForwardRule(rules, port)) {
            VEYRA_TRACE(logging::eLogWarning, "Forward port %u could not be made a rule: %s", port,
                        error.message().c_str());
        }
    }
    // Runs for an empty port list too: the coordinator then receives an empty rule set rather than
    // no call.
    c->SetForwardPorts(rules);
}

void CoordinatorTolkConfig::SetGeoInfo(const std::optional<config::GeoStruct>& geo) {
    if (const auto c = Coordinator()) c->SetGeoInfo(geo);
    // Logged even when there is no coordinator to store the value. An empty optional still reaches
    // the coordinator above but is not logged.
    if (geo) util::LogStats(*geo);
}

// No value means either that there is no coordinator or that the coordinator left the optional
// unset; the caller cannot tell which.
std::optional<config::GeoStruct> CoordinatorTolkConfig::GetGeoInfo() {
    std::optional<config::GeoStruct> geo;
    if (const auto c = Coordinator()) c->GetGeoInfo(geo);
    return geo;
}

void CoordinatorTolkConfig::SetDisableReasonsList(const std::vector<std::string>& reasons) {
    if (const auto c = Coordinator()) c->SetDisableReasonsList(reasons);
}

void CoordinatorTolkConfig::SetSpeedtestRequest(const std::optional<config::SpeedtestRequest>& request) {
    if (const auto c = Coordinator()) c->SetSpeedtestRequest(request);
}

bool CoordinatorTolkConfig::UpdateConfigStoreFromTolk() {
    const auto c = Coordinator();
    // False covers both a missing coordinator and a false answer from the coordinator itself.
    return c && c->UpdateConfigStoreFromTolk();
}

void CoordinatorTolkConfig::SignalSettingUsedByUIChanged() {
    if (const auto c = Coordinator()) c->SignalSettingUsedByUIChanged();
}

bool CoordinatorTolkConfig::GetDeviceTags(std::string& tags) {
    const auto c = Coordinator();
    // The && stops at a null coordinator, so tags stays untouched in that case.
    return c && c->GetDeviceTags(tags);
}

std::string CoordinatorTolkConfig::GetTolkHostForEnvironment(const std::string& environment) {
    return config::ConfigCoordinator::GetTolkHostForEnvironment(environment);
}

std::string CoordinatorTolkConfig::GetBearerToken(const std::string& tolkHost, const std::string& user) {
    const auto c = Coordinator();
    return c ? c->GetBearerToken(tolkHost, user) : std::string();
}

void CoordinatorTolkConfig::UpdateBearerToken(const std::string& token) {
    if (const auto c = Coordinator()) c->UpdateBearerToken(token);
}

void CoordinatorTolkConfig::SetBearerTokenExpired(bool expired) {
    // The flag is passed on as it is: true switches later lookups to version 1, false takes that
    // switch back.
    if (const auto c = Coordinator()) c->SetUseTolkv1(expired);
}

void CoordinatorTolkConfig::SetBearerTokenConfirmed() {
    // Only true is sent from here; this class offers no call that withdraws the confirmation.
    if (const auto c = Coordinator()) c->SetBearerTokenProven(true);
}

bool CoordinatorTolkConfig::IsBearerTokenConfirmed() {
    const auto c = Coordinator();
    return c && c->IsBearerTokenProven();
}

void CoordinatorTolkConfig::SetTolkVersionReason(const std::string& reason) {
    if (const auto c = Coordinator()) c->SetTolkVersionReason(reason);
}

boost::system::error_code CoordinatorTolkConfig::UnobfuscateEnrollmentToken(uint32_t customerId,
                                                                            const std::string& token,
                                                                            std::string& plain) {
    // The error code is handed back unchanged; check it before using plain.
    return config::ConfigCoordinator::UnobfuscateEnrollmentToken(customerId, token, plain);
}

void CoordinatorTolkConfig::SetEnrollmentToken(const std::string& token) {
    if (const auto c = Coordinator()) c->SetEnrollmentToken(token);
}

bool CoordinatorTolkConfig::SetUninstallToken(const std::string& hash, const std::string& salt) {
    return config::SetUninstallToken(hash, salt);
}

// The interface returns nothing, so the result is dropped on purpose; UninstallTokenExists shows
// afterwards whether the token is gone.
void CoordinatorTolkConfig::DeleteUninstallToken() { (void)config::DeleteUninstallToken(); }

bool CoordinatorTolkConfig::UninstallTokenExists() { return config::UninstallTokenExists(); }

}  // namespace veyra::wiring
