// The component's object, its start and monitor, and the requests for the policy sources.
#include "veyra_us/bypass-component/BypassComponent.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <future>
#include <random>
#include <sstream>

#include "logging/TraceLog.h"
#include "util/clock_us/Ticker.h"
#include "util/httpclient_us/BaseHttpClient.h"
#include "util/netstate_us/NetworkState.h"
#include "util/preferences_us/Preferences.h"
#include "util/threading_us/ThreadGroup.h"
#include "veyra_us/bypass-component/BypassDiagnostics.h"
#include "veyra_us/tolk-comm/TolkResult.h"

namespace veyra {

using logging::eLogDebug;
using logging::eLogError;
using logging::eLogInfo;
using logging::eLogNotice;
using logging::eLogWarning;

namespace {

// Minutes used when "bypassCheck" is unset or is not a whole number that fits 32 bits. The
// constructor writes no diagnostic when the period ends up at this value.
constexpr uint32_t kDefaultCheckMinutes = 15;
// The floor keeps the period well above zero once the random offset is added: 3 * 60 - 60 still
// leaves 120 seconds. The constructor's diagnostic spells out the 3 in its text, so the two have
// to change together.
constexpr uint32_t kLowestCheckMinutes = 3;
// The first wait after a refused token; each further refusal doubles it up to the check period.
constexpr int64_t kFirstUnauthorizedBackoffSeconds = 30;

const char* YesNo(bool value) { return value ? "yes" : "no"; }

// Empty text stands for an unset key, so it yields the caller's default instead of false.
// "tamperProtection" stays on this way when the configuration says nothing about it.
bool TextToBool(const std::string& text, bool defaultValue) {
    if (text.empty()) return defaultValue;
    return util::StringToBool(text);
}

// A random offset in [-60, 60] seconds from a generator of the component's own.
int64_t RandomOffsetSeconds() {
    std::random_device device;
    std::mt19937 generator(device());
    return static_cast<int64_t>(std::uniform_int_distribution<int>(0, 120)(generator)) - 60;
}

// "host", "host:port", "[v6]" or "[v6]:port"; -1 for the protocol's default port.
void SplitHostAndPort(const std::string text, std::string& host, int32_t& port) {
    // The text parameter is a copy because GetBypassesJSON passes the same string as input and as
    // host. With a reference, shortening host below would alter the text that is still being
    // searched for the port.
    host = text;
    port = -1;
    std::string::size_type colon = std::string::npos;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos) return;
        // For "[::1]:8443" the bracket closes at index 4, host becomes "::1", and the colon at
        // index 5 leads to the digits "8443". Without a closing bracket the text has been left
        // whole as the host.
        host = text.substr(1, close - 1);
        if (close + 1 < text.size() && text[close + 1] == ':') colon = close + 1;
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        // Exactly one colon marks a port. A bare IPv6 address such as "fe80::1" has more than one,
        // so it stays whole and keeps port -1.
        colon = text.find(':');
        host = text.substr(0, colon);
    }
    if (colon == std::string::npos) return;
    // At most five digits pass the check below, so stol can neither overflow nor throw. For
    // "host:" or "host:abc" the port stays -1, although host has already lost its suffix.
    const std::string digits = text.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
        return;
    const long value = std::stol(digits);
    if (value > 0 && value < 65535) port = static_cast<int32_t>(value);
}

// The outcome of one request. After a timeout the response still holds its defaults, which say
// nothing about the transfer, so callers test timedOut before they look at error or status. The
// headers and body start as empty objects, not as null pointers.
struct FetchAnswer {
    bool timedOut = false;
    util::HttpResponse response;
    std::shared_ptr<util::HeaderMap> headers = std::make_shared<util::HeaderMap>();
    std::shared_ptr<std::string> body = std::make_shared<std::string>();
};

