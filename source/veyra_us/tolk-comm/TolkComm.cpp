// The lookup client's object: lifecycle, the monitor thread and its triggers, results, status
// messages and the connect list.
#include "veyra_us/tolk-comm/TolkComm.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/lexical_cast.hpp>
#include <ctime>
#include <optional>

#include "logging/LocalTime.h"
#include "logging/TraceLog.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/httpclient_us/UserAgent.h"
#include "util/preferences_us/Preferences.h"
#include "util/sysinfo_us/SystemInfo.h"
#include "util/threading_us/ThreadGroup.h"
#include "veyra_us/tolk-comm/TolkDiagnostics.h"
#include "veyra_us/tolk-comm_dsk/TolkDesktopChecks.h"

namespace veyra {

// Runs the lookup client: it keeps the client's state and a monitor thread that decides when a
// lookup is made. Startup creates the courier and the thread. RequestTolkCheck tests the
// preconditions, marks the result as requested, sets the forced flag and wakes the thread, and
// TolkMonitorFunc then performs the check, holds it or ignores the wake-up. Failed lookups are
// tried again on timed passes. Shutdown cuts off the courier and joins the thread. The state is
// divided among several mutexes, and the getters return copies made under them.
int64_t SystemTolkMonitorClock::NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The wait runs on the steady clock, so a change of the system time doesn't stretch or shorten it.
// The result is the last value of woken: false means that the time ran out with nothing pending.
bool SystemTolkMonitorClock::WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                                     std::chrono::seconds wait, const std::function<bool()>& woken) {
    return wake.wait_until(lock, std::chrono::steady_clock::now() + wait, woken);
}

// The object has to be owned by a shared_ptr, because Startup gives the courier weak_from_this()
// as its delegate.
std::shared_ptr<TolkComm> TolkComm::Create(TolkCommEnvironment environment) {
    return std::shared_ptr<TolkComm>(new TolkComm(std::move(environment)));
}

// The clock and the peers are taken from m_env, so m_env must stay declared before them in the
// class; members are initialized in the order of declaration.
TolkComm::TolkComm(TolkCommEnvironment environment)
    : m_env(std::move(environment)),
      m_clock(m_env.clock ? m_env.clock : std::make_shared<SystemTolkMonitorClock>()),
      m_peers(m_env.peers ? m_env.peers : std::make_shared<TolkCommPeers>()),
      m_lastError(util::MakeErrorCode(util::eNotInitialized)) {
    m_tolkHost = ResolveTolkHost();
    if (m_env.config)
        m_interceptCertPresent = m_peers->IsInterceptCertPresent();
    else
        VEYRA_TRACE(logging::eLogError, "Error: could not get a pointer to the ConfigCoordinator singleton");
}

// Ends the thread when Shutdown was not called before.
TolkComm::~TolkComm() {
    if (m_monitorThread.joinable()) {
        m_stopMonitor = true;
        WakeMonitor();
        // The last shared_ptr may be released on the monitor thread itself. A thread can't join
        // itself, and destroying a joinable std::thread would end the process, so it is detached.
        if (m_monitorThread.get_id() == std::this_thread::get_id())
            m_monitorThread.detach();
        else
            m_monitorThread.join();
    }
}

// ---- Settings ----

std::string TolkComm::Setting(const std::string& key, const std::string& defaultValue) {
    return m_env.config ? m_env.config->GetConfig(key, defaultValue) : defaultValue;
}

// The default is passed as text, so it goes through the same conversion as a stored value.
bool TolkComm::BoolSetting(const std::string& key, bool defaultValue) {
    return util::StringToBool(Setting(key, defaultValue ? "true" : "false"));
}

// Gives the default for text that is empty, not a number or too large for 32 bits.
uint32_t TolkComm::UIntSetting(const std::string& key, uint32_t defaultValue) {
    const std::string text = Setting(key, std::to_string(defaultValue));
    try {
        // lexical_cast accepts a minus sign for unsigned types and wraps the value: "-1" would
        // become 4294967295.
        if (!text.empty() && text[0] == '-') return defaultValue;
        return boost::lexical_cast<uint32_t>(text);
    } catch (const boost::bad_lexical_cast&) {
        return defaultValue;
    }
}

// Works out the host from the current settings without storing it; RequestTolkCheck compares the
// result with m_tolkHost to notice a change.
std::string TolkComm::ResolveTolkHost() {
    std::string host = Setting("tolkhost");
    if (!host.empty()) return host;
    const std::string environment = Setting("tolkenv");
    if (!environment.empty() && m_env.config) return m_env.config->GetTolkHostForEnvironment(environment);
    return m_env.defaultTolkHost;
}

