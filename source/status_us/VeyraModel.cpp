/*
 * Turns messages from the agent into named notifications for the interface and sends the user's
 * commands back over the same connection. Create fills in the environment, builds the model and
 * only then starts the connector, so handlers find their dependencies set. Handlers run on the
 * connector's command thread; those that carry a document or path store it under a mutex before
 * interface code fetches a copy through a getter. Commands go through WithConnector, which does
 * nothing and returns false once Stop or the destructor has taken the connector out. The settings,
 * the status document, the status number and the texts have separate locks.
 */
#include "status_us/VeyraModel.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <utility>

#include "config/ConfigCoordinator.h"
#include "ipc_us/notification_client/NotificationRecords.h"
#include "ipc_us/sci/SciTypes.h"
#include "ipc_us/uimessages/UIRefusals.h"
#include "logging/TraceLog.h"
#include "netlink/DefaultRouteReader.h"
#include "util/preferences_us/Preferences.h"
#include "util/sysinfo_us/SystemInfo.h"

namespace veyra::status {

using logging::eLogError;
using logging::eLogInfo;
using logging::eLogNotice;
using logging::eLogWarning;

namespace {

// Compared with /proc/<pid>/comm, which Linux cuts to 15 characters. This name has 11, so it fits;
// a name of more than 15 would never match.
constexpr const char* kInstallerProcess = "veyra-setup";

// Guards g_configured and g_isConfigured, which Configure writes and Instance reads, possibly on
// different threads.
std::mutex g_instanceMutex;
VeyraModelEnvironment g_configured;
bool g_isConfigured = false;

// The running processes of this user whose command name is the installer application's.
std::vector<pid_t> FindOwnProcesses(const std::string& name) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Keeps entries that are wholly a positive number. "self" converts to 0 and is dropped;
        // "12ab" stops at 'a', so *end is not the terminator.
        if (pid <= 0 || *end != '\0') continue;
        const std::string base = std::string("/proc/") + entry->d_name;
        struct stat status {};
        // A process can end between readdir and stat; the failed stat then just skips it. The
        // owner of the /proc directory stands for the user the process runs as.
        if (::stat(base.c_str(), &status) != 0 || status.st_uid != ::geteuid()) continue;
        std::ifstream comm(base + "/comm");
        std::string command;
        if (std::getline(comm, command) && command == name) found.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return found;
}

// Fills just the members the caller left empty, so a test can replace one dependency and keep the
// system's for the rest. After this the function members can be called without checking them for
// empty.
void FillDefaults(VeyraModelEnvironment& env) {
    if (!env.bus) env.bus = GLibModelEventBus::Create(nullptr);
    if (!env.makeConnector)
        env.makeConnector = [](NotificationClientDelegate* delegate) {
            std::string domain;
            util::GetMachineDomain_osx(domain);
            return std::make_shared<NotificationClientConnector>(domain, delegate);
        };
    if (!env.now) env.now = [] { return static_cast<int64_t>(std::time(nullptr)); };
    // Must be read before the next line fills networkState. Afterwards the member is always set,
    // and the default-route reader below would never be chosen.
    const bool givenNetworkState = static_cast<bool>(env.networkState);
    if (!env.networkState) env.networkState = [] { return util::GetNetworkState(); };
    if (!env.routeState) {
        if (givenNetworkState) {
            env.routeState = env.networkState;
        } else {
            // The reader is made at the first call and kept in the lambda's own capture, hence
            // mutable. If creation fails the pointer stays null, so the next call tries again.
            env.routeState = [reader = std::shared_ptr<platform::DefaultRouteReader>()]() mutable {
                if (!reader) reader = platform::CreateDefaultRouteReader();
                platform::ReachabilityFlags flags;
                // ReadFlags returns a true value on failure. Error is kept apart from Disconnected
                // because losing the agent counts as "no network" only for Disconnected.
                if (!reader || reader->ReadFlags(flags)) return util::NetworkState::Error;
                return flags.reachable ? util::NetworkState::Connected : util::NetworkState::Disconnected;
            };
        }
    }
    if (!env.configText)
        env.configText = [](const std::string& key, const std::string& value) {
            return config::GetConfigValue(key, value);
        };
    if (!env.configBool)
        env.configBool = [](const std::string& key, bool value) { return config::GetBoolConfig(key, value); };
    if (!env.preferences) env.preferences = [] { return util::Preferences::Create(util::kVeyraAppKey); };
    if (!env.makeCourier) env.makeCourier = [](const std::string& agent) { return util::HttpCourier::Create(agent); };
    if (env.temporaryDirectory.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        // TMPDIR counts only as an absolute path; unset, empty or relative values such as "tmp"
        // give /tmp, so the result does not depend on the working directory.
        env.temporaryDirectory = tmp && *tmp == '/' ? tmp : "/tmp";
    }
    if (env.dataDirectory.empty()) {
        // If the lookup throws, dataDirectory stays empty, and GetTotalSizeOfDiagLogsInMB then
        // reports 0 instead of failing.
        try {
            env.dataDirectory = util::GetApplicationDataDirectory();
        } catch (const std::exception&) {
        }
    }
    if (!env.findInstaller) env.findInstaller = [] { return FindOwnProcesses(kInstallerProcess); };
    if (!env.signalProcess) env.signalProcess = [](pid_t pid, int signal) { ::kill(pid, signal); };
}

// Turns an exception from opening the preferences into null, so callers have one failure to check
// for and construction of the model does not fail over it.
std::shared_ptr<util::Preferences> MakePreferences(const VeyraModelEnvironment& env) {
    try {
        return env.preferences();
    } catch (const std::exception&) {
        return nullptr;
    }
}

// An absolute path without "." or ".." components or NUL bytes.
bool PlainAbsolutePath(const std::string& path) {
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return false;
    // Compares whole path components: "/a/../b" is refused because one part is "..", while
    // "/a/b..c" passes.
    for (const auto& part : std::filesystem::path(path))
        if (part == "." || part == "..") return false;
    return true;
}

}  // namespace

