/*
 * Turns commands received over the service-control interface into delegate calls on a thread pool,
 * and publishes typed records to subscribers. Create registers one weakly bound handler for the
 * command ids. HandleCommand then identifies the sender, reads the arguments the command's row
 * asks for, applies that row's rules, and posts the row's function. Provider control is the
 * exception and is answered on the spot. The code, error type and response fields are filled
 * before the task runs, so a successful reply means accepted, not completed. The posted tasks
 * share only the per-user count of waiting commands with the component; in the other direction,
 * the Send methods go through PublishRecord, which puts the addressee's key ahead of the record.
 */
#include "ipc_us/uicomm_dsk/UICommImpl_dsk.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "config/ConfigCoordinator.h"
#include "ipc_us/sci/PayloadRecords.h"
#include "ipc_us/sci/SciSupport.h"
#include "ipc_us/uimessages/UIRefusals.h"
#include "logging/LogText.h"
#include "logging/TraceLog.h"
#include "paths/PathResolver.h"
#include "util/preferences_us/Preferences.h"
#include "util/sysinfo_us/SystemInfo.h"
#include "util/threading_us/ThreadPool.h"

namespace veyra {

using logging::eLogError;
using logging::eLogInfo;
using logging::eLogNotice;
using logging::eLogWarning;

namespace {

constexpr const char* kNonInteractiveUser = "non-interactive-user";

const char* Bit(bool value) { return value ? "1" : "0"; }
// The result may point into the argument's own buffer, so it is good only while that string lives,
// as it does within one trace statement.
const char* UserOrNull(const std::string& user) { return user.empty() ? "NULL" : user.c_str(); }

// An empty result is the sign of a failed lookup: whatever the lookup left in name is discarded.
// HandleCommand relies on this to refuse a sender without a name.
std::string UserName(uid_t uid) {
    std::string name;
    gid_t group = 0;
    return sci::LookUpUser(uid, name, group) ? name : std::string();
}

// The system's login sessions, as the console-user code reads them; under a root prefix also those
// of the login records there (the same places when there is none).
class SystemSessions final : public platform::LoggedOnUsers {
public:
    SystemSessions() : m_system(platform::CreateLoggedOnUsers()) {
        platform::LoginSources sources;
        sources.logindSeatsDirectory = platform::ResolveSystemPath(sources.logindSeatsDirectory);
        sources.utmpFile = platform::ResolveSystemPath(sources.utmpFile);
        // Both paths are resolved, but only a changed utmp path creates the second reader. When it
        // is unchanged, m_prefixed stays null and the same records are not read twice.
        if (sources.utmpFile != platform::LoginSources{}.utmpFile) m_prefixed = platform::CreateLoggedOnUsers(sources);
    }
    std::set<std::string> Read() const override {
        std::set<std::string> users = m_system->Read();
        // A user found by both readers appears once, since the result is a set.
        if (m_prefixed) users.merge(m_prefixed->Read());
        return users;
    }

private:
    std::shared_ptr<platform::LoggedOnUsers> m_system;
    std::shared_ptr<platform::LoggedOnUsers> m_prefixed;
};

}  // namespace

// Commands of each user accepted but not yet run; shared with the posted tasks.
struct UICommImpl_dsk::Pending {
    // Guards counts: places are taken while a command is handled and given back wherever the last
    // copy of its task is destroyed, which may be on another thread.
    std::mutex mutex;
    std::map<uid_t, std::size_t> counts;

    // Takes a place for the user, or returns false and leaves the count as it was. With a limit of
    // 8, the eighth waiting command raises the count from 7 to 8 and the ninth is turned away.
    // Test and increment share one lock, so two callers cannot both take the last place.
    bool TryAdd(uid_t uid, std::size_t limit) {
        std::lock_guard lock(mutex);
        std::size_t& count = counts[uid];
        if (count >= limit) return false;
        ++count;
        return true;
    }
    // Gives back one place taken by TryAdd. The entry goes when its count reaches zero, so the map
    // does not keep users who have nothing waiting; a uid without an entry is ignored rather than
    // wrapped below zero.
    void Done(uid_t uid) {
        std::lock_guard lock(mutex);
        if (const auto found = counts.find(uid); found != counts.end() && --found->second == 0) counts.erase(found);
    }
};

namespace sci {

// The UI commands' handler: never keeps the component alive.
class NotificationCommandDelegate final : public CommandDelegate {
public:
    explicit NotificationCommandDelegate(std::weak_ptr<UICommImpl_dsk> component) : m_component(std::move(component)) {}