std::string TolkComm::CopyTolkHost() {
    std::shared_lock lock(m_tolkHostMutex);
    return m_tolkHost;
}

std::string TolkComm::GetTolkHost() { return CopyTolkHost(); }

// One second more than the request timeout, so a timed pass comes after a request has had its full
// time. A setting of 5 gives 6 seconds, and 30 gives 11.
std::chrono::seconds TolkComm::MonitorWait(uint32_t requestTimeout) {
    return std::chrono::seconds(RequestTimeout(requestTimeout) + 1);
}

// Keeps the timeout between 3 and 10 seconds: 0 gives 3, 4 stays 4 and 30 gives 10.
uint32_t TolkComm::RequestTimeout(uint32_t setting) { return setting >= 10 ? 10 : setting < 4 ? 3 : setting; }

// Keeps the limit between 1 and 10; a setting of 0 becomes 1.
uint32_t TolkComm::FailureLimit(uint32_t setting) { return setting == 0 ? 1 : setting >= 10 ? 10 : setting; }

// ---- Lifecycle ----

void TolkComm::Startup() {
    {
        // Held until the courier is set up, so that Courier() can't hand out a half-configured
        // one.
        std::unique_lock lock(m_courierMutex);
        const std::string userAgent = util::GetUserAgentString();
        m_courier = m_env.createCourier ? m_env.createCourier(userAgent) : util::HttpCourier::Create(userAgent);
        if (m_courier) {
            m_courier->SetIgnoreProxySettings(BoolSetting("ignoreProxySettings", false));
            m_courier->SetSkipCertValidation(BoolSetting("skipVeyrCertValidation", false));
            // The delegate is a weak pointer, so the courier does not keep this object alive.
            m_courier->SetDelegate(weak_from_this());
        } else {
            VEYRA_TRACE(logging::eLogError, "HttpCourier creation failed");
        }
    }
    m_peers->StartLatencyCollector();
    // Must be cleared before the thread starts: after an earlier Shutdown it is still true, and
    // the loop would end at once.
    m_stopMonitor = false;
    m_monitorThread = std::thread([this] { TolkMonitorFunc(); });
    util::LogThread(m_monitorThread, "TolkComm (Monitor)");
}

void TolkComm::Shutdown() {
    std::shared_ptr<util::HttpCourier> courier;
    {
        std::unique_lock lock(m_courierMutex);
        // Moving the courier out under the lock makes Courier() return null from here on, while
        // the cancelling below runs without the lock.
        courier = std::move(m_courier);
    }
    if (courier) {
        // The delegate is removed before Cancel, so the cancelled request has no delegate to
        // report to.
        courier->SetDelegate({});
        if (courier->IsTaskInProgress()) courier->Cancel();
    }
    m_peers->StopLatencyCollector();
    // The flag comes before the wake-up, because the monitor's wait condition and its loop both
    // test it.
    m_stopMonitor = true;
    WakeMonitor();
    try {
        // Not joinable without a Startup or after an earlier Shutdown, so a repeated call passes
        // by here.
        if (m_monitorThread.joinable()) m_monitorThread.join();
    } catch (const std::system_error& e) {
        VEYRA_TRACE(logging::eLogInfo, "Join exception, %s", e.what());
    }
}

// Stops later requests only; a lookup already running is not cancelled here.
void TolkComm::SetShutdownImminent(bool imminent) {
    std::unique_lock lock(m_shutdownMutex);
    m_shutdownImminent = imminent;
}

void TolkComm::WakeMonitor() {
    {
        // Setting the flag under the mutex closes the gap between the monitor's test of the
        // condition and its sleep, where a bare notify would be lost. Several wake-ups before the
        // next pass merge into one.
        std::lock_guard lock(m_wakeMutex);
        m_wakePending = true;
    }
    m_monitorWake.notify_one();
}

// ---- Monitor ----