// ---- Creation and lifetime ----

void VeyraModel::Configure(VeyraModelEnvironment environment) {
    // A call after Instance has made its model changes only this stored copy; the existing model
    // keeps the environment it was built with.
    std::lock_guard lock(g_instanceMutex);
    g_configured = std::move(environment);
    g_isConfigured = true;
}

std::shared_ptr<VeyraModel> VeyraModel::Instance() {
    // The static is initialised once even when several threads call at the same time; the others
    // wait for the first. The pointer lives until process exit, so this model is not destroyed
    // when callers drop theirs.
    static const std::shared_ptr<VeyraModel> instance = [] {
        VeyraModelEnvironment environment;
        {
            // Held for the copy only, so starting the connection inside Create does not block a
            // concurrent Configure.
            std::lock_guard lock(g_instanceMutex);
            if (g_isConfigured) environment = g_configured;
        }
        return Create(std::move(environment));
    }();
    return instance;
}

std::shared_ptr<VeyraModel> VeyraModel::Create(VeyraModelEnvironment environment) {
    FillDefaults(environment);
    // The constructor is private, so make_shared cannot be used. Starting the connection after the
    // shared_ptr owns the model means that shared_from_this already works when the first handler
    // runs.
    std::shared_ptr<VeyraModel> model(new VeyraModel(std::move(environment)));
    model->StartConnection();
    return model;
}

VeyraModel::VeyraModel(VeyraModelEnvironment environment) : m_env(std::move(environment)) {
    // No lock is needed for m_installationID here, as no other thread knows the object yet. If the
    // value is missing it stays "N/A", and GetInstallationID tries again later.
    if (const auto preferences = MakePreferences(m_env)) {
        std::string guid;
        if (preferences->GetPref(util::kVeyraAppKey, "x-guid", guid) && !guid.empty())
            m_installationID = guid;
        else
            VEYRA_TRACE(eLogWarning, "GetPref failed for %s", "x-guid");
    }
}

