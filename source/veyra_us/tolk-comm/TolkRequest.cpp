// Building and starting one lookup request, and the record of the proxy it went through.
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "logging/TraceLog.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/http_us/HttpTypes.h"
#include "veyra_us/tolk-comm/TolkComm.h"
#include "veyra_us/tolk-comm/TolkDiagnostics.h"
#include "veyra_us/tolk-comm/TolkResponseFormat.h"

namespace veyra {

namespace {
// A file of exactly 4096 bytes is still read; 4097 is refused.
constexpr uintmax_t kMaxTolkFileSize = 4096;
// How long a new request waits for the courier to finish a cancelled one.
constexpr auto kPreviousTaskWait = std::chrono::seconds(3);
}  // namespace

// The token is looked up by lookup host and user. With multipleConcurrentUsers on, no single user
// stands for the machine, so the name "SYSTEM" is used. An empty result makes the request fall
// back to the version 1 path.
std::string TolkComm::GetBearerToken() {
    if (!m_env.config) return {};
    const std::string user =
        BoolSetting("multipleConcurrentUsers", false) ? std::string("SYSTEM") : m_peers->GetDefaultUserName();
    return m_env.config->GetBearerToken(CopyTolkHost(), user);
}

// A null proxy records that the connection was direct. The peers are told while m_proxyMutex is
// held exclusively, so their handlers must not call GetProxyUsed on the same thread.
void TolkComm::SetProxyUsed(const std::shared_ptr<util::HttpCourierProxyInfo>& proxy) {
    std::unique_lock lock(m_proxyMutex);
    m_proxyUsed = proxy;
    m_peers->SetLatencyCollectorProxyUsed(proxy != nullptr);
    m_peers->SetLookupProxyUsed(proxy != nullptr);
    if (proxy) {
        char text[512];
        // snprintf cuts the text at 511 characters, so a very long host shortens the message
        // instead of overrunning the buffer.
        std::snprintf(text, sizeof text, "Proxy at %s:%u was used to contact Tolk", proxy->host.c_str(),
                      static_cast<unsigned>(proxy->port));
        SetTolkState(3, text);
        TOLK_DIAG("%s", text);
    }
}

// Differs from SetProxyUsed(nullptr): the lookup record is cleared instead of being set to false.
// It is called before a network request, when the route is not yet known.
void TolkComm::ResetProxyUsed() {
    std::unique_lock lock(m_proxyMutex);
    m_proxyUsed.reset();
    m_peers->SetLatencyCollectorProxyUsed(false);
    m_peers->ClearLookupProxyUsed();
}

// Returns a shared pointer copy, so the caller's object stays valid even if another thread
// replaces the record.
std::shared_ptr<util::HttpCourierProxyInfo> TolkComm::GetProxyUsed() {
    std::shared_lock lock(m_proxyMutex);
    return m_proxyUsed;
}

// Entry point of a check. m_requestMutex lets one caller at a time prepare a request, and
// exceptions are turned into a completion with kTolkException, so none leaves the try block.
void TolkComm::PerformTolkCheck() {
    std::unique_lock request(m_requestMutex);
    int64_t immediateError = 0;
    std::string immediateText;
    try {
        PerformTolkCheckLocked();
        return;
    } catch (const std::exception& e) {
        VEYRA_TRACE(logging::eLogError, "Preventing unhandled exception in Tolk Check: %s", e.what());
        immediateError = kTolkException;
        immediateText = std::string("Exception in Tolk Check: ") + e.what();
    } catch (...) {
        VEYRA_TRACE(logging::eLogError, "Preventing unhandled exception in Tolk Check");
        immediateError = kTolkException;
        immediateText = "Generic exception in Tolk Check";
    }
    // Released before reporting, so HandleErrorOrCompletion runs here without the request mutex. A
    // normal run has already returned inside the try block and does not get this far.
    request.unlock();
    HandleErrorOrCompletion(immediateError, 0, immediateText);
}

// Runs under m_requestMutex; every immediate completion is made with m_courierMutex released.
void TolkComm::PerformTolkCheckLocked() {
    // 0xFFFFFFFF is both the fallback for a missing setting and the value that means no customer,
    // so one comparison covers both cases.
    if (UIntSetting("custID", 0xFFFFFFFF) == 0xFFFFFFFF) {
        VEYRA_TRACE(logging::eLogError, "customer id is default value, can't do Tolk");
        SetTolkResult(eTolkResultDefaultCustomerId);
        SetLastError(util::MakeErrorCode(util::eTolkCommFailed));
        return;
    }
    // A cancelled request may still be finishing on the courier: runs never overlap, and its
    // completion cannot overwrite the result of this one.
    if (auto previous = Courier()) {
        // Polls every 10 ms for at most 3 seconds, on the steady clock so that a change of system
        // time can't stretch the wait. After the deadline the code goes on, which is why the
        // headers below are changed only if the courier is idle.
        for (auto deadline = std::chrono::steady_clock::now() + kPreviousTaskWait;
             previous->IsTaskInProgress() && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A failed last error is kept while the new request runs, so it stays visible until something
    // clears it.
    if (!GetLastError().failed()) ResetLastError();
    m_interceptCertPresent = m_peers->IsInterceptCertPresent();
    VEYRA_TRACE(logging::eLogInfo, "Setting initial TolkResult to veyra::eTolkResultInProgress");
    SetTolkResult(eTolkResultInProgress);

    const std::string host = CopyTolkHost();
    // The host "none" means no lookup is made, and the result is decided on the spot. Tamper
    // protection is checked first, so a dpOverride counts as success only when that protection is
    // off.
    if (boost::algorithm::iequals(host, "none")) {
        if (BoolSetting("tamperProtection", true)) {
            TOLK_DIAG("** Error - tolkenv is none but tamper protection is enabled");
            SetTolkResult(eTolkResultFailed);
        } else if (!Setting("dpOverride").empty()) {
            TOLK_DIAG("** Using dpOverride because tolkhost is none");
            SetTolkResult(eTolkResultSuccess);
            ClearLastError();
        } else {
            SetTolkState(2, "DPOverride is empty, but tolkenv is set to none");
            SetTolkResult(eTolkResultFailed);
        }
        return;
    }

    auto courier = Courier();
    if (!courier) {
        VEYRA_TRACE(logging::eLogError, "Tolk request could not be started - courier not created");
        HandleErrorOrCompletion(kTolkNoCourier, 0, "Tolk request could not be started - courier not created");
        return;
    }

    const std::string machineId = Setting("machineID");
    const std::string bearerToken = GetBearerToken();
    const uint32_t customerId = UIntSetting("custID", 0xFFFFFFFF);
    const std::string tolkUrl = Setting("tolkurl");

    std::string url;
    // Stays 1 for a configured tolkurl, so the bearer token is not attached to requests for that
    // URL. It can become 2 only for the URL built from the lookup host below.
    int32_t version = 1;
    if (!tolkUrl.empty() && boost::algorithm::istarts_with(tolkUrl, "file://")) {
        url = tolkUrl;
    } else if (!tolkUrl.empty()) {
        util::HttpProtocol protocol{};
        std::string urlHost, path;
        uint16_t port = 0;
        // A tolkurl that can't be parsed or is refused leaves url empty, and the request then
        // falls back to the standard lookup URL.
        if (const auto ec = util::ParseURL(tolkUrl, protocol, urlHost, port, path)) {
            TOLK_DIAG("tolkurl failed parsing with error %s", ec.message().c_str());
        } else if (protocol != util::HttpProtocol::https && !BoolSetting("allowPlainHttpTolkUrl", false)) {
            // The answer decides where the agent connects: only over TLS.
            TOLK_DIAG("tolkurl %s refused: only https is allowed", tolkUrl.c_str());
        } else {
            TOLK_DIAG("** Downloading Tolk JSON from %s", tolkUrl.c_str());
            url = tolkUrl;
        }
    }
    if (url.empty()) {
        // Holding a token selects the v2 path. Without one, customer 42 and device abc give
        // "/tolk/rest/v1/connectionLookup/qm?customerId=42&deviceId=abc" followed by the remaining
        // parameters.
        version = bearerToken.empty() ? 1 : 2;
        std::ostringstream query;
        query << "?customerId=" << customerId;
        if (!machineId.empty()) query << "&deviceId=" << machineId;
        query << "&os=" << eOsTypeMacos;
        if (!BoolSetting("tamperProtection", true)) query << "&verboseLogging=true";
        url = "https://" + host + (version == 2 ? "/tolk/rest/v2/agentConfig" : "/tolk/rest/v1/connectionLookup/qm") +
              query.str();
    }
    if (url.empty()) {
        VEYRA_TRACE(logging::eLogError, "Tolk request could not be started - failed get URL");
        HandleErrorOrCompletion(kTolkNoUrl, 0, "Tolk request could not be started - failed get URL");
        return;
    }
    // A file is read at once on this thread, so the failure count, timeout and headers don't
    // matter. No proxy can have been involved, hence the null record afterwards.
    if (boost::algorithm::istarts_with(url, "file://")) {
        ReadTolkResponseFromFile(url);
        SetProxyUsed(nullptr);
        return;
    }

    uint32_t failures = 0;
    bool after400 = false;
    {
        // Both values are copied under one lock so that they describe the same moment.
        std::shared_lock lock(m_failureMutex);
        failures = m_failureCount;
        after400 = m_directAfter400;
    }
    const uint32_t limit = FailureLimit(UIntSetting("maxTolkFailuresBeforeDirect", 5));
    // Equality, not "at least": with a limit of 5, counts 0 to 4 use the configured proxy setting,
    // 5 goes direct, and 6 would use the configured setting again.
    if (failures == limit) {
        if (BoolSetting("skipDirectTolkAttempt", false)) {
            VEYRA_TRACE(logging::eLogNotice, "Tolk: Skipping direct Tolk attempt");
            HandleErrorOrCompletion(kTolkSkipDirect, 0, "Skipping direct Tolk attempt");
            return;
        }
        courier->SetIgnoreProxySettings(true);
        if (after400)
            TOLK_DIAG("Attempting direct Tolk request after 400 received through a proxy");
        else
            TOLK_DIAG("Attempting direct Tolk request after %d %s", static_cast<int>(failures),
                      failures == 1 ? "failure" : "failures");
    } else {
        const bool ignore = BoolSetting("ignoreProxySettings", false);
        // The direct attempt switches this on in the same courier, so it has to be set again from
        // the configuration for every other attempt.
        courier->SetIgnoreProxySettings(ignore);
        if (failures == 0 && ignore) TOLK_DIAG("Tolk: ignoring system proxy settings");
    }
    // Drops the record of the previous request, so an old proxy isn't taken for the route of this
    // one.
    ResetProxyUsed();
    courier->SetTimeoutSeconds(RequestTimeout(UIntSetting("tolkRequestTimeout", 5)));
    // Headers stay on the courier between requests, so an unused one is removed explicitly.
    // Otherwise a token from an earlier v2 request would go out with a v1 request. A task that
    // outlived the wait above keeps its headers untouched.
    if (!courier->IsTaskInProgress()) {
        if (version == 2) {
            VEYRA_TRACE(logging::eLogDebug, "Using bearer token for the agentConfig request");
            courier->AddRequestHeader("Authorization", "Bearer " + bearerToken);
        } else {
            courier->RemoveRequestHeader("Authorization");
        }
        std::string tags;
        if (m_env.config && m_env.config->GetDeviceTags(tags) && !tags.empty()) {
            VEYRA_TRACE(logging::eLogDebug, "Adding device tags header: %s", tags.c_str());
            courier->AddRequestHeader("X-Veyr-Client-Tags", tags);
        } else {
            courier->RemoveRequestHeader("X-Veyr-Client-Tags");
        }
    }
    // Set before the start, because the completion may arrive as soon as the download is running.
    SetLookupVersion(version);
    if (!courier->StartDownloadToBuffer(url)) {
        VEYRA_TRACE(logging::eLogError, "StartDownloadToBuffer failed");
        HandleErrorOrCompletion(kTolkStartFailed, 0, "StartDownloadToBuffer failed");
    }
}

void TolkComm::ReadTolkResponseFromFile(const std::string& url) {
    const std::string path = url.substr(7);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        TOLK_DIAG("Tolk file doesn't exist: %s", path.c_str());
        return;
    }
    // On failure file_size returns the largest uintmax_t, so an unreadable size also ends in this
    // branch.
    if (std::filesystem::file_size(path, ec) > kMaxTolkFileSize || ec) {
        TOLK_DIAG("Tolk file is too large, won't attempt to read");
        return;
    }
    TOLK_DIAG("Reading Tolk response from file: %s", path.c_str());
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        TOLK_DIAG("Failed to open tolk file: %s", path.c_str());
        return;
    }
    std::ostringstream text;
    text << in.rdbuf();
    const std::string trimmed = boost::algorithm::trim_copy(text.str());
    // A cheap test that the text looks like an object; real parsing happens in
    // ProcessTolkResponse. The last error is cleared only if that call reports success.
    if (!trimmed.empty() && trimmed[0] == '{') {
        if (ProcessTolkResponse(trimmed, false)) ClearLastError();
    } else {
        TOLK_DIAG("Tolk file - invalid JSON");
    }
}

}  // namespace veyra