// Turns the asynchronous client into a blocking call: the request gets the shared header and body
// buffers to fill, and the calling thread waits on the future for at most the timeout.
// RunMonitor's thread is therefore held for up to one timeout per policy source.
FetchAnswer SendGet(util::HttpProtocol protocol, const std::string& host, int32_t port, const std::string& path,
                    const util::HeaderMap& headers, const std::shared_ptr<util::ThreadPool>& pool,
                    std::chrono::milliseconds timeout) {
    FetchAnswer answer;
    util::CourierHttpClient client(protocol, host, port, pool, util::GetDefaultTicker());
    std::future<util::HttpResponse> future = client(path, headers, answer.headers, answer.body);
    if (future.wait_for(timeout) != std::future_status::ready) {
        answer.timedOut = true;
        return answer;
    }
    try {
        answer.response = future.get();
    } catch (const std::future_error&) {
        // A promise dropped without a value becomes an ordinary ECANCELED error, so callers handle
        // it on the same path as a network failure. Exceptions of other types pass through to the
        // caller.
        answer.response.error = boost::system::error_code(ECANCELED, boost::system::generic_category());
    }
    return answer;
}

// The byte count of an answer, or the failure text of an empty one.
bool DescribeBody(const FetchAnswer& answer, std::string& size, std::string& failure) {
    const int64_t bytes =
        answer.response.bytesReceived > 0 ? answer.response.bytesReceived : static_cast<int64_t>(answer.body->size());
    if (bytes < 1) {
        failure = answer.body->empty() ? "Bypass lists download failed, responseBody is NULL"
                                       : "Bypass lists download failed, downloadSize is zero";
        return false;
    }
    size = std::to_string(bytes) + "B";
    return true;
}

}  // namespace

// The base gets a provisional period, which SetPeriod replaces below. The members that follow read
// m_env and not env, since env has been moved from by then; this relies on m_env being declared
// ahead of them in the class.
BypassComponent::BypassComponent(BypassComponentEnvironment env)
    : util::AutoMonitor("BypassComponent", std::chrono::minutes(15)),
      m_env(std::move(env)),
      m_peers(m_env.peers ? m_env.peers : std::make_shared<BypassPeers>()),
      m_threadPool(m_env.threadPool) {
    if (!m_threadPool) m_threadPool = std::make_shared<util::ThreadPool>("BypassComponent-requests", 1);
    m_configCoordinator = m_env.config;
    uint32_t minutes = UIntConfig("bypassCheck", kDefaultCheckMinutes);
    if (minutes < kLowestCheckMinutes) {
        BYPASS_DIAG("** bypassCheck value was too low, using 3 minutes");
        minutes = kLowestCheckMinutes;
    } else if (minutes != kDefaultCheckMinutes) {
        BYPASS_DIAG("** Using bypassCheck period of %lld minutes", static_cast<long long>(minutes));
    }
    // The offset spreads the agents' checks; it is drawn from a generator of the component's own, so
    // that the process's C library generator keeps its seed.
    m_periodSeconds = static_cast<int64_t>(minutes) * 60 + RandomOffsetSeconds();
    VEYRA_TRACE(eLogNotice, "Bypass lists check period: %lld seconds", static_cast<long long>(m_periodSeconds));
    SetPeriod(std::chrono::seconds(m_periodSeconds));
    // A set supplied by the environment replaces the built-in probe hosts entirely, even when it
    // is empty.
    if (m_env.probeHosts)
        m_probeHosts = *m_env.probeHosts;
    else
        util::AddCaptivePortalDetectionHosts(m_probeHosts);
    // Written directly and not through SetFullInterceptModeInPrefs: m_fullInterceptMode starts at
    // 0, the code for "NotConnected", so that method would take the value as already stored and
    // skip the write. A value left by an earlier run would then remain.
    if (m_peers->WriteInterceptModePref("NotConnected", false) == BypassPeers::eNoPreferences)
        VEYRA_TRACE(eLogError, "Unable to set pref for %s", kInterceptModePref);
}

// The stop belongs in this destructor, while the members that RunMonitor uses still exist and the
// override is still in place. By the time the base destructor runs, both are gone.
BypassComponent::~BypassComponent() { util::AutoMonitor::Stop(); }

// An empty value counts as unset, so a key cannot be blanked to override a non-empty default.
std::string BypassComponent::Config(const std::string& key, const std::string& defaultValue) {
    if (!m_env.config) return defaultValue;
    std::string value = m_env.config->GetConfig(key);
    return value.empty() ? defaultValue : value;
}

bool BypassComponent::BoolConfig(const std::string& key, bool defaultValue) {
    return TextToBool(Config(key), defaultValue);
}