void VeyraModel::StartConnection() {
    VEYRA_TRACE(eLogInfo, "Starting notification connector");
    // The connector gets a plain pointer to this model as its delegate, so it must be let go
    // before the model's members are destroyed; the destructor does that.
    auto connector = m_env.makeConnector(this);
    if (!connector) return;
    {
        // Stored before Start, because a handler may run on the command thread as soon as the
        // connection begins and looks for the connector through WithConnector.
        std::lock_guard lock(m_connectorMutex);
        m_connector = connector;
    }
    VEYRA_TRACE(eLogInfo, "Trying to connect");
    boost::system::error_code error;
    // A failed start is only logged. The connector stays in m_connector, and commands go on
    // checking IsConnected.
    if (!connector->Start("", error))
        VEYRA_TRACE(eLogNotice, "Unable to connect to service(%d): %s", error.value(), error.message().c_str());
}

// The connector is swapped out under the mutex but released after the lock has ended: a handler
// still running may need m_connectorMutex in WithConnector, and waiting for it with the mutex held
// could deadlock.
VeyraModel::~VeyraModel() {
    StopReminder();
    std::shared_ptr<NotificationClientConnector> connector;
    {
        std::lock_guard lock(m_connectorMutex);
        connector.swap(m_connector);
    }
    ReleaseConnector(std::move(connector));
}

// Afterwards WithConnector returns false, so commands are dropped or answered as not connected. A
// second call, or the destructor following this one, simply finds a null connector.
void VeyraModel::Stop() {
    StopReminder();
    std::shared_ptr<NotificationClientConnector> connector;
    {
        std::lock_guard lock(m_connectorMutex);
        connector.swap(m_connector);
    }
    // Stopped from one of our own calls on the connector's thread: dropped elsewhere.
    ReleaseConnector(std::move(connector));
}

// Gives false without a connector as well as with an unconnected one. It is a snapshot: the
// connector can be taken away right after, which is why the senders also check what WithConnector
// returns.
bool VeyraModel::IsConnected() {
    bool connected = false;
    WithConnector([&](NotificationClientConnector& connector) { connected = connector.IsConnected(); });
    return connected;
}

void VeyraModel::Post(const std::string& name, UserInfo info) { m_env.bus->Post(name, std::move(info)); }

int64_t VeyraModel::Now() const { return m_env.now(); }

// ---- Notifications from the agent ----

void VeyraModel::HandleSettingsMsg(const sci::SettingsUsedByUIJSON& settings) {
    VEYRA_TRACE(eLogNotice, "Received settings: %s", settings.json.c_str());
    std::lock_guard lock(m_settingsLock);
    // An empty or repeated document neither replaces the stored one nor posts a change. Post runs
    // with m_settingsLock held, so the bus must not call an observer that uses GetSettingsJSON
    // from inside Post: the mutex is not recursive.
    if (settings.json.empty() || settings.json == m_settingsJSON) return;
    m_settingsJSON = settings.json;
    Post(kVeyraSettingsChanged);
}

void VeyraModel::HandleAuthRequired(const sci::AuthInfo& info) {
    // Set before posting, so whoever reacts to the notification reads the value that came with
    // this request.
    m_skipAuthCertValidation = info.skipCertValidation;
    Post(kVeyraAuthRequired);
}

void VeyraModel::HandleStatusMsg(const sci::StatusInfoJSON& status) {
    StatusInfo info;
    // DecodeStatusInfo returns an error code, so "no error" means decoded. A document that does
    // not decode takes the else branch like any status other than 5, yet is still stored below.
    const bool decoded = !DecodeStatusInfo(status.json, info);
    if (decoded && info.connectionStatus == 5) {
        // While the machine has no network, status 5 neither raises nor clears the count, so a
        // reload is asked for only on the strength of readings taken with the network up.
        if (m_env.networkState() == util::NetworkState::Connected) {
            ++m_routeDetectCount;
            if (m_extensionReloadAllowed) {
                uint32_t limit = 4;
                try {
                    // Text that is not a number, or is too large, makes stoul throw and leaves the
                    // limit at 4.
                    limit = static_cast<uint32_t>(std::stoul(m_env.configText("uiRouteDetectRetries", "4")));
                } catch (const std::exception&) {
                }
                // A setting of "25" becomes 10. "0" asks for the reload at the first counted
                // status, as the count is already 1.
                if (limit > 10) limit = 10;
                if (m_routeDetectCount >= limit) {
                    SendDiagLogMessage("Reloading network extension for VPN");
                    // Keeps further status 5 messages from asking again. With the default limit
                    // the fourth counted one posts kVeyraReloadExt, and the fifth does nothing.
                    m_extensionReloadAllowed = false;
                    m_lastExtensionReloadTime = Now();
                    Post(kVeyraReloadExt);
                }
            }
        }
    } else {
        m_routeDetectCount = 0;
        // Reloading is allowed again only by a message in this branch that comes more than 60
        // seconds after the last reload: for a reload at 1000, one at 1060 is too early and one at
        // 1061 is enough.
        if (Now() > m_lastExtensionReloadTime + 60) m_extensionReloadAllowed = true;
    }
    {
        std::lock_guard lock(m_settingsLock);
        // Until a first settings document is stored, each status message asks for it again. The
        // connector mutex is taken here while m_settingsLock is held; code that took the two in
        // the opposite order could deadlock.
        if (m_settingsJSON.empty() && IsConnected())
            WithConnector([](NotificationClientConnector& connector) { connector.SendRequestForSettings(); });
    }
    std::lock_guard lock(m_statusDocumentLock);
    // Repeated documents post nothing. The number behind GetConnectionStatus is not changed here;
    // SetConnectionStatus sets it, as does the loss of the agent.
    if (status.json != m_statusJSON) {
        m_statusJSON = status.json;
        Post(kVeyraStatusChanged);
    }
}

