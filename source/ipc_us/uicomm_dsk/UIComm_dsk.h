#pragma once
// The UI comm: turns the status application's commands into orchestrator calls and publishes status,
// settings and notifications to it.

#include <cstdint>
#include <string>

namespace veyra {

class UIComm_dsk {
public:
    virtual ~UIComm_dsk() = default;
    // Notification 8 (EnableTrace) to all users.
    virtual void SendEnableTrace(bool enable) = 0;
    // Notification 11 (EmulateUpdateClick) to all users.
    virtual void SendEmulateUpdateClick() = 0;
    // Notification 14 (EnableWebViewDevTools) to all users.
    virtual void SendEnabledWebViewDevTools() = 0;
    // Notification 6 (UpdaterError) to the user.
    virtual void SendUpdaterError(int32_t error, const std::string& user) = 0;
    // The launch-installer message to the user: the status application opens the upgrade-report
    // application from the unpacked update image.
    virtual void SendLaunchInstallerForUpdateMessage(const std::string& mountPoint, const std::string& user) {
        (void)mountPoint;
        (void)user;
    }
};

}  // namespace veyra
