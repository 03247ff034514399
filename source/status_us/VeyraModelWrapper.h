#pragma once
// The facade through which the interface code reaches the process's one status model: every call
// forwards to VeyraModel::Instance (made at the first call) and returns plain values.

#include <cstdint>
#include <string>

namespace veyra::status {

class VeyraModelWrapper {
public:
    // The one facade of the process.
    static VeyraModelWrapper& sharedInstance();

    void Start();
    void Stop();
    bool SkipAuthCertValidation();
    std::string GetDottedVersionStr();
    std::string GetSettingsJSON();
    void SetConnectionStatus(int64_t status);
    int64_t GetConnectionStatus();
    std::string GetStatusInfoJSON();
    bool CurrentlyDisabled();
    bool ConnectedToDaemon();
    bool ShouldShowUpdateUI();
    std::string GetUpdateVerString();
    void DownloadUpdater();
    void CancelUpdateDownload();
    std::string GetUpdaterErrorDescription();
    std::string GetInstallationID();
    int64_t GetTotalSizeOfDiagLogsInMB();
    bool ShouldAllowExtensionUnload();
    bool IsQaaEnabled();
    bool UseAuthSession();
    bool AuthSessionIsEphemeral();
    bool UserNeedsToAllowNetext();
    void SendDisableCommand(bool disable, const std::string& reason);
    void SendDisableAcceleratedMode(bool disable);
    void SendDisableZTNA(bool disable);
    void SendReconnect();
    void SendDiagLogMessage(const std::string& text);
    std::string GetMachineID();
    std::string GetAppDataDir();
    // Kept for the status application's facade; nothing on Linux calls it (the program sets the model's).
    void setNetextLoadState(int state, const std::string& description);
    int getNetextLoadState();
    std::string getNetextLoadDesc();
    void DoUserNotification(const std::string& title, const std::string& message);
    // Reads the preference "EnableTrace" without making the model. Kept for the status application's
    // facade; nothing on Linux calls it.
    void handleTraceOnStartup();
    std::string GetSamlSessionPath();
    std::string GetDumpCookiesPath();

private:
    VeyraModelWrapper() = default;
};

}  // namespace veyra::status
