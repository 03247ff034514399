#pragma once
// A tunnel's services on the pod host, reached through the tunnel itself: the SAML check, the
// telemetry post, the pod details, the client-context exchange and the latency probes; plus the
// status lines and connection records the tunnel leaves. One object per connected tunnel.

#include <atomic>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/http_us/HttpTypes.h"
#include "veyra_us/openvpn-comm/in-tunnel/ClientContextDocument.h"
#include "veyra_us/openvpn-comm/in-tunnel/InTunnelPorts.h"
#include "veyra_us/openvpn-comm/in-tunnel/TunnelRecords.h"
#include "veyra_us/rtstats/EventPostResult.h"

namespace veyra::util {
class UserInfo;
}

namespace veyra::openvpn {

class ClientContextMonitor;

// The pod API key's default; the setting "podApiKey" replaces it.
inline constexpr const char* kDefaultPodApiKey = "Lq4VnT8rWz2HcK6pYm3XbD9sJf7GuA5e";
// Host settings of the service (roles; values are settings with these defaults).
inline constexpr const char* kPodHostSetting = "podHost";
inline constexpr const char* kDefaultPodHost = "pod.veyr-gateway.net";
inline constexpr const char* kClientIdHostSetting = "clientIdHost";
inline constexpr const char* kDefaultClientIdHost = "clientid.veyr-gateway.net";
inline constexpr const char* kSpeedtestDomainSetting = "speedtestDomain";
inline constexpr const char* kDefaultSpeedtestDomain = "speedtest.veyr-gateway.net";
// The header that carries the pod API key.
inline constexpr const char* kPodApiKeyHeader = "X-Veyr-Pod-Key";

// Case-insensitive "on", "true", "yes", "t", "y", "1".
bool ServiceStringToBool(const std::string& text);
// The key as it may be logged: its first four characters, the rest as "*".
std::string MaskSecret(const std::string& secret);
// "HTTP error response - ec: %u, msg: %s, st: %u, tunnelId %u".
std::string HttpErrorLine(const util::HttpResponse& response, uint32_t tunnelId);

struct InTunnelPorts {
    std::shared_ptr<TunnelSettings> settings;
    std::shared_ptr<RootOnlyPreferences> rootPreferences;
    std::shared_ptr<TunnelInterceptorPort> interceptor;  // may be null
    std::shared_ptr<DiagnosticLines> diagnostics;        // may be null
    std::shared_ptr<ServiceScheduler> scheduler;         // may be null
    std::shared_ptr<ServiceHttp> http;
    std::shared_ptr<TunnelReporter> reporter;
    std::shared_ptr<ClientContextSystem> system;
    std::shared_ptr<LocalProxyControl> localProxy;       // may be null
    std::shared_ptr<NotificationService> notifications;  // may be null
    std::function<void()> flushDnsCache;                 // may be empty
    std::function<bool()> isShuttingDown;                // may be empty
    std::function<void()> scheduleSpeedtest;             // the tunnel's ScheduleSpeedtest_dsk
    std::function<void()> startProxyComm;                // the tunnel's StartProxyComm_dsk
    std::function<void(const RTStatsComponent::PodStats&)> addSpeedtestToHostFile;  // AddSpeedtestToHostFile_dsk
    std::function<void()> requestBypassListCheck;  // the bypass component, when it exists
    std::function<void(const std::string&)> setClientInfoResponse;
    std::function<std::string(const std::string&)> datapodNameForAddress;
    // "x-assignedUser" as settings answer it: what is derived from it is kept while their
    // Generation() stays.
    std::function<std::string()> assignedUser;
    std::function<bool()> reportingAllowed;     // the privacy setting allows reporting
    std::function<bool()> packetCaptureActive;  // the in-tunnel packet-capture writer exists
};

// How long every caller waits for an in-tunnel answer.
inline constexpr std::chrono::milliseconds kInTunnelWait{5000};

class InTunnelServices : public std::enable_shared_from_this<InTunnelServices> {
public:
    static std::shared_ptr<InTunnelServices> Create(TunnelFacts facts, std::shared_ptr<util::UserInfo> user,
                                                    InTunnelPorts ports);
    ~InTunnelServices();
    InTunnelServices(const InTunnelServices&) = delete;
    InTunnelServices& operator=(const InTunnelServices&) = delete;

    const TunnelFacts& Facts() const { return m_facts; }
    // Tests shorten the 5-second wait.
    void SetAnswerWaitForTest(std::chrono::milliseconds wait) { m_wait = wait; }
    // Tests seed the local generator of the check period's random offset.
    void SeedForTest(uint32_t seed);

    // --- SAML check and telemetry ---
    bool IsSamlAuthSatisfied() const;
    // The SAML check (or a sign-in) has decided the state.
    bool IsSamlStateKnown() const;
    // A redirect of the SAML check was seen since the tunnel started.
    bool IsRedirectSeen() const;
    void SetSamlAuthState(bool authenticated);
    void SendAuthenticatedToKern(bool authenticated);
    void SetSamlAuthenticated(const char* textWithUser);
    int64_t GetSAMLAuthCheckPeriod();
    void ScheduleCheckAuthRequest(int64_t seconds);
    void DoCheckAuthRequest();
    void StopLocalProxyIfRunning();
    std::vector<std::string> GetPodAddresses();
    void SendClientContextToZq();
    bool TryToPostReportableEvents(const std::string& events, bool& timedOut);
    // The same post with what became of it: only accepted (200) and discarded (400) pages are done
    // with; no receiver or no reporting sends nothing.
    EventPostResult PostReportableEvents(const std::string& events);
    void SetWhoamiFailureCode(const boost::system::error_code& code);
    boost::system::error_code GetWhoamiFailureCode() const;
    // A 2xx answer from a pod address seen on the wire.
    void OnPodSuccessSeen();
    bool ClientContextFlag() const;
    void SetClientContextFlag(bool value);
    uint32_t PreAuthCheckCount() const;
    bool IsCheckScheduled() const;

