// The SAML check through the tunnel, the gate flag to the interceptor and the telemetry post.
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "logging/TraceLog.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/preferences_us/Preferences.h"
#include "util/userinfo_us/UserInfo.h"
#include "veyra_us/openvpn-comm/in-tunnel/ClientContextMonitor.h"
#include "veyra_us/openvpn-comm/in-tunnel/InTunnelServices.h"

namespace veyra::openvpn {

using namespace logging;

namespace {
// Tracks whether a tunnel's user has passed the SAML sign-in, passes that state to the
// interceptor, and posts telemetry through the tunnel. A scheduled check asks the pod host: a
// redirect marks the user as not signed in and prompts for it, and a later answer without one, or
// OnPodSuccessSeen, marks the user as signed in. The state sits in the atomic m_samlState; until
// it is known, the settings and the assigned user decide. The check period depends on that state,
// so the state has to be set before the next check is scheduled.
constexpr const char* kCheckAuthPath = "/api/v1/check_auth";
constexpr const char* kTelemetryPath = "/api/v1/telemetry/";
constexpr const char* kDefaultHeader = "X-Ferrant-Default";

// Replaces only the first "%s" and does no other formatting, so percent signs inside the value are
// copied as they are. "Authentication succeeded (%s)" with "ann" gives "Authentication succeeded
// (ann)".
std::string Format(const char* format, const std::string& value) {
    std::string out(format);
    const auto at = out.find("%s");
    if (at != std::string::npos) out.replace(at, 2, value);
    return out;
}
}  // namespace

bool ServiceStringToBool(const std::string& text) { return util::StringToBool(text); }

// Keeps the first four characters and the length: "abcdefg" becomes "abcd***". A secret of four
// characters or fewer is masked entirely.
std::string MaskSecret(const std::string& secret) {
    if (secret.size() <= 4) return std::string(secret.size(), '*');
    return secret.substr(0, 4) + std::string(secret.size() - 4, '*');
}

std::string HttpErrorLine(const util::HttpResponse& response, uint32_t tunnelId) {
    // snprintf cuts a longer line at 511 characters and still terminates it.
    char line[512];
    std::snprintf(line, sizeof line, "HTTP error response - ec: %u, msg: %s, st: %u, tunnelId %u",
                  static_cast<unsigned>(response.error.value()), response.error.message().c_str(),
                  static_cast<unsigned>(response.status), tunnelId);
    return line;
}

// Tunnels without an interactive user always pass. For the others a known state decides alone, and
// the settings are no longer read.
bool InTunnelServices::IsSamlAuthSatisfied() const {
    if (!m_facts.hasUser || !m_facts.interactiveUser) return true;
    const uint8_t state = m_samlState.load(std::memory_order_acquire);
    if (state & kSamlStateKnown) return (state & kSamlAuthenticated) != 0;
    // Read on every packet until the state is known: the answer is kept while the settings'
    // generation stays (the generation in the high bits, whether SAML is required in the lowest).
    const uint64_t generation = m_ports.settings->Generation();
    const uint64_t kept = m_samlRequired.load(std::memory_order_acquire);
    // With generation 7 and SAML required, the kept value is 7 * 2 + 1 = 15: shifted right it
    // gives 7 again, and the low bit 1 means not satisfied. Generation 0 bypasses the kept answer,
    // both here and when storing.
    if (generation != 0 && kept >> 1 == generation) return (kept & 1) == 0;
    static const std::string kSamlAuth = "samlAuth";
    const bool required = m_ports.settings->GetBool(kSamlAuth, false) ||
                          (m_ports.assignedUser ? m_ports.assignedUser() : std::string()) == "unauthenticated";
    if (generation != 0) m_samlRequired.store(generation << 1 | (required ? 1 : 0), std::memory_order_release);
    return !required;
}

void InTunnelServices::SetSamlAuthState(bool authenticated) {
    // Both bits go out in a single store, so a reader can't see the state as known without its
    // value.
    m_samlState.store(static_cast<uint8_t>(kSamlStateKnown | (authenticated ? kSamlAuthenticated : 0)),
                      std::memory_order_release);
    // Sends the evaluated answer instead of the argument: a tunnel without an interactive user
    // still reports true after SetSamlAuthState(false).
    SendAuthenticatedToKern(IsSamlAuthSatisfied());
}

void InTunnelServices::SendAuthenticatedToKern(bool authenticated) {
    if (MultipleConcurrentUsers() && m_facts.hasUser && m_facts.interactiveUser) {
        VEYRA_TRACE(eLogInfo, "Skip sending authenticated value for interactive user when mcu is true");
        return;
    }
    if (m_ports.interceptor) m_ports.interceptor->SendSetAuthenticated(authenticated);
}

// A fixed seed makes the random part of GetSAMLAuthCheckPeriod repeatable.
void InTunnelServices::SeedForTest(uint32_t seed) {
    std::lock_guard lock(m_randomLock);
    m_random.seed(seed);
}

// Returns seconds. While the user is not signed in the answer is a flat 10, so a completed sign-in
// is noticed soon; otherwise it is the configured minutes with a random shift of up to one minute
// either way.
int64_t InTunnelServices::GetSAMLAuthCheckPeriod() {
    int64_t minutes = m_ports.settings->GetU32("samlAuthCheck", 5);
    if (!IsSamlAuthSatisfied()) return 10;
    // The lower limit keeps the result positive: 2 minutes with the smallest random value give 120
    // + 0 - 60 = 60 seconds.
    if (minutes < 2) {
        DiagnosticLog("** samlAuthCheck value was too low, using 2 minutes");
        minutes = 2;
    } else if (minutes != 5) {
        DiagnosticLog("** Using samlAuthCheck period of " + std::to_string(minutes) + " minutes");
    }
    // The tunnel's own generator: the process-wide one is never reseeded here.
    uint32_t r;
    {
        std::lock_guard lock(m_randomLock);
        r = std::uniform_int_distribution<uint32_t>(0, 120)(m_random);
    }
    // With the default of 5 minutes the result lies between 300 + 0 - 60 = 240 and 300 + 120 - 60
    // = 360 seconds.
    const int64_t period = minutes * 60 + static_cast<int64_t>(r) - 60;
    VEYRA_TRACE(eLogNotice, "SAML auth check period: %lld seconds", static_cast<long long>(period));
    return period;
}

// The task repeats at this period until another call replaces it or it is cancelled, so a changed
// period takes effect only through a new call. The weak pointer lets the services end while a task
// is waiting.
void InTunnelServices::ScheduleCheckAuthRequest(int64_t seconds) {
    if (!m_ports.scheduler) return;
    std::lock_guard lock(m_checkTaskLock);
    m_checkTask.reset();
    std::weak_ptr<InTunnelServices> weak = weak_from_this();
    m_checkTask = m_ports.scheduler->Schedule(std::chrono::seconds(seconds), true, [weak] {
        if (auto self = weak.lock()) self->DoCheckAuthRequest();
    });
}

bool InTunnelServices::IsCheckScheduled() const {
    std::lock_guard lock(m_checkTaskLock);
    return m_checkTask != nullptr;
}

uint32_t InTunnelServices::PreAuthCheckCount() const {
    std::shared_lock lock(m_samlLock);
    return m_preAuthChecks;
}

// Runs one check and blocks its thread for up to m_wait. The answer is sorted in order: no answer,
// redirect, already signed in, still before any redirect, and signed in after one.
void InTunnelServices::DoCheckAuthRequest() {
    const uint32_t id = m_facts.tunnelId;
    // Read afresh, because IsSamlAuthSatisfied ignores the settings once the state is known; this
    // is how switching SAML off reaches a tunnel that was waiting for sign-in.
    const bool required = m_ports.settings->GetBool("samlAuth", false) ||
                          (m_ports.assignedUser ? m_ports.assignedUser() : std::string()) == "unauthenticated";
    // With multiple concurrent users only the tunnels of interactive users ask; the others are
    // marked as authenticated without a request.
    if (!required || (MultipleConcurrentUsers() && !(m_facts.hasUser && m_facts.interactiveUser))) {
        VEYRA_TRACE(eLogInfo,
                    "Skipping check_auth request on tunnelId %u as saml is not modeled or its a system tunnel", id);
        SetSamlAuthState(true);
        SendClientContextToZq();
        return;
    }
    VEYRA_TRACE(eLogInfo, "Sending check_auth request on tunnelId %u", id);
    std::future<util::HttpResponse> pending =
        m_ports.http->InTunnel(util::HttpProtocol::http, PodHost(), 80, util::HttpRequest(kCheckAuthPath));
    if (pending.wait_for(m_wait) != std::future_status::ready) {
        // No answer is not an answer: the check is repeated, and nothing is counted or opened.
        VEYRA_TRACE(eLogError, "Timeout for check_auth response on tunnelId %u", id);
        ScheduleCheckAuthRequest(GetSAMLAuthCheckPeriod());
        return;
    }
    const util::HttpResponse response = pending.get();
    if (response.error) {
        VEYRA_TRACE(eLogError, "%s", HttpErrorLine(response, id).c_str());
    } else {
        VEYRA_TRACE(eLogInfo, "HTTP success response - st: %u, tunnelId %u", static_cast<unsigned>(response.status),
                    id);
    }
    // Has to come before the branches below: an unreached host sends no redirect, and would
    // otherwise count as a pre-auth check or, after an earlier redirect, as a completed sign-in.
    if (response.status == 0) {
        // The pod host was not reached (refused, reset, no route): no answer either.
        ScheduleCheckAuthRequest(GetSAMLAuthCheckPeriod());
        return;
    }
    // A redirect arrives as an error together with its status, so both are tested.
    if (response.error && (response.status == 302 || response.status == 307)) {
        bool announce = false;
        // Remembered for later checks: from now on an answer without a redirect means the sign-in
        // is done, not that it was never requested.
        m_redirectSeen.store(true);
        SetSamlAuthState(false);
        {
            std::unique_lock lock(m_samlLock);
            m_clientContextFlag = false;
            // Read and cleared under one lock, so repeated redirects announce the wait once, until
            // SetSamlAuthenticated sets the flag again.
            announce = m_announceWaiting;
            m_announceWaiting = false;
        }
        if (announce) DiagnosticLog(Format("Waiting for user authentication (%s)", UserDisplayName()));
        // The state was set to false above, so for an interactive user this schedules the next
        // check in 10 seconds.
        ScheduleCheckAuthRequest(GetSAMLAuthCheckPeriod());
        const std::string assigned = m_ports.assignedUser ? m_ports.assignedUser() : std::string();
        // The status applications listen under their login name. An assigned user's record ("AU_" +
        // the assigned name) is no login name: its tunnel carries the traffic of whoever uses the
        // machine, so its sign-in prompt goes to every status application (an empty user).
        std::string user = m_facts.sessionName;
        if (user.rfind("AU_", 0) == 0) user.clear();
        // An empty user is accepted only while an assigned user is set: session "AU_kiosk" with
        // assigned name "kiosk" goes on with an empty user.
        if (user.empty() && assigned.empty()) {
            VEYRA_TRACE(eLogError, "Unable to SendAuthRequired because sessionName is empty");
        } else if (m_ports.interceptor) {
            if (announce)
                m_ports.interceptor->NotifyUser("Authentication Required",
                                                "Veyr Agent is requesting SAML authentication", "", user);
            // With samlSystemBrowser set, the prompt goes out only together with the announcement;
            // otherwise every redirect, and so every repeated check, sends it again.
            if (!(m_ports.settings->GetBool("samlSystemBrowser", false) && !announce)) {
                if (m_ports.settings->GetBool("qaa", false) &&
                    !m_ports.settings->GetString("autoSamlLoginUrl", "").empty())
                    m_ports.interceptor->SendSettingsUsedByUI(user);
                m_ports.interceptor->SendAuthRequired(std::string("http://") + PodHost() + kCheckAuthPath, user);
            }
        }
        StopLocalProxyIfRunning();
        // The notices were for the signed-in user: the client starts again after the next sign-in.
        StopNotificationClient();
        return;
    }
    // Stays empty when the header is absent, which the pre-auth test below treats like true; only
    // an explicit false skips the counting.
    std::optional<bool> defaultHeader;
    if (response.headers) {
        auto found = response.headers->find(kDefaultHeader);
        if (found != response.headers->end()) {
            VEYRA_TRACE(eLogInfo, "%s header received with value %s", kDefaultHeader, found->second.c_str());
            defaultHeader = ServiceStringToBool(found->second);
        }
    }
    const bool redirectSeen = m_redirectSeen.load();
    if (IsSamlAuthSatisfied()) {
        VEYRA_TRACE(eLogInfo, "Agent is already in authenticated state");
    } else if (!redirectSeen && (!defaultHeader || *defaultHeader)) {
        uint32_t count;
        {
            std::unique_lock lock(m_samlLock);
            count = ++m_preAuthChecks;
        }
        // The limit is at most 120. With the default of 60, answers 1 to 59 each schedule another
        // check one second later, and the 60th goes on to the cancellation below.
        const uint32_t limit = std::min<uint32_t>(m_ports.settings->GetU32("checkAuthRetryCount", 60), 120);
        if (count < limit) {
            VEYRA_TRACE(eLogInfo, "%u of %u pre-auth checks on tunnelId %u. Scheduling another check_auth", count,
                        limit, id);
            ScheduleCheckAuthRequest(1);
            return;
        }
        {
            std::lock_guard lock(m_checkTaskLock);
            if (m_checkTask) {
                VEYRA_TRACE(eLogInfo, "%u pre-auth checks on tunnelId %u. Cancelling further check_auth requests.",
                            count, id);
                // The task is a repeating one, so it would keep firing if the handle were not
                // dropped.
                m_checkTask.reset();
            }
        }
        SetSamlAuthenticated("SAML authentication never requested - continuing as %s");
        return;
    } else {
        VEYRA_TRACE(eLogInfo, "Authenticated from Proxy on tunnelId %u after receiving 302/307", id);
        SetSamlAuthenticated("Authentication succeeded (%s)");
    }
    // Comes after the state change, so a user who has just signed in gets the period in minutes
    // instead of the 10 seconds.
    ScheduleCheckAuthRequest(GetSAMLAuthCheckPeriod());
}

bool InTunnelServices::IsSamlStateKnown() const {
    return (m_samlState.load(std::memory_order_acquire) & kSamlStateKnown) != 0;
}

bool InTunnelServices::IsRedirectSeen() const { return m_redirectSeen.load(); }

// Takes the same path as a successful check, so a second report for a signed-in user changes
// nothing.
void InTunnelServices::OnPodSuccessSeen() { SetSamlAuthenticated("Authentication succeeded (%s)"); }

// The outer lock joins the test and the change: a check and OnPodSuccessSeen arriving together
// announce the sign-in and flush the DNS cache once. m_samlLock and m_clientContextLock are taken
// while it is held, so a caller must hold none of the three.
void InTunnelServices::SetSamlAuthenticated(const char* textWithUser) {
    std::lock_guard whole(m_setAuthenticatedLock);
    if (IsSamlAuthSatisfied()) {
        VEYRA_TRACE(eLogInfo, "%s is already authenticated", UserDisplayName().c_str());
        return;
    }
    DiagnosticLog(Format(textWithUser, UserDisplayName()));
    SetSamlAuthState(true);
    {
        std::unique_lock lock(m_samlLock);
        // Lets the next redirect announce the wait for sign-in again.
        m_announceWaiting = true;
    }
    SendClientContextToZq();
    VEYRA_TRACE(eLogInfo, "Flushing DNS cache after successful authentication");
    if (m_ports.flushDnsCache) m_ports.flushDnsCache();
}

void InTunnelServices::StopLocalProxyIfRunning() {
    if (m_ports.localProxy && m_ports.localProxy->IsRunning()) m_ports.localProxy->Stop(true);
}

// The first lookup that yields addresses is kept for good; an empty result is not, so the next
// call tries again. The lock is held during the lookup, which makes other callers wait for it, and
// the caller gets a copy.
std::vector<std::string> InTunnelServices::GetPodAddresses() {
    std::lock_guard lock(m_podAddressLock);
    if (m_podAddresses.empty() && m_ports.interceptor)
        m_podAddresses = m_ports.interceptor->GetAddrsForDomain(PodHost(), true);
    return m_podAddresses;
}

bool InTunnelServices::ClientContextFlag() const {
    std::shared_lock lock(m_samlLock);
    return m_clientContextFlag;
}

void InTunnelServices::SetClientContextFlag(bool value) {
    std::unique_lock lock(m_samlLock);
    m_clientContextFlag = value;
}

void InTunnelServices::SendClientContextToZq() {
    VEYRA_TRACE(eLogInfo, "Sending client context to Zq on tunnelId %u", m_facts.tunnelId);
    std::string json;
    // Tested first, so no client information is gathered during shutdown.
    const bool shuttingDown = m_ports.isShuttingDown && m_ports.isShuttingDown();
    if (shuttingDown || !GetClientInfoJSON(json)) {
        VEYRA_TRACE(eLogError,
                    "Could not get client info JSON or orchestrator is shutting down - not sending client context");
        return;
    }
    std::lock_guard lock(m_clientContextLock);
    // Created on the first call and reused afterwards. The monitor gets a weak pointer because the
    // services own it; a strong one back would keep both alive.
    if (!m_clientContextMonitor)
        m_clientContextMonitor = ClientContextMonitor::Create(m_facts.tunnelId, weak_from_this(), json);
    m_clientContextMonitor->StartAndTrigger();
}

// Returns true for accepted, discarded and not posted alike, and false only for refused or timed
// out; timedOut tells those two apart.
bool InTunnelServices::TryToPostReportableEvents(const std::string& events, bool& timedOut) {
    const EventPostResult result = PostReportableEvents(events);
    timedOut = result == EventPostResult::timedOut;
    return result != EventPostResult::refused && result != EventPostResult::timedOut;
}

// Without a receiver, or when reporting is not allowed, it returns before any request is made.
// Otherwise it blocks for up to m_wait and turns the answer into one result.
EventPostResult InTunnelServices::PostReportableEvents(const std::string& events) {
    const std::string receiver = m_ports.settings->GetString("eventReceiver", "");
    if (receiver.empty()) {
        VEYRA_TRACE(eLogInfo, "Not posting events, event receiver is not set");
        return EventPostResult::notPosted;
    }
    if (m_ports.reportingAllowed && !m_ports.reportingAllowed()) {
        VEYRA_TRACE(eLogInfo, "Not posting events, privacy setting does not allow reporting");
        return EventPostResult::notPosted;
    }
    VEYRA_TRACE(eLogInfo, "Posting events:%s", events.c_str());
    const bool plain = m_ports.settings->GetBool("debugTunnelRequests", false);
    util::HeaderMap headers{{"Content-Type", "application/json"}};
    std::future<util::HttpResponse> pending =
        m_ports.http->InTunnel(plain ? util::HttpProtocol::http : util::HttpProtocol::https, receiver, plain ? 80 : 443,
                               util::HttpRequest(util::HttpMethod::POST, kTelemetryPath, headers, events));
    // The outcome is open here: the receiver may still have taken the events, only no answer came
    // in time.
    if (pending.wait_for(m_wait) != std::future_status::ready) return EventPostResult::timedOut;
    const util::HttpResponse response = pending.get();
    VEYRA_TRACE(eLogInfo, "Received response for reportable events post on tunnelId %u", m_facts.tunnelId);
    if (response.status == 200 && !response.error) {
        VEYRA_TRACE(eLogNotice, "Successfully posted events through tunnel(%d)", static_cast<int>(m_facts.tunnelId));
        return EventPostResult::accepted;
    }
    // Kept apart from other failures so that TryToPostReportableEvents returns true for it and
    // does not report a failed post.
    if (response.error && response.status == 400) {
        VEYRA_TRACE(eLogNotice, "Response status was 400 from receiver %s - events will be discarded",
                    receiver.c_str());
        return EventPostResult::discarded;
    }
    // Everything else ends here, for example a 503, a connection error, or a 200 that came with an
    // error.
    VEYRA_TRACE(eLogWarning, "Unexpected response posting to receiver %s - error: %s(%d)", receiver.c_str(),
                response.error.message().c_str(), static_cast<int>(response.status));
    return EventPostResult::refused;
}

// A success code clears the earlier failure and logs nothing. The lock covers only the assignment,
// so logging runs outside it.
void InTunnelServices::SetWhoamiFailureCode(const boost::system::error_code& code) {
    {
        std::lock_guard lock(m_whoamiLock);
        m_whoamiFailure = code;
    }
    if (code) {
        VEYRA_TRACE(eLogInfo, "Whoami request failed (%u), will reattempt", static_cast<unsigned>(code.value()));
        if (m_ports.diagnostics)
            m_ports.diagnostics->LogOnce(
                "who-ami-failure-ID", "Whoami request failed (" + std::to_string(code.value()) + "), will reattempt");
    }
}

boost::system::error_code InTunnelServices::GetWhoamiFailureCode() const {
    std::lock_guard lock(m_whoamiLock);
    return m_whoamiFailure;
}

}  // namespace veyra::openvpn