void VeyraModel::HandleUserNotification(const sci::UserNotificationInfo& info) {
    // Only notices with flag 1 move this time, and it is recorded before the notice is posted.
    if (info.flag == 1) m_lastUpdateNoticeTime = Now();
    PostUserNotification(info.title, info.message, info.url);
}

void VeyraModel::HandleEnableTrace(const sci::EnableTraceInfo& info) { logging::TraceEnabled() = info.enable; }

void VeyraModel::HandleCrashNotifier() {
    VEYRA_TRACE(eLogInfo, "Attempt to manually crash Notifier -- not implemented");
}

void VeyraModel::HandleEmulateUpdateClick() {
    VEYRA_TRACE(eLogInfo, "**Received EmulateUpdateClick message**");
    Post(kVeyraEmulateUpdateClick);
}

void VeyraModel::HandleEnabledWebViewDevTools() {
    VEYRA_TRACE(eLogInfo, "**Received EnableWebViewDevTools message**");
    Post(kVeyraEnableWebViewDevTools);
}

void VeyraModel::HandleSamlLogout(const sci::SamlSessionPathInfo& info) {
    VEYRA_TRACE(eLogInfo, "**Received SamlLogout message**");
    // Only a plain absolute path (or none) is passed on to the sign-in window.
    const std::string path = info.path.empty() || PlainAbsolutePath(info.path) ? info.path : std::string();
    if (path != info.path) VEYRA_TRACE(eLogError, "Ignoring a SAML session path that is not plain");
    {
        // Stored before the post, so an observer calling GetSamlSessionPath gets the path of this
        // request. A refused path is stored as empty, and the notification still goes out.
        std::lock_guard lock(m_textMutex);
        m_samlSessionPath = path;
    }
    VEYRA_TRACE(eLogInfo, "Saml session command path: %s", path.c_str());
    Post(kVeyraSamlLogout);
}

void VeyraModel::HandleDumpCookies(const sci::DumpCookiesPathInfo& info) {
    VEYRA_TRACE(eLogInfo, "**Received DumpCookies message**");
    // A relative path such as "cookies.txt" is replaced by an empty one; the request is still
    // posted, and GetDumpCookiesPath then returns the empty text.
    const std::string path = info.path.empty() || PlainAbsolutePath(info.path) ? info.path : std::string();
    if (path != info.path) VEYRA_TRACE(eLogError, "Ignoring a cookie dump path that is not plain");
    {
        std::lock_guard lock(m_textMutex);
        m_dumpCookiesPath = path;
    }
    VEYRA_TRACE(eLogInfo, "Dump cookies command path: %s", path.c_str());
    Post(kVeyraDumpCookies);
}

