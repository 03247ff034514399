#pragma once
// The UI comm: turns the status application's commands into orchestrator calls and publishes status,
// settings and notifications to it.

#include <cstdint>
#include <memory>
#include <string>

namespace veyra {

class UICommDelegate;
namespace util {
class ThreadPool;
}

class UIComm_dsk {
public:
    virtual ~UIComm_dsk() = default;

    // The component with its service-control interface started (UICommImpl_dsk.h).
    static std::shared_ptr<UIComm_dsk> CreateInstance(UICommDelegate* delegate, std::shared_ptr<util::ThreadPool> pool);

    // Notification 2 (settings document) to the user ("ALL" when empty); an empty document is not sent.
    virtual void SendSettingsUsedByUIJSON(const std::string& json, const std::string& user) {
        (void)json;
        (void)user;
    }
    // Notification 12 (authentication required) to the user.
    virtual void SendAuthRequired(bool skipCertValidation, const std::string& user) {
        (void)skipCertValidation;
        (void)user;
    }
    // Notification 1 (status document) to the user; never to "non-interactive-user".
    virtual void SendStatusJSON(const std::string& json, const std::string& user) {
        (void)json;
        (void)user;
    }
    // Notification 4 (latest version) to the user.
    virtual void SendLatestVersionInfo(const std::string& version, const std::string& url, bool prompt,
                                       const std::string& user) {
        (void)version;
        (void)url;
        (void)prompt;
        (void)user;
    }
    // Notification 5 (a notice to show) to the user.
    virtual void NotifyUser(const std::string& title, const std::string& message, const std::string& url,
                            const std::string& user) {
        (void)title;
        (void)message;
        (void)url;
        (void)user;
    }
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
    // Notifications 15 (SAML logout) and 16 (dump cookies) to all users.
    virtual void SendSamlLogout(const std::string& path) { (void)path; }
    virtual void SendDumpCookies(const std::string& path) { (void)path; }
};

}  // namespace veyra
