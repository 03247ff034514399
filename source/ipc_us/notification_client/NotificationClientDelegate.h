#pragma once
// What the status application's side of the service-control interface hands on: each decoded
// notification, and each change of the connection to the agent. All calls arrive on the connector's
// command thread, one at a time, in the order of the messages.

#include <cstdint>
#include <string>

#include "ipc_us/sci/PayloadRecords.h"

namespace veyra {

class NotificationClientDelegate {
public:
    virtual void HandleSettingsMsg(const sci::SettingsUsedByUIJSON& settings) = 0;
    virtual void HandleAuthRequired(const sci::AuthInfo& info) = 0;
    virtual void HandleStatusMsg(const sci::StatusInfoJSON& status) = 0;
    virtual void HandleUserNotification(const sci::UserNotificationInfo& info) = 0;
    virtual void HandleUpdaterError(const sci::UpdaterErrorInfo& info) = 0;
    virtual void HandleLaunchInstallerForUpdate(const sci::LaunchInstallerForUpdateInfo& info) = 0;
    virtual void HandleEnableTrace(const sci::EnableTraceInfo& info) = 0;
    virtual void HandleVersionInfoChange(const sci::LatestVersionInfo& info) = 0;
    virtual void HandleCrashNotifier() = 0;
    virtual void HandleEmulateUpdateClick() = 0;
    virtual void HandleEnabledWebViewDevTools() = 0;
    virtual void HandleSamlLogout(const sci::SamlSessionPathInfo& info) = 0;
    virtual void HandleDumpCookies(const sci::DumpCookiesPathInfo& info) = 0;
    virtual void HandleServiceConnectionStatusChanged(bool connected) = 0;
    // The agent refused one of the user's actions (reconnect, disable or enable the agent, accelerated
    // mode or ZTNA: code 6 of the UI comm): the command, whether it asked to disable, and the reason
    // the agent gave (empty when it gave none).
    virtual void HandleCommandRefused(int32_t /*command*/, bool /*disable*/, const std::string& /*reason*/) {}
    virtual ~NotificationClientDelegate() = default;
};

}  // namespace veyra
