/*
 * Forwards the bypass component's settings calls to the configuration coordinator, which is
 * fetched from the source anew for each call. Without a coordinator, the methods returning an
 * error code report ENXIO, queries return empty or false, and setters do nothing.
 */
#include "veyra_us/component-wiring/CoordinatorBypassConfig.h"

#include <cerrno>
#include <utility>

#include "config/ConfigCoordinator.h"
#include "util/sysinfo_us/SystemInfo.h"

namespace veyra::wiring {

namespace {

// ENXIO marks a missing coordinator, distinct from the EIO of a failed removal.
boost::system::error_code NoCoordinator() { return {ENXIO, boost::system::generic_category()}; }

}  // namespace

CoordinatorBypassConfig::CoordinatorBypassConfig(CoordinatorSource coordinator)
    : m_coordinator(std::move(coordinator)) {}

boost::system::error_code CoordinatorBypassConfig::GetObfuscatedConfig(const std::string& key, std::string& value) {
    const auto c = m_coordinator();
    return c ? c->GetObfuscatedConfig(key, util::GetMachineUUID(), value) : NoCoordinator();
}

boost::system::error_code CoordinatorBypassConfig::SetObfuscatedConfig(const std::string& key,
                                                                       const std::string& value) {
    const auto c = m_coordinator();
    return c ? c->SetObfuscatedConfig(key, util::GetMachineUUID(), value) : NoCoordinator();
}

boost::system::error_code CoordinatorBypassConfig::RemoveConfig(const std::string& key) {
    const auto c = m_coordinator();
    if (!c) return NoCoordinator();
    // The coordinator only answers true or false, so a refusal is turned into an error code here.
    if (!c->RemoveConfig(key)) return {EIO, boost::system::generic_category()};
    return {};
}

std::string CoordinatorBypassConfig::GetConfig(const std::string& key) {
    const auto c = m_coordinator();
    // An empty result can mean no coordinator, no such key or an empty value.
    return c ? c->GetConfig(key, std::string()) : std::string();
}

void CoordinatorBypassConfig::SetConfig(const std::string& key, const std::string& value) {
    if (const auto c = m_coordinator()) c->SetConfig(key, value);
}

void CoordinatorBypassConfig::SetInterceptMode(bool selective) {
    if (const auto c = m_coordinator()) c->SetInterceptMode(selective);
}

bool CoordinatorBypassConfig::IsSamlAuthRequired() {
    const auto c = m_coordinator();
    return c && c->IsSamlAuthRequired();
}

bool CoordinatorBypassConfig::GetDeviceTags(std::string& tags) {
    const auto c = m_coordinator();
    return c && c->GetDeviceTags(tags);
}

void CoordinatorBypassConfig::UpdateBearerToken(const std::string& token) {
    if (const auto c = m_coordinator()) c->UpdateBearerToken(token);
}

void CoordinatorBypassConfig::SetBearerTokenExpired(bool expired) {
    // Passing false switches the later lookups back from version 1.
    if (const auto c = m_coordinator()) c->SetUseTolkv1(expired);
}

void CoordinatorBypassConfig::SetBearerTokenConfirmed() {
    // Only ever sets the mark; nothing in this class clears it.
    if (const auto c = m_coordinator()) c->SetBearerTokenProven(true);
}

}  // namespace veyra::wiring
