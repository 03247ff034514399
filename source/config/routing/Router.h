#pragma once
// The routing engine: decides for every flow and packet that the providers evaluate whether it goes
// to the cloud through the tunnel (capture), goes out directly (pass through), is dropped, or is
// left to the protocol step. It holds the rule store, the DNS snooper, the split-DNS state, two port
// sets and the mode switches that the core sets over the command channel.
//
// The base class decides whole IP packets (the Linux packet tunnel); RouterOSX holds the flow
// variant whose flows arrive without packet data.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/routing/DnsDelegate.h"
#include "config/routing/DnsSnooper.h"
#include "config/routing/DomainTable.h"
#include "config/routing/ElapsedSeconds.h"
#include "config/routing/EndpointPolicy.h"
#include "config/routing/EndpointRules.h"
#include "config/routing/PortsContainer.h"
#include "config/routing/RouterTypes.h"
#include "config/routing/RwLock.h"
#include "util/buffer_us/AutoBuffer.h"
#include "util/ip_us/IpAddr.h"

namespace veyra::config {

class Router {
public:
    using IpAddr_t = util::IP::IpAddr_t;
    using AutoBuffer = util::AutoBuffer;

    // Lifetime of a queued truncated-answer target, and the queue's bound.
    static constexpr uint32_t kTruncatedLifetime = 3;
    static constexpr std::size_t kMaxTruncatedEntries = 256;
    // Split-DNS request records: bound and the lifetime after which a sweep may drop them.
    static constexpr uint32_t kMaxSplitDnsRecords = 4096;
    static constexpr uint32_t kSplitDnsRecordLifetime = 120;

    // clock: the time base of every expiry (the process's elapsed seconds when null).
    explicit Router(const SecondsClock* clock = nullptr);
    virtual ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // Hooks of the platform variant.
    virtual void RewriteDestination(AutoBuffer& packet, const IpAddr_t& address);
    // The mirror for a response from a split-DNS server (whole packets only).
    virtual void RewriteSource(AutoBuffer& packet, const IpAddr_t& address);
    virtual uint16_t GetDnsIdentifier(uint16_t sourcePort, uint16_t transactionId) const;
    virtual RouterAction GetNatAction(RouterAction action) const;
    virtual void SetDriverOpMode(DriverOpMode mode);
    virtual bool IsPidBypass(int32_t pid);
    virtual bool IsSamlAuthPid(int32_t pid);
    virtual void OnNatPassthru(AutoBuffer& packet, void* context);
    virtual void OnNatCapture(AutoBuffer& packet);
    virtual bool IsSynPacket(const AutoBuffer& packet) const;
    virtual bool IsPiggyback(const AutoBuffer& packet, uint32_t protocol) const;
    virtual bool IsDnsFlow(const AutoBuffer& packet, uint16_t port) const;

    // Settings.
    DriverOpMode GetDriverOpMode() const {
        return static_cast<DriverOpMode>(m_driverOpMode.load(std::memory_order_relaxed));
    }
    void SetDriverFailMode(DriverFailMode mode);
    DriverFailMode GetDriverFailMode() const {
        return static_cast<DriverFailMode>(m_failMode.load(std::memory_order_relaxed));
    }
    void SetSendAllTraffic(bool on);
    bool IsSendAllTraffic() const { return m_sendAllTraffic.load(std::memory_order_relaxed); }
    void SetVeyrClientProxyPort(uint16_t port);
    uint16_t GetVeyrClientProxyPort() const { return m_clientProxyPort.load(std::memory_order_relaxed); }
    void SetDisableZTNA(bool on);
    void SetIPv6Blocking(bool on);
    bool IsIPv6Blocking() const { return m_ipv6Blocking.load(std::memory_order_relaxed); }
    void SetAllowAllQUICTraffic(bool on) { m_allowAllQuic.store(on, std::memory_order_relaxed); }
    bool IsAllowAllQUICTraffic() const { return m_allowAllQuic.load(std::memory_order_relaxed); }
    void SetInterceptMode(bool selective) {
        m_interceptMode.store(selective ? eInterceptSelective : eInterceptFull, std::memory_order_relaxed);
    }
    InterceptMode GetInterceptMode() const {
        return static_cast<InterceptMode>(m_interceptMode.load(std::memory_order_relaxed));
    }
    void SetAuthenticated(bool on) { m_authenticated.store(on, std::memory_order_relaxed); }
    bool IsAuthenticated() const { return m_authenticated.load(std::memory_order_relaxed); }
    void SetLogRoutingDecision(bool on) { m_logRoutingDecision.store(on, std::memory_order_relaxed); }
    bool IsLogRoutingDecision() const { return m_logRoutingDecision.load(std::memory_order_relaxed); }
    // A copy of the buffer (NUL-terminated, comma-separated) becomes the service-domain list.
    void AddServiceDomainBypass(const AutoBuffer& buffer);
    std::shared_ptr<const std::string> GetServiceDomainBypass() const;
    // Settings of the service: its two own host names and its DNS-proxy address.
    void SetServiceHostNames(std::vector<std::string> names) { m_snooper.SetServiceHostNames(std::move(names)); }