    void HandleCommand(int32_t id, zmqcpp::Message& request, unsigned short& code, ErrorType& type,
                       zmqcpp::Message& response) override {
        // The strong pointer lasts for the whole call, so the component cannot be destroyed while
        // it handles this command. Once it is gone, the sender gets kReplyComponentGone.
        const auto component = m_component.lock();
        if (!component) {
            VEYRA_TRACE(eLogError, "Unable to acquire pointer to notification connector");
            code = kReplyComponentGone;
            type = eUIError;
            return;
        }
        component->HandleCommand(id, request, code, type, response);
    }

private:
    // Weak because the component holds the interface this handler is registered with; a strong
    // pointer here could keep the component alive through its own interface.
    std::weak_ptr<UICommImpl_dsk> m_component;
};

}  // namespace sci

// Uses the default options, which carry no providers, so the provider control command is not
// registered for a component made this way.
std::shared_ptr<UIComm_dsk> UIComm_dsk::CreateInstance(UICommDelegate* delegate,
                                                       std::shared_ptr<util::ThreadPool> pool) {
    return UICommImpl_dsk::Create(delegate, std::move(pool));
}

// The handler is made after the component because it needs a weak pointer to it, which the
// constructor could not yet supply. A component built directly through the constructor therefore
// has no commands registered. The options were moved into the component, so the loop must look at
// its m_options and not at the parameter.
std::shared_ptr<UICommImpl_dsk> UICommImpl_dsk::Create(UICommDelegate* delegate, std::shared_ptr<util::ThreadPool> pool,
                                                       UICommOptions options) {
    auto component = std::make_shared<UICommImpl_dsk>(delegate, std::move(pool), std::move(options));
    auto handler = std::make_shared<sci::NotificationCommandDelegate>(component);
    for (const UICommand& command : UICommands())
        if (command.kind != UICommand::Kind::eProviders || component->m_options.providers)
            component->m_interface->RegisterCommand(command.id, handler);
    return component;
}

// Members are initialized in the order the class declares them, and two of them depend on it:
// m_interface reads options.sci before options is moved from, and m_logBudget reads its limits
// from m_options after the move. Keep that order when adding members. The delegate is a plain
// pointer that is not owned, and posted tasks carry it too, so it must outlive them.
UICommImpl_dsk::UICommImpl_dsk(UICommDelegate* delegate, std::shared_ptr<util::ThreadPool> pool, UICommOptions options)
    : m_interface(std::make_shared<ServiceControlInterface>(options.sci)),
      m_delegate(delegate),
      m_pool(std::move(pool)),
      m_options(std::move(options)),
      m_pending(std::make_shared<Pending>()),
      m_logBudget(std::make_unique<UserLogBudget>(m_options.logLimits)) {
    if (!m_options.sessions) m_options.sessions = std::make_shared<SystemSessions>();
}

// The sessions are read anew at each call, so a login or logout counts from the next command on.
// An empty name never has a session.
bool UICommImpl_dsk::HasLoginSession(const std::string& user) const {
    return !user.empty() && m_options.sessions && m_options.sessions->Read().count(user) > 0;
}

UICommImpl_dsk::~UICommImpl_dsk() {
    // The pool and then the interface are released by hand, while the options, the budget and the
    // other members still exist. These are only this object's shares: a holder of
    // SharedInterface() keeps the interface alive.
    m_pool.reset();
    m_interface.reset();
}

// A function in the options takes precedence over the configuration altogether, including for the
// handling of the default value.
bool UICommImpl_dsk::PolicyAllows(const std::string& key, bool defaultValue) const {
    if (m_options.boolSetting) return m_options.boolSetting(key, defaultValue);
    return config::GetBoolConfig(key, defaultValue);
}

std::string UICommImpl_dsk::StringSetting(const std::string& key) const {
    if (m_options.stringSetting) return m_options.stringSetting(key);
    // Without a coordinator the preference reads as empty, which for the providers' stop means not
    // permitted.
    const auto coordinator = config::ConfigCoordinator::GetInstance(false);
    return coordinator ? coordinator->GetConfig(key, std::string()) : std::string();
}

// Answers on the calling thread, with no task and no place among the waiting commands. The named
// user has already been checked by RefusalOf, so "status" needs nothing more, while "stop" from
// anyone but root also needs the preference to be exactly "true": "True" or "1" is refused.
void UICommImpl_dsk::HandleProviderControl(const std::string& action, const UIRequestPeer& peer, bool root,
                                           unsigned short& code, sci::ErrorType& type, zmqcpp::Message& response) {
    if (!m_options.providers) {
        code = sci::kReplyUnknownCommand;
        return;
    }
    if (action == "status") {
        const ProviderStates states = m_options.providers->States();
        // The reader sees two 32-bit values without labels, so their order, tunnel then proxy, is
        // part of the reply's format.
        response.Add<int32_t>(states.tunnel).Add<int32_t>(states.proxy);
        return;
    }
    if (action == "stop") {
        // The same bound as the status application's own stop request: an administrator's setting.
        if (!root && StringSetting("UNE") != "true") {
            VEYRA_TRACE(eLogWarning, "Command %d refused: user \"%s\" may not stop the providers (no UNE)",
                        sci::eProviderControl, sci::EscapeLine(peer.user).c_str());
            code = sci::kReplyBadArguments;
            type = sci::eUIError;
            return;
        }
        VEYRA_TRACE(eLogNotice, "Stopping the providers at the request of user \"%s\" (uid %u)",
                    sci::EscapeLine(peer.user).c_str(), static_cast<unsigned>(peer.uid));
        m_options.providers->Stop(peer);
        return;
    }
    VEYRA_TRACE(eLogError, "Invalid arguments to provider control error: unknown action \"%s\"",
                sci::EscapeLine(action).c_str());
    code = sci::kReplyBadArguments;
    type = sci::eUIError;
}

// Asks the budget once and turns its verdict into lines. The tests are independent, so one call
// can give several lines or none; the notices come before the user's own line, and an empty result
// tells HandleCommand that there is nothing to post.
std::vector<std::pair<std::string, std::string>> UICommImpl_dsk::LogLinesFor(const UIRequestPeer& peer,
                                                                             const std::string& flag,
                                                                             const std::string& text) {
    const std::string sender = "(user " + peer.user + ", uid " + std::to_string(peer.uid) + ") ";
    const UserLogLimits& limits = m_logBudget->Limits();
    // Charged as written: the line with its sender, escaped (a control byte takes four) and cut as
    // the log writes it, not the bytes of the request.
    const UserLogBudget::Verdict verdict = m_logBudget->Take(peer.uid, logging::EscapeForLog(sender + text).size());
    // What the budget says goes to the diagnostic log, whichever log the user's lines go to.
    std::vector<std::pair<std::string, std::string>> lines;
    if (verdict.announceAllUsers)
        lines.emplace_back("true",
                           "Log lines of local accounts are dropped for the rest of the day: together they "
                           "reached their bound of " +
                               std::to_string(limits.allUsersBytesPerDay) + " bytes or " +
                               std::to_string(limits.maxUsers) + " accounts");
    if (verdict.announceUser)
        lines.emplace_back("true", sender + "log lines of this user beyond " + std::to_string(limits.burstLines) +
                                       " at once, " + std::to_string(limits.linesPerMinute) + " a minute, " +
                                       std::to_string(limits.linesPerDay) + " or " +
                                       std::to_string(limits.bytesPerDay) + " bytes a day are dropped");
    // This count covers all local accounts, so the line carries no sender, unlike the count of the
    // user's own dropped lines below.
    if (verdict.droppedEarlierDays > 0)
        lines.emplace_back("true", std::to_string(verdict.droppedEarlierDays) +
                                       " log lines of local accounts were dropped on earlier days");
    if (verdict.droppedBefore > 0)
        lines.emplace_back("true",
                           sender + std::to_string(verdict.droppedBefore) + " log lines of this user were dropped");
    if (verdict.take) lines.emplace_back(flag, sender + text);
    return lines;
}

// Applies the checks in order and returns the reason of the first that fails: the named user, then
// the login session, then the policy. Root passes them all. It reads call.args and call.peer, so
// both must be filled before the call.
const char* UICommImpl_dsk::RefusalOf(const UICommand& command, const UICommandCall& call, bool root) const {
    const UIRequestPeer& peer = call.peer;
    const int32_t id = command.id;
    // eLast picks the last argument the row reads: with 3 arguments that is args[2], with 1 it is
    // args[0]. A row that names a user must therefore read at least one argument. The names are
    // compared exactly, including case.
    if (command.user != UICommand::User::eNone && !root) {
        const std::string& user =
            command.user == UICommand::User::eFirst ? call.args[0] : call.args[command.arguments - 1];
        if (user != peer.user) {
            VEYRA_TRACE(eLogWarning, "Command %d refused: for user \"%s\" sent by user \"%s\" (uid %u)", id,
                        sci::EscapeLine(user).c_str(), sci::EscapeLine(peer.user).c_str(),
                        static_cast<unsigned>(peer.uid));
            return ui::kRefusedForAnotherUser;
        }
    }
    if (root) return nullptr;
    // What acts on the whole machine comes from root or from a user who is logged in, not from a
    // system account or a service.
    if (command.scope == UICommand::Scope::eMachine && !HasLoginSession(peer.user)) {
        VEYRA_TRACE(eLogWarning, "Command %d refused: user \"%s\" (uid %u) has no login session", id,
                    sci::EscapeLine(peer.user).c_str(), static_cast<unsigned>(peer.uid));
        return ui::kRefusedNoLoginSession;
    }
    // What the policy reserves is checked here, not only shown by the status application.
    const UICommand::Permission& permission = command.permission;
    // For a permission marked onlyWhenSwitchingOff, args[0] is the switch: a value that reads as
    // true needs the permission, any other passes without it, so switching back on is not held up
    // by the policy. Reconnecting has no switch, its args[0] being the user, so its row leaves the
    // mark off and the policy is asked each time.
    if (permission.key && (!permission.onlyWhenSwitchingOff || util::StringToBool(call.args[0])) &&
        !PolicyAllows(permission.key, permission.defaultValue)) {
        VEYRA_TRACE(eLogWarning, "Command %d refused: user \"%s\" does not hold %s", id,
                    sci::EscapeLine(peer.user).c_str(), permission.key);
        return ui::kRefusedByPolicy;
    }
    return nullptr;
}

void UICommImpl_dsk::HandleCommand(int32_t id, zmqcpp::Message& request, unsigned short& code, sci::ErrorType& type,
                                   zmqcpp::Message& response) {
    // The defaults for every path that returns without setting them: an ignored command is
    // answered with kReplyOk before its sender is even looked up.
    code = sci::kReplyOk;
    type = sci::eSystemError;
    const UICommand* command = FindUICommand(id);
    if (command && command->kind == UICommand::Kind::eIgnored) return;
    // The reason, where there is one, follows the code for the status application to tell its user.
    const auto refuse = [&](const char* reason = nullptr) {
        // kReplyBadArguments covers every refusal made through this helper, so only the optional
        // reason text tells a rule's refusal from unreadable arguments or an unknown command.
        code = sci::kReplyBadArguments;
        type = sci::eUIError;
        if (reason) response.Add(std::string(reason));
    };

    // Who sent it, as the kernel tells.
    zmqcpp::PeerCredentials credentials;
    if (!request.GetPeerCredentials(credentials)) {
        VEYRA_TRACE(eLogError, "Command %d refused: the sender is unknown", id);
        return refuse(ui::kRefusedUnknownSender);
    }
    const bool root = credentials.uid == 0;
    UICommandCall call;
    call.peer = UIRequestPeer::User(UserName(credentials.uid), credentials.uid);
    call.peer.agent = root;
    // Root is let through even when its name cannot be looked up, since its rights come from uid 0
    // and not from the name.
    if (call.peer.user.empty() && !root) {
        // No user name: nothing may be done, or written down, in the name of an empty user.
        VEYRA_TRACE(eLogWarning, "Command %d refused: uid %u has no user name", id,
                    static_cast<unsigned>(credentials.uid));
        return refuse(ui::kRefusedUnknownSender);
    }
    // An unknown id is refused only here, after the sender's checks, so an unidentified sender
    // gets the reason about itself first.
    if (!command) return refuse();

    // The arguments, in wire order.
    try {
        // Reads exactly as many strings as the row states; one that cannot be read throws and ends
        // the command before any rule is applied.
        for (int i = 0; i < command->arguments; ++i) call.args[i] = request.GetString();
    } catch (const std::runtime_error& error) {
        // The row's text is the format string itself, so each row that reads arguments needs
        // exactly one %s in it.
        VEYRA_TRACE(eLogError, command->invalidLine, error.what());
        return refuse();
    }
    if (const char* reason = RefusalOf(*command, call, root)) return refuse(reason);

    // Must come before the posting below: the provider row has no function to run.
    if (command->kind == UICommand::Kind::eProviders)
        return HandleProviderControl(call.args[0], call.peer, root, code, type, response);
    // The notice is also a format string and is given args[0] and args[1], so a row with a notice
    // needs two %s.
    if (command->notice)
        VEYRA_TRACE(eLogNotice, command->notice, sci::EscapeLine(call.args[0]).c_str(),
                    sci::EscapeLine(call.args[1]).c_str());
    const bool logLine = command->kind == UICommand::Kind::eLogLine;

    // With no pool or no delegate there is nothing to run the command, and the reply stays
    // kReplyOk.
    if (!m_pool || !m_delegate) return;
    // The place among the user's waiting commands is taken before a log line meets the budget: a
    // line refused here is not charged (the budget's lines are all written) and is counted with the
    // user's dropped lines, so that the log says it with the user's next line.
    if (!m_pending->TryAdd(credentials.uid, m_options.maxPendingPerUser)) {
        VEYRA_TRACE(eLogWarning, "Command %d refused: uid %u has %zu commands waiting", id,
                    static_cast<unsigned>(credentials.uid), m_options.maxPendingPerUser);
        if (logLine) m_logBudget->CountDropped(credentials.uid);
        code = sci::kReplyBusy;
        return;
    }
    // Counted until the task has run, or has been dropped by a stopped pool.
    std::shared_ptr<void> done(nullptr, [pending = m_pending, uid = credentials.uid](void*) { pending->Done(uid); });
    if (logLine) {
        // Each line marked with its sender (the orchestrator escapes them), as the budget lets it.
        call.logLines = LogLinesFor(call.peer, call.args[0], call.args[1]);
        // The reply stays kReplyOk, and leaving the function releases done, which frees the user's
        // place at once.
        if (call.logLines.empty()) return;
    }
    // Captures no pointer to the component, so the task may run after the component's end. Because
    // done moves into the task, the command counts as waiting while it runs too, until the task is
    // destroyed.
    m_pool->Post([delegate = m_delegate, run = command->run, call = std::move(call), done = std::move(done)] {
        run(*delegate, call);
    });
}

// ---- Notifications ----

void UICommImpl_dsk::AddPublishKey(zmqcpp::Message& message, const std::string& user) {
    // "Alice" is published under "alice", so subscribers must use the lower-case name. Lowering
    // also keeps a user called "ALL" apart from the key for everyone.
    message.Add(user.empty() ? std::string("ALL") : util::ToLowerCase(user));
}

// The key must go in before the record, as the message is built in order. The record's type
// selects the Encode overload, so a new notification needs a record type with its own Encode. The
// template is defined here and can be used only within this source file.
template <typename Record>
void UICommImpl_dsk::PublishRecord(const std::string& user, Record record) {
    zmqcpp::Message message;
    AddPublishKey(message, user);
    sci::Encode(message, std::move(record));
    m_interface->PublishDataToSubscribers(message);
}

void UICommImpl_dsk::SendSettingsUsedByUIJSON(const std::string& json, const std::string& user) {
    if (json.empty()) {
        VEYRA_TRACE(eLogWarning, "settingsJSON is empty");
        return;
    }
    VEYRA_TRACE(eLogInfo, "Sending settings JSON: %s", json.c_str());
    PublishRecord(user, sci::SettingsUsedByUIJSON{json});
}

void UICommImpl_dsk::SendAuthRequired(bool skipCertValidation, const std::string& user) {
    VEYRA_TRACE(eLogInfo, "Sending auth required");
    PublishRecord(user, sci::AuthInfo{skipCertValidation});
}

void UICommImpl_dsk::SendStatusJSON(const std::string& json, const std::string& user) {
    // Returns before the trace, so a status for this pseudo-user is neither logged nor published.
    if (user == kNonInteractiveUser) return;
    VEYRA_TRACE(eLogInfo, "Sending status JSON: %s", json.c_str());
    PublishRecord(user, sci::StatusInfoJSON{json});
}

void UICommImpl_dsk::SendLatestVersionInfo(const std::string& version, const std::string& url, bool prompt,
                                           const std::string& user) {
    VEYRA_TRACE(eLogInfo, "SendLatestVersionInfo: version: %s, URL: %s, prompt for update: %s, %s", version.c_str(),
                url.c_str(), Bit(prompt), UserOrNull(user));
    PublishRecord(user, sci::LatestVersionInfo{version, url, prompt});
}

void UICommImpl_dsk::NotifyUser(const std::string& title, const std::string& message, const std::string& url,
                                const std::string& user) {
    VEYRA_TRACE(eLogInfo, "NotifyUser: %s, %s, %s, %s", title.c_str(), message.c_str(), url.c_str(), UserOrNull(user));
    PublishRecord(user, sci::UserNotificationInfo{title, message, 0, url});
}

void UICommImpl_dsk::SendUpdaterError(int32_t error, const std::string& user) {
    VEYRA_TRACE(eLogInfo, "SendUpdaterError: %d, %s", error, UserOrNull(user));
    PublishRecord(user, sci::UpdaterErrorInfo{error});
}

void UICommImpl_dsk::SendLaunchInstallerForUpdateMessage(const std::string& path, const std::string& user) {
    VEYRA_TRACE(eLogInfo, "SendLaunchInstallerForUpdateMessage: %s, %s", path.c_str(), UserOrNull(user));
    PublishRecord(user, sci::LaunchInstallerForUpdateInfo{path});
}

void UICommImpl_dsk::SendEnableTrace(bool enable) {
    VEYRA_TRACE(eLogInfo, "SendEnableTrace: %s", enable ? "true" : "false");
    // The empty user becomes the key "ALL" in AddPublishKey; the other methods without a user
    // parameter broadcast in the same way.
    PublishRecord(std::string(), sci::EnableTraceInfo{enable});
}

void UICommImpl_dsk::SendCrashNotifier_win() {
    VEYRA_TRACE(eLogInfo, "SendCrashNotifier");
    PublishRecord(std::string(), sci::CrashNotifierInfo{});
}

void UICommImpl_dsk::SendEmulateUpdateClick() {
    VEYRA_TRACE(eLogInfo, "SendEmulateUpdateClick");
    PublishRecord(std::string(), sci::EmulateUpdateClickInfo{});
}

void UICommImpl_dsk::SendEnabledWebViewDevTools() {
    VEYRA_TRACE(eLogInfo, "SendEnabledWebViewDevTools");
    PublishRecord(std::string(), sci::EnableWebViewDevToolsInfo{});
}

void UICommImpl_dsk::SendSamlLogout(const std::string& path) {
    VEYRA_TRACE(eLogInfo, "SendSamlLogout: %s", path.c_str());
    PublishRecord(std::string(), sci::SamlSessionPathInfo{path});
}

void UICommImpl_dsk::SendDumpCookies(const std::string& path) {
    VEYRA_TRACE(eLogInfo, "SendDumpCookies: %s", path.c_str());
    PublishRecord(std::string(), sci::DumpCookiesPathInfo{path});
}

void UICommImpl_dsk::SendQuitToNotifiers_win() {
    VEYRA_TRACE(eLogInfo, "SendQuitNotifier");
    PublishRecord(std::string(), sci::QuitToNotifiersInfo{});
}

void UICommImpl_dsk::SendFlag10(uint8_t flag, const std::string& user) { PublishRecord(user, sci::Flag10Info{flag}); }

// The trace reduces each flag to 0 or 1, while the record is given the value as passed: a ds of 3
// is logged as "1" but handed on as 3.
void UICommImpl_dsk::SendWebView2Status_win(uint8_t ds, uint8_t s, const std::string& err, uint8_t is, uint8_t s2,
                                            const std::string& err2, const std::string& user) {
    VEYRA_TRACE(eLogInfo, "SendWebView2Status_win: ds:%s, s:%s, err:%s,  is:%s, s:%s, err:%s   %s", Bit(ds), Bit(s),
                err.c_str(), Bit(is), Bit(s2), err2.c_str(), UserOrNull(user));
    PublishRecord(user, sci::WebView2StatusInfo{ds, s, err, is, s2, err2});
}

}  // namespace veyra