// The whole text must be a number. "15m" stops after two characters and yields the default, and so
// does "-1", which stoull wraps to a value above the 32-bit limit. Text without leading digits and
// values too large for stoull throw, and end in the default as well.
uint32_t BypassComponent::UIntConfig(const std::string& key, uint32_t defaultValue) {
    const std::string text = Config(key);
    if (text.empty()) return defaultValue;
    try {
        size_t used = 0;
        const unsigned long long value = std::stoull(text, &used, 10);
        if (used != text.size() || value > 0xFFFFFFFFull) return defaultValue;
        return static_cast<uint32_t>(value);
    } catch (const std::exception&) {
        return defaultValue;
    }
}

// The steady clock has no fixed epoch, so these seconds are good only for comparing with each
// other. In return, a change of the system time neither shortens nor prolongs a backoff. The
// environment can supply its own clock instead.
int64_t BypassComponent::Now() {
    if (m_env.nowSeconds) return m_env.nowSeconds();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void BypassComponent::Startup(const std::string& staticBypassList) {
    if (!m_env.config) {
        VEYRA_TRACE(eLogError, "Error: Unable to get a pointer to the ConfigCoordinator singleton");
        return;
    }
    m_configCoordinator = m_env.config;
    // The cache object exists only from here on, and GetBypassesJSON dereferences it when it
    // stores an answer. It therefore has to be created before the monitor starts and before anyone
    // fetches lists directly.
    m_cache = std::make_unique<PolicyCache>(m_env.dataDirectory, *m_env.config);
    SetBypassListText(eStaticBypassList, staticBypassList);
    m_cache->RemoveLegacyCaches();
    // The cached document is the service's own policy, so it is not loaded while "bypassUrl" names
    // another source.
    if (Config("bypassUrl").empty()) {
        std::string cached;
        if (m_cache->LoadBypassListsFromCacheFile(cached)) {
            SetBypassListText(eTolkBypassList, cached);
            ParseBypassesJSON(true);
        } else {
            // Without a cached document there is nothing a 304 could refer to. Dropping the ETag
            // makes the next request unconditional, so the service answers with the full policy.
            m_env.config->SetConfig(PolicyCache::kEtagKey, "");
        }
    }
    // With startMonitor off, the static and cached lists are in place but no pass is scheduled
    // here; the caller drives the fetches.
    if (!m_env.startMonitor) return;
    util::AutoMonitor::Start();
    util::AutoMonitor::Trigger();
}

void BypassComponent::Stop() { util::AutoMonitor::Stop(); }

void BypassComponent::RequestBypassListCheck() {
    if (!util::IsCurrentThreadDetached() && IsRunning()) {
        Trigger();
        return;
    }
    VEYRA_TRACE(eLogWarning, "RequestBypassListCheck called but monitor is not running");
}

// Until this has been called, GetBypassesJSON sends nothing, because it does not know whether to
// go through the proxy. The lock is released before the trigger so that the pass, which takes the
// same mutex, does not find it still held here.
void BypassComponent::SetLookupProxyUsed(bool used) {
    {
        std::unique_lock lock(m_requestMutex);
        m_lookupProxyUsed = used;
    }
    Trigger();
}

void BypassComponent::ClearLookupProxyUsed() {
    // Resets to unknown, which is different from false: false lets requests go out without the
    // proxy, while unknown holds them back until the next lookup result.
    std::unique_lock lock(m_requestMutex);
    m_lookupProxyUsed.reset();
}

void BypassComponent::SetClientInfoResponse(const std::string& response) {
    std::unique_lock lock(m_clientInfoMutex);
    m_clientInfo = response;
}

// Without a stored ETag the next request carries no If-None-Match and gets the document itself
// instead of a 304. An ETag that is already empty is not written again.
void BypassComponent::ClearEtagIfSet() {
    if (!m_configCoordinator || m_configCoordinator->GetConfig(PolicyCache::kEtagKey).empty()) return;
    VEYRA_TRACE(eLogNotice, "Clearing etag");
    m_configCoordinator->SetConfig(PolicyCache::kEtagKey, "");
}

bool BypassComponent::RunMonitor(bool) {
    if (!m_peers->HasTolkComm()) {
        VEYRA_TRACE(eLogInfo, "Skipping bypasses check, couldn't get TolkComm");
        return true;
    }
    const int result = m_peers->GetTolkResult();
    if (result == eTolkResultPassive) {
        VEYRA_TRACE(eLogInfo, "Skipping bypasses check, agent is passive");
        return true;
    }
    if (result != eTolkResultSuccess) {
        VEYRA_TRACE(eLogInfo, "Skipping bypasses check based on Tolk result:%d", result);
        return true;
    }
    // Both results are taken before they are combined. Calling the two inside the condition would
    // skip the additional source whenever the main fetch brought something new.
    const bool fetched = FetchBypassLists();
    const bool additional = ProcessAdditionalBypassFromUrl();
    if (fetched || additional) {
        ParseBypassesJSON(false);
        if (m_peers->HasInterceptorComm()) m_peers->SendSetInterceptMode(BoolConfig("interceptMode", false));
    }
    // This stands outside the change check because the tunnel may have come up since the last pass
    // while the policy stayed the same. The flag is inverted: "interceptMode" false means full
    // interception, so true is passed and "Full" is written.
    if (m_peers->HasConnectionManager() && m_peers->IsTunnelConnected())
        SetFullInterceptModeInPrefs(!BoolConfig("interceptMode", false));
    return true;
}

// An empty answer covers a 304, a timeout, a refusal and a failure alike. In those cases the
// stored text is left alone and the policy in force stays.
bool BypassComponent::FetchBypassLists() {
    std::string text = GetBypassesJSON();
    if (text.empty()) return false;
    SetBypassListText(eTolkBypassList, std::move(text));
    return true;
}

int64_t BypassComponent::UnauthorizedBackoffRemaining() {
    std::lock_guard lock(m_unauthorizedMutex);
    const int64_t now = Now();
    return m_unauthorizedUntil > now ? m_unauthorizedUntil - now : 0;
}

void BypassComponent::NoteUnauthorized() {
    int64_t wait = kFirstUnauthorizedBackoffSeconds;
    {
        std::lock_guard lock(m_unauthorizedMutex);
        // With a period of 900 seconds, successive refusals wait 30, 60, 120, 240, 480 and then
        // 900 seconds, the last being 960 cut down to the period. The loop stops once the wait
        // reaches the period, so a long run of refusals cannot overflow it.
        for (uint32_t i = 0; i < m_unauthorizedCount && wait < m_periodSeconds; ++i) wait *= 2;
        wait = std::min(wait, std::max<int64_t>(m_periodSeconds, kFirstUnauthorizedBackoffSeconds));
        ++m_unauthorizedCount;
        m_unauthorizedUntil = Now() + wait;
    }
    // The next pass comes when the wait is over, not at once: a server that keeps refusing new
    // tokens is not asked in a loop.
    VEYRA_TRACE(eLogNotice, "Next routing policy request in %lld seconds", static_cast<long long>(wait));
    SetPeriod(std::chrono::seconds(wait));
}

void BypassComponent::ClearUnauthorized() {
    std::lock_guard lock(m_unauthorizedMutex);
    // Without earlier refusals the period is already the regular one, so ordinary successful
    // passes leave the monitor's timing untouched.
    if (m_unauthorizedCount == 0) return;
    m_unauthorizedCount = 0;
    m_unauthorizedUntil = 0;
    SetPeriod(std::chrono::seconds(m_periodSeconds));
}

// Works in stages: pick the server and token, let "bypassUrl" replace the target, build the
// headers, send, then sort the outcome. Text is returned only for a 200 answer whose document
// parsed; an empty string tells FetchBypassLists to change nothing.
std::string BypassComponent::GetBypassesJSON() {
    if (!m_configCoordinator) return {};
    std::string host = Config("tolkhost", m_env.defaultTolkHost);
    std::string etag = Config(PolicyCache::kEtagKey);
    std::string token;
    const bool skipCert = BoolConfig("skipVeyrCertValidation", false);
    const bool multipleUsers = BoolConfig("multipleConcurrentUsers", false);
    if (m_peers->HasTolkComm()) {
        host = m_peers->GetTolkHost();
        if (host.empty()) {
            VEYRA_TRACE(eLogInfo, "tolkHost is none,  skipping check for bypass.");
            return {};
        }
        token = m_peers->GetBearerToken();
    } else {
        VEYRA_TRACE(eLogWarning, "TolkComm creation failed, using tolkHost default value from config manager");
    }
    if (!token.empty() && skipCert) {
        // The token goes only to a server whose certificate was verified.
        VEYRA_TRACE(eLogWarning,
                    "skipVeyrCertValidation is set: the routing policy request goes without the bearer token");
        token.clear();
    }
    // The wait applies to requests with a token. It is checked here as well as through the
    // monitor's period, because SetLookupProxyUsed and RequestBypassListCheck can trigger a pass
    // before the wait is over.
    if (!token.empty() && UnauthorizedBackoffRemaining() > 0) {
        VEYRA_TRACE(eLogNotice, "Routing policy request waits %lld more seconds after a refused token",
                    static_cast<long long>(UnauthorizedBackoffRemaining()));
        return {};
    }
    const int version = token.empty() ? 1 : 2;
    std::ostringstream path;
    // Each prefix ends in "?" or "&", so that customerId can follow directly.
    path << (version == 2 ? "/tolk/rest/v2/agentRouting?" : "/tolk/rest/v1/bypassLookup?deviceType=Qm&");
    path << "customerId=" << UIntConfig("custID", 0xFFFFFFFF) << "&deviceId=" << Config("machineID") << "&os=macos";
    if (!BoolConfig("tamperProtection", true)) path << "&verboseLogging=true";
    path << "&features=upp,v6b";

    util::HttpProtocol protocol = util::HttpProtocol::https;
    std::string targetPath = path.str();
    int32_t port = -1;
    SplitHostAndPort(host, host, port);
    bool isOverride = false;
    const std::string bypassUrl = Config("bypassUrl");
    // The target variables already describe the default request. A URL that is malformed, missing
    // on disk or refused leaves them as they are, so the request then goes to the service as
    // usual.
    if (!bypassUrl.empty()) {
        util::HttpProtocol urlProtocol{};
        std::string urlHost, urlPath;
        uint16_t urlPort = 0;
        std::error_code ignored;
        if (const auto ec = util::ParseURL(bypassUrl, urlProtocol, urlHost, urlPort, urlPath)) {
            BYPASS_DIAG("** bypassUrl failed parsing with error %s, will use default bypass list",
                        ec.message().c_str());
        } else if (urlProtocol == util::HttpProtocol::file) {
            if (std::filesystem::exists(urlPath, ignored)) {
                protocol = urlProtocol;
                host.clear();
                port = -1;
                targetPath = urlPath;
                // The stored ETag was not issued for this file, so it is dropped from the request.
                etag.clear();
                isOverride = true;
                BYPASS_DIAG("** Reading bypasses from file: %s", urlPath.c_str());
            } else {
                BYPASS_DIAG("** bypassUrl set to path for file that does not exist - %s, will use default bypass list",
                            urlPath.c_str());
            }
        } else if (urlProtocol != util::HttpProtocol::https &&
                   !(urlProtocol == util::HttpProtocol::http && BoolConfig("allowPlainHttpBypassUrl", false))) {
            // The policy decides what leaves the tunnel: it is taken only over TLS.
            BYPASS_DIAG("** bypassUrl %s refused: only https is allowed, will use default bypass list",
                        util::RedactUrlCredentials(bypassUrl).c_str());
        } else {
            protocol = urlProtocol;
            host = urlHost;
            port = urlPort;
            targetPath = urlPath.empty() ? "/" : urlPath;
            etag.clear();
            isOverride = true;
            // The token is not sent in plain text. Clearing it also lowers effectiveVersion below,
            // so no Authorization header is added.
            if (protocol != util::HttpProtocol::https) token.clear();
            BYPASS_DIAG("** Downloading bypasses from %s", util::RedactUrlCredentials(bypassUrl).c_str());
        }
    }
    // Computed again because the override may have cleared the token since version was chosen.
    // From here on this value decides about the Authorization header, the token confirmation and
    // the handling of a 401.
    const int effectiveVersion = token.empty() ? 1 : version;

    util::HeaderMap headers;
    {
        std::unique_lock lock(m_requestMutex);
        if (!m_lookupProxyUsed) {
            VEYRA_TRACE(eLogNotice, "Not trying to download bypasses, waiting for Tolk result");
            return {};
        }
        if (!etag.empty()) headers["If-None-Match"] = etag;
        // Negated, since the header asks to ignore the proxy: a lookup that used the proxy gives
        // "no".
        headers[util::kIgnoreProxySettingsHeader] = YesNo(!*m_lookupProxyUsed);
        headers[util::kSkipCertValidationHeader] = YesNo(skipCert);
        headers[util::kMultipleConcurrentUsersHeader] = YesNo(multipleUsers);
        if (effectiveVersion == 2) {
            VEYRA_TRACE(eLogDebug, "Using bearer token for the agentRouting request");
            headers["Authorization"] = "Bearer " + token;
        }
        if (!multipleUsers) {
            // Taken while m_requestMutex is held. SetClientInfoResponse takes this mutex alone;
            // code that needs both has to keep this order, or two threads could block each other.
            std::shared_lock infoLock(m_clientInfoMutex);
            if (!m_clientInfo.empty()) {
                VEYRA_TRACE(eLogDebug, "Adding client UGI header: %s", m_clientInfo.c_str());
                headers["X-Veyr-Client-UGI"] = m_clientInfo;
            }
        }
        std::string tags;
        if (m_configCoordinator->GetDeviceTags(tags) && !tags.empty()) {
            VEYRA_TRACE(eLogDebug, "Adding device tags header: %s", tags.c_str());
            headers["X-Veyr-Client-Tags"] = tags;
        }
    }

    // Sent after the header block has released m_requestMutex, so SetLookupProxyUsed does not have
    // to wait for the length of a request.
    const FetchAnswer answer = SendGet(protocol, host, port, targetPath, headers, m_threadPool, m_env.requestTimeout);
    if (answer.timedOut) {
        VEYRA_TRACE(eLogWarning, "Bypass list request timed out");
        return {};
    }
    const util::HttpResponse& response = answer.response;
    std::string failure;
    if (!response.error && response.status == 200) {
        std::string size;
        if (DescribeBody(answer, size, failure)) {
            VEYRA_TRACE(eLogInfo, "Bypass lists received, %s", size.c_str());
            m_configCoordinator->SetBearerTokenExpired(false);
            if (effectiveVersion == 2) m_configCoordinator->SetBearerTokenConfirmed();
            // The answer shows that the server accepted the request, so the backoff ends even if
            // the document turns out not to parse.
            ClearUnauthorized();
            // A document that does not parse is not applied, not cached and its ETag is not kept:
            // the last good policy stays in force and the next request asks for a full document.
            MergedBypassLists probe;
            if (const auto error = ParseBypassListsJson(*answer.body, probe)) {
                VEYRA_TRACE(eLogWarning, "Bypass lists answer failed parsing, keeping the current policy (%d): %s",
                            error.value(), error.message().c_str());
                return {};
            }
            // An override document stays out of the cache. Startup loads the cache when
            // "bypassUrl" is empty, so a cached override would return as the policy after the
            // setting was removed.
            if (!isOverride) m_cache->WriteToCacheFile(*answer.body);
            const auto found = answer.headers->find("ETag");
            if (found != answer.headers->end()) {
                VEYRA_TRACE(eLogNotice, "Received ETag:%s", found->second.c_str());
                if (!found->second.empty()) m_configCoordinator->SetConfig(PolicyCache::kEtagKey, found->second);
            }
            return *answer.body;
        }
    } else if (response.status == 304) {
        VEYRA_TRACE(eLogInfo, "Received a 304 - bypass lists have not changed");
        // A 304 also means that the request was not refused, so it ends the backoff just as a 200
        // does.
        ClearUnauthorized();
        return {};
    } else if (effectiveVersion == 2 && response.status == 401) {
        VEYRA_TRACE(eLogInfo, "Received a 401 with TolkV2, request bearer token again via agentEnrollment endpoint");
        m_configCoordinator->UpdateBearerToken("");
        NoteUnauthorized();
        return {};
    } else {
        // A transport error takes precedence; otherwise the status is turned into an error code so
        // that both log alike. A 401 to a request without a token ends here too and starts no
        // backoff.
        const boost::system::error_code error =
            response.error ? response.error : util::MakeHttpResponseError(response.status);
        failure =
            "Bypass lists download failed with error: " + error.message() + "(" + std::to_string(error.value()) + ")";
    }
    VEYRA_TRACE(eLogWarning, "%s", failure.c_str());
    return {};
}

// The log line is returned instead of written, so that ProcessAdditionalBypassFromUrl can log it
// only when the text has changed and an unchanged source is not reported on each pass. This
// request carries no bearer token and no ETag.
std::string BypassComponent::GetAdditionalBypassesJSON(std::string& logLine) {
    logLine.clear();
    const std::string url = Config("additionalBypassUrl");
    if (url.empty()) return {};
    util::HttpProtocol protocol{};
    std::string host, path;
    uint16_t port = 0;
    if (const auto ec = util::ParseURL(url, protocol, host, port, path)) {
        BYPASS_DIAG("** additionalBypassUrl failed parsing with error %s", ec.message().c_str());
        return {};
    }
    std::error_code ignored;
    if (protocol == util::HttpProtocol::file) {
        if (!std::filesystem::exists(path, ignored)) {
            BYPASS_DIAG("** additionalBypassUrl set to path for file that does not exist - %s", path.c_str());
            return {};
        }
        logLine = "** Reading additional bypasses from file: " + path;
    } else if (protocol != util::HttpProtocol::https &&
               !(protocol == util::HttpProtocol::http && BoolConfig("allowPlainHttpBypassUrl", false))) {
        BYPASS_DIAG("** additionalBypassUrl %s refused: only https is allowed",
                    util::RedactUrlCredentials(url).c_str());
        return {};
    } else {
        logLine = "** Downloading additional bypasses from " + util::RedactUrlCredentials(url);
    }
    util::HeaderMap headers;
    headers[util::kIgnoreProxySettingsHeader] = YesNo(BoolConfig("ignoreProxySettings", false));
    headers[util::kMultipleConcurrentUsersHeader] = YesNo(BoolConfig("multipleConcurrentUsers", false));
    // A file source goes through the same client as a download, with -1 in place of a port, and it
    // too has to come back with status 200.
    const FetchAnswer answer = SendGet(protocol, host, protocol == util::HttpProtocol::file ? -1 : port,
                                       path.empty() ? "/" : path, headers, m_threadPool, m_env.requestTimeout);
    if (answer.timedOut) {
        VEYRA_TRACE(eLogWarning, "Additional Bypass list request timed out");
        return {};
    }
    const util::HttpResponse& response = answer.response;
    if (response.error || response.status != 200) {
        const boost::system::error_code error =
            response.error ? response.error : util::MakeHttpResponseError(response.status);
        BYPASS_DIAG("Additional bypass lists download failed with error: %s(%d)", error.message().c_str(),
                    error.value());
        return {};
    }
    std::string size, failure;
    if (!DescribeBody(answer, size, failure)) {
        BYPASS_DIAG("%s", failure.c_str());
        return {};
    }
    VEYRA_TRACE(eLogInfo, "Additional bypass lists received, %s", size.c_str());
    return *answer.body;
}

bool BypassComponent::ProcessAdditionalBypassFromUrl() {
    std::string logLine;
    std::string text = GetAdditionalBypassesJSON(logLine);
    // There is no ETag for this source, so comparing the full text is what detects a change.
    // Removing "additionalBypassUrl" yields empty text, which differs from a stored list and so
    // has the policy applied again without it.
    if (text == GetBypassListText(eAdditionalBypassList)) {
        VEYRA_TRACE(eLogInfo, "additional bypass lists have not changed");
        return false;
    }
    SetBypassListText(eAdditionalBypassList, std::move(text));
    if (!logLine.empty()) BYPASS_DIAG("%s", logLine.c_str());
    return true;
}

void BypassComponent::SetFullInterceptModeInPrefs(std::optional<bool> value) {
    // Folds the three states into one integer that fits the atomic: unset is 0, false is 1 and
    // true is 2.
    const int encoded = value ? (*value ? 2 : 1) : 0;
    if (m_fullInterceptMode.load() == encoded) {
        VEYRA_TRACE(eLogWarning, "Value is same as stored value ");
        return;
    }
    const char* text = !value ? "NotConnected" : (*value ? "Full" : "Selective");
    switch (m_peers->WriteInterceptModePref(text, true)) {
        case BypassPeers::ePrefWritten:
            // Stored only after a successful write. After a failure the old code remains, so the
            // next call with the same value tries again instead of being skipped as unchanged.
            m_fullInterceptMode.store(encoded);
            break;
        case BypassPeers::eNoPreferences:
            VEYRA_TRACE(eLogError, "Unable to set pref for %s", kInterceptModePref);
            break;
        case BypassPeers::ePrefSetFailed:
            VEYRA_TRACE(eLogError, "SetPref failed for %s", kInterceptModePref);
            break;
    }
}

}  // namespace veyra