// Handles three cases: connected and confirmed by the connector, reported as connected but not
// confirmed, and lost. The second is announced as "0" like a loss, but leaves the status document
// and number alone.
void VeyraModel::HandleServiceConnectionStatusChanged(bool connected) {
    if (connected && IsConnected()) {
        m_connectedToAgent = true;
        WithConnector(
            [](NotificationClientConnector& connector) { connector.SendLogMessage(true, "Using network extension"); });
        Post(kVeyraDCommConnChanged, {{kConnectedKey, "1"}});
        return;
    }
    if (connected) {
        m_connectedToAgent = false;
        Post(kVeyraDCommConnChanged, {{kConnectedKey, "0"}});
        VEYRA_TRACE(eLogError, "Connector is NULL or not connected, can't send request initial status message");
        return;
    }
    m_connectedToAgent = false;
    {
        std::lock_guard lock(m_statusDocumentLock);
        // Once this is empty, the first document after a reconnect counts as a change even if it
        // equals the one before the loss. The settings document is kept.
        m_statusJSON.clear();
    }
    // On the command thread, which must go on to find the agent again at once.
    const bool noNetwork = m_netextLoadState.load() == 2 && m_env.routeState() == util::NetworkState::Disconnected;
    {
        std::lock_guard lock(m_statusLock);
        // 5 needs both load state 2 and a route reading of Disconnected. A reading of Error, or
        // any other load state, gives 12. The number is stored before either notification is
        // posted, so observers see the new one.
        m_connectionStatus = noNetwork ? 5 : 12;
    }
    Post(kVeyraDCommConnChanged, {{kConnectedKey, "0"}});
    Post(kVeyraStatusChanged);
}

namespace {

// What the user is told when the agent refuses one of the user's actions.
std::string RefusalText(int32_t command, bool disable, const std::string& reason) {
    // The flag is the direction the user asked for. Refusing eDisableZTNA with disable true for
    // kRefusedByPolicy gives "ZTNA can't be disabled because your organisation's policy does not
    // allow it."
    const char* done = disable ? "disabled" : "enabled";
    std::string action;
    switch (command) {
        case sci::eDisableZTNA:
            action = std::string("ZTNA can't be ") + done;
            break;
        case sci::eDisableService:
            action = std::string("Orvalle Veyr Agent can't be ") + done;
            break;
        case sci::eDisableAccelMode:
            action = std::string("Accelerated mode can't be ") + done;
            break;
        case sci::eReconnectTunnel:
            action = "The tunnel can't be reconnected";
            break;
        default:
            action = "This action can't be performed";
            break;
    }
    std::string why;
    // The reason must match one of these constants exactly; any other text gets the general
    // sentence at the end, so the raw reason is not shown to the user.
    if (reason == ui::kRefusedNoLoginSession)
        why = "your account has no login session on this computer.";
    else if (reason == ui::kRefusedByPolicy)
        why = "your organisation's policy does not allow it.";
    else if (reason == ui::kRefusedForAnotherUser)
        why = "it was asked for another user.";
    else if (reason == ui::kRefusedUnknownSender)
        why = "the Veyr Agent daemon could not tell which user asked.";
    else
        why = "the Veyr Agent daemon refused it.";
    return action + " because " + why;
}

}  // namespace

void VeyraModel::HandleCommandRefused(int32_t command, bool disable, const std::string& reason) {
    const std::string text = RefusalText(command, disable, reason);
    VEYRA_TRACE(eLogWarning, "%s", text.c_str());
    // In the agent's diagnostic log too, where the other failures of the application are written.
    WithConnector([&](NotificationClientConnector& connector) { connector.SendLogMessage(true, text); });
    // Posted whether or not the log message above could be sent, so the user is told even if the
    // connector has gone meanwhile.
    Post(kVeyraShowAlert, {{"message", text}});
}

// ---- Queries ----

std::string VeyraModel::GetSettingsJSON() {
    std::lock_guard lock(m_settingsLock);
    return m_settingsJSON;
}

std::string VeyraModel::GetStatusInfoJSON() {
    std::lock_guard lock(m_statusDocumentLock);
    return m_statusJSON;
}

void VeyraModel::SetConnectionStatus(int64_t status) {
    std::lock_guard lock(m_statusLock);
    // The conversion does not check the range. -1 becomes 4294967295, which GetConnectionStatus
    // then reports as 0.
    m_connectionStatus = static_cast<uint32_t>(status);
}

