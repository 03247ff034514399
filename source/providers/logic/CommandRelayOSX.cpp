/*
 * Carries out the relay operations that need more than a one-line forward. Those for the packet
 * path go through Provider(), which finds the PacketProvider by way of the attached AppComm, while
 * routing state goes to the router base of the same object. Before an AppComm is attached,
 * provider commands are dropped and provider queries answer false. Changes to the policy end in
 * PolicyChanged, which runs the installed hook on the calling thread.
 */
#include "providers/logic/CommandRelayOSX.h"

namespace veyra::provider {

CommandRelayOSX::CommandRelayOSX(const config::SecondsClock* clock) : config::RouterOSX(clock) {}

CommandRelayOSX::~CommandRelayOSX() = default;

// Loads the pointer once, so the null test and the use see the same value even if Attach runs in
// between.
PacketProvider* CommandRelayOSX::Provider() const {
    AppComm* appComm = m_appComm.load();
    return appComm != nullptr ? &appComm->GetPacketProvider() : nullptr;
}

void CommandRelayOSX::SendPacketToDriver(const AutoBuffer& packet, int completionTag, int /*reserved*/) {
    if (PacketProvider* provider = Provider()) provider->SendPacketToDriver(packet, completionTag);
}

void CommandRelayOSX::InjectInbound(const AutoBuffer& packet) { SendPacketToDriver(packet, 0, 0); }

bool CommandRelayOSX::GetInterceptMode() { return config::Router::GetInterceptMode() == config::eInterceptSelective; }

// The qualified call reaches the router's version; an unqualified one would call this override
// again without end. The hook runs after the change, so it sees the new state.
void CommandRelayOSX::AddVeyrInternalAddr(const IpAddr_t& address) {
    config::Router::AddVeyrInternalAddr(address);
    PolicyChanged();
}

void CommandRelayOSX::SetPolicyChangeHook(std::function<void()> hook) {
    std::lock_guard lock(m_hookLock);
    // An empty function is stored as a null pointer, which PolicyChanged tests before calling.
    m_policyChangeHook = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
}

void CommandRelayOSX::PolicyChanged() {
    std::shared_ptr<const std::function<void()>> hook;
    {
        std::lock_guard lock(m_hookLock);
        // Copies the pointer and calls outside the lock, so a hook may itself call
        // SetPolicyChangeHook without deadlock. The copy also keeps a hook alive while it runs if
        // another thread replaces it, so a replaced hook can still be running after
        // SetPolicyChangeHook returns.
        hook = m_policyChangeHook;
    }
    if (hook) (*hook)();
}

// The bypass is removed by pid alone; address and port are ignored.
void CommandRelayOSX::RemovePidBypass(uint32_t pid, const IpAddr_t& /*address*/, uint16_t /*port*/) {
    if (PacketProvider* provider = Provider()) provider->RemovePidBypass(static_cast<int32_t>(pid));
}

// False also when no provider is attached, so it does not tell a refusal from a missing provider.
bool CommandRelayOSX::ChangeTunnelSettings(bool includeRules) {
    PacketProvider* provider = Provider();
    return provider != nullptr && provider->ChangeTunnelSettings(includeRules);
}

void CommandRelayOSX::ResetTunnelledFlows(std::optional<uint32_t> uid, const std::vector<uint32_t>& keep) {
    if (PacketProvider* provider = Provider()) provider->ResetTunnelledFlows(uid, keep);
}

void CommandRelayOSX::SetTunnelMtu(uint16_t mtu) {
    if (PacketProvider* provider = Provider()) provider->SetTunnelMtu(mtu);
}

void CommandRelayOSX::CSSettingChanged() {
    if (AppComm* appComm = m_appComm.load()) appComm->UpdateSettingsFromConfigStore();
}

void CommandRelayOSX::RoutingDecision(uint16_t id, bool bypass, bool alwaysTunnel, bool neverResolve) {
    config::Router::RoutingDecision(*this, id, bypass, alwaysTunnel, neverResolve);
}

// The cast does not check the range, so callers must pass one of the RoutingSettings fail mode
// values.
void CommandRelayOSX::SetDriverFailMode(int mode) {
    config::Router::SetDriverFailMode(static_cast<config::DriverFailMode>(mode));
}

void CommandRelayOSX::SendDNSStreamToDriver(const AutoBuffer& answer, const IpAddr_t& local, uint16_t localPort,
                                            uint32_t protocol) {
    if (PacketProvider* provider = Provider()) {
        provider->SendDNSStreamToDriver(answer, local, localPort, static_cast<int>(protocol));
    }
}

// Goes through the channel relay's setter rather than straight to the router's store, then reports
// the change.
void CommandRelayOSX::SetDriverOpMode(config::DriverOpMode mode) {
    kcomm::ProviderChannelRelay::SetDriverOpMode(static_cast<uint8_t>(mode));
    PolicyChanged();
}

bool CommandRelayOSX::IsPidBypass(int32_t pid) {
    PacketProvider* provider = Provider();
    return provider != nullptr && provider->IsPidBypass(pid);
}

bool CommandRelayOSX::IsSamlAuthPid(int32_t pid) {
    PacketProvider* provider = Provider();
    return provider != nullptr && provider->IsSamlAuthPid(pid);
}

// With StoreDriverOpModeValue, presents the router's mode as a plain byte, the form the channel
// relay's setter takes; the router holds the value.
uint8_t CommandRelayOSX::CurrentDriverOpMode() const { return static_cast<uint8_t>(config::Router::GetDriverOpMode()); }

void CommandRelayOSX::StoreDriverOpModeValue(uint8_t mode) {
    config::Router::StoreDriverOpMode(static_cast<config::DriverOpMode>(mode));
}

}  // namespace veyra::provider