    // Rule intake from rule records.
    void AddNetBypass(const AutoBuffer& rule);
    void RemoveNetBypass(const AutoBuffer& rule);
    void AddAlwaysTunnel(const AutoBuffer& rule);
    void AddMarkIpAddr(const AutoBuffer& rule);
    void AddLocalSegment(const AutoBuffer& rule);
    void AddIPIntercept(const AutoBuffer& rule);
    void RemoveIPIntercept(const AutoBuffer& rule);
    void AddForwardPortRange(const AutoBuffer& rule);
    void ClearForwardPortRanges(bool leaveEmpty);
    // The forward ports become exactly those of the rules (records as AddForwardPortRange takes
    // them; refused ones are left out) in one step: a port of the old and the new rules is never
    // out of them meanwhile, as it would be between a clear and the adds that follow it.
    void ReplaceForwardPortRanges(const std::vector<AutoBuffer>& rules);
    // The list of the rules' action (bypass, always tunnel, mark, local segment or intercept)
    // becomes exactly the rules (records as the matching Add takes them; refused ones are left out)
    // in one step: an address of the old and the new list is never out of it meanwhile, as it would
    // be between a clear and the adds that follow it. False for another action (nothing changes).
    bool ReplaceIpRules(RuleAction action, const std::vector<AutoBuffer>& rules);
    // Replaces the bypass ports in one step; a payload too short for its count is refused and
    // changes nothing.
    void AddBypassPorts(const AutoBuffer& payload);
    bool IsForwardPort(uint16_t port) const { return m_forwardPorts.IsPort(port); }
    bool IsBypassPort(uint16_t port) const { return m_bypassPorts.IsPort(port); }
    std::vector<std::pair<uint16_t, uint16_t>> ForwardPortRanges() const { return m_forwardPorts.Ranges(); }
    std::vector<std::pair<uint16_t, uint16_t>> BypassPortRanges() const { return m_bypassPorts.Ranges(); }
    void ClearAlwaysTunnelTrie() { m_rules.ClearAlwaysTunnel(); }
    void ClearMarkIpAddrs() { m_rules.ClearMarkIpAddrs(); }
    void ClearLocalSegments() { m_rules.ClearLocalSegments(); }
    void ClearNetBypass() { m_rules.ClearNetBypass(); }
    void ClearIPIntercept() { m_rules.ClearIPIntercept(); }
    void ClearAll() { m_rules.ClearAll(); }

    // Rule store pass-throughs. Some are operations of the command relay's interface that nothing on
    // this platform calls (RemoveServiceBypass, RemoveInboundIntercept, AddTrafficCounter).
    EndpointRules& Rules() { return m_rules; }
    const EndpointRules& Rules() const { return m_rules; }
    void AddServiceBypass(const IpAddr_t& a, uint16_t srcPort) { m_rules.AddServiceBypass(a, srcPort); }
    bool RemoveServiceBypass(const IpAddr_t& a, uint16_t srcPort) { return m_rules.RemoveServiceBypass(a, srcPort); }
    bool IsServiceBypass(const IpAddr_t& a, uint16_t srcPort) const { return m_rules.IsServiceBypass(a, srcPort); }
    void AddPidBypass(const IpAddr_t& a, uint16_t port, bool bypass) { m_rules.AddPidBypass(a, port, bypass); }
    bool RemovePidBypass(const IpAddr_t& a, uint16_t port) { return m_rules.RemovePidBypass(a, port); }
    bool IsPidEndpointBypass(const IpAddr_t& a, uint16_t port) const { return m_rules.IsPidEndpointBypass(a, port); }
    void AddKnownProxies(const AutoBuffer& records) { m_rules.AddKnownProxies(records); }
    void AddDiscoveredProxy(const IpAddr_t& a, uint16_t port) { m_rules.AddDiscoveredProxy(a, port); }
    bool IsKnownProxy(const IpAddr_t& a, uint16_t port) const { return m_rules.IsKnownProxy(a, port); }
    void AddInboundIntercept(const IpAddr_t& a, uint16_t port) { m_rules.AddInboundIntercept(a, port); }
    bool RemoveInboundIntercept(const IpAddr_t& a, uint16_t port) { return m_rules.RemoveInboundIntercept(a, port); }
    bool IsInboundIntercept(const IpAddr_t& a, uint16_t port) const { return m_rules.IsInboundIntercept(a, port); }
    void AddVeyrInternalAddr(const IpAddr_t& a) { m_rules.AddVeyrInternalAddr(a); }
    bool IsVeyrInternalAddr(const IpAddr_t& a) const { return m_rules.IsVeyrInternalAddr(a); }
    void AddTrafficCounter(const IpAddr_t& a, uint16_t port) { m_rules.AddTrafficCounter(a, port); }
    bool RemoveTrafficCounter(const IpAddr_t& a, uint16_t port, uint64_t& out, uint64_t& in) {
        return m_rules.RemoveTrafficCounter(a, port, out, in);
    }
    void AddTraffic(const IpAddr_t& a, uint16_t port, uint64_t out, uint64_t in) {
        m_rules.AddTraffic(a, port, out, in);
    }
    bool IsNetBypass(const IpAddr_t& a) const { return m_rules.IsNetBypass(a); }
    bool IsIPIntercept(const IpAddr_t& a) const { return m_rules.IsIPIntercept(a); }
    bool IsLocalSegment(const IpAddr_t& a) const { return m_rules.IsLocalSegment(a); }

