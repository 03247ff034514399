#pragma once
// The UI comm over the service-control interface. Commands are checked on the interface's loop
// thread, answered at once, and run on the global thread pool through the orchestrator's delegate.
// Each command is a row of UICommandTable.cpp (its arguments, the user it names, whether it acts on
// the whole machine, its permission, what it runs); HandleCommand interprets the rows.
//
// A command acts for the user of the process that sent it, as the kernel tells: a command naming
// another user is refused (code 6, error type 1) unless the sender is root, and the commands that
// the policy reserves (disabling the agent, accelerated mode or ZTNA, reconnecting) are refused to a
// user the policy does not let do them. Each user has a bounded number of commands waiting to run.
// The providers' stop (command 2020 "stop") is taken only from root, or from a user while the
// preference "UNE" is exactly "true" (an administrator's; the service removes it when it starts).
// The commands that act on the whole machine (reconnecting the tunnel, switching ZTNA, disabling or
// enabling the agent) are taken only from root or from a user with an open login session, never from
// a system account. A sender whose uid has no user name is refused every command, so that nothing is
// done or logged in the name of an empty user. What an account may write to the agent's logs is
// bounded in rate and per day (UserLogBudget.h); a line past a bound is answered as any other and
// dropped.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ipc_us/sci/ServiceControlInterface.h"
#include "ipc_us/uicomm_dsk/ProviderControl.h"
#include "ipc_us/uicomm_dsk/UICommDelegate.h"
#include "ipc_us/uicomm_dsk/UIComm_dsk.h"
#include "ipc_us/uicomm_dsk/UICommandTable.h"
#include "ipc_us/uicomm_dsk/UserLogBudget.h"
#include "ipc_us/uimessages/UIMessages.h"
#include "platform/sessions/LoggedOnUsers.h"

namespace veyra {

namespace util {
class ThreadPool;
}

struct UICommOptions {
    ServiceControlOptions sci;
    // A boolean policy value (the configuration coordinator's when empty).
    std::function<bool(const std::string& key, bool defaultValue)> boolSetting;
    // A text preference, empty when missing (the configuration coordinator's when empty).
    std::function<std::string(const std::string& key)> stringSetting;
    // The agent's providers; without them command 2020 is not served.
    std::shared_ptr<ProviderControl> providers;
    // Commands of one user accepted but not yet run.
    std::size_t maxPendingPerUser = 8;
    // The users with an open login session (the system's when empty).
    std::shared_ptr<platform::LoggedOnUsers> sessions;
    // What the accounts may write to the agent's logs (command 2001).
    UserLogLimits logLimits;
};

class UICommImpl_dsk final : public UIComm_dsk, public UIMessages {
public:
    static std::shared_ptr<UICommImpl_dsk> Create(UICommDelegate* delegate, std::shared_ptr<util::ThreadPool> pool,
                                                  UICommOptions options = {});
    UICommImpl_dsk(UICommDelegate* delegate, std::shared_ptr<util::ThreadPool> pool, UICommOptions options);
    ~UICommImpl_dsk() override;

    void SendSettingsUsedByUIJSON(const std::string& json, const std::string& user) override;
    void SendAuthRequired(bool skipCertValidation, const std::string& user) override;
    void SendStatusJSON(const std::string& json, const std::string& user) override;
    void SendLatestVersionInfo(const std::string& version, const std::string& url, bool prompt,
                               const std::string& user) override;
    void NotifyUser(const std::string& title, const std::string& message, const std::string& url,
                    const std::string& user) override;
    void SendUpdaterError(int32_t error, const std::string& user) override;
    void SendLaunchInstallerForUpdateMessage(const std::string& path, const std::string& user) override;
    void SendEnableTrace(bool enable) override;
    // Kept for the other platforms' status applications; nothing on Linux sends it.
    void SendCrashNotifier_win();
    void SendEmulateUpdateClick() override;
    void SendEnabledWebViewDevTools() override;
    void SendSamlLogout(const std::string& path) override;
    void SendDumpCookies(const std::string& path) override;
    // Kept for the other platforms' status applications; nothing on Linux sends it.
    void SendQuitToNotifiers_win();
    // Kept for the other platforms' status applications; nothing on Linux sends it.
    void SendFlag10(uint8_t flag, const std::string& user);
    // Kept for the other platforms' status applications; nothing on Linux sends it.
    void SendWebView2Status_win(uint8_t ds, uint8_t s, const std::string& err, uint8_t is, uint8_t s2,
                                const std::string& err2, const std::string& user);

    ServiceControlInterface& Interface() { return *m_interface; }
    std::shared_ptr<ServiceControlInterface> SharedInterface() const { return m_interface; }

    // Used by the command handler on the interface's loop thread.
    struct Pending;
    void HandleCommand(int32_t id, zmqcpp::Message& request, unsigned short& code, sci::ErrorType& type,
                       zmqcpp::Message& response);

private:
    static void AddPublishKey(zmqcpp::Message& message, const std::string& user);
    bool PolicyAllows(const std::string& key, bool defaultValue) const;
    // The row's rules for this sender (the user it names, a login session, the policy): why the
    // command is refused, null when it may run.
    const char* RefusalOf(const UICommand& command, const UICommandCall& call, bool root) const;
    bool HasLoginSession(const std::string& user) const;
    std::string StringSetting(const std::string& key) const;
    void HandleProviderControl(const std::string& action, const UIRequestPeer& peer, bool root, unsigned short& code,
                               sci::ErrorType& type, zmqcpp::Message& response);
    // The lines that a log line of the peer's gives (flag, text): the line itself unless a bound
    // drops it, and what the log is to say about dropped lines.
    std::vector<std::pair<std::string, std::string>> LogLinesFor(const UIRequestPeer& peer, const std::string& flag,
                                                                 const std::string& text);
    template <typename Record>
    void PublishRecord(const std::string& user, Record record);

    std::shared_ptr<ServiceControlInterface> m_interface;
    UICommDelegate* m_delegate;
    std::shared_ptr<util::ThreadPool> m_pool;
    UICommOptions m_options;
    std::shared_ptr<Pending> m_pending;
    std::unique_ptr<UserLogBudget> m_logBudget;
};

}  // namespace veyra
