#pragma once
// The status application's model: owns the connection to the agent (the service-control client),
// keeps the last settings and status documents and the values of the other notifications, turns each
// notification into a model notification on the interface's main loop (ModelEventBus.h), and sends the
// user's commands to the agent. Update offers, their reminders and the update download are the
// model's too (VeyraModelUpdates.cpp).

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc_us/notification_client/NotificationClientConnector.h"
#include "ipc_us/notification_client/NotificationClientDelegate.h"
#include "status_us/ModelEventBus.h"
#include "status_us/StatusDocumentReader.h"
#include "util/http-courier_us_apl/HttpCourier.h"
#include "util/netstate_us/NetworkState.h"

namespace veyra::util {
class Preferences;
}

namespace veyra::status {

// What the model runs on; every empty member takes the system's own.
struct VeyraModelEnvironment {
    std::shared_ptr<ModelEventBus> bus;  // empty: a GLib bus on the default main context
    // The connection to the agent, made for the model as its delegate.
    std::function<std::shared_ptr<NotificationClientConnector>(NotificationClientDelegate*)> makeConnector;
    std::function<int64_t()> now;                      // seconds since 1970
    std::function<util::NetworkState()> networkState;  // the machine's own network
    // The default route alone, without the captive-portal probe that the first reading of the
    // network state makes (which waits for its time-out while the agent is away). Empty: the
    // networkState given here, or else the machine's default route.
    std::function<util::NetworkState()> routeState;
    std::function<std::string(const std::string& key, const std::string& defaultValue)> configText;
    std::function<bool(const std::string& key, bool defaultValue)> configBool;
    std::function<std::shared_ptr<util::Preferences>()> preferences;  // "com.orvalle.veyra.plist"
    std::function<std::shared_ptr<util::HttpCourier>(const std::string& userAgent)> makeCourier;
    std::string temporaryDirectory;  // where update downloads get their private directory; empty: TMPDIR or /tmp
    std::string dataDirectory;       // empty: the agent's data directory
    // The running installer application's processes (of this user), and how they are signalled.
    std::function<std::vector<pid_t>()> findInstaller;
    std::function<void(pid_t, int)> signalProcess;
    std::chrono::milliseconds reminderPoll{1000};
    std::chrono::milliseconds installerSignalWait{2000};
    uint32_t downloadTimeoutSeconds = 0;  // 0: the courier's own
};

class VeyraModel final : public NotificationClientDelegate,
                         public util::HttpCourierProgressDelegate,
                         public std::enable_shared_from_this<VeyraModel> {
public:
    // The process's one model, made at the first call (with the environment of Configure, if any).
    static std::shared_ptr<VeyraModel> Instance();
    // The environment of the model Instance makes; only before its first call.
    static void Configure(VeyraModelEnvironment environment);
    // A model of its own (tests); starts its connection at once.
    static std::shared_ptr<VeyraModel> Create(VeyraModelEnvironment environment);
    ~VeyraModel() override;

    void Stop();

    // ---- Delegate of the service-control client (its command thread) ----
    void HandleSettingsMsg(const sci::SettingsUsedByUIJSON& settings) override;
    void HandleAuthRequired(const sci::AuthInfo& info) override;
    void HandleStatusMsg(const sci::StatusInfoJSON& status) override;
    void HandleUserNotification(const sci::UserNotificationInfo& info) override;
    void HandleUpdaterError(const sci::UpdaterErrorInfo& info) override;
    void HandleLaunchInstallerForUpdate(const sci::LaunchInstallerForUpdateInfo& info) override;
    void HandleEnableTrace(const sci::EnableTraceInfo& info) override;
    void HandleVersionInfoChange(const sci::LatestVersionInfo& info) override;
    void HandleCrashNotifier() override;
    void HandleEmulateUpdateClick() override;
    void HandleEnabledWebViewDevTools() override;
    void HandleSamlLogout(const sci::SamlSessionPathInfo& info) override;
    void HandleDumpCookies(const sci::DumpCookiesPathInfo& info) override;
    void HandleServiceConnectionStatusChanged(bool connected) override;
    void HandleCommandRefused(int32_t command, bool disable, const std::string& reason) override;

    // ---- Download progress (the courier's thread) ----
    void HandleProgressChange(uint32_t totalExpected, uint32_t totalWritten) override;
    void HandleErrorOrCompletion(int64_t error, uint16_t httpStatus, const std::string errorText) override;

    // ---- For the interface code ----
    std::string GetSettingsJSON();
    std::string GetStatusInfoJSON();
    void SetConnectionStatus(int64_t status);
    int64_t GetConnectionStatus();  // 1 to 16, else 0
    bool CurrentlyDisabled();
    bool ConnectedToDaemon() const { return m_connectedToAgent.load(); }
    bool SkipAuthCertValidation() const { return m_skipAuthCertValidation.load(); }
    bool ShouldShowUpdateUI() const { return m_updateOffered.load(); }
    std::string GetUpdateVerString();
    std::string GetUpdaterErrorDescription();
    std::string GetInstallationID();
    uint32_t GetTotalSizeOfDiagLogsInMB();
    bool ShouldAllowExtensionUnload();
    bool IsQaaEnabled();
    bool UseAuthSession();
    bool AuthSessionIsEphemeral();
    bool UserNeedsToAllowNetext() const { return m_netextLoadState.load() != 2; }
    void SetNetextLoadState(int32_t state, const std::string& description);
    int32_t GetNetextLoadState() const { return m_netextLoadState.load(); }
    std::string GetNetextLoadDesc();
    std::string GetSamlSessionPath();
    std::string GetDumpCookiesPath();

    void SendDisableCommand(bool disable, const std::string& reason);
    void SendDisableAcceleratedMode(bool disable);
    void SendDisableZTNA(bool disable);
    void SendReconnect();
    void SendDiagLogMessage(const std::string& text);
    // Asks the agent about its providers or for their stop (Connector::SendProviderControl); done runs
    // at once with answered false when there is no connection to the agent.
    void SendProviderControl(const std::string& action, NotificationClientConnector::ProviderReply done);
    bool AgentConnected() { return IsConnected(); }
    void DoUserNotification(const std::string& title, const std::string& message);
    void PostUserNotification(const std::string& title, const std::string& message, const std::string& url);

    // Update download (VeyraModelUpdates.cpp). A failed download may be started again.
    void DownloadUpdater();
    void CancelUpdateDownload();
    void DoNewVersionAvailableNotification();
    void TerminateRunningInstaller();
    // The private directory of the current download (empty before the first).
    std::string GetDownloadDirectory();

    static void HandleTraceOnStartup(const std::shared_ptr<util::Preferences>& preferences = nullptr);
    static boost::system::error_code DecodeStatusInfo(const std::string& document, StatusInfo& out) {
        return status::DecodeStatusInfo(document, out);
    }

private:
    explicit VeyraModel(VeyraModelEnvironment environment);
    void StartConnection();
    void Post(const std::string& name, UserInfo info = {});
    bool IsConnected();
    // Calls f with the connector when the model holds one. Off the connector's command thread the
    // call holds a reference; on it, none is needed (the connector cannot end while its thread runs
    // a call of ours), so the last reference is never dropped there.
    template <typename F>
    bool WithConnector(F&& f);
    void RunUpdateReminder();
    void StopReminder();
    std::shared_ptr<util::HttpCourier> Courier();
    void FailUpdate(const std::string& description);
    int64_t Now() const;

    VeyraModelEnvironment m_env;

    std::string m_settingsJSON;
    std::mutex m_settingsLock;
    std::string m_statusJSON;
    std::mutex m_statusDocumentLock;
    uint32_t m_connectionStatus = 0;
    std::mutex m_statusLock;

    std::atomic<bool> m_updateOffered{false};
    std::string m_latestVersion;
    std::string m_latestVersionURL;
    bool m_promptForUpdate = false;
    std::recursive_mutex m_versionLock;
    std::string m_updateLogText;
    std::atomic<int64_t> m_lastUpdateNoticeTime{0};
    std::mutex m_reminderMutex;  // the reminder thread's start and join
    std::thread m_reminderThread;
    std::atomic<bool> m_reminderRunning{false};
    std::mutex m_courierMutex;
    std::shared_ptr<util::HttpCourier> m_courier;
    std::string m_downloadDirectory;
    bool m_downloading = false;
    bool m_downloaded = false;

    std::mutex m_textMutex;  // the texts below
    std::string m_updaterErrorDescription;
    std::string m_installationID = "N/A";
    std::string m_netextLoadDesc;
    std::string m_samlSessionPath;
    std::string m_dumpCookiesPath;

    std::atomic<bool> m_connectedToAgent{false};
    std::atomic<int32_t> m_netextLoadState{1};
    std::atomic<bool> m_skipAuthCertValidation{false};
    bool m_extensionReloadAllowed = true;  // the command thread's
    int64_t m_lastExtensionReloadTime = 0;
    uint32_t m_routeDetectCount = 0;

    std::mutex m_connectorMutex;
    std::shared_ptr<NotificationClientConnector> m_connector;
};

template <typename F>
bool VeyraModel::WithConnector(F&& f) {
    std::shared_ptr<NotificationClientConnector> held;
    NotificationClientConnector* connector = nullptr;
    {
        std::lock_guard lock(m_connectorMutex);
        connector = m_connector.get();
        if (connector && !connector->IsCommandThread()) held = m_connector;
    }
    if (!connector) return false;
    f(*connector);
    return true;
}

}  // namespace veyra::status
