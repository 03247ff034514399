#pragma once
// The connection manager: keeps the system tunnel and one tunnel per user up with datapod failover,
// hands outbound packets to them, owns the agent-wide tunnel mode and reports every change to the
// orchestrator as a cloud event. Once a second it sends the status record to the notifiers.

#include <atomic>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "util/clock_us/Ticker.h"
#include "veyra_us/connection-manager/ConnectionManagerEnvironment.h"
#include "veyra_us/connection-manager/EndpointCursor.h"
#include "veyra_us/connection-manager/IVeyrConnectionManager.h"
#include "veyra_us/connection-manager/TunnelMode.h"
#include "veyra_us/connection-manager/VeyrConnectionInfo.h"

namespace veyra {

class VeyrConnectionManagerDelegate;

enum UdpMode : uint32_t { eUdpOff = 0, eUdpOn = 1, eUdpExclusive = 2 };

enum ConnectionInfoState : uint32_t {
    eConnInfoReady = 0,
    eConnInfoLookupPending = 1,
    eConnInfoNoNetwork = 2,
    eConnInfoNoConnectList = 3,
    eConnInfoPassive = 4,
    eConnInfoDisabledByAdmin = 5,
    eConnInfoNoConsoleUser = 7,
    eConnInfoDefaultCustomerId = 8,
};

// Tamper-detection reasons.
enum TamperReason : uint32_t { eTamperHostsFile = 1, eTamperConfigStore = 2, eTamperCertificate = 4 };

// Whole seconds drawn uniformly from a closed range.
class RandomRetryTimer {
public:
    RandomRetryTimer(uint8_t low, uint8_t high);
    uint8_t Draw();

private:
    std::shared_mutex m_mutex;
    std::mt19937 m_generator;
    std::uniform_int_distribution<uint32_t> m_distribution;
};

// The open tunnels. The system tunnel has a slot of its own: it is never found by guessing which map
// entry comes first. In single-user mode it is also stored under its user's id.
class TunnelPool {
public:
    std::weak_ptr<ConnectionTunnel> GetSystemTunnel() const;
    std::weak_ptr<ConnectionTunnel> GetTunnelForUser(uint32_t userId) const;
    // The system tunnel first, then the user tunnels; each tunnel once.
    std::vector<std::weak_ptr<ConnectionTunnel>> GetAllTunnels() const;
    // With isSystem the tunnel takes the system slot (and, when storeUnderUser, also the user's key).
    void AddTunnel(uint32_t userId, const std::shared_ptr<ConnectionTunnel>& tunnel, bool isSystem,
                   bool storeUnderUser);
    void RemoveTunnel(uint32_t userId);
    // Removes every reference to that tunnel, the system slot included.
    void RemoveTunnel(const ConnectionTunnel* tunnel);
    std::shared_ptr<VeyrConnectionInfo> GetSystemConnectionInfo() const;
    void Clear();
    // Empties the pool; the tunnels it held, each once, the system tunnel first.
    std::vector<std::shared_ptr<ConnectionTunnel>> TakeAll();
    bool Empty() const;

private:
    mutable std::shared_mutex m_mutex;
    std::unordered_map<uint32_t, std::shared_ptr<ConnectionTunnel>> m_tunnels;
    std::shared_ptr<ConnectionTunnel> m_systemTunnel;
    std::shared_ptr<VeyrConnectionInfo> m_systemConnectionInfo;
};

class VeyrConnectionManager final : public IVeyrConnectionManager,
                                    public std::enable_shared_from_this<VeyrConnectionManager> {
public:
    static constexpr std::chrono::seconds kFailedModeLongAfter{300};
    static constexpr std::chrono::seconds kForcedUpdatePause{5};
    // The lookup client takes a forced lookup 1 to 3 whole seconds after the previous one for a
    // repetition: it holds it until 4 s after the previous one and the result "requested"
    // meanwhile. A connection started over within this time has its lookup already.
    static constexpr std::chrono::seconds kRepeatedLookupWindow{4};

    // Sends cloud event 3, reads the UDP mode and creates the packet cipher.
    static std::shared_ptr<VeyrConnectionManager> Create(VeyrConnectionManagerDelegate* delegate,
                                                         ConnectionManagerEnvironment environment);
    ~VeyrConnectionManager() override;
    VeyrConnectionManager(const VeyrConnectionManager&) = delete;
    VeyrConnectionManager& operator=(const VeyrConnectionManager&) = delete;

    // IVeyrConnectionManager.
    [[nodiscard]] boost::system::error_code Start() override;
    boost::system::error_code Stop() override;
    void StartProxyInfoCollector() override;
    void StopProxyInfoCollector() override;
    void StopTunnelMonitors() override;
    TunnelMode GetTunnelMode() override;
    uint32_t GetTamperDetectionReason() override { return m_tamperReasons.load(); }
    void LogDisconnectionEvent(const std::string& additionalInfo, const std::string& uiUser,
                               const std::string& disconnectReason, const std::string& disableReason,
                               int postNow) override;
    void DumpStatistics() override;
    void TryToReconnect(const std::string& requester) override;
    void SetDisabledByUserName(const std::string& user) override;
    void SetDisableReason(const std::string& reason) override;
    void DisableByUser(int immediate) override;
    void EnableByUser() override;

    // Mode and driver mode.
    void SetTunnelMode(TunnelMode mode, bool force = false, int32_t reason = 0);
    void SetDriverMode(uint8_t mode);

    // Monitor and tunnel set-up.
    void StartConnectionMonitor();
    void StopConnectionMonitor();
    // One pass of the monitor loop (the thread runs it once a second); false when the monitor stops.
    bool RunMonitorPass();
    boost::system::error_code OpenCloudConnection(const VeyrConnectionInfo& info);
    std::shared_ptr<ConnectionTunnel> CreateTunnel(const std::shared_ptr<util::UserInfo>& user,
                                                   boost::system::error_code& error);
    // The same without waiting: a missing tunnel is connected on the pool and the call returns empty.
    std::shared_ptr<ConnectionTunnel> GetOrStartTunnel(const std::shared_ptr<util::UserInfo>& user,
                                                       boost::system::error_code& error) {
        return FindOrCreateTunnel(user, error, false);
    }
    bool ConnectTunnelForUser(const std::shared_ptr<util::UserInfo>& user);
    void CloseAllTunnels(bool reconnect);
    void RestartConnection(bool requestLookup, bool reconnect);
    std::weak_ptr<ConnectionTunnel> GetMultiUserSystemTunnel() const;

    // Packets.
    boost::system::error_code SendPacket(util::AutoBuffer& packet, const util::IP::IpAddr_t& endpoint);

    // Errors, lookup results and retry.
    boost::system::error_code RetrieveConnectionInfo(VeyrConnectionInfo& info, ConnectionInfoState& state);
    void HandleTunnelError(ConnectionTunnel& tunnel, const boost::system::error_code& error, bool reconnect);
    // Whose relayed flows the tunnel carries now, as the pool says: the flows its end resets. A
    // tunnel that another one of the pool has replaced (for its user, or as the one in use) carries
    // none. Takes only the pool's lock (a tunnel's end may come while the set-up lock is held).
    RelayedFlows RelayedFlowsOf(const ConnectionTunnel& tunnel);
    void CleanUpTunnelsWithErrors();
    void FailedModeRetry();
    void ResetConnectionState(bool resetEndpoint);
    std::string GetCurrentDatapodName(const VeyrConnectionInfo& info, bool& isLast);

    // Disable, enable and tamper reasons.
    bool ShouldAutoEnable(TunnelMode mode);
    void AutoReenable();
    boost::system::error_code PerformDisabledByAdminChecks(ConnectionInfoState& state);
    void SetTamperDetectionReason(uint32_t reason);
    void ClearTamperDetectionReason(uint32_t bits);
    void NotifySendAllTraffic(bool sendAllTraffic);
    void SetNoPacketTunnelInterface(bool value) { m_noPacketTunnelInterface = value; }

    // Status record.
    void SendStatusToNotifier();

    // Signal handlers and users.
    void HandleConnectList();
    // The lookup has ended (its result and error are final): the monitor's next pass runs now.
    void HandleLookupSettled();
    void HandleOutboundAddress(bool initial, const std::string& destination, const util::IP::IpAddr_t& outbound,
                               const util::IP::IpAddr_t& gateway, const boost::system::error_code& error);
    void HandleConsoleUser(const util::ConsoleUserInfo& user);
    // The system tunnel is up and it and every other healthy tunnel send from that local address.
    bool TunnelsRunOver(const util::IP::IpAddr_t& local);
    bool ConnectUserTunnelsForLoggedOnUsers();
    bool IsTunnelConnectedForUser(uint32_t userId);
    std::shared_ptr<util::UserInfo> GetDefaultUserInfo(boost::system::error_code& error);
    void SendLVIToNotifiers();
    void DownloadInstallerForForcedUpdate();
    void SetUpdaterInstallerPath(const std::string& path);
    void ManageForcedUpdate();
    std::weak_ptr<ConnectionTunnel> GetTunnelForPostingEvents();
    std::string GetUserNameFromVeyr();

    // Read-outs for the status and for tests.
    uint16_t GetEndpointIndex() const { return m_endpointCursor.Index(); }
    bool AllEndpointsTried() const { return m_endpointCursor.AllTried(); }
    bool AttemptUdp() const { return m_attemptUdp.load(); }
    UdpMode GetUdpMode() const { return static_cast<UdpMode>(m_udpMode.load()); }
    uint32_t GetUdpStatus();
    TunnelPool& Pool() { return m_tunnelPool; }
    void LoadUdpMode();
    void SetConnStatusInPrefs(uint32_t status);
    static void OrderNotifierMessages(std::vector<NotifierMessage>& messages);
    // The JSON text of a status record.
    static std::string SerializeStatus(int32_t status, std::chrono::system_clock::time_point connectTime,
                                       const std::string& ama, const std::vector<NotifierMessage>& messages,
                                       const std::string& ztna);

    // Checks again whether the user (0: the system tunnel's user) must sign in, on the manager's own thread.
    void StartCheckAuthRequestForUser(uint32_t userId);

private:
    VeyrConnectionManager(VeyrConnectionManagerDelegate* delegate, ConnectionManagerEnvironment environment);

    void ConnectionMonitor();
    // The monitor's next pass runs now, or right after the pass that is running.
    void WakeMonitor();
    void ConnectPass(TunnelMode& mode);
    void HandleConnectResult(const boost::system::error_code& error, ConnectionInfoState state,
                             const VeyrConnectionInfo& info, TunnelMode& mode);
    void HandleFallback(const VeyrConnectionInfo& info);
    bool ShouldContinueConnectionProcessBasedOnTolkResult(int32_t result, ConnectionInfoState& state,
                                                          bool& resultChanged);
    void PopulateConnInfo(VeyrConnectionInfo& info);
    void IncrementEndpointIndex();
    void LogDatapodConnectionFailure(const VeyrConnectionInfo& info, const boost::system::error_code& error);
    void PostConnectFailEvent(ConnectionTunnel& tunnel, const std::string& transport, const VeyrConnectionInfo& info);
    void SetConnectionFailureState(const std::string& name, const VeyrConnectionInfo& info,
                                   const boost::system::error_code& error);
    std::shared_ptr<ConnectionTunnel> ConnectUserTunnel(const std::shared_ptr<util::UserInfo>& user,
                                                        const VeyrConnectionInfo& info, uint64_t generation,
                                                        boost::system::error_code& error);
    bool StopRequested() const { return m_monitorStop && m_monitorThreadRunning; }
    // Asks for the lookup of a connection that starts over (a lost tunnel, a new outbound address).
    // mayServeAChange: the loss may have come of an address change not told yet (its lookup then
    // serves that change, noted when); otherwise the lookup serves no later change.
    void RequestStartOverLookup(bool mayServeAChange);
    // The start-over's lookup serves the change to outbound: asked for at a loss that may have come
    // of it less than kRepeatedLookupWindow ago, and outbound the first address told since (a second
    // change, to another address, came after that lookup).
    bool StartOverLookupServes(const util::IP::IpAddr_t& outbound);
    std::shared_ptr<ConnectionTunnel> FindOrCreateTunnel(const std::shared_ptr<util::UserInfo>& user,
                                                         boost::system::error_code& error, bool wait);
    void LogConsoleUserChange(const std::shared_ptr<util::UserInfo>& user, const std::string& assigned);
    void EnableBody();
    void SendConnectedRecord(ConnectionTunnel& tunnel, const std::string& user);
    void SendFailureStatusToNotifier(int32_t status, const std::string& user);
    void SendEmptyStatusToNotifier(int32_t status, const std::string& user);
    void SendAuthenticatingStatusToNotifier(const std::string& user, int32_t status);
    bool AppendTamperMessages(std::vector<NotifierMessage>& messages);
    void SendStatusJSONToNotifiers(const std::string& json, const std::string& user);
    void CloudEvent(int kind);
    void Diag(const std::string& line);
    void Post(std::function<void()> work);
    bool MultiUser();
    std::string Str(const std::string& key, const std::string& def = std::string());
    bool Bool(const std::string& key, bool def);

    std::mutex m_sendCountersMutex;
    uint64_t m_uploadBytes = 0;
    uint64_t m_uploadMicroseconds = 0;
    VeyrConnectionManagerDelegate* m_delegate;
    ConnectionManagerEnvironment m_env;

    std::atomic<bool> m_monitorStop{true};
    std::mutex m_monitorMutex;
    std::condition_variable_any m_monitorWake;
    // A wake asked for and not yet taken by the monitor (under m_monitorMutex).
    bool m_monitorWakePending = false;
    std::thread m_monitorThread;
    std::atomic<bool> m_monitorThreadRunning{false};
    // The once-a-second status thread.
    std::thread m_statusThread;
    std::atomic<bool> m_statusStop{true};
    std::mutex m_statusMutex;
    std::condition_variable m_statusWake;

    mutable std::shared_mutex m_tunnelModeMutex;
    TunnelMode m_tunnelMode = eTunnelInitializing;
    std::atomic<uint32_t> m_tamperReasons{0};
    EndpointCursor m_endpointCursor;
    std::atomic<bool> m_attemptUdp{false};
    std::atomic<uint32_t> m_udpMode{eUdpOn};
    std::shared_mutex m_udpStatusMutex;
    uint32_t m_udpStatus = 0;
    int32_t m_lastTolkResult = 0;
    // When the latest start-over's lookup was asked for, where it may serve an address change,
    // and the first outbound address told since.
    std::mutex m_startOverMutex;
    std::optional<std::chrono::steady_clock::time_point> m_startOverLookupAt;
    std::optional<util::IP::IpAddr_t> m_startOverOutbound;
    std::shared_mutex m_disableMutex;
    bool m_disableRequested = false;
    util::Stopwatch m_disabledStopwatch;
    std::shared_mutex m_updaterPathMutex;
    std::string m_updaterInstallerPath;
    std::shared_mutex m_downloadMutex;
    bool m_downloadInProgress = false;
    std::atomic<bool> m_forcedUpdateStarted{false};
    std::mutex m_lviMutex;
    std::string m_lastLviKey;
    std::string m_lastRefusedForcedVersion;
    std::mutex m_sendPacketMutex;
    // Guards the pool's changes and m_connecting; never held while a tunnel connects or while sleeping.
    std::mutex m_tunnelSetupMutex;
    std::condition_variable m_setupDone;
    // Users (and kSystemKey) whose tunnel is being connected.
    std::set<uint64_t> m_connecting;
    // Counts the closings of all tunnels (under m_tunnelSetupMutex): a tunnel whose set-up began
    // before the latest closing is discarded instead of joining the pool.
    uint64_t m_tunnelGeneration = 0;
    // The users logged on at the last look for user tunnels (multi-user mode).
    std::mutex m_loggedOnMutex;
    std::set<std::string> m_lastLoggedOn;
    std::shared_mutex m_systemTunnelMutex;
    // The id of the system tunnel that connected last, until its end is handled: only that tunnel's
    // error is the loss of a connected tunnel (a set-up that fails is that attempt's failure).
    std::optional<uint32_t> m_connectedSystemTunnel;
    // Steady-clock failed-mode timing; unset while not in failed mode.
    std::optional<std::chrono::steady_clock::time_point> m_failedModeSince;
    std::chrono::steady_clock::time_point m_nextFailedRetry{};
    RandomRetryTimer m_shortRetryTimer{45, 60};
    RandomRetryTimer m_longRetryTimer{90, 150};
    std::shared_ptr<util::Cipher> m_cipher;
    // Guards the two disable texts and the disable stopwatch.
    std::mutex m_disableTextMutex;
    std::string m_disabledByUserName;
    std::string m_disableReason;
    uint32_t m_lastConnStatus = 1;
    std::recursive_mutex m_setTunnelModeMutex;
    std::atomic<bool> m_noPacketTunnelInterface{false};
    std::atomic<bool> m_proxyCollectorStarted{false};
    std::function<void()> m_unsubscribe;
    TunnelPool m_tunnelPool;
};

// The factory function the service calls.
std::shared_ptr<IVeyrConnectionManager> CreateVeyrConnectionManager(VeyrConnectionManagerDelegate* delegate,
                                                                    ConnectionManagerEnvironment environment);

// "Not connected" ... "Authenticating" as "x-connStatus" holds them.
const char* ConnStatusText(uint32_t status);

}  // namespace veyra