int64_t VeyraModel::GetConnectionStatus() {
    std::lock_guard lock(m_statusLock);
    return m_connectionStatus >= 1 && m_connectionStatus <= 16 ? m_connectionStatus : 0;
}

bool VeyraModel::CurrentlyDisabled() {
    std::lock_guard lock(m_statusLock);
    return m_connectionStatus == 10;
}

std::string VeyraModel::GetUpdaterErrorDescription() {
    std::lock_guard lock(m_textMutex);
    return m_updaterErrorDescription;
}

std::string VeyraModel::GetInstallationID() {
    {
        std::lock_guard lock(m_textMutex);
        // "N/A" marks an identifier not yet found. The lock is dropped before the preferences are
        // read, so slow storage does not hold up the other text getters; once found, the value is
        // served from memory.
        if (m_installationID != "N/A") return m_installationID;
    }
    if (const auto preferences = MakePreferences(m_env)) {
        std::string guid;
        if (preferences->GetPref(util::kVeyraAppKey, "x-guid", guid) && !guid.empty()) {
            std::lock_guard lock(m_textMutex);
            m_installationID = guid;
        } else {
            VEYRA_TRACE(eLogWarning, "GetPref failed for %s", "x-guid");
        }
    }
    std::lock_guard lock(m_textMutex);
    return m_installationID;
}

// Adds up the entries directly inside the data directory whose names begin with "veyr-agent-log",
// without entering subdirectories. A megabyte is 1,000,000 bytes, rounded down: 2,500,000 bytes
// give 2, and 999,999 give 0.
uint32_t VeyraModel::GetTotalSizeOfDiagLogsInMB() {
    namespace fs = std::filesystem;
    std::error_code error;
    const bool exists = !m_env.dataDirectory.empty() && fs::exists(m_env.dataDirectory, error);
    if (!exists) {
        VEYRA_TRACE(eLogError, "The AppData path does not exist");
        // A directory that merely does not exist sets no error; one is set when the check itself
        // failed, for example for lack of permission.
        if (error)
            VEYRA_TRACE(eLogError, "Checking file existance threw an error: %d - %s", error.value(),
                        error.message().c_str());
        return 0;
    }
    uint64_t total = 0;
    // An error while listing ends the loop, and the total so far is still returned.
    for (fs::directory_iterator it(m_env.dataDirectory, error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename().string().rfind("veyr-agent-log", 0) != 0) continue;
        // Separate from the loop's error, so a log file removed during the count is left out
        // without ending the listing.
        std::error_code sizeError;
        const auto size = it->file_size(sizeError);
        if (!sizeError) total += size;
    }
    return static_cast<uint32_t>(total / 1000000);
}

bool VeyraModel::ShouldAllowExtensionUnload() {
    const auto preferences = MakePreferences(m_env);
    if (!preferences) return false;
    std::string value;
    if (!preferences->GetPref(util::kVeyraAppKey, "UNE", value) || value.empty()) {
        VEYRA_TRACE(eLogInfo, "GetPref failed for %s", "UNE");
        return false;
    }
    // Only the exact text "true" allows it; "1" or "TRUE" does not. Missing preferences or a
    // missing value also mean no.
    return value == "true";
}

bool VeyraModel::IsQaaEnabled() {
    const bool enabled = m_env.configBool("qaa", false);
    VEYRA_TRACE(eLogInfo, "Is qaa enabled: %s", enabled ? "true" : "false");
    return enabled;
}

bool VeyraModel::UseAuthSession() {
    // Any non-empty value turns this on, so "ephemeral" makes both this and AuthSessionIsEphemeral
    // true, while an empty one makes both false.
    const bool use = !m_env.configText("samlWebAuth", "").empty();
    VEYRA_TRACE(eLogInfo, "Use Auth Session: %s", use ? "true" : "false");
    return use;
}

bool VeyraModel::AuthSessionIsEphemeral() {
    const bool ephemeral = m_env.configText("samlWebAuth", "") == "ephemeral";
    VEYRA_TRACE(eLogInfo, "Ephemeral Auth Session: %s", ephemeral ? "true" : "false");
    return ephemeral;
}

void VeyraModel::SetNetextLoadState(int32_t state, const std::string& description) {
    std::lock_guard lock(m_textMutex);
    // Atomic because the command thread and the inline getters read it without m_textMutex; the
    // description is a string and does need the lock.
    m_netextLoadState = state;
    m_netextLoadDesc = description;
}