void TolkComm::TolkMonitorFunc() {
    // Set while a forced request is held as a repetition: how long until its hold ends.
    std::optional<std::chrono::seconds> holdLeft;
    // Each turn waits, takes m_monitorMutex for its pass, checks for a console user and then
    // follows the first branch that fits: request in progress, repetition, tampering, actual
    // check, or nothing to do.
    while (!m_stopMonitor) {
        // Read on each turn, so a changed timeout applies from the next wait.
        std::chrono::seconds wait = MonitorWait(UIntSetting("tolkRequestTimeout", 5));
        // A held request is made when its hold ends, not at the next timed pass: until it is made,
        // the result stays "requested" and nothing connects.
        if (holdLeft && *holdLeft < wait) wait = *holdLeft;
        // Used for one wait only; a request that is still too early sets it again below.
        holdLeft.reset();
        // The wake-up flag has a lock of its own, taken last by everyone, so that waking the
        // monitor never waits for a pass that needs the request lock.
        std::unique_lock wakeLock(m_wakeMutex);
        const bool notified =
            m_clock->WaitFor(wakeLock, m_monitorWake, wait, [this] { return m_wakePending || m_stopMonitor; });
        // Cleared before the pass begins, so a wake-up that arrives during the pass sets it again
        // and is seen by the next wait.
        m_wakePending = false;
        wakeLock.unlock();
        std::unique_lock monitorLock(m_monitorMutex);
        const char* wakeWord = notified ? "notification" : "timeout";
        VEYRA_TRACE(logging::eLogInfo, "TolkMonitorFunc: woke up with %s", wakeWord);
        if (m_stopMonitor) {
            VEYRA_TRACE(logging::eLogInfo, "TolkMonitorFunc: stopping monitor thread");
            return;
        }
        // Console-user gate.
        {
            std::unique_lock lock(m_consoleUserMutex);
            // A lookup may go ahead without a console user when several users are allowed at once
            // or an assigned user is configured.
            if (!BoolSetting("multipleConcurrentUsers", false) && !m_consoleUser.IsValid() &&
                Setting("x-assignedUser").empty()) {
                VEYRA_TRACE(logging::eLogInfo, "Skipping Tolk check as there is no console user");
                TOLK_DIAG_ONCE("tolk-no-console-user", "Waiting for console user to log in");
                // Makes HandleConsoleUserNotification answer true when a valid user logs on.
                m_waitingForConsoleUser = true;
                lock.unlock();
                SetTolkState(1, "No user logged on at physical console");
                SetTolkResult(eTolkResultNoConsoleUser);
                SetLastError(util::MakeErrorCode(util::eTolkCommFailed));
                // The forced flag is left set, so a request that came too early is still made on
                // the first pass after the gate opens.
                continue;
            }
        }
        const TolkResult r = GetTolkResult();
        const boost::system::error_code e = GetLastError();
        const int64_t now = m_clock->NowSeconds();
        // The forced flag and the time of the last check are read and changed together under this
        // lock.
        std::unique_lock flags(m_requestFlagsMutex);
        const int64_t sinceLast = now - m_lastCheckTime;
        // A forced request is only put off here: its flag stays set for a later pass.
        if (r == eTolkResultInProgress) {
            VEYRA_TRACE(logging::eLogInfo, "TolkMonitorFunc: Ignoring %s monitor check (request in progress)",
                        m_forcedRequest ? "forced" : "timed");
        } else if (m_forcedRequest && sinceLast >= 1 && sinceLast <= kRepeatedRequestHold) {
            VEYRA_TRACE(logging::eLogInfo,
                        "TolkMonitorFunc: Ignoring repeated forced Tolk check (recently requested %d seconds ago)",
                        static_cast<int>(sinceLast));
            // The added second takes the next pass beyond the hold. If the hold were 5 and 2
            // seconds had passed, the wait would be 4, and the difference is then 6. A difference
            // of zero or less, as after the clock was set back, is not held.
            holdLeft = std::chrono::seconds(kRepeatedRequestHold + 1 - sinceLast);
        } else if (e.failed() && e == util::MakeErrorCode(util::eHostFileTampering) &&
                   BoolSetting("tamperProtection", true)) {
            // RequestTolkCheck leaves a failed result along with the tampering error, which the
            // next branch would take as a reason for a timed retry. Testing for it first prevents
            // that.
            VEYRA_TRACE(logging::eLogInfo,
                        "TolkMonitorFunc: Refusing to do Tolk while host file is being tampered with");
            VEYRA_TRACE(logging::eLogInfo, "TolkMonitorFunc: Ignoring %s check (result:%d, status:%d)",
                        notified ? "spurious" : "monitor", static_cast<int>(r), e.value());
        } else if (m_forcedRequest ||
                   (!notified && e.failed() &&
                    (r == eTolkNoNetwork || r == eTolkResultCaptiveNetwork || r == eTolkResultFailed))) {
            // A forced request gets here on any kind of wake-up. Without one, it takes a timeout,
            // an error and one of three failure results, so a bare notification starts no lookup.
            VEYRA_TRACE(logging::eLogInfo,
                        "TolkMonitorFunc: Actually performing Tolk check (force:%s, wait:%s, result:%d, status:%d)",
                        m_forcedRequest ? "true" : "false", wakeWord, static_cast<int>(r), e.value());
            // Cleared before the check and not after it, so a request made while the check runs
            // sets the flag anew and is not lost.
            m_forcedRequest = false;
            m_lastCheckTime = now;
            // Released so that RequestTolkCheck can set its flag while the lookup is under way.
            flags.unlock();
            PerformTolkCheck();
        } else {
            VEYRA_TRACE(logging::eLogInfo, "TolkMonitorFunc: Ignoring %s check (result:%d, status:%d)",
                        notified ? "spurious" : "monitor", static_cast<int>(r), e.value());
        }
    }
}

