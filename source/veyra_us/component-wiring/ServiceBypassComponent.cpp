/*
 * Joins the bypass component to the rest of the service in both directions. CoordinatorBypassPeers
 * carries its outgoing calls to the interceptor comm, the tolk comm and the connection manager,
 * looking each up at the moment of the call and falling back to a neutral result when it is
 * absent. ServiceBypassComponent carries the incoming calls: it forwards them to the wrapped
 * BypassComponent and itself keeps only the list of local segments, under its own mutex.
 * CreateServiceBypassComponent assembles both sides; Startup is left to the caller.
 */
#include "veyra_us/component-wiring/ServiceBypassComponent.h"

#include <utility>

#include "dns/DnsCacheFlusher.h"
#include "logging/TraceLog.h"
#include "util/preferences_us/Preferences.h"
#include "veyra_us/bypass-component/BypassComponent.h"
#include "veyra_us/component-wiring/CoordinatorBypassConfig.h"
#include "veyra_us/connection-manager/VeyrConnectionManager.h"
#include "veyra_us/interceptor-comm/InterceptorCommImpl.h"
#include "veyra_us/orchestrator/ComponentCoordinator.h"
#include "veyra_us/tolk-comm/TolkComm.h"

namespace veyra::wiring {

namespace {

// Looked up anew for each call and never stored, so the peers do not prolong the comm's life
// beyond a call. The result is null if the component is absent or has another type; the same holds
// for the two lookups below.
std::shared_ptr<InterceptorCommImpl> Interceptor() {
    return std::dynamic_pointer_cast<InterceptorCommImpl>(FindComponent(&ComponentCoordinator::GetInterceptorComm));
}

std::shared_ptr<TolkComm> Tolk() {
    return std::dynamic_pointer_cast<TolkComm>(FindComponent(&ComponentCoordinator::GetTolkComm));
}

std::shared_ptr<VeyrConnectionManager> Manager() {
    return std::dynamic_pointer_cast<VeyrConnectionManager>(
        FindComponent(&ComponentCoordinator::GetVeyrConnectionManager));
}

}  // namespace

// ---- CoordinatorBypassPeers ----

bool CoordinatorBypassPeers::HasInterceptorComm() { return Interceptor() != nullptr; }

// The caller gets no result: without a comm the rules are dropped silently, while a failed send is
// logged with its action and the error text.
void CoordinatorBypassPeers::SendIPRules(const RuleList& rules, bool interceptMode, int32_t action) {
    const auto comm = Interceptor();
    if (!comm) return;
    if (const auto error = comm->SendIPRules(rules, false, interceptMode, action))
        VEYRA_TRACE(logging::eLogWarning, "IP rules of action %d not sent: %s", action, error.message().c_str());
}

// Like the other sends below, this does nothing without an interceptor comm, and nothing is queued
// here for later. Each send makes its own check because the comm can go away after
// HasInterceptorComm answered true.
void CoordinatorBypassPeers::SendClearDomainBypass() {
    if (const auto comm = Interceptor()) comm->SendClearDomainBypass();
}

void CoordinatorBypassPeers::SendRemoveDomainBypass(const std::vector<std::string>& domains) {
    if (const auto comm = Interceptor()) comm->SendRemoveDomainBypass(domains);
}

void CoordinatorBypassPeers::SendKeepDomainBypass(const std::vector<std::string>& domains) {
    if (const auto comm = Interceptor()) comm->SendKeepDomainBypass(domains);
}

void CoordinatorBypassPeers::SendSetInterceptMode(bool intercept) {
    if (const auto comm = Interceptor()) comm->SendSetInterceptMode(intercept);
}

void CoordinatorBypassPeers::SendDisableZTNA(const std::string& value) {
    if (const auto comm = Interceptor()) comm->SendDisableZTNA(value);
}

void CoordinatorBypassPeers::SendClearSplitDns() {
    if (const auto comm = Interceptor()) comm->SendClearSplitDns();
}

void CoordinatorBypassPeers::SendSplitDns(const std::string& domain, const util::IP::IpAddr_t& address) {
    if (const auto comm = Interceptor()) comm->SendSplitDns(domain, address);
}

// Hands the whole list over in one call on one comm, whereas repeated SendSplitDns calls look the
// comm up for each entry.
void CoordinatorBypassPeers::SendSplitDnsList(const std::vector<std::pair<std::string, util::IP::IpAddr_t>>& entries) {
    if (const auto comm = Interceptor()) comm->SendSplitDnsList(entries);
}

void CoordinatorBypassPeers::SendBypassPorts(const std::vector<uint16_t>& ports) {
    if (const auto comm = Interceptor()) comm->SendBypassPorts(ports);
}

bool CoordinatorBypassPeers::HasTolkComm() { return Tolk() != nullptr; }

std::string CoordinatorBypassPeers::GetTolkHost() {
    const auto tolk = Tolk();
    return tolk ? tolk->GetTolkHost() : std::string();
}

// Without a tolk comm the answer is 0, which by itself does not tell an absent comm from a result
// whose numeric value is 0; HasTolkComm answers that question.
int CoordinatorBypassPeers::GetTolkResult() {
    const auto tolk = Tolk();
    return tolk ? static_cast<int>(tolk->GetTolkResult()) : 0;
}

std::string CoordinatorBypassPeers::GetBearerToken() {
    const auto tolk = Tolk();
    return tolk ? tolk->GetBearerToken() : std::string();
}

void CoordinatorBypassPeers::ProcessUnparsedProperties(const std::string& text) {
    // The response's result is discarded on purpose, as this interface has no way to return it.
    if (const auto tolk = Tolk()) (void)tolk->ProcessTolkResponse(text, true);
}

void CoordinatorBypassPeers::SetTolkState(int type, const std::string& message) {
    // The conversion to unsigned wraps negative values: a type of -1 would arrive as 4294967295.
    if (const auto tolk = Tolk()) tolk->SetTolkState(static_cast<uint32_t>(type), message);
}

bool CoordinatorBypassPeers::HasConnectionManager() { return Manager() != nullptr; }

bool CoordinatorBypassPeers::IsTunnelConnected() {
    const auto manager = Manager();
    // True for exactly one mode. Every other mode, like a missing manager, reads as not connected.
    return manager && manager->GetTunnelMode() == eTunnelConnected;
}

std::string CoordinatorBypassPeers::GetUserNameFromVeyr() {
    const auto manager = Manager();
    return manager ? manager->GetUserNameFromVeyr() : std::string();
}

void CoordinatorBypassPeers::NotifySendAllTraffic(bool sendAll) {
    if (const auto manager = Manager()) manager->NotifySendAllTraffic(sendAll);
}

void CoordinatorBypassPeers::FlushDnsCache() {
    // The platform may supply no flusher, in which case the request has no effect.
    if (const auto flusher = platform::GetDnsCacheFlusher()) flusher->FlushCaches();
}

// Reports three outcomes: no preferences object, a failed write or commit, and success. With
// commit false, ePrefWritten means only that SetPref accepted the value; committing it is then
// left to the caller.
BypassPeers::PrefResult CoordinatorBypassPeers::WriteInterceptModePref(const std::string& value, bool commit) {
    std::shared_ptr<util::Preferences> prefs;
    try {
        // Creation can fail by throwing or by returning null. The catch leaves prefs null, so both
        // ways end in eNoPreferences, and only the exception is logged.
        prefs = util::Preferences::Create(util::kVeyraAppKey);
    } catch (const std::exception& e) {
        VEYRA_TRACE(logging::eLogError, "Preferences could not be created: %s", e.what());
    }
    if (!prefs) return eNoPreferences;
    if (!prefs->SetPref(util::kVeyraAppKey, BypassComponent::kInterceptModePref, value)) return ePrefSetFailed;
    // A failed commit gives the same ePrefSetFailed as a failed set, although SetPref has already
    // succeeded by then, so the caller cannot tell the two apart.
    if (commit && !prefs->Commit(util::kVeyraAppKey)) return ePrefSetFailed;
    return ePrefWritten;
}

// ---- ServiceBypassComponent ----

ServiceBypassComponent::ServiceBypassComponent(std::shared_ptr<BypassComponent> component)
    : m_component(std::move(component)) {}

// Only releases the reference to the wrapped component; Stop is not called from here.
ServiceBypassComponent::~ServiceBypassComponent() = default;

// This and the forwarding methods below use m_component without a check, so the constructor must
// be given a non-null component.
void ServiceBypassComponent::Startup(const std::string& staticBypassList) { m_component->Startup(staticBypassList); }

void ServiceBypassComponent::Stop() { m_component->Stop(); }

void ServiceBypassComponent::RequestBypassListCheck() { m_component->RequestBypassListCheck(); }

bool ServiceBypassComponent::IsAlwaysTunnelDomain(const std::string& domain) {
    return m_component->IsAlwaysTunnelDomain(domain);
}

bool ServiceBypassComponent::ShouldDomainBeBypassed(const std::string& domain) {
    return m_component->ShouldDomainBeBypassed(domain);
}

bool ServiceBypassComponent::ShouldDomainAddressesBeBypassed(const std::string& domain) {
    return m_component->ShouldDomainAddressesBeBypassed(domain);
}

bool ServiceBypassComponent::IsNeverResolveDomain(const std::string& domain) {
    return m_component->IsNeverResolveDomain(domain);
}

bool ServiceBypassComponent::ShouldAppBeBypassed_dsk(const std::string& executablePath) {
    return m_component->ShouldAppBeBypassed_dsk(executablePath);
}

std::vector<std::string> ServiceBypassComponent::GetAlwaysTunnelDomains() {
    return m_component->GetAlwaysTunnelDomains();
}

std::vector<std::string> ServiceBypassComponent::GetBypassDomains() { return m_component->GetBypassDomains(); }

void ServiceBypassComponent::ClearLocalSegments() {
    std::lock_guard lock(m_segmentsMutex);
    m_localSegments.clear();
}

void ServiceBypassComponent::AddLocalSegment(const util::IP::IpAddr_t& address, uint8_t prefixBits) {
    // The text is built before locking to keep the lock short. std::to_string widens the uint8_t
    // to an integer, so 24 is appended as "/24" and not as a character. The prefix is not checked
    // against the address family, and repeated segments are kept as separate entries.
    std::string text = util::IP::IpAddrToString(address) + "/" + std::to_string(prefixBits);
    std::lock_guard lock(m_segmentsMutex);
    m_localSegments.push_back(std::move(text));
}

std::vector<std::string> ServiceBypassComponent::GetLocalSegments() {
    std::lock_guard lock(m_segmentsMutex);
    // The returned copy is made before the lock is released, so the caller can walk it while other
    // threads add or clear segments.
    return m_localSegments;
}

void ServiceBypassComponent::SetLookupProxyUsed(bool used) { m_component->SetLookupProxyUsed(used); }

void ServiceBypassComponent::ClearLookupProxyUsed() { m_component->ClearLookupProxyUsed(); }

void ServiceBypassComponent::SetClientInfoResponse(const std::string& response) {
    m_component->SetClientInfoResponse(response);
}

std::shared_ptr<ServiceBypassComponent> CreateServiceBypassComponent(ServiceBypassOptions options) {
    BypassComponentEnvironment env;
    env.config = std::make_shared<CoordinatorBypassConfig>(options.coordinator);
    // Peers given in the options replace the coordinator-backed ones, which lets a caller run the
    // component against its own implementation.
    env.peers = options.peers ? std::move(options.peers) : std::make_shared<CoordinatorBypassPeers>();
    env.threadPool = std::move(options.threadPool);
    env.dataDirectory = std::move(options.dataDirectory);
    env.defaultTolkHost = std::move(options.defaultTolkHost);
    env.startMonitor = options.startMonitor;
    // The wrapper receives the only reference to the BypassComponent that this function makes, so
    // outside callers reach it through the wrapper.
    return std::make_shared<ServiceBypassComponent>(std::make_shared<BypassComponent>(std::move(env)));
}

}  // namespace veyra::wiring