std::string VeyraModel::GetNetextLoadDesc() {
    std::lock_guard lock(m_textMutex);
    return m_netextLoadDesc;
}

std::string VeyraModel::GetSamlSessionPath() {
    std::lock_guard lock(m_textMutex);
    return m_samlSessionPath;
}

std::string VeyraModel::GetDumpCookiesPath() {
    std::lock_guard lock(m_textMutex);
    return m_dumpCookiesPath;
}

// ---- Commands ----

void VeyraModel::SendDisableCommand(bool disable, const std::string& reason) {
    // The second test covers a connector taken away by Stop after the first. A command that cannot
    // be sent is traced and dropped, not queued for a later connection.
    if (!IsConnected() ||
        !WithConnector([&](NotificationClientConnector& c) { c.SendDisableService(disable, reason); }))
        VEYRA_TRACE(eLogWarning, "Connector is NULL, can't send disable command");
}

void VeyraModel::SendDisableAcceleratedMode(bool disable) {
    if (!IsConnected() || !WithConnector([&](NotificationClientConnector& c) { c.SendDisableAccelMode(disable); }))
        VEYRA_TRACE(eLogWarning, "Connector is NULL, can't send disable accelerated mode command");
}

void VeyraModel::SendDisableZTNA(bool disable) {
    if (!IsConnected() || !WithConnector([&](NotificationClientConnector& c) { c.SendDisableZTNA(disable); }))
        VEYRA_TRACE(eLogWarning, "Connector is NULL, can't send disable ZTNA command");
}

void VeyraModel::SendProviderControl(const std::string& action, NotificationClientConnector::ProviderReply done) {
    bool sent = false;
    WithConnector([&](NotificationClientConnector& connector) {
        // Checked on the same connector that will send, so sent becomes true only once the request
        // was handed over. From there on the reply is the connector's to give.
        if (!connector.IsConnected()) return;
        connector.SendProviderControl(action, done);
        sent = true;
    });
    // Without this the caller would wait for a reply that cannot come. It runs on the caller's own
    // thread, before this method returns.
    if (!sent) done(false, 0, 0, 0);
}

void VeyraModel::SendReconnect() {
    if (IsConnected() && WithConnector([](NotificationClientConnector& c) {
            c.SendLogMessage(false, "The reconnect button was just hit");
            c.SendReconnectTunnel();
        }))
        return;
    // Unlike the disable commands, this one also tells the user through an alert when there is no
    // connection.
    VEYRA_TRACE(eLogWarning, "Connector is NULL, can't send reconnect");
    Post(kVeyraShowAlert,
         {{"message", "This action can't be performed because the Veyr Agent daemon is not currently running."}});
}

void VeyraModel::SendDiagLogMessage(const std::string& text) {
    // Without a connection the text is dropped silently, so callers need not check first.
    if (IsConnected()) WithConnector([&](NotificationClientConnector& c) { c.SendLogMessage(true, text); });
}

void VeyraModel::DoUserNotification(const std::string& title, const std::string& message) {
    // Goes through the handler for the agent's notices, so the application's own notices reach
    // observers in the same form.
    HandleUserNotification(MakeUserNotificationInfo(title, message, std::string(), 0));
}

void VeyraModel::PostUserNotification(const std::string& title, const std::string& message, const std::string& url) {
    Post(kVeyraUserNotification, {{"title", title}, {"message", message}, {"url", url}});
}

// Static, so it can run before a model exists and does not use a model's environment. It only ever
// switches tracing on: a missing value, a false one or unreadable preferences leave the current
// state as it is.
void VeyraModel::HandleTraceOnStartup(const std::shared_ptr<util::Preferences>& given) {
    std::shared_ptr<util::Preferences> preferences = given;
    if (!preferences) {
        try {
            preferences = util::Preferences::Create(util::kVeyraAppKey);
        } catch (const std::exception&) {
            return;
        }
    }
    std::string value;
    if (preferences && preferences->GetPref(util::kVeyraAppKey, "EnableTrace", value) && util::StringToBool(value))
        logging::TraceEnabled() = true;
}

}  // namespace veyra::status