// ---- Triggers ----

void TolkComm::RequestTolkCheck() {
    // Keeps requests apart from one another and from HandleConsoleUserNotification, which takes
    // the same mutex.
    std::lock_guard request(m_requestMutex);
    {
        std::shared_lock lock(m_shutdownMutex);
        if (m_shutdownImminent) {
            VEYRA_TRACE(logging::eLogNotice, "RequestTolkCheck called with shutdown imminent");
            return;
        }
    }
    // One waiting request is enough: the monitor has not started it yet, so a second would add
    // nothing.
    if (GetTolkResult() == eTolkResultRequested) {
        VEYRA_TRACE(logging::eLogNotice, "A Tolk check has already been requested");
        return;
    }
    {
        // The shared lock keeps Shutdown from moving the courier away between the test and the
        // cancel.
        std::shared_lock lock(m_courierMutex);
        if (GetTolkResult() == eTolkResultInProgress && m_courier && m_courier->IsTaskInProgress()) {
            VEYRA_TRACE(logging::eLogInfo, "About to cancel existing Tolk request");
            m_courier->Cancel();
        }
    }
    // Set early, so that a further call returns at the test above; each early exit below replaces
    // it with a final result.
    SetTolkResult(eTolkResultRequested);
    if (UIntSetting("custID", 0xFFFFFFFF) == 0xFFFFFFFF) {
        // A customer id that was never set is a configuration error, not tampering.
        TOLK_DIAG("Customer ID is not configured - no lookup until it is set");
        SetTolkResult(eTolkResultDefaultCustomerId);
        SetLastError(util::MakeErrorCode(util::eTolkCommFailed));
        ClearTolkStates();
        return;
    }
    const std::string host = ResolveTolkHost();
    if (host != CopyTolkHost()) {
        const std::string old = CopyTolkHost();
        TOLK_DIAG("** Switching Tolk Host from %s to %s", old.c_str(), host.c_str());
        {
            // Held for the assignment alone, so the peers are called without it.
            std::unique_lock lock(m_tolkHostMutex);
            m_tolkHost = host;
        }
        m_peers->SendServiceDomainBypass(host);
    }
    bool hostsTampered = false;
    if (!host.empty()) {
        std::vector<HostsFileMatch> matches;
        GetMatchingLinesInHostsFile_dsk(m_env.hostsFilePath, host, matches);
        // The set of line numbers keeps a line from being reported on every request. It is emptied
        // once the file has no matches, so an entry that returns is reported again.
        for (const auto& match : matches)
            if (m_reportedHostLines.insert(match.lineNumber).second)
                TOLK_DIAG("Host file line %d contains a suspicious entry: %s", match.lineNumber, match.line.c_str());
        if (matches.empty()) {
            m_reportedHostLines.clear();
        } else if (BoolSetting("tamperProtection", true)) {
            VEYRA_TRACE(logging::eLogNotice, "Hosts file entries found that will mask cloud connectivity (tolk)");
            SetTolkResult(eTolkResultFailed);
            // The request ends without waking the monitor, and this error makes the timed passes
            // refuse as well until a later request finds the file in order or the protection
            // switched off.
            SetLastError(util::MakeErrorCode(util::eHostFileTampering));
            ClearTolkStates();
            return;
        } else {
            // Only remembered here, because the states are cleared further down and the message
            // would go with them.
            hostsTampered = true;
        }
    }
    // An old host-file error has to go before the wake-up, or the monitor's tampering branch would
    // refuse this very request.
    const auto e = GetLastError();
    if (e == util::MakeErrorCode(util::eHostFileTampering) || e == util::MakeErrorCode(util::eCSTampering))
        ResetLastError();
    {
        std::unique_lock lock(m_requestFlagsMutex);
        m_forcedRequest = true;
    }
    if (m_env.config) m_env.config->SetBearerTokenExpired(false);
    {
        // A new request starts with a fresh failure count and without the direct-connection flag
        // of earlier attempts.
        std::unique_lock lock(m_failureMutex);
        m_failureCount = 0;
        m_directAfter400 = false;
    }
    ResetProxyUsed();
    ClearTolkStates();
    m_peers->SetClientInfoResponse("");
    if (hostsTampered) SetTolkState(2, "Host file tampering detected");
    // Comes last, so the woken pass finds the forced flag and the cleared state in place.
    WakeMonitor();
}