    bool IsAlwaysTunnelIp(const IpAddr_t& address, uint16_t port) const;
    bool IsRawMarkIpAddr(const IpAddr_t& address) const;
    bool IsMarkIpAddr(const IpAddr_t& address) const;

    // Addresses learned from DNS.
    DnsSnooper& Snooper() { return m_snooper; }
    void AddAlwaysTunnelDomainIp(const IpAddr_t& a) { m_snooper.AddAlwaysTunnelDomainIp(a); }
    void AddDomainBypassIp(const IpAddr_t& a) { m_snooper.AddDomainBypassIp(a); }
    void RemoveDomainBypass(const IpAddr_t& a) { m_snooper.RemoveDomainBypass(a); }
    void ClearDomainBypass() { m_snooper.ClearDomainBypass(); }
    void ClearAlwaysTunnel() { m_snooper.ClearAlwaysTunnel(); }
    void RoutingDecision(DnsDelegate& delegate, uint16_t id, bool bypass, bool alwaysTunnel, bool neverResolve) {
        m_snooper.RoutingDecision(delegate, id, bypass, alwaysTunnel, neverResolve);
    }

    // Decisions.
    RouterAction ActionOnPacket(uint16_t sourcePort, const IpAddr_t& source, uint16_t destinationPort,
                                const IpAddr_t& destination, bool& ruleFlag, const AutoBuffer& packet, int32_t pid,
                                bool& direct, uint32_t protocol, RoutingReason& reason, bool dnsRedirected);
    RouterAction ActionOnTCPPacket(uint16_t sourcePort, const IpAddr_t& source, uint16_t destinationPort,
                                   IpAddr_t& destination, bool& ruleFlag, AutoBuffer& packet, int32_t pid, bool& direct,
                                   void* context, RoutingReason& reason);
    RouterAction ActionOnUDPPacket(uint16_t sourcePort, const IpAddr_t& source, uint16_t destinationPort,
                                   IpAddr_t& destination, bool& ruleFlag, int32_t pid, AutoBuffer& packet, bool& direct,
                                   void* context, uint16_t transactionId, RoutingReason& reason);
    RouterAction ModifyAction(const IpAddr_t& destination, RouterAction action, AutoBuffer& packet, void* context,
                              bool dnsRedirected);

    // Split DNS tables (payload: 17-byte address field, then the domain).
    void AddSplitDns(const AutoBuffer& payload);
    void AddExemptSplitDns(const AutoBuffer& payload);
    void ClearSplitDns();
    // The split-DNS table becomes exactly the records' domains (each as AddSplitDns takes it) in
    // one step: a look-up never finds the table empty or part-filled meanwhile.
    void ReplaceSplitDns(const std::vector<AutoBuffer>& records);
    bool IsSplitDnsInUse() const;
    IpAddr_t LookupSplitDns(const std::string& domain) const;
    // Whether the policy names this server for the split DNS of some domain.
    bool IsSplitDnsServer(const IpAddr_t& server) const;

