#pragma once
// The provider end of the command channel: the operations that core commands ask of the provider
// side, and the dispatcher that turns one received command into calls of them.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kcomm/CommandPayloads.h"
#include "kcomm/KCommBase.h"

namespace veyra::kcomm {

class CommandRelay : public KCommBase {
public:
    // Packets and settings.
    virtual void SendPacketToDriver(const util::AutoBuffer& packet, int completionTag, int reserved) = 0;
    virtual void InjectInbound(const util::AutoBuffer& packet) = 0;
    virtual void SetDriverUnload(bool unload) = 0;
    virtual bool GetInterceptMode() = 0;
    virtual void AddVeyrInternalAddr(const IpAddr& address) = 0;
    virtual void SetDriverOperationMode(uint8_t mode) = 0;
    virtual bool IsLogRoutingDecision() = 0;
    virtual void RemovePidBypass(uint32_t pid, const IpAddr& address, uint16_t port) = 0;
    virtual bool ChangeTunnelSettings(bool includeRules) = 0;
    virtual void PIDBypassDecision(const uint32_t& pid, const IpAddr& address, const uint16_t& port, bool bypass) = 0;
    virtual void ClearDomainBypass() = 0;
    virtual void RemoveDomainBypass(const IpAddr& address) = 0;
    // Every address learned for these domains (or names below them) is forgotten.
    virtual void ForgetDomainAddresses(const std::vector<std::string>& domains) { (void)domains; }
    // The bypass policy's domains now: restored learned addresses of no other domain are forgotten.
    // A long list comes in parts: restored addresses are forgotten with its last part only.
    virtual void KeepDomainAddresses(const std::vector<std::string>& domains, bool last) {
        (void)domains;
        (void)last;
    }
    virtual void CSSettingChanged() = 0;
    virtual void RoutingDecision(uint16_t id, bool bypass, bool alwaysTunnel, bool neverResolve) = 0;
    virtual void SetInterceptMode(bool on) = 0;
    virtual void SetLogRoutingDecision(bool on) = 0;
    virtual void SetAuthenticated(bool on) = 0;
    // Rule lists; the rule operations take the command's payload, checked by the dispatcher.
    virtual void AddAlwaysTunnel(const util::AutoBuffer& rule) = 0;
    virtual void ClearAlwaysTunnelTrie() = 0;
    virtual void ClearMarkIpAddrs() = 0;
    virtual void ClearLocalSegments() = 0;
    virtual void ClearAlwaysTunnel() = 0;
    virtual void AddNetBypass(const util::AutoBuffer& rule) = 0;
    virtual void AddIPIntercept(const util::AutoBuffer& rule) = 0;
    virtual void AddMarkIpAddr(const util::AutoBuffer& rule) = 0;
    virtual void AddLocalSegment(const util::AutoBuffer& rule) = 0;
    virtual void AddBypassPorts(const util::AutoBuffer& ports) = 0;
    virtual void RemoveNetBypass(const util::AutoBuffer& rule) = 0;
    virtual void RemoveIPIntercept(const util::AutoBuffer& rule) = 0;
    virtual void ClearNetBypass() = 0;
    virtual void ClearIPIntercept() = 0;
    virtual void ClearSplitDns() = 0;
    virtual void AddSplitDns(const util::AutoBuffer& record) = 0;
    virtual void AddExemptSplitDns(const util::AutoBuffer& record) = 0;
    virtual void AddInboundIntercept(const IpAddr& address, uint16_t port) = 0;
    virtual void AddKnownProxies(const util::AutoBuffer& records) = 0;
    virtual void AddForwardPortRange(const util::AutoBuffer& rule) = 0;
    virtual void ClearForwardPortRanges(bool noDefaults) = 0;
    // The forward ports become exactly those of the rules. The routing engine does it in one step;
    // here: the clear, then each rule.
    virtual void ReplaceForwardPortRanges(const std::vector<util::AutoBuffer>& rules) {
        ClearForwardPortRanges(true);
        for (const auto& rule : rules) AddForwardPortRange(rule);
    }
    // The IP rule list of the action (bypass, always tunnel, mark, local segment or intercept)
    // becomes exactly the rules, as the list's clear and then its adds would leave it. The routing
    // engine does it in one step; here: the clear, then each rule.
    virtual void ReplaceIpRules(config::RuleAction action, const std::vector<util::AutoBuffer>& rules);
    // The split-DNS domains become exactly the records', as a clear and then each record would
    // leave them (here: so); the routing engine does it in one step.
    virtual void ReplaceSplitDns(const std::vector<util::AutoBuffer>& records) {
        ClearSplitDns();
        for (const auto& record : records) AddSplitDns(record);
    }
    virtual void AddServiceDomainBypass(const util::AutoBuffer& text) = 0;
    virtual void SetSendAllTraffic(bool on) = 0;
    virtual void SetDisableZTNA(bool on) = 0;
    virtual void SetVeyrClientProxyPort(uint16_t port) = 0;
    // The tunnels' MTU (never 0): the packet tunnel's device takes it.
    virtual void SetTunnelMtu(uint16_t mtu) = 0;
    // The tunnel that carried relayed flows of the user (none: of everyone but the users kept) is
    // gone or goes next.
    virtual void ResetTunnelledFlows(std::optional<uint32_t> /*uid*/, const std::vector<uint32_t>& /*keep*/) {}
    // Queries of the provider's packet path.
    virtual bool IsKnownProxy(const IpAddr& address, uint16_t port) = 0;
    virtual bool IsInboundIntercept(const IpAddr& address, uint16_t port) = 0;
    virtual uint16_t GetVeyrClientProxyPort() = 0;
    virtual void AddDiscoveredProxy(const IpAddr& address, uint16_t port) = 0;

    // Dispatches one core-to-provider command. Refused payloads are logged and dropped; the
    // result is success except for a failed eHookInbound reply.
    [[nodiscard]] boost::system::error_code HandleAvailableCmd(Command command, const util::AutoBuffer* payload);

    // The commands between these two calls were sent as one group (on the thread that runs the
    // commands). A clear of a rule list (forward ports, the IP rule lists, split DNS) and the rules
    // after it in the group take effect together as the group ends, so that no flow is decided
    // between the clear and the rules: the list is replaced in one step.
    void BeginCommandGroup();
    void EndCommandGroup();

private:
    // The lists a group may replace.
    enum HeldList : uint8_t {
        eHeldForwardPorts,
        eHeldNetBypass,
        eHeldAlwaysTunnel,
        eHeldMark,
        eHeldLocalSegments,
        eHeldIpIntercept,
        eHeldSplitDns,
        eHeldLists
    };
    // In a group: the list's clear starts its replacement (true); outside, the clear acts (false).
    bool HoldReplacement(HeldList list);
    // The rule goes into the list's replacement when one is held (true).
    bool AddToReplacement(HeldList list, const util::AutoBuffer& rule);
    // A removed IP rule leaves the list's replacement when one is held (true).
    bool RemoveFromReplacement(HeldList list, const util::AutoBuffer& rule);
    void PutInForce(HeldList list, const std::vector<util::AutoBuffer>& rules);

    bool m_inGroup = false;
    // The rules of each list cleared in the running group, until it ends; the lists in the order
    // of their clears.
    std::optional<std::vector<util::AutoBuffer>> m_replacements[eHeldLists];
    std::vector<HeldList> m_replacementOrder;
};

}  // namespace veyra::kcomm