// Returns true once for each wait, when the monitor was held up for lack of a user and a valid one
// has now logged on. It does not wake the monitor itself.
bool TolkComm::HandleConsoleUserNotification(const util::ConsoleUserInfo& user) {
    std::lock_guard request(m_requestMutex);
    bool answer = false;
    {
        std::unique_lock lock(m_consoleUserMutex);
        m_consoleUser = user;
        if (m_waitingForConsoleUser) {
            if (user.IsValid()) {
                TOLK_DIAG("User %s has logged in - continuing Tolk", user.m_userName.c_str());
                TOLK_DIAG_RESET_ONCE("tolk-no-console-user");
                m_waitingForConsoleUser = false;
                answer = true;
            } else {
                VEYRA_TRACE(logging::eLogInfo, "Still waiting for console user to log in");
            }
        }
    }
    // Completes what ProcessOpMode leaves out when passive mode arrives while nobody is logged on.
    if (GetTolkResult() == eTolkResultPassive && user.IsValid()) m_peers->DoAuthConnectorComm(true);
    return answer;
}

// ---- Results ----

TolkResult TolkComm::GetTolkResult() {
    std::shared_lock lock(m_resultMutex);
    return m_tolkResult;
}

void TolkComm::SetTolkResult(TolkResult result) {
    std::unique_lock lock(m_resultMutex);
    m_tolkResult = result;
}

boost::system::error_code TolkComm::GetLastError() {
    std::shared_lock lock(m_lastErrorMutex);
    return m_lastError;
}

void TolkComm::SetLastError(const boost::system::error_code& error) {
    std::unique_lock lock(m_lastErrorMutex);
    m_lastError = error;
}

// Returns to the value set by the constructor, which is an error code and not success.
void TolkComm::ResetLastError() { SetLastError(util::MakeErrorCode(util::eNotInitialized)); }

void TolkComm::ClearLastError() {
    // Relies on the order of the TolkResult enumerators: the error is cleared only for
    // eTolkResultCanceled and the values after it. A new enumerator must be placed with this in
    // mind.
    if (GetTolkResult() >= eTolkResultCanceled) SetLastError({});
}

// ---- Status messages ----

void TolkComm::SetTolkState(uint32_t type, const std::string& text) {
    std::unique_lock lock(m_statesMutex);
    // The same type and text, in any letter case, is kept once, so repeated passes don't pile up
    // messages.
    for (const auto& state : m_states)
        if (state.type == type && boost::algorithm::iequals(state.text, text)) return;
    m_states.push_back({type, text});
}

void TolkComm::ClearTolkStates() {
    std::unique_lock lock(m_statesMutex);
    m_states.clear();
}

// Appends to the caller's list, so messages from several sources can be gathered in one vector.
void TolkComm::GetTolkStates(std::vector<TolkState>& states) {
    std::shared_lock lock(m_statesMutex);
    states.insert(states.end(), m_states.begin(), m_states.end());
}

void TolkComm::AddHostFileTamperingMessage(std::vector<TolkState>& states) {
    states.push_back({1, "Host file tampering detected"});
}

void TolkComm::AddCloudFirewallMessage(std::vector<TolkState>& states) {
    if (BoolSetting("sendAllTraffic", false)) states.push_back({3, "Cloud Firewall Services: Enabled"});
}