    // Split DNS request records and redirection.
    void AddSplitDnsInfo(const IpAddr_t& client, uint16_t clientPort, uint16_t transactionId);
    // Copies of the record's two addresses; false when there is none.
    bool SplitDnsIpInfo(const IpAddr_t& client, uint16_t clientPort, uint16_t transactionId, IpAddr_t& clientServer,
                        IpAddr_t& target);
    bool RemoveSplitDnsInfo(const IpAddr_t& client, uint16_t clientPort, uint16_t transactionId);
    void UpdateSplitDnsInfo(const IpAddr_t& client, uint16_t clientPort, const std::string* domain, uint32_t protocol,
                            bool tcpComplete, uint16_t transactionId);
    IpAddr_t NatDnsReq(const IpAddr_t& client, uint16_t clientPort, uint16_t transactionId);
    IpAddr_t DeNatDnsResponse(const IpAddr_t& client, uint16_t clientPort, uint16_t transactionId,
                              const IpAddr_t& server);
    void UpdateUDPDnsData(const IpAddr_t& client, uint16_t clientPort, const IpAddr_t& server, uint16_t serverPort,
                          IpAddr_t& redirect, AutoBuffer& packet, uint16_t transactionId);
    void UpdateTCPDnsData(const IpAddr_t& client, uint16_t clientPort, const IpAddr_t& server, uint16_t serverPort,
                          IpAddr_t& redirect, AutoBuffer& packet);
    void EnqueueTruncatedQ(const IpAddr_t& client, uint16_t clientPort, uint16_t transactionId);
    // The oldest live target queued for this client address; invalid when none.
    IpAddr_t DequeueTruncatedBitQ(const IpAddr_t& client);
    std::size_t TruncatedQueueSize() const;
    uint32_t SplitDnsRecordCount() const { return m_splitRecords.Count(); }

    // DNS entry points.
    bool SnoopDns(DnsDelegate& delegate, AutoBuffer& buffer, IpAddr_t& server, bool payloadOnly, uint32_t protocol,
                  const IpAddr_t& client, uint16_t clientPort, uint16_t& transactionId);
    bool HandleDnsResponse(DnsDelegate& delegate, AutoBuffer& buffer, IpAddr_t& server, bool payloadOnly,
                           uint32_t protocol, uint64_t tag, const IpAddr_t& client, uint16_t clientPort,
                           bool& tcpComplete);

protected:
    // Stores the mode (leaving block mode empties the exempt split-DNS table).
    void StoreDriverOpMode(DriverOpMode mode);
    const SecondsClock& Clock() const { return *m_clock; }

private:
    struct TruncatedEntry {
        IpKey client;
        IpAddr_t target;
        uint32_t expiry = 0;
    };

    bool IsMarkIpAddr(const IpKey& key, const IpAddr_t& address) const;
    // The rest of the mark test for a raw mark address.
    bool MarkAddressUsable(bool localSegment, const IpAddr_t& address) const;
    bool DomainInExemptTable(const std::string& domain) const;

    ElapsedSecondsClock m_defaultClock;
    const SecondsClock* m_clock;
    EndpointRules m_rules;
    DnsSnooper m_snooper;
    std::atomic<bool> m_allowAllQuic{false};
    std::atomic<bool> m_ipv6Blocking{false};
    std::atomic<uint8_t> m_interceptMode{eInterceptFull};
    std::atomic<bool> m_authenticated{true};
    std::atomic<bool> m_logRoutingDecision{false};
    std::atomic<int> m_failMode{eFailOpen};
    std::atomic<bool> m_sendAllTraffic{false};
    std::atomic<uint16_t> m_clientProxyPort{0};
    mutable std::mutex m_serviceDomainLock;
    std::shared_ptr<const std::string> m_serviceDomainBypass;
    std::atomic<int> m_driverOpMode{eModeNormal};
    PortsContainer m_forwardPorts;
    PortsContainer m_bypassPorts;
    IpEndpointTrie m_splitRecords;
    mutable std::mutex m_truncatedLock;
    std::deque<TruncatedEntry> m_truncated;
    mutable RwLock m_splitTableLock;
    DomainTable m_splitTable;
    mutable RwLock m_exemptTableLock;
    DomainTable m_exemptTable;
    std::atomic<bool> m_disableZTNA{false};
};

// The flow variant: flows arrive without packet data, a DNS flow is one to port 53 without data,
// a DNS request is identified by its transaction id, and a redirect changes the flow's endpoint
// instead of the packet.
class RouterOSX : public Router {
public:
    using Router::Router;
    void RewriteDestination(AutoBuffer& packet, const IpAddr_t& address) override;
    void RewriteSource(AutoBuffer& packet, const IpAddr_t& address) override;
    uint16_t GetDnsIdentifier(uint16_t sourcePort, uint16_t transactionId) const override;
    RouterAction GetNatAction(RouterAction action) const override;
    bool IsSynPacket(const AutoBuffer& packet) const override;
    bool IsDnsFlow(const AutoBuffer& packet, uint16_t port) const override;
};

}  // namespace veyra::config
