// The end of a lookup request: a good answer is processed; a failure is classified by the network
// state and steers the direct attempt, the token renewal and the fallbacks.
#include <boost/json.hpp>

#include "logging/TraceLog.h"
#include "util/error_us/ApplicationCategory.h"
#include "veyra_us/tolk-comm/TolkComm.h"
#include "veyra_us/tolk-comm/TolkDiagnostics.h"
#include "veyra_us/tolk-comm/TolkResponseFormat.h"

namespace veyra {

namespace {
// True only for text that parses and has an object at the top: "[]" or "\"ok\"" is valid JSON yet
// gives false, and so does nesting deeper than 32. The error-code overload of parse is used so
// that malformed text ends up in ec rather than in an exception.
bool IsJsonObject(const std::string& text) {
    boost::system::error_code ec;
    boost::json::parse_options options;
    options.max_depth = 32;
    const auto value = boost::json::parse(text, ec, {}, options);
    return !ec && value.is_object();
}
}  // namespace

// Fills text with the courier's response body and logs it when it has the error format. An empty
// body also returns success, so a caller that needs a real error response has to test text as well
// as the returned code. A body of another format gives EINVAL, with text still filled.
boost::system::error_code TolkComm::TraceErrorFromTolkResponse(std::string& text) {
    {
        std::shared_lock lock(m_courierMutex);
        if (m_courier) {
            const auto& data = m_courier->GetResponseData();
            text.assign(data.begin(), data.end());
        }
    }
    if (text.empty()) return {};
    try {
        const TolkErrorResponse response = util::json::ErrorResponseFromString(text);
        VEYRA_TRACE(logging::eLogInfo, "Tolk: error response - code:%d  type:%s  message:%s", response.code,
                    response.type.c_str(), response.message.c_str());
        return {};
    } catch (const std::exception&) {
        return boost::system::error_code(EINVAL, boost::system::generic_category());
    }
}

// Completions are serialised by m_completionMutex, which is released before the peer is told.
// LookupSettled is skipped when CompleteLookup returns false.
void TolkComm::HandleErrorOrCompletion(int64_t error, uint16_t status, const std::string errorText) {
    {
        std::lock_guard completion(m_completionMutex);
        if (!CompleteLookup(error, status, errorText)) return;
    }
    // The result and the error are final (the connect list, when one came, was stored before them):
    // the connection manager may read them now instead of at its next timed pass.
    m_peers->LookupSettled();
}

bool TolkComm::CompleteLookup(int64_t error, uint16_t status, const std::string& errorText) {
    // The local shared_ptr keeps the courier alive for the whole completion.
    std::shared_ptr<util::HttpCourier> courier = Courier();
    if (!courier) {
        VEYRA_TRACE(logging::eLogError, "HttpCourier wasn't found.");
        return false;
    }
    // Tested before anything is counted: a cancelled lookup changes the result, but neither the
    // failure count nor the last error.
    if (courier->IsCancelledError(error)) {
        VEYRA_TRACE(logging::eLogInfo, "Tolk request was canceled");
        SetTolkResult(eTolkResultCanceled);
        return false;
    }
    // Taken before this completion changes the counter, because the test for the direct-connection
    // message below needs the number of failures that preceded the good answer.
    uint32_t failuresBefore = 0;
    {
        std::shared_lock lock(m_failureMutex);
        failuresBefore = m_failureCount;
    }
    const uint32_t limit = FailureLimit(UIntSetting("maxTolkFailuresBeforeDirect", 5));
    // Both conditions are needed: a 200 status that comes with a transport error is handled as a
    // failure.
    if (status == 200 && error == 0) {
        TOLK_DIAG_RESET_ONCE("tolk-no-network");
        std::string text;
        {
            std::shared_lock lock(m_courierMutex);
            SetProxyUsed(courier->GetProxyUsed());
            const auto& data = courier->GetResponseData();
            text.assign(data.begin(), data.end());
        }
        // An empty body counts as a failure but does not go through HandleFailure, so no override
        // or cache is applied and the geo information stays.
        if (text.empty()) {
            VEYRA_TRACE(logging::eLogError, "Tolk response is empty");
            {
                std::unique_lock lock(m_failureMutex);
                ++m_failureCount;
            }
            SetTolkResult(eTolkResultFailed);
            SetLastError(util::MakeErrorCode(util::eTolkCommFailed));
            return true;
        }
        // This check has to come before the counter is reset, so that repeated unparsable answers
        // add up towards the cache fallback.
        if (!IsJsonObject(text)) {
            // An answer that does not parse ends the lookup as a failure, with the fallbacks.
            VEYRA_TRACE(logging::eLogError, "Tolk response could not be parsed (%zu bytes)", text.size());
            HandleFailure(kTolkUnparsableAnswer, status, "Tolk response could not be parsed", failuresBefore);
            return true;
        }
        // Holds only for the first good answer after exactly limit failures: with a limit of 5,
        // five failures and then a success without a proxy give the message, four or six do not.
        if (!GetProxyUsed() && failuresBefore == limit)
            SetTolkState(2, "Connected to Tolk direct after failure to contact proxy server");
        {
            std::unique_lock lock(m_failureMutex);
            m_failureCount = 0;
            m_directAfter400 = false;
        }
        // The failure count is already zero here, so an answer that ProcessTolkResponse rejects
        // leaves the last error standing without counting as a failed lookup.
        if (ProcessTolkResponse(text, false)) ClearLastError();
        m_peers->RetryIfPassiveNoNetwork();
        // The 401 branch of HandleFailure reads this confirmation to decide whether a refused
        // token is also marked expired.
        if (GetLookupVersion() == 2 && m_env.config) m_env.config->SetBearerTokenConfirmed();
        return true;
    }
    HandleFailure(error, status, errorText, failuresBefore);
    return true;
}

// Counts the failure, drops the geo information, then lets the network state choose the outcome.
// Only the connected state looks at the HTTP status, the override and the caches. Each path sets
// the result and then sets or clears the last error. The caller holds m_completionMutex.
void TolkComm::HandleFailure(int64_t error, uint16_t status, const std::string& text, uint32_t failuresBefore) {
    VEYRA_TRACE(logging::eLogError, "Tolk: downloader failed with error: %lld", static_cast<long long>(error));
    uint32_t n = 0;
    {
        std::unique_lock lock(m_failureMutex);
        n = ++m_failureCount;
    }
    (void)failuresBefore;
    if (m_env.config) m_env.config->SetGeoInfo(std::nullopt);
    const uint32_t limit = FailureLimit(UIntSetting("maxTolkFailuresBeforeDirect", 5));
    const util::NetworkState state = m_peers->GetNetworkState();
    const auto failed = util::MakeErrorCode(util::eTolkCommFailed);
    if (state == util::NetworkState::Connected) {
        if (status == 400) {
            std::string body;
            const auto ec = TraceErrorFromTolkResponse(body);
            std::shared_ptr<util::HttpCourierProxyInfo> proxy;
            if (auto courier = Courier()) {
                std::shared_lock lock(m_courierMutex);
                proxy = courier->GetProxyUsed();
            }
            // The empty body is tested separately because it yields no error code. A 400 with a
            // valid error response, or one received without a proxy, continues to the general
            // handling below.
            if (proxy && (body.empty() || ec)) {
                VEYRA_TRACE(logging::eLogNotice,
                            "Tolk: Proxy was used but response from Tolk was not a valid error response");
                {
                    std::unique_lock lock(m_failureMutex);
                    // Sets the count to the limit, whether it was lower or higher. With a limit of
                    // 5, a first failure of this kind moves the count from 1 to 5; the next
                    // failure has before = 5 and is a plain failure, and the one after it has
                    // before = 6 and reaches the caches.
                    m_failureCount = limit;
                    m_directAfter400 = true;
                }
                SetTolkResult(eTolkResultFailed);
                SetLastError(failed);
                WakeMonitor();
                return;
            }
        }
        // A refused token ends here, ahead of the override and the caches, though the failure has
        // been counted.
        if (status == 401 && GetLookupVersion() == 2) {
            std::string body;
            (void)TraceErrorFromTolkResponse(body);
            VEYRA_TRACE(logging::eLogInfo,
                        "Received a 401 with TolkV2, request bearer token again via agentEnrollment endpoint");
            if (m_env.config) {
                // A token that was confirmed earlier is just cleared; one never confirmed is also
                // marked expired, with the reason recorded.
                if (!m_env.config->IsBearerTokenConfirmed()) {
                    m_env.config->SetBearerTokenExpired(true);
                    TOLK_DIAG("New Bearer token for Tolkv2 failed");
                    m_env.config->SetTolkVersionReason("Using Tolkv1 (bad bearer token)");
                }
                m_env.config->UpdateBearerToken("");
            }
            SetTolkResult(eTolkResultFailed);
            SetLastError(failed);
            WakeMonitor();
            return;
        }
        TOLK_DIAG_AND_RESET("tolk-no-network", "Tolk failed (ec: %lld - %s)", static_cast<long long>(error),
                            text.empty() ? "NA" : text.c_str());
        VEYRA_TRACE(logging::eLogInfo, "Tolk: Setting TolkResult to veyra::eTolkResultFailed (result: %lld)",
                    static_cast<long long>(error));
        // The result is set once the fallbacks have decided, so that no reader sees a passing
        // "failed" before the override or a cache stands in.
        if (!Setting("dpOverride").empty()) {
            TOLK_DIAG_AND_RESET("tolk-no-network", "Tolk request failed but dpOverride is set, continue...");
            SetTolkResult(eTolkResultSuccess);
            ClearLastError();
            return;
        }
        // n counts this failure; the fallback applies from the failure after the direct attempt.
        const uint32_t before = n - 1;
        // With a limit of 5, before reaches 6 at the seventh failure in a row. The count is not
        // reset when a cache stands in, so later failures take this path again until a good answer
        // arrives.
        if (before >= limit + 1 && !BoolSetting("skipCachedDatapodsOnFailure", false)) {
            // Affects only the number in the diagnostic: with before = 6 it reports 5. The
            // subtraction cannot wrap, since before is at least limit + 1 here.
            const bool skipDirect = BoolSetting("skipDirectTolkAttempt", false);
            TOLK_DIAG_AND_RESET("tolk-no-network", "Tolk: trying to use cached CL after %u failures",
                                skipDirect ? before - 1 : before);
            SetTolkState(2, "Error retrieving connection information (" + std::to_string(error) + ")");
            TryToUseDRListCache();
            if (TryToUseConnectListCache()) {
                SetTolkResult(eTolkResultSuccess);
                ClearLastError();
                return;
            }
            SetTolkResult(eTolkResultNoConnectList);
            SetLastError(failed);
            return;
        }
        // Same threshold with the caches switched off: the result becomes "no connect list"
        // instead of a plain failure.
        if (before >= limit + 1) {
            VEYRA_TRACE(logging::eLogNotice, "Tolk: Skipping attempt to use cached CL");
            SetTolkResult(eTolkResultNoConnectList);
            SetLastError(failed);
            return;
        }
        SetTolkResult(eTolkResultFailed);
        SetLastError(failed);
        return;
    }
    // The override and the caches are not consulted without a connection, however high the count
    // has risen.
    if (state == util::NetworkState::Captive) {
        TOLK_DIAG("No network connectivity during Tolk check (captive network)");
        VEYRA_TRACE(logging::eLogInfo, "Tolk: Setting TolkResult to veyra::eTolkResultCaptiveNetwork");
        SetTolkResult(eTolkResultCaptiveNetwork);
        SetLastError(failed);
        return;
    }
    TOLK_DIAG_ONCE("tolk-no-network", "No active network connection");
    VEYRA_TRACE(logging::eLogInfo, "Tolk: Setting TolkResult to veyra::eTolkNoNetwork (networkState: %s)",
                util::NetworkStateName(state));
    SetTolkResult(eTolkNoNetwork);
    SetLastError(failed);
}

}  // namespace veyra
