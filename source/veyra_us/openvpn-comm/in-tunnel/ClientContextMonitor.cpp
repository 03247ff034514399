/*
 * Each pass sends one GET for "/" through the tunnel, waits a bounded time for the answer, and
 * copies the session token, user name and groups from the response headers into the tunnel's
 * services. The result of a pass steers the monitor: true asks for another attempt after the
 * period, false ends the exchange. The tunnel is held weakly and locked again for each pass, so
 * the monitor does not keep it alive and ends once it is gone. A response error is sorted by HTTP
 * status, while an answer with a whoami header goes through ApplyAnswer and ParseWhoamiHeader.
 */
#include "veyra_us/openvpn-comm/in-tunnel/ClientContextMonitor.h"

#include <algorithm>
#include <cstring>

#include "logging/TraceLog.h"
#include "text/AsciiText.h"
#include "util/crypto_us/Encoding.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/userinfo_us/UserInfo.h"
#include "veyra_us/openvpn-comm/in-tunnel/InTunnelServices.h"

namespace veyra::openvpn {

using namespace logging;

std::shared_ptr<ClientContextMonitor> ClientContextMonitor::Create(uint32_t tunnelId,
                                                                   std::weak_ptr<InTunnelServices> tunnel,
                                                                   std::string headerValue) {
    // The 15 seconds also apply when the tunnel is already gone, since the settings are reached
    // through it. Such a monitor is still created and ends at its first pass.
    uint32_t period = 15;
    if (auto strong = tunnel.lock()) period = strong->Ports().settings->GetU32("clientIdRetryTimeout", 15);
    // The constructor is private, so std::make_shared cannot reach it and the object is created
    // with new.
    return std::shared_ptr<ClientContextMonitor>(
        new ClientContextMonitor(tunnelId, std::move(tunnel), std::move(headerValue), period));
}

ClientContextMonitor::ClientContextMonitor(uint32_t tunnelId, std::weak_ptr<InTunnelServices> tunnel,
                                           std::string headerValue, uint32_t periodSeconds)
    : AutoMonitor("ClientContextMonitor", std::chrono::seconds(periodSeconds)),
      m_tunnelId(tunnelId),
      m_tunnel(std::move(tunnel)),
      m_headerValue(std::move(headerValue)) {}

// Stopping here, while the members still exist, matters because the base destructor runs after
// they are destroyed and RunMonitor uses them.
ClientContextMonitor::~ClientContextMonitor() { Stop(); }

void ClientContextMonitor::StartAndTrigger() {
    // Start is called only from the idle state, so a repeated call on a running monitor merely
    // triggers another pass. A monitor that is neither idle nor running afterwards is left alone.
    if (GetState() == eIdle) Start();
    if (IsRunning()) Trigger();
}

// The argument is ignored: a timed pass and a triggered pass do the same work.
bool ClientContextMonitor::RunMonitor(bool) {
    std::shared_ptr<InTunnelServices> tunnel = m_tunnel.lock();
    if (!tunnel) {
        VEYRA_TRACE(eLogInfo, "tunnelId %u has gone away - canceling monitor", m_tunnelId);
        return false;
    }
    const InTunnelPorts& ports = tunnel->Ports();
    // Both errors are reset before the attempt, so what the status readers see afterwards belongs
    // to this pass and not to an earlier one.
    tunnel->SetWhoamiFailureCode({});
    tunnel->SetAcceleratedModeError({});

    // An identity override is honoured only from the root-owned preferences, and said so.
    const std::string overrideValue =
        ports.rootPreferences ? ports.rootPreferences->GetString("whoamiResponse") : std::string();
    // The override is applied before the request goes out, so it takes effect even if the service
    // does not answer. The request is still sent, because the session token comes from the
    // response.
    if (!overrideValue.empty()) {
        VEYRA_TRACE(eLogNotice, "Using whoami reponse from prefs");
        if (ports.diagnostics) ports.diagnostics->LogOnce("whoami-override", "Using whoami reponse from prefs");
        ParseWhoamiHeader(overrideValue);
    }

    VEYRA_TRACE(eLogInfo, "Sending client context to Zq on tunnelId %u", m_tunnelId);
    // The debug setting changes scheme and port together: http on 80 instead of https on 443.
    const bool plain = ports.settings->GetBool("debugTunnelRequests", false);
    const std::string host = ports.settings->GetString(kClientIdHostSetting, kDefaultClientIdHost);
    util::HeaderMap headers;
    if (!m_headerValue.empty()) headers[kClientInfoHeader] = m_headerValue;
    VEYRA_TRACE(eLogInfo, "Adding Ci2 header for session token, tunnelId %u", m_tunnelId);
    // The same header name is used in both directions: the request carries this fixed value, the
    // response carries the token.
    headers[kSessionTokenHeader] = "BGOS-KW";
    if (tunnel->User())
        tunnel->User()->SetSessionToken("");
    else
        VEYRA_TRACE(eLogInfo, "Userinfo is not available");
    // The sink is shared with the request, so it stays valid if the answer arrives after this
    // function has given up waiting.
    auto responseHeaders = std::make_shared<util::HeaderMap>();
    std::future<util::HttpResponse> pending =
        ports.http->InTunnel(plain ? util::HttpProtocol::http : util::HttpProtocol::https, host, plain ? 80 : 443,
                             util::HttpRequest(util::HttpMethod::GET, "/", headers, std::nullopt, responseHeaders));
    if (pending.wait_for(tunnel->AnswerWait()) != std::future_status::ready) {
        // The flag is raised on timeout and on error as well as on success, so it must not be read
        // as proof that the service accepted the context. The failure code tells these cases
        // apart.
        tunnel->SetClientContextFlag(true);
        tunnel->SetWhoamiFailureCode(util::MakeErrorCode(util::eTimeout));
        VEYRA_TRACE(eLogError, "Client context request has timed out, tunnelId %u", m_tunnelId);
        tunnel->ScheduleIPSLARequest(1, false);
        return true;
    }
    VEYRA_TRACE(eLogInfo, "Received client context response from cloud service, tunnelId %u", m_tunnelId);
    // Scheduled before the answer is examined, and likewise in the timeout branch, so it does not
    // depend on how the exchange ended.
    tunnel->ScheduleIPSLARequest(1, false);
    const util::HttpResponse response = pending.get();
    if (response.error) {
        tunnel->SetClientContextFlag(true);
        tunnel->SetWhoamiFailureCode(response.error);
        VEYRA_TRACE(eLogError, "%s", HttpErrorLine(response, m_tunnelId).c_str());
        // An error without an HTTP status (0) and the redirects 302 and 307 are tried again next
        // period. The refusals 403 and 407 end the exchange, because repeating the same request
        // would not change them.
        switch (response.status) {
            case 0:
            case 302:
            case 307:
                return true;
            case 403:
            case 407:
                return false;
            case 500: {
                // The setting is capped at 120: the default gives 60, a setting of 500 gives 120,
                // and 0 turns the check_auth path off. With 60, the first sixty 500 answers each
                // schedule a check_auth and end the monitor's run; later ones just wait for the
                // next period. The count is not reset in this class, so the budget spans the
                // monitor's lifetime.
                const uint32_t limit = std::min<uint32_t>(ports.settings->GetU32("checkAuthRetryCount", 60), 120);
                if (limit > 0 && m_retryCount < limit) {
                    ++m_retryCount;
                    VEYRA_TRACE(eLogNotice, "Received 500, starting new check_auth request");
                    tunnel->ScheduleCheckAuthRequest(1);
                    return false;
                }
                return true;
            }
            default:
                VEYRA_TRACE(eLogInfo, "Error %d registering Client ID information", static_cast<int>(response.status));
                return true;
        }
    }
    // Headers attached to the response win; the sink filled through the request is the fallback.
    const std::shared_ptr<util::HeaderMap> answerHeaders = response.headers ? response.headers : responseHeaders;
    std::string token;
    std::string whoami;
    // Presence is tracked apart from the value: a header that is present but empty still counts as
    // an answer and ends the exchange, although ParseWhoamiHeader then changes nothing.
    bool whoamiPresent = false;
    if (answerHeaders) {
        auto found = answerHeaders->find(kSessionTokenHeader);
        // A missing token does not fail the pass. It is recorded as an accelerated-mode error only
        // when that feature is enabled, and the whoami header is still processed.
        if (found == answerHeaders->end()) {
            VEYRA_TRACE(eLogWarning, "%s header not found", kSessionTokenHeader);
            if (ports.settings->GetBool("enableAccelerationProxy", false))
                tunnel->SetAcceleratedModeError(util::MakeErrorCode(util::eNotFound));
        } else {
            token = found->second;
            if (tunnel->User())
                tunnel->User()->SetSessionToken(token);
            else
                VEYRA_TRACE(eLogInfo, "Session token not set: the user record is not available");
            VEYRA_TRACE(eLogInfo, "%s header received", kSessionTokenHeader);
        }
        auto who = answerHeaders->find(kWhoamiHeader);
        if (who == answerHeaders->end()) {
            VEYRA_TRACE(eLogWarning, "%s header NOT received", kWhoamiHeader);
            // A failure that is already recorded is kept. AppendUnavailableFeatureMessages skips
            // eNotFound, so a merely absent header raises no "unavailable" message.
            if (!tunnel->GetWhoamiFailureCode()) tunnel->SetWhoamiFailureCode(util::MakeErrorCode(util::eNotFound));
        } else {
            whoami = who->second;
            whoamiPresent = true;
        }
    }
    if (whoamiPresent) return ApplyAnswer(*tunnel, whoami, token, !overrideValue.empty());

    // Without a whoami header the pass asks for another period, even though a session token may
    // already have been stored above.
    tunnel->SetUserNameFromVeyr("");
    if (tunnel->User())
        tunnel->SetServiceUserName("");
    else
        VEYRA_TRACE(eLogWarning, "Unable to get shared_ptr for userInfo, username from Veyr will not be cleared");
    VEYRA_TRACE(eLogInfo, "Whoami header missing or empty");
    return true;
}

// Returns false in every case, which ends the exchange. That includes a header that could not be
// decoded, since ParseWhoamiHeader reports failures only to the trace.
bool ClientContextMonitor::ApplyAnswer(InTunnelServices& tunnel, const std::string& whoami, const std::string& token,
                                       bool overridden) {
    const InTunnelPorts& ports = tunnel.Ports();
    VEYRA_TRACE(eLogInfo, "%s header received", kWhoamiHeader);
    // With a root-set override, the override stands for the service's answer.
    if (!overridden) ParseWhoamiHeader(whoami);
    if (ports.setClientInfoResponse) {
        // The callback gets the header value as received, still Base64, and it is the service's
        // own answer even when an override supplied the identity.
        ports.setClientInfoResponse(whoami);
        if (ports.requestBypassListCheck) ports.requestBypassListCheck();
    }
    tunnel.SetClientContextFlag(true);
    // Forgetting the key lets a later failure be written to the diagnostic log again.
    if (ports.diagnostics) ports.diagnostics->ResetLogOnce("who-ami-failure-ID");
    // Must follow the parsing above: the notification target includes the user name that
    // ParseWhoamiHeader stores.
    tunnel.StartNotificationClient();
    // The proxy is started only with a token from this very answer and only if it is not running
    // yet.
    if (ports.localProxy && ports.settings->GetBool("enableAccelerationProxy", false) &&
        !ports.localProxy->IsRunning() && !token.empty() && ports.startProxyComm)
        ports.startProxyComm();
    VEYRA_TRACE(eLogInfo, "SendClientContextToZq succeeded");
    if (ports.scheduleSpeedtest) ports.scheduleSpeedtest();
    return false;
}

// Everything is decoded and checked before the tunnel is touched, so a malformed value leaves the
// earlier user name and groups in place.
void ClientContextMonitor::ParseWhoamiHeader(const std::string& value) {
    if (value.empty()) {
        VEYRA_TRACE(eLogWarning, "header is empty");
        return;
    }
    // Trailing padding is removed before decoding, however many signs there are: "YQ==" is decoded
    // as "YQ".
    std::string trimmed = value;
    while (!trimmed.empty() && trimmed.back() == '=') trimmed.pop_back();
    std::string decoded;
    if (auto ec = util::crypto::Base64Decode(trimmed, decoded)) {
        VEYRA_TRACE(eLogWarning, "Base64Decode failed with %s(%d)", ec.message().c_str(), ec.value());
        return;
    }
    WhoamiDocument doc;
    if (auto ec = ReadWhoamiDocument(decoded, doc)) {
        VEYRA_TRACE(eLogWarning, "Whoami header failed parsing with error:(%d): %s", ec.value(), ec.message().c_str());
        return;
    }
    VEYRA_TRACE(eLogNotice, "whoami response: %s", decoded.c_str());
    std::shared_ptr<InTunnelServices> tunnel = m_tunnel.lock();
    if (!tunnel) {
        VEYRA_TRACE(eLogWarning, "Unable to get shared_ptr for tunnel");
        return;
    }
    if (!tunnel->User()) {
        VEYRA_TRACE(eLogWarning, "Unable to get shared_ptr for user info");
        return;
    }
    const InTunnelPorts& ports = tunnel->Ports();
    const TunnelFacts& facts = tunnel->Facts();
    // The event and the statistics record are produced only when the name changes, so repeated
    // answers for the same user do not report again.
    if (doc.user != tunnel->GetServiceUserName()) {
        tunnel->SetServiceUserName(doc.user);
        if (ports.diagnostics) ports.diagnostics->Log("Sending traffic as " + doc.user);
        ConnectionEvent event = MakeConnectionEvent(facts, "Auth");
        // Users are a privacy category: without reporting allowed the name stays out of the event.
        const bool allowed = !ports.reportingAllowed || ports.reportingAllowed();
        event.tunnelUser = allowed ? doc.user : std::string();
        // Built from the filtered field rather than from doc.user, so the text follows the same
        // privacy rule.
        event.additionalInfo = "Authenticated as " + event.tunnelUser;
        ports.reporter->PostEvent(event, false);
        ports.reporter->LogStats(RTStatsComponent::TunUsernameStats{facts.tunnelId, doc.user});
    }
    // A mismatch is only traced; the name returned by the service is the one stored.
    const std::string assigned = ports.assignedUser ? ports.assignedUser() : std::string();
    if (!assigned.empty() && assigned != doc.user)
        VEYRA_TRACE(eLogNotice, "Assigned user: %s doesn't match user return from Veyr: %s", assigned.c_str(),
                    doc.user.c_str());
    tunnel->SetUserNameFromVeyr(doc.user);
    VEYRA_TRACE(eLogInfo, "Set userNameFromVeyr to %s", doc.user.c_str());
    std::vector<std::string> groups;
    for (const std::string& group : doc.groups) {
        VEYRA_TRACE(eLogInfo, "Adding group:%s to groups of interest", group.c_str());
        // Names that differ only in case count as one group and the first spelling stays:
        // "Admins", "admins" gives "Admins".
        const bool seen = std::any_of(groups.begin(), groups.end(),
                                      [&](const std::string& g) { return ascii::EqualsNoCase(g, group); });
        if (!seen) groups.push_back(group);
    }
    // An answer without groups does not call the setter, so groups set earlier remain.
    if (!groups.empty()) {
        std::sort(groups.begin(), groups.end(),
                  [](const std::string& a, const std::string& b) { return ascii::LessNoCase(a, b); });
        tunnel->SetGroupsOfInterest(std::move(groups));
    }
}

}  // namespace veyra::openvpn