void TolkComm::AddTolkResultMessage(std::vector<TolkState>& states) {
    // The message follows from the current result and is not stored in m_states, so
    // ClearTolkStates does not affect it. Other results add nothing.
    switch (GetTolkResult()) {
        case eTolkResultFailed:
            states.push_back({1, "Connection could not be established"});
            break;
        case eTolkResultNoConnectList:
            states.push_back({1, "No connection attempted - no connection cache found"});
            break;
        case eTolkResultCaptiveNetwork:
            states.push_back({2, "Captive network detected"});
            break;
        default:
            break;
    }
}

void TolkComm::AddInterceptCertStatus_dsk(std::vector<TolkState>& states) {
    if (!m_interceptCertPresent) states.push_back({2, "Veyr SSL intercept certificate was NOT found"});
}

// ---- Administrator's disable ----

std::chrono::system_clock::time_point TolkComm::GetDisabledUntil() {
    std::shared_lock lock(m_disableMutex);
    return m_disabledUntil;
}

std::string TolkComm::GetDisabledUntilText() {
    std::shared_lock lock(m_disableMutex);
    return m_disabledUntilText;
}

// The time and its text are changed under one lock, so they belong together. The signal goes out
// after the lock is released, so a listener may call the getters, which take the same mutex.
void TolkComm::SetDisabledUntil(std::chrono::system_clock::time_point until) {
    {
        std::unique_lock lock(m_disableMutex);
        m_disabledUntil = until;
        m_disabledUntilText = util::FormatLocalTime(until, "%F %T");
    }
    if (m_env.config) m_env.config->SignalSettingUsedByUIChanged();
}

// The zero time point stands for no disable. No signal is sent from here; ProcessAnswer sends one
// itself when it runs to its end.
void TolkComm::ClearDisabledUntil() {
    std::unique_lock lock(m_disableMutex);
    m_disabledUntil = {};
    m_disabledUntilText.clear();
}

// ---- Connect list ----

void TolkComm::GetConnectList(std::vector<config::DatapodConnectionListItem>& list) {
    // A valid override replaces the whole list with a single entry; text that is not an IP address
    // is reported and the normal list is used. Entries are added to what the caller passes in.
    const std::string override = Setting("dpOverride");
    if (!override.empty()) {
        boost::system::error_code ec;
        const auto address = boost::asio::ip::make_address(override, ec);
        if (!ec) {
            TOLK_DIAG_ONCE("tolk-override", "** Using DP override: %s", override.c_str());
            list.emplace_back("OVR(" + override + ")", util::IP::IpAddr_t(address), uint8_t{1});
            return;
        }
        TOLK_DIAG("Invalid override IP address %s, falling back to connect list", override.c_str());
    }
    if (m_env.config) m_env.config->GetDPConnectList(list);
}

void TolkComm::ResetConnectList() {
    if (m_env.config) {
        m_env.config->ClearDPConnectList();
        // The previous list has to go too, or TryToUseConnectListCache would bring it back from
        // memory. The file cache is not touched.
        m_env.config->ClearPreviousDPConnectList();
    }
    SetTolkResult(eTolkResultFailed);
}

// Gives the ports as received; values above 65535 are left out only in the copy for the
// coordinator.
std::vector<uint32_t> TolkComm::GetForwardPorts() {
    std::shared_lock lock(m_forwardPortsMutex);
    return m_forwardPorts;
}

uint32_t TolkComm::GetFailureCount() {
    std::shared_lock lock(m_failureMutex);
    return m_failureCount;
}

int32_t TolkComm::GetLookupVersion() {
    std::shared_lock lock(m_versionMutex);
    return m_lookupVersion;
}

void TolkComm::SetLookupVersion(int32_t version) {
    std::unique_lock lock(m_versionMutex);
    m_lookupVersion = version;
}

// The returned pointer keeps the courier alive for its user even when Shutdown runs meanwhile. It
// is null before Startup and after Shutdown, so callers must test it.
std::shared_ptr<util::HttpCourier> TolkComm::Courier() {
    std::shared_lock lock(m_courierMutex);
    return m_courier;
}

// A directory given in the environment takes the place of the application's own, and a failure to
// find the latter is logged and not thrown.
std::string TolkComm::CachePath(const std::string& name) {
    std::string directory = m_env.dataDirectory;
    if (directory.empty()) {
        try {
            directory = util::GetApplicationDataDirectory();
        } catch (const std::exception& e) {
            VEYRA_TRACE(logging::eLogError, "%s", e.what());
        }
    }
    return directory + "/" + name;
}

}  // namespace veyra
