#pragma once
// The provider end of the command channel in the system extension. One object is at the same time
// the command relay (core commands arrive at its operations), the routing engine (the flow variant
// of the router, so flow and packet decisions are taken in process) and the DNS snooper's delegate.
// Its operations forward to the router part of the same object, to the PacketProvider and to
// AppComm.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "config/routing/DnsDelegate.h"
#include "config/routing/Router.h"
#include "kcomm/ChannelEnds.h"
#include "providers/logic/AppComm.h"

namespace veyra::provider {

class CommandRelayOSX : public kcomm::ProviderChannelRelay,
                        public config::RouterOSX,
                        public config::DnsDelegate,
                        public RoutingSettings {
public:
    using IpAddr_t = util::IP::IpAddr_t;
    using AutoBuffer = util::AutoBuffer;

    // clock: the routing engine's time base (the process's elapsed seconds when null).
    explicit CommandRelayOSX(const config::SecondsClock* clock = nullptr);
    ~CommandRelayOSX() override;

    // The AppComm whose PacketProvider receives the provider-side operations; AppComm attaches
    // itself when it takes the relay. Operations that need it do nothing before.
    void Attach(AppComm* appComm) { m_appComm.store(appComm); }
    // Called after each change of the routing policy's rules and modes (null: nothing is).
    void SetPolicyChangeHook(std::function<void()> hook);

    // Command relay: packets and settings.
    void SendPacketToDriver(const AutoBuffer& packet, int completionTag, int reserved) override;
    void InjectInbound(const AutoBuffer& packet) override;
    void SetDriverUnload(bool) override {}
    bool GetInterceptMode() override;
    void AddVeyrInternalAddr(const IpAddr_t& address) override;
    bool IsLogRoutingDecision() override { return config::Router::IsLogRoutingDecision(); }
    void RemovePidBypass(uint32_t pid, const IpAddr_t& address, uint16_t port) override;
    using config::Router::RemovePidBypass;
    bool ChangeTunnelSettings(bool includeRules) override;
    void SetTunnelMtu(uint16_t mtu) override;
    void ResetTunnelledFlows(std::optional<uint32_t> uid, const std::vector<uint32_t>& keep) override;
    void PIDBypassDecision(const uint32_t&, const IpAddr_t&, const uint16_t&, bool) override {}
    void ClearDomainBypass() override {
        config::Router::ClearDomainBypass();
        PolicyChanged();
    }
    void RemoveDomainBypass(const IpAddr_t& address) override { config::Router::RemoveDomainBypass(address); }
    void ForgetDomainAddresses(const std::vector<std::string>& domains) override { Snooper().ForgetDomains(domains); }
    void KeepDomainAddresses(const std::vector<std::string>& domains, bool last) override {
        Snooper().KeepDomains(domains, last);
    }
    void CSSettingChanged() override;
    void RoutingDecision(uint16_t id, bool bypass, bool alwaysTunnel, bool neverResolve) override;
    void SetInterceptMode(bool selective) override {
        config::Router::SetInterceptMode(selective);
        PolicyChanged();
    }
    void SetLogRoutingDecision(bool on) override { config::Router::SetLogRoutingDecision(on); }
    void SetAuthenticated(bool on) override {
        config::Router::SetAuthenticated(on);
        PolicyChanged();
    }

    // Command relay: rule lists.
    void AddAlwaysTunnel(const AutoBuffer& rule) override {
        config::Router::AddAlwaysTunnel(rule);
        PolicyChanged();
    }
    void ClearAlwaysTunnelTrie() override {
        config::Router::ClearAlwaysTunnelTrie();
        PolicyChanged();
    }
    void ClearMarkIpAddrs() override {
        config::Router::ClearMarkIpAddrs();
        PolicyChanged();
    }
    void ClearLocalSegments() override {
        config::Router::ClearLocalSegments();
        PolicyChanged();
    }
    void ClearAlwaysTunnel() override {
        config::Router::ClearAlwaysTunnel();
        PolicyChanged();
    }
    void AddNetBypass(const AutoBuffer& rule) override {
        config::Router::AddNetBypass(rule);
        PolicyChanged();
    }
    void AddIPIntercept(const AutoBuffer& rule) override {
        config::Router::AddIPIntercept(rule);
        PolicyChanged();
    }
    void AddMarkIpAddr(const AutoBuffer& rule) override {
        config::Router::AddMarkIpAddr(rule);
        PolicyChanged();
    }
    void AddLocalSegment(const AutoBuffer& rule) override {
        config::Router::AddLocalSegment(rule);
        PolicyChanged();
    }
    void AddBypassPorts(const AutoBuffer& ports) override {
        config::Router::AddBypassPorts(ports);
        PolicyChanged();
    }
    void RemoveNetBypass(const AutoBuffer& rule) override {
        config::Router::RemoveNetBypass(rule);
        PolicyChanged();
    }
    void RemoveIPIntercept(const AutoBuffer& rule) override {
        config::Router::RemoveIPIntercept(rule);
        PolicyChanged();
    }
    void ClearNetBypass() override {
        config::Router::ClearNetBypass();
        PolicyChanged();
    }
    void ClearIPIntercept() override {
        config::Router::ClearIPIntercept();
        PolicyChanged();
    }
    void ClearSplitDns() override {
        config::Router::ClearSplitDns();
        PolicyChanged();
    }
    void AddSplitDns(const AutoBuffer& record) override {
        config::Router::AddSplitDns(record);
        PolicyChanged();
    }
    void AddExemptSplitDns(const AutoBuffer& record) override {
        config::Router::AddExemptSplitDns(record);
        PolicyChanged();
    }
    void AddInboundIntercept(const IpAddr_t& address, uint16_t port) override {
        config::Router::AddInboundIntercept(address, port);
        PolicyChanged();
    }
    void AddKnownProxies(const AutoBuffer& records) override {
        config::Router::AddKnownProxies(records);
        PolicyChanged();
    }
    void AddForwardPortRange(const AutoBuffer& rule) override {
        config::Router::AddForwardPortRange(rule);
        PolicyChanged();
    }
    void ClearForwardPortRanges(bool noDefaults) override {
        config::Router::ClearForwardPortRanges(noDefaults);
        PolicyChanged();
    }
    void ReplaceForwardPortRanges(const std::vector<AutoBuffer>& rules) override {
        config::Router::ReplaceForwardPortRanges(rules);
        PolicyChanged();
    }
    void ReplaceIpRules(config::RuleAction action, const std::vector<AutoBuffer>& rules) override {
        if (config::Router::ReplaceIpRules(action, rules)) PolicyChanged();
    }
    void ReplaceSplitDns(const std::vector<AutoBuffer>& records) override {
        config::Router::ReplaceSplitDns(records);
        PolicyChanged();
    }
    void AddServiceDomainBypass(const AutoBuffer& text) override {
        config::Router::AddServiceDomainBypass(text);
        PolicyChanged();
    }
    void SetSendAllTraffic(bool on) override {
        config::Router::SetSendAllTraffic(on);
        PolicyChanged();
    }
    void SetDisableZTNA(bool on) override {
        config::Router::SetDisableZTNA(on);
        PolicyChanged();
    }
    void SetVeyrClientProxyPort(uint16_t port) override {
        config::Router::SetVeyrClientProxyPort(port);
        PolicyChanged();
    }

    // Settings that AppComm copies from the configuration store.
    void SetAllowQuicTraffic(bool allowed) override {
        config::Router::SetAllowAllQUICTraffic(allowed);
        PolicyChanged();
    }
    bool IsQuicTrafficAllowed() override { return config::Router::IsAllowAllQUICTraffic(); }
    void SetIPv6Blocking(bool blocking) override { config::Router::SetIPv6Blocking(blocking); }
    bool IsIPv6Blocking() override { return config::Router::IsIPv6Blocking(); }
    void SetDriverFailMode(int mode) override;
    int GetDriverFailMode() override { return config::Router::GetDriverFailMode(); }

    // Rule-store operations.
    // Kept for the core's command set; nothing on Linux sends it.
    void SetDnsTtlExtension(int32_t) {}
    // Kept for the core's command set; nothing on Linux sends it.
    void SetDnsExpiryGrace(int32_t) {}
    // Kept for the core's command set; nothing on Linux sends it.
    void ClearAllIpRules() { config::Router::ClearAll(); }
    // Kept for the core's command set; nothing on Linux sends it.
    void UpdateTrafficCounter(const IpAddr_t& address, uint16_t port, uint64_t outbound, uint64_t inbound) {
        config::Router::AddTraffic(address, port, outbound, inbound);
    }

    // Queries of the provider's packet path.
    bool IsKnownProxy(const IpAddr_t& address, uint16_t port) override {
        return config::Router::IsKnownProxy(address, port);
    }
    bool IsInboundIntercept(const IpAddr_t& address, uint16_t port) override {
        return config::Router::IsInboundIntercept(address, port);
    }
    uint16_t GetVeyrClientProxyPort() override { return config::Router::GetVeyrClientProxyPort(); }
    void AddDiscoveredProxy(const IpAddr_t& address, uint16_t port) override {
        config::Router::AddDiscoveredProxy(address, port);
        PolicyChanged();
    }

    // The DNS snooper's delegate.
    std::shared_ptr<const std::string> GetServiceDomainBypass() override {
        return config::Router::GetServiceDomainBypass();
    }
    boost::system::error_code SendCommandFromDns(int command, const AutoBuffer* payload) override {
        return kcomm::ProviderChannelRelay::SendCommandFromDns(command, payload);
    }
    void SendPacketFromDns(const AutoBuffer& packet, int completionTag, uint64_t reserved) override {
        kcomm::ProviderChannelRelay::SendPacketFromDns(packet, completionTag, reserved);
    }
    void SendDNSStreamToDriver(const AutoBuffer& answer, const IpAddr_t& local, uint16_t localPort,
                               uint32_t protocol) override;
    config::DriverOpMode GetDriverOpMode() override { return config::Router::GetDriverOpMode(); }
    IpAddr_t DeNatDnsResponse(const IpAddr_t& client, uint16_t clientPort, uint16_t transactionId,
                              const IpAddr_t& server) override {
        return config::Router::DeNatDnsResponse(client, clientPort, transactionId, server);
    }
    bool IsNetBypass(const IpAddr_t& address) override { return config::Router::IsNetBypass(address); }

    // The routing engine's hooks into the provider.
    void SetDriverOpMode(config::DriverOpMode mode) override;
    bool IsPidBypass(int32_t pid) override;
    bool IsSamlAuthPid(int32_t pid) override;
    void OnNatPassthru(AutoBuffer&, void*) override {}
    void OnNatCapture(AutoBuffer&) override {}

protected:
    uint8_t CurrentDriverOpMode() const override;
    void StoreDriverOpModeValue(uint8_t mode) override;

private:
    PacketProvider* Provider() const;
    void PolicyChanged();

    std::atomic<AppComm*> m_appComm{nullptr};
    std::mutex m_hookLock;
    std::shared_ptr<const std::function<void()>> m_policyChangeHook;
};

}  // namespace veyra::provider