    // --- Status lines and records ---
    struct StatusMessage {
        int type = 0;
        std::string text;
        bool operator==(const StatusMessage&) const = default;
    };
    void GetTunnelInfoJSON(std::vector<StatusMessage>& messages, int udpFailureReason) const;
    void LogConnectionLine(bool connected) const;
    void LogConnectionStats(bool connected) const;
    void PostDisconnectEvent(const std::string& additionalInfo, const std::string& uiUser,
                             const std::string& disconnectReason, const std::string& disableReason, bool immediately);
    void PostConnectEvent(const std::string& connectedVia);

    // --- Pod details and latency probes ---
    boost::system::error_code RetrievePodStats();
    std::string GetRegion() const;
    void ScheduleIPSLARequest(uint32_t minutes, bool repeating);
    void RunIpslaTask(bool repeating, bool socketOpen);
    void CollectIpslaTimings();
    bool IsIpslaScheduled() const;

    // --- Client information and notification status ---
    bool GetClientInfoJSON(std::string& out);
    void StartNotificationClient();
    // Stops and releases the block-notification client (the tunnel closes, or its user must sign in
    // again); the next whoami answer starts a new one.
    void StopNotificationClient();
    std::string GetNotificationServiceStatus();
    void AppendUnavailableFeatureMessages(std::vector<StatusMessage>& messages);
    void AppendAcceleratedModeError(std::vector<StatusMessage>& messages);
    void SetAcceleratedModeError(const boost::system::error_code& code);
    boost::system::error_code GetAcceleratedModeError() const;
    void SetUserNameFromVeyr(const std::string& name);
    std::string GetUserNameFromVeyrBase64() const;
    void StopClientContextMonitor();

    // The user record's values that the service gives (name, groups); kept in the tunnel's user
    // record when it has one.
    std::string GetServiceUserName() const;
    void SetServiceUserName(const std::string& name);
    std::vector<std::string> GetGroupsOfInterest() const;
    void SetGroupsOfInterest(std::vector<std::string> groups);
    const std::shared_ptr<util::UserInfo>& User() const { return m_user; }
    const InTunnelPorts& Ports() const { return m_ports; }
    std::chrono::milliseconds AnswerWait() const { return m_wait; }

    // Stops the scheduled tasks (the tunnel's DoClose).
    void Close();

private:
    InTunnelServices(TunnelFacts facts, std::shared_ptr<util::UserInfo> user, InTunnelPorts ports);
    std::string PodHost() const;
    bool MultipleConcurrentUsers() const;
    void DiagnosticLog(const std::string& line) const;
    std::string UserDisplayName() const;
    std::string DatapodName(const std::string& address) const;
    NotificationTunnel NotificationTarget() const;

    const TunnelFacts m_facts;
    const std::shared_ptr<util::UserInfo> m_user;
    const InTunnelPorts m_ports;
    std::chrono::milliseconds m_wait{kInTunnelWait};

    // SAML state. The gate reads it for every packet, without a lock: whether the state is known
    // and whether the user has authenticated are one value, so a reader never sees one without the
    // other.
    static constexpr uint8_t kSamlStateKnown = 1, kSamlAuthenticated = 2;
    std::atomic<uint8_t> m_samlState{0};
    // Whether the settings require SAML, with the settings' generation it was read at (0: none).
    mutable std::atomic<uint64_t> m_samlRequired{0};
    std::atomic<bool> m_redirectSeen{false};
    mutable std::shared_mutex m_samlLock;
    bool m_announceWaiting = true;
    bool m_clientContextFlag = false;
    uint32_t m_preAuthChecks = 0;
    std::mutex m_setAuthenticatedLock;
    mutable std::mutex m_checkTaskLock;
    ServiceScheduler::Handle m_checkTask;
    std::mutex m_podAddressLock;
    std::vector<std::string> m_podAddresses;
    mutable std::mutex m_randomLock;
    std::mt19937 m_random;

    mutable std::mutex m_whoamiLock;
    boost::system::error_code m_whoamiFailure;
    mutable std::mutex m_accelLock;
    boost::system::error_code m_accelFailure;
    mutable std::mutex m_userNameLock;
    std::string m_userNameFromVeyr;  // Base64
    mutable std::mutex m_userRecordLock;
    std::string m_serviceUserName;
    std::vector<std::string> m_groups;

    mutable std::mutex m_regionLock;
    std::string m_region;
    mutable std::mutex m_ipslaLock;
    ServiceScheduler::Handle m_ipslaTask;

    mutable std::shared_mutex m_notificationLock;
    std::shared_ptr<NotificationClient> m_notificationClient;
    mutable std::mutex m_clientContextLock;
    std::shared_ptr<ClientContextMonitor> m_clientContextMonitor;
};

}  // namespace veyra::openvpn
