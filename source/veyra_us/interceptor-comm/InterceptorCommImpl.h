#pragma once
// The agent core's end of the command channel: dispatches every provider-to-core command to the
// component that acts on it, pushes rules and settings to the provider, relays messages to the
// status application, and keeps the snooped-address cache, the bypassed pids and the routing-log
// queue.

#include <atomic>
#include <boost/signals2/connection.hpp>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kcomm/ChannelEnds.h"
#include "kcomm/CommandChannel.h"
#include "util/ip_us/IpAddr.h"
#include "util/threading_us/Concurrent.h"
#include "veyra_us/identity-cache_dsk/IdentityCache_dsk.h"
#include "veyra_us/interceptor-comm/InterceptorComm.h"
#include "veyra_us/interceptor-comm/InterceptorPeers.h"

namespace veyra {

class RoutingLogQueue;

class InterceptorCommImpl final : public InterceptorComm,
                                  public kcomm::CoreCommandHandler,
                                  public config::ForwardPortHandler,
                                  public config::CSSettingsHandler,
                                  public config::SettingsUsedByUIHandler,
                                  public ProcessIdCleanupHandler_dsk,
                                  public util::LocalSegmentHandler_dsk,
                                  public std::enable_shared_from_this<InterceptorCommImpl> {
public:
    static std::shared_ptr<InterceptorCommImpl> Create(InterceptorCommDeps deps);
    ~InterceptorCommImpl() override;

    // InterceptorComm.
    [[nodiscard]] boost::system::error_code Initialize() override;
    [[nodiscard]] boost::system::error_code LoadInterceptor() override { return {}; }
    // The agent stops: the relayed flows are reset while the tunnels still carry their resets
    // (the stop waits a moment before it closes the tunnels).
    void UnloadInterceptor() override { SendResetTunnelledFlows(std::nullopt); }
    bool IsInterceptorActive() override { return true; }
    std::string GetInterceptorVersion() override { return {}; }
    [[nodiscard]] boost::system::error_code SendServiceDomainBypass(const std::string& host) override;
    void SetAppStartStatus(bool started) override;
    void ResolveServiceDomains() override;
    [[nodiscard]] boost::system::error_code Run() override;
    void Stop() override;
    [[nodiscard]] boost::system::error_code SendCommand(uint32_t command, const util::AutoBuffer* payload) override;
    void NotifyUser(const std::string& title, const std::string& message, const std::string& detail,
                    const std::string& user) override;
    void SendSetLogRouteDecisionEnabled(bool enabled) override;
    void SendDisableZTNA(const std::string& value) override;
    void SendSettingsUsedByUI(const std::string& user) override;

    std::string GetPlatformType() const { return "PC"; }
    std::string GetAgentType() const;
    // Binds the socket (a descriptor) to the agent's tunnel interface, so that its traffic runs through
    // the tunnel; fails (no such device) while there is no tunnel interface.
    [[nodiscard]] boost::system::error_code BindToTunnelInterface(int socket) const;
    // Part of the interceptor's interface; nothing on this platform calls these two.
    std::string GetInterceptorInfo() const { return {}; }
    void DriverUnloadModified() {}
    // Called with every start report.
    std::function<void(bool)> onAppStartStatus;

    // Provider-to-core commands.
    void HandleAvailableCmd(kcomm::Command command, util::AutoBuffer* payload) override;
    // Drains a queue whose dequeue gives an error (eCommandQueueEmpty when empty), a command and a payload.
    using DequeueFn = std::function<boost::system::error_code(kcomm::Command&, util::AutoBuffer&)>;
    void HandleAvailableCommands(const DequeueFn& dequeue);

    void GetCloudProxyAddress() override;
    util::IP::IpAddr_t CloudProxyAddress() const;

    // Events.
    void Handle(const config::ForwardPortHandler::EventType& rules) override;
    void Handle(const config::CSSettingsHandler::EventType& event) override;
    void Handle(const config::SettingsUsedByUIHandler::EventType& event) override;
    void Handle(const ProcessIdCleanupHandler_dsk::EventType& pids) override;
    void Handle(const util::LocalSegmentHandler_dsk::EventType& segments) override;

    // Messages to the status application.
    void SendAuthRequired(const std::string& checkUrl, const std::string& user);
    void SendStatusJSON(const std::string& json, const std::string& user);
    // The settings JSON text; false when it cannot be built.
    bool BuildSettingsUsedByUI(std::string& json);

    // Routing log.
    void HandleRoutingLog(const util::AutoBuffer& payload);
    void HandleFlowLog(const util::AutoBuffer& payload);
    std::shared_ptr<RoutingLogQueue> GetRoutingLogQueue() const { return m_routingLogQueue.Get(); }

    // Process information and application bypass.
    [[nodiscard]] boost::system::error_code AddProcessInfo_dsk(const util::AutoBuffer* payload);
    [[nodiscard]] boost::system::error_code RemoveProcessInfo_dsk(const util::AutoBuffer* payload);
    void HandleCheckPidBypass_dsk(const util::AutoBuffer* payload);
    bool CheckForAppBypass_dsk(uint32_t pid, const util::IP::IpAddr_t& address, uint16_t port);
    void AddSamlAuthPid(uint32_t pid);
    void RemoveSamlAuthPid(uint32_t pid);
    bool IsSamlAuthPid(uint32_t pid);
    // The executables whose traffic may pass before SAML sign-in (status application, endpoint
    // protection); empty without the channel end that knows them.
    std::vector<std::string> GetApplicationPaths() const;
    void AddSpeedtestPid(uint32_t pid);
    void RemoveSpeedtestPid(uint32_t pid, const util::IP::IpAddr_t& address, uint16_t port);
    bool IsSpeedtestPid(uint32_t pid);
    void SendRemovePidBypass(uint32_t pid, const util::IP::IpAddr_t& address, uint16_t port);

    // Rule and setting pushes.
    using RuleList = std::vector<std::shared_ptr<util::AutoBuffer>>;
    // The 22-byte IP rule record; null when the prefix does not fit the address.
    static std::shared_ptr<util::AutoBuffer> AddIPRule(const util::IP::IpAddr_t& address, uint8_t prefixBits,
                                                       int32_t action);
    [[nodiscard]] boost::system::error_code SendClearIPRules(int32_t action);
    [[nodiscard]] boost::system::error_code SendIpRule(int32_t action, const std::shared_ptr<util::AutoBuffer>& rule);
    // Appended (append): the rules in order, each retried on a full queue. Otherwise the list's
    // clear, the rules (and, for the bypass list outside intercept mode, the connect list) as one
    // group, which the provider puts in force in one step; a group that finds no room is not sent
    // at all (the list in force stays whole) and is traced as an error. Returns an invalid-parameter
    // error for an action outside the table or an empty rule (left out), else the send's error.
    [[nodiscard]] boost::system::error_code SendIPRules(const RuleList& rules, bool append, bool interceptMode,
                                                        int32_t action);
    void AddConnectListToIPBypasses() override;
    void SendRemoveIPBypassRules(const RuleList& rules);
    void SendClearDomainBypass();
    void SendRemoveDomainBypass(const std::vector<std::string>& domains);
    // The bypass policy's domains as they now stand (none: an empty list).
    void SendKeepDomainBypass(const std::vector<std::string>& domains);
    void SendClearSplitDns();
    void SendSplitDns(const std::string& domain, const util::IP::IpAddr_t& address);
    // The split-DNS domains become these: the clear and each domain as one group, put in force by
    // the provider in one step.
    void SendSplitDnsList(const std::vector<std::pair<std::string, util::IP::IpAddr_t>>& entries);
    void SendExemptSplitDnsDomains();
    void SendExemptSplitDns(const std::string& domain, const util::IP::IpAddr_t& address);
    void SendBypassPorts(const std::vector<uint16_t>& ports);
    void SendSetInterceptMode(bool intercept);
    void SendSetAuthenticated(bool authenticated);
    // The MTU of the tunnels' traffic, for the packet tunnel's device.
    void SendTunnelMtu(uint16_t mtu);
    // The tunnel that carried the relayed flows of the user's sockets (none: of everyone's but the
    // sockets of the users kept) is gone or goes next: the transparent proxy resets them.
    void SendResetTunnelledFlows(std::optional<uint32_t> uid, const std::vector<uint32_t>& keep = {});
    void SendLocalSegmentsToKern_dsk(const std::vector<std::string>& segments);

    // Snooped addresses and service endpoints.
    void AddSnoopedAddresses(const util::AutoBuffer* payload);
    void AddSnoopedAddresses(const std::string& domain, const std::vector<util::IP::IpAddr_t>& addresses);
    void GetAddrsForDomain(const std::string& domain, std::vector<util::IP::IpAddr_t>& addresses, bool resolve,
                           bool ipv4Only);
    void GetSnoopedDomainsForAddress(const util::IP::IpAddr_t& address, std::set<std::string>& domains);
    // The addresses of one of the agent's own service hosts, from the system's resolver alone: the
    // snooped map holds what the applications' lookups were answered, which steers no request of
    // the agent's. Empty when the name does not resolve.
    void ResolveServiceHost(const std::string& host, std::vector<util::IP::IpAddr_t>& addresses, bool ipv4Only);
    [[nodiscard]] boost::system::error_code GetEndpointThroughTunnelHelper(uint32_t tunnelId, const std::string& host,
                                                                           uint16_t port, util::IP::IpAddr_t& address,
                                                                           uint16_t& outPort);
    [[nodiscard]] boost::system::error_code GetEndpointThroughTunnel(uint32_t tunnelId, const std::string& host,
                                                                     uint16_t port, util::IP::IpAddr_t& address,
                                                                     uint16_t& outPort);

private:
    explicit InterceptorCommImpl(InterceptorCommDeps deps);

    std::string ConfigValue(const std::string& key, const std::string& defaultValue) const;
    bool BoolConfig(const std::string& key, bool defaultValue) const;
    void DispatchPacket(util::AutoBuffer& packet, bool proxy);
    void HandleCheckDomainBypass(const util::AutoBuffer& payload);
    void QueueRoutingLogItem(int kind, util::AutoBuffer payload);
    void Sleep(std::chrono::milliseconds duration) const;
    // The connect list's addresses as bypass rules (each traced); none without a lookup answer.
    std::optional<RuleList> ConnectListRules();
    std::chrono::steady_clock::time_point Now() const;
    void WarnSendFailure(const boost::system::error_code& error, const util::AutoBuffer& rule);
    // The start time of a running process; 0 when it cannot be read.
    static uint64_t ProcessStartTime(uint32_t pid);

    // A pid set whose entries remember the start time of the process they were made for.
    struct PidSet {
        std::shared_mutex lock;
        std::unordered_map<uint32_t, uint64_t> pids;
    };
    bool AddPid(PidSet& set, uint32_t pid, const char* line);
    bool RemovePid(PidSet& set, uint32_t pid, const char* line, const util::IP::IpAddr_t& address, uint16_t port);
    bool HasPid(PidSet& set, uint32_t pid);

    InterceptorCommDeps m_deps;

    mutable std::shared_mutex m_cloudProxyLock;
    util::IP::IpAddr_t m_cloudProxy;

    // Snooped-address cache: bounded, least recently used first out, entries expire.
    struct DomainEntry {
        std::vector<util::IP::IpAddr_t> addresses;
        std::chrono::steady_clock::time_point stored;
        std::list<std::string>::iterator use;
    };
    // An address's domains, each with when it was last reported with it: an address that answers
    // for many names (a CDN's, a wildcard's) keeps the most recent ones, not every name ever seen.
    struct DomainReport {
        std::chrono::steady_clock::time_point reported;
        uint64_t order = 0;  // of the reports, to find the oldest
    };
    struct AddressEntry {
        std::map<std::string, DomainReport> domains;
        std::chrono::steady_clock::time_point stored;
        std::list<std::string>::iterator use;
    };
    std::mutex m_domainLock;
    std::map<std::string, DomainEntry> m_domainMap;
    std::list<std::string> m_domainUse;  // most recent first
    std::shared_mutex m_addressLock;
    std::map<std::string, AddressEntry> m_addressMap;  // keyed by address text
    std::list<std::string> m_addressUse;
    std::size_t m_addressDomainCount = 0;  // the domains of all entries of m_addressMap
    uint64_t m_addressReports = 0;

    PidSet m_samlPids;
    PidSet m_speedtestPids;

    std::mutex m_localSegmentLock;

    util::Concurrent<std::shared_ptr<RoutingLogQueue>> m_routingLogQueue;
    std::mutex m_routingLogPushLock;
};

}  // namespace veyra
