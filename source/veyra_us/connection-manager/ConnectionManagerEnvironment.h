#pragma once
// What the connection manager uses of the components around it: the tunnels, the lookup client, the
// identity cache, the configuration, the notifiers and the clock. Each is a small interface so that
// the service hands in its real components and tests hand in recording fakes. A null member means the
// component does not exist; the steps that need it are skipped.

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "veyra_us/connection-manager/VeyrConnectionInfo.h"
#include "veyra_us/rtstats/EventPostResult.h"

namespace veyra::util {
class AutoBuffer;
class Cipher;
class UserInfo;
class Ticker;
struct ConsoleUserInfo;
}  // namespace veyra::util

namespace veyra {

class VeyrConnectionManager;

// One line of the status window: 1 error, 2 warning, 3 information.
struct NotifierMessage {
    int32_t type = 0;
    std::string text;
};

// Whose flows, relayed by the transparent proxy, a tunnel carries when it ends: nobody's (another
// tunnel carries them now), everyone's, one user's (an interactive user's own tunnel with several
// users at once), or everyone's but those of the users whose flows go through tunnels of their own
// (the system tunnel with several users at once).
struct RelayedFlows {
    enum class Whose { nobody, everyone, oneUser, allButUsers };
    Whose whose = Whose::everyone;
    // oneUser: that user; allButUsers: the users kept (none: everyone's).
    std::vector<std::shared_ptr<util::UserInfo>> users;
};

// One tunnel to one datapod, as the manager uses it.
class ConnectionTunnel {
public:
    virtual ~ConnectionTunnel() = default;
    // Success while the tunnel is healthy; otherwise why it failed.
    virtual boost::system::error_code GetStatus() const = 0;
    virtual bool IsConnected() const = 0;
    virtual uint32_t GetTunnelId() const = 0;
    virtual std::string GetTunnelName() const = 0;
    // The notifier key: the name of the tunnel's user.
    virtual std::string GetUserName() const = 0;
    // The name under which the tunnel signs its user on ("x-assignedUser" when set).
    virtual std::string GetSignOnUserName() const = 0;
    virtual std::shared_ptr<util::UserInfo> GetUser() const = 0;
    virtual VeyrConnectionInfo GetConnectionInfo() const = 0;
    // The local address the tunnel's packets leave from; empty when not known.
    virtual util::IP::IpAddr_t GetLocalAddress() const { return {}; }
    // When the user was last signed on; the epoch before that.
    virtual std::chrono::system_clock::time_point GetSignOnTime() const = 0;
    // Encrypts and sends one packet; false when it was not sent.
    virtual bool SendPacket(util::AutoBuffer& packet, const util::IP::IpAddr_t& endpoint) = 0;
    // Reportable connection events with the tunnel's own identity fields.
    virtual void PostDisconnectEvent(const std::string& additionalInfo, const std::string& uiUser,
                                     const std::string& disconnectReason, const std::string& disableReason,
                                     bool postNow) = 0;
    virtual void PostConnectFailEvent(const std::string& tunnelProtocol, const std::string& tunnelPort,
                                      const std::string& additionalInfo) = 0;
    virtual void LogBandwidth() = 0;
    virtual void StopClientContextMonitor() = 0;
    virtual void DoCheckAuthRequest() = 0;
    virtual void RetrievePodStats() = 0;
    // True when the user needs no further authentication.
    virtual bool IsSamlAuthEnabled() const = 0;
    // The SAML check has reported.
    virtual bool IsSamlStateKnown() const = 0;
    virtual bool IsClientContextComplete() const = 0;
    // Description lines, unavailable features and the accelerated-mode error of the status window.
    virtual void AppendStatusMessages(std::vector<NotifierMessage>& messages, uint32_t udpStatus) = 0;
    virtual std::string GetNotificationServiceStatus() const = 0;
    // Posts an event document to the event receiver through this tunnel; a tunnel without in-tunnel
    // services sends nothing.
    virtual EventPostResult PostReportableEvents(const std::string& /*document*/) { return EventPostResult::notPosted; }
    // The tunnel has ended: the flows relayed through it (the manager says whose) are reset now, not
    // only once it is released.
    virtual void ResetRelayedFlows(const RelayedFlows& /*relayed*/) {}
};

class TunnelFactory {
public:
    virtual ~TunnelFactory() = default;
    // Creates one tunnel and waits until it is connected or has failed; null when it could not be made.
    virtual std::shared_ptr<ConnectionTunnel> CreateTunnel(const VeyrConnectionInfo& info, uint16_t endpointIndex,
                                                           std::shared_ptr<util::Cipher> cipher,
                                                           std::shared_ptr<util::UserInfo> user) = 0;
};

// The lookup client as the manager uses it.
class ConnectionLookup {
public:
    virtual ~ConnectionLookup() = default;
    virtual std::string GetTolkHost() = 0;
    virtual void RequestTolkCheck() = 0;
    virtual boost::system::error_code GetLastError() = 0;
    virtual int32_t GetTolkResult() = 0;
    virtual void GetConnectList(std::vector<config::DatapodConnectionListItem>& list) = 0;
    // Forgets the current and previous connect lists and sets the result to failed.
    virtual void ResetConnectList() = 0;
    virtual std::shared_ptr<TunnelProxy> GetProxyUsed() = 0;
    virtual void ResetProxyUsed() = 0;
    virtual void SetTolkState(uint32_t type, const std::string& text) = 0;
    virtual void ClearTolkStates() = 0;
    virtual void GetTolkStates(std::vector<NotifierMessage>& messages) = 0;
    virtual void AddHostFileTamperingMessage(std::vector<NotifierMessage>& messages) = 0;
    virtual void AddCloudFirewallMessage(std::vector<NotifierMessage>& messages) = 0;
    virtual void AddTolkResultMessage(std::vector<NotifierMessage>& messages) = 0;
    virtual void AddInterceptCertificateMessage(std::vector<NotifierMessage>& messages) = 0;
    // The end of an administrator disable; the epoch when none.
    virtual std::chrono::system_clock::time_point GetDisabledUntil() = 0;
    virtual void ClearDisabledUntil() = 0;
    // True when a user logged in while the lookup client was waiting for one.
    virtual bool HandleConsoleUserNotification(const util::ConsoleUserInfo& user) = 0;
};

// The identity cache (and the direct-or-cloud streams) as the manager uses them.
class ConnectionIdentity {
public:
    virtual ~ConnectionIdentity() = default;
    // The owner of the local endpoint of that protocol (6 TCP, 17 UDP).
    virtual std::shared_ptr<util::UserInfo> GetUserInfo(uint8_t protocol, const util::IP::IpAddr_t& address,
                                                        uint16_t port, boost::system::error_code& error) = 0;
    // The process text of the endpoint; empty when unknown.
    virtual std::string GetProcInfo(uint8_t protocol, const util::IP::IpAddr_t& address, uint16_t port) = 0;
    virtual std::shared_ptr<util::UserInfo> GetDefaultUserInfo(boost::system::error_code& error) = 0;
    virtual std::shared_ptr<util::UserInfo> GetUserInfoForUser(const std::string& name,
                                                               boost::system::error_code& error) = 0;
    virtual void RemoveUserInfo(const std::string& name) = 0;
    virtual void RemoveUserSessionTokens() = 0;
    // The tunnel of a direct-or-cloud stream of that source endpoint; null when there is none.
    virtual std::shared_ptr<ConnectionTunnel> GetStreamTunnel(const util::IP::IpAddr_t& address, uint16_t port) = 0;
};

// Configuration values, read through the configuration coordinator in the service.
class ConnectionSettings {
public:
    virtual ~ConnectionSettings() = default;
    virtual std::string GetString(const std::string& key, const std::string& defaultValue) = 0;
    virtual bool GetBool(const std::string& key, bool defaultValue) = 0;
    virtual uint32_t GetU32(const std::string& key, uint32_t defaultValue) = 0;
    virtual void RemoveConfig(const std::string& key) = 0;
    // The lookup-version reason and the configuration-store tamper text (empty when none).
    virtual std::string GetTolkVersionReason() = 0;
    virtual std::string GetTamperMessage() = 0;
    virtual bool IsReportingAllowed() = 0;
    // The user name after the privacy setting ("Suppressed" when names are hidden).
    virtual std::string ApplyUserNamePrivacy(const std::string& name) = 0;
    // Writes "x-connStatus" to the preferences file; false when that failed.
    virtual bool SetConnStatusPreference(const std::string& text) = 0;
};

// The state of accelerated mode for the status record.
struct AcceleratedModeState {
    bool disabledByUser = false;
    bool running = false;
    std::string localEndpoint;  // "address:port", IPv6 in brackets
    std::string lastError;
};

// The other components the manager reaches: notifiers, interception layer, bypass, proxy comm, DNS.
class ConnectionServices {
public:
    virtual ~ConnectionServices() = default;
    // The status record to the notifiers of one user (empty: all); false without an interceptor comm.
    virtual void SendStatusJSON(const std::string& json, const std::string& user) = 0;
    virtual void SetQaStatus(const std::string& json) = 0;
    // The QA listener, when the agent has one: started with the manager and stopped with it.
    virtual void StartQaListener() = 0;
    virtual void StopQaListener() = 0;
    virtual void NotifyUser(const std::string& title, const std::string& message) = 0;
    // False when there is no UI channel.
    virtual bool SendLatestVersionInfo(const std::string& version, const std::string& url, bool prompt,
                                       const std::string& user) = 0;
    virtual void SendSamlLogout(const std::string& dumpPath) = 0;
    virtual void SendDumpCookies(const std::string& cookiesPath) = 0;
    virtual void SendExemptSplitDnsDomains() = 0;
    // The bypass component records that the agent is not connected ("x-interceptMode").
    virtual void SetInterceptModeNotConnected() = 0;
    virtual void FlushDnsCache() = 0;
    // A default route exists.
    virtual bool IsNetworkConnected() = 0;
    // Empty when there is no proxy comm.
    virtual std::optional<AcceleratedModeState> GetAcceleratedModeState() = 0;
    // The system proxy list, packed for the interception layer.
    virtual void RefreshProxyInfo() = 0;
};

// Time: the system clock for time stamps, the steady clock for waits, and sleeping.
class ConnectionClock {
public:
    virtual ~ConnectionClock() = default;
    virtual std::chrono::system_clock::time_point SystemNow() = 0;
    virtual std::chrono::steady_clock::time_point SteadyNow() = 0;
    virtual void Sleep(std::chrono::milliseconds duration) = 0;
};

// The diagnostic log (lines are dropped while it does not exist).
class ConnectionDiagnostics {
public:
    virtual ~ConnectionDiagnostics() = default;
    virtual void Log(const std::string& line) = 0;
    virtual void LogOnce(const std::string& key, const std::string& line) = 0;
    virtual void ResetLogOnce(const std::string& key) = 0;
};

// The agent updater for a forced update: downloading the image and starting it only after its
// signature has been checked.
class ForcedUpdater {
public:
    virtual ~ForcedUpdater() = default;
    // Downloads the updater image; the path, or an error.
    virtual boost::system::error_code Download(std::string& path) = 0;
    // Checks the image and starts the update.
    virtual boost::system::error_code Start(const std::string& path) = 0;
};

struct ConnectionManagerEnvironment {
    std::shared_ptr<TunnelFactory> tunnels;
    std::shared_ptr<ConnectionLookup> lookup;
    std::shared_ptr<ConnectionIdentity> identity;
    std::shared_ptr<ConnectionSettings> settings;
    std::shared_ptr<ConnectionServices> services;
    std::shared_ptr<ConnectionClock> clock;
    std::shared_ptr<ConnectionDiagnostics> diagnostics;
    // Null: forced updates are refused.
    std::shared_ptr<ForcedUpdater> updater;
    // The users logged in to the machine.
    std::function<std::set<std::string>()> loggedOnUsers;
    // Runs work on the global thread pool; runs it at once when empty.
    std::function<void(std::function<void()>)> post;
    // The ticker of the user-disable stopwatch (the process-wide steady ticker when null).
    std::shared_ptr<util::Ticker> ticker;
    // Subscribes the manager to its signals (connect list, outbound address, console user) when it
    // starts; the function it returns ends the subscriptions when the manager stops.
    std::function<std::function<void()>(const std::shared_ptr<VeyrConnectionManager>&)> subscribe;
};

}  // namespace veyra
