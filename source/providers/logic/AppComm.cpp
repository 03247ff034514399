/*
 * Builds the packet provider, ties it to the command relay and brings the stored settings into the
 * routing engine. Construction connects the relay first and then writes every setting, whereas a
 * later update writes only the values that differ from what the engine reports. Both paths read
 * the store through the same reader, whose error code tests true on failure. A single atomic
 * pointer publishes the installed object to the process.
 */
#include "providers/logic/AppComm.h"

#include <atomic>

#include "logging/TraceLog.h"
#include "providers/logic/CommandRelayOSX.h"

namespace veyra::provider {
namespace {

std::atomic<AppComm*> g_pAppComm{nullptr};

const char* FailModeName(int mode) {
    return mode == RoutingSettings::kFailOpen    ? "Fail Open"
           : mode == RoutingSettings::kFailClose ? "Fail Close"
                                                 : "Unknown";
}
// Fills the "is %sallowed" traces, so a blocking flag must be inverted first: blocking on gives
// Not(false) and "is not allowed".
const char* Not(bool on) { return on ? "" : "not "; }

}  // namespace

AppComm* GetAppComm() { return g_pAppComm.load(); }

// The compare-and-swap lets one of several concurrent callers win. On refusal the unique_ptr still
// owns the rejected object and destroys it on return.
bool InstallAppComm(std::unique_ptr<AppComm> appComm) {
    AppComm* expected = nullptr;
    if (!g_pAppComm.compare_exchange_strong(expected, appComm.get())) return false;
    appComm.release();  // lives until the process ends
    return true;
}

AppComm::AppComm(std::shared_ptr<kcomm::CommandRelay> relay, RoutingSettings& routing, ProviderSettingsReader& reader,
                 PacketProvider::Dependencies packetDependencies)
    : m_commandRelay(std::move(relay)),
      m_packetProvider(std::make_unique<PacketProvider>(packetDependencies)),
      m_routing(routing),
      m_reader(reader) {
    // Uses the member because the relay parameter was moved from in the initializer list and is
    // now empty.
    m_packetProvider->SetRelay(m_commandRelay);
    // The extension's relay reaches the PacketProvider and the settings through this object.
    if (auto* relay = dynamic_cast<CommandRelayOSX*>(m_commandRelay.get())) relay->Attach(this);
    ProviderSettings settings;
    if (m_reader.Read(settings)) {
        VEYRA_TRACE(logging::eLogError, "configReader failed");
        // Without a readable store the failure mode is still defined: the store's own default.
        m_routing.SetDriverFailMode(RoutingSettings::kFailOpen);
        return;
    }
    m_routing.SetAllowQuicTraffic(settings.allowAllQuicTraffic);
    VEYRA_TRACE(logging::eLogDebug, "QUIC traffic is %sallowed.", Not(m_routing.IsQuicTrafficAllowed()));
    m_routing.SetIPv6Blocking(settings.blockIpv6Traffic);
    VEYRA_TRACE(logging::eLogDebug, "IPv6 traffic is %sallowed.", Not(!m_routing.IsIPv6Blocking()));
    m_routing.SetDriverFailMode(settings.failOpen ? RoutingSettings::kFailOpen : RoutingSettings::kFailClose);
    VEYRA_TRACE(logging::eLogNotice, "Driver failure mode: %s", FailModeName(m_routing.GetDriverFailMode()));
    m_routing.SetInterceptMode(settings.interceptMode);
    VEYRA_TRACE(logging::eLogDebug, "Selective intercept mode is %sallowed.", Not(m_routing.GetInterceptMode()));
}

// Detaches before the members are destroyed, so that later relay operations find no AppComm and do
// nothing.
AppComm::~AppComm() {
    if (auto* relay = dynamic_cast<CommandRelayOSX*>(m_commandRelay.get())) relay->Attach(nullptr);
}

// A failed read leaves every current setting in place, unlike construction, which falls back to
// fail open.
void AppComm::UpdateSettingsFromConfigStore() {
    ProviderSettings settings;
    if (m_reader.Read(settings)) {
        VEYRA_TRACE(logging::eLogError, "configReader failed");
        return;
    }
    // The mode is written only when it is the opposite of the stored choice: failOpen with mode 2
    // sets 1, while mode 1 is left alone.
    const int mode = m_routing.GetDriverFailMode();
    if (settings.failOpen && mode == RoutingSettings::kFailClose)
        m_routing.SetDriverFailMode(RoutingSettings::kFailOpen);
    if (!settings.failOpen && mode == RoutingSettings::kFailOpen)
        m_routing.SetDriverFailMode(RoutingSettings::kFailClose);
    // Comparing first matters because a setter can have effects beyond the value: CommandRelayOSX
    // runs its policy change hook on each call, even for an equal value.
    if (m_routing.IsQuicTrafficAllowed() != settings.allowAllQuicTraffic) {
        m_routing.SetAllowQuicTraffic(settings.allowAllQuicTraffic);
        VEYRA_TRACE(logging::eLogNotice, "QUIC traffic is %sallowed.", Not(m_routing.IsQuicTrafficAllowed()));
    }
    if (m_routing.IsIPv6Blocking() != settings.blockIpv6Traffic) {
        m_routing.SetIPv6Blocking(settings.blockIpv6Traffic);
        VEYRA_TRACE(logging::eLogNotice, "IPv6 traffic is %sallowed.", Not(!m_routing.IsIPv6Blocking()));
    }
    if (m_routing.GetInterceptMode() != settings.interceptMode) {
        m_routing.SetInterceptMode(settings.interceptMode);
        VEYRA_TRACE(logging::eLogDebug, "Selective intercept mode is %sallowed.", Not(m_routing.GetInterceptMode()));
    }
}

}  // namespace veyra::provider
