// Which proxy the system configuration selects for a courier's finished request, PAC included.
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <thread>

#include "logging/TraceLog.h"
#include "pac/PacEvaluator.h"
#include "proxy/SystemProxySettings.h"
#include "util/http-courier_us_apl/HttpCourier_apl.h"
#include "util/threading_us/ThreadGroup.h"

namespace veyra::util {

namespace {

// One PAC evaluation; lives for one LoadProxyUsed call.
struct PacParser {
    std::string pacUrl;
    std::string targetUrl;
    std::shared_ptr<platform::PacEvaluator> evaluator;
    // Shared with the courier, whose Reset sets it. Holding a reference keeps this request's flag
    // valid after a later request has replaced the courier's.
    std::shared_ptr<std::atomic<bool>> cancelled;
    // Stays empty when the script answers DIRECT, and also when the evaluation fails, times out or
    // is cancelled.
    std::shared_ptr<HttpCourierProxyInfo> result;
    // In seconds.
    double timeout = 0;
    // Guarded by lock; tells the real end of the evaluation from a spurious wake-up.
    bool done = false;
    std::mutex lock;
    std::condition_variable_any doneCondition;
    std::thread thread;
};

// The port as a whole number; a value that is not one is reported and its low 16 bits used.
uint16_t ReadPort(double value, const char* prefix) {
    // The cast drops any fraction, and the comparison finds that out: 3128.0 gives 3128 and
    // matches, while 3128.5 also gives 3128 but differs, so it is traced and 3128 is returned.
    const auto port = static_cast<long long>(value);
    if (static_cast<double>(port) != value) {
        if (prefix)
            VEYRA_TRACE(logging::eLogError, "%s Port number %lld for proxy might not be correct, conversion was lossy",
                        prefix, port);
        else
            VEYRA_TRACE(logging::eLogError, "Port number %lld for proxy might not be correct, conversion was lossy",
                        port);
    }
    return static_cast<uint16_t>(port);
}

// Reads the PAC answer. Entries are taken in order and the first usable one decides: a proxy
// (PROXY, HTTP, HTTPS) becomes the result, DIRECT leaves it empty; SOCKS entries are passed over.
void ParsePACUrl(PacParser& parser, const std::vector<platform::ProxyListEntry>& list) {
    // With SOCKS, then HTTP p:3128, then DIRECT, the first entry is stepped over, the second is
    // stored and the loop ends. A list without a usable entry leaves the result empty, the same as
    // DIRECT.
    for (const auto& entry : list) {
        VEYRA_TRACE(logging::eLogInfo, "CFType = %d", platform::ProxyEntryTypeId(entry));
        if (entry.type == platform::ProxyType::kNone) break;
        if (entry.type == platform::ProxyType::kHTTP || entry.type == platform::ProxyType::kHTTPS) {
            parser.result =
                std::make_shared<HttpCourierProxyInfo>(HttpCourierProxyInfo{entry.host, ReadPort(entry.port, nullptr)});
            VEYRA_TRACE(logging::eLogNotice, "Getting system proxy from PAC generated proxy: %s:%d",
                        parser.result->host.c_str(), parser.result->port);
            break;
        }
    }
}

// An evaluation error is traced and leaves the result empty, so a caller of WaitForParser cannot
// tell it from DIRECT.
void ParsePACUrl_cb(PacParser* parser, const platform::PacEvaluation& evaluation) {
    if (!parser) {
        VEYRA_TRACE(logging::eLogCritical, "PacParser context was NULL");
        return;
    }
    if (evaluation.outcome == platform::PacEvaluation::Outcome::kOk) {
        ParsePACUrl(*parser, platform::ParsePacResult(evaluation.result));
    } else {
        VEYRA_TRACE(logging::eLogError, "Proxy auto config error: %s", evaluation.error.c_str());
    }
}

// Body of the parser thread. Timeouts and errors end in done being set just as answers do, because
// WaitForParser has no time limit of its own and relies on this one.
void RunParser(PacParser& parser) {
    // A timeout of 10 seconds becomes 10000 milliseconds.
    const auto limit = std::chrono::milliseconds(static_cast<int64_t>(parser.timeout * 1000));
    const auto evaluation =
        parser.evaluator->FindProxyForUrlUntilCancelled(parser.pacUrl, parser.targetUrl, limit, parser.cancelled.get());
    if (evaluation.outcome == platform::PacEvaluation::Outcome::kTimedOut)
        VEYRA_TRACE(logging::eLogWarning, "PacParser has timed out on %s", parser.pacUrl.c_str());
    else
        ParsePACUrl_cb(&parser, evaluation);
    {
        // done changes under the lock so that the waiter cannot test it, miss the notification and
        // then sleep. The result is written earlier, so it is ready by the time done is seen.
        std::lock_guard guard(parser.lock);
        parser.done = true;
    }
    parser.doneCondition.notify_all();
}

std::shared_ptr<HttpCourierProxyInfo> WaitForParser(PacParser& parser, unsigned seconds) {
    parser.timeout = seconds;
    parser.done = false;
    // The thread works on the caller's object by reference, so parser has to stay alive until the
    // join below.
    parser.thread = std::thread([&parser] { RunParser(parser); });
    LogThread(parser.thread, "PacParser");
    for (;;) {
        std::unique_lock guard(parser.lock);
        // Testing done first covers an evaluation that ended before this point, and the loop
        // covers a wake-up with done still false. The guard is released at the end of each round,
        // so it is not held during the join.
        if (!parser.done) parser.doneCondition.wait(guard);
        VEYRA_TRACE(logging::eLogInfo, "PacParser wait signaled to continue, parser done = %d", parser.done ? 1 : 0);
        if (parser.done) break;
    }
    parser.thread.join();
    return parser.result;
}

}  // namespace

// Fills m_proxyUsed once for the current request, for GetProxyUsed to return. It walks the proxies
// the system settings give for the URL and lets the first PAC, HTTP or HTTPS entry decide. It
// takes m_sessionLock itself, so the caller must not hold it, and it can block while a PAC script
// is evaluated.
void LoadProxyUsed(HttpCourier_apl& courier) {
    const std::string tag = courier.GetRequestTag();
    if (courier.m_ignoreProxySettings.load()) {
        VEYRA_TRACE(logging::eLogInfo, "%s Did not use proxy for this request", tag.c_str());
        return;
    }
    std::unique_lock lock(courier.m_sessionLock);
    // Reset clears the URL and takes the session, so a cancelled request ends here. BeginRequest
    // clears m_proxyChecked, which opens the check again for the next request.
    if (!courier.m_session || courier.m_proxyChecked || !courier.m_requestUrl) {
        if (!courier.m_requestUrl)
            VEYRA_TRACE(logging::eLogError, "%s URL has not been set", tag.c_str());
        else if (courier.m_proxyChecked)
            VEYRA_TRACE(logging::eLogError, "%s Already checked the proxy that was used", tag.c_str());
        else
            VEYRA_TRACE(logging::eLogError, "%s Cannot check proxy information - session has been destroyed",
                        tag.c_str());
        return;
    }
    if (const auto settings = courier.m_platform.proxySettings->Copy()) {
        // A copy, because the lock is released during a PAC evaluation and Reset may clear
        // m_requestUrl in the meantime.
        const std::string url = *courier.m_requestUrl;
        for (const auto& entry : platform::ProxiesForUrl(*settings, url)) {
            VEYRA_TRACE(logging::eLogInfo, "CFType = %d", platform::ProxyEntryTypeId(entry));
            VEYRA_TRACE(logging::eLogInfo, "Testing ProxyType: %s", platform::ProxyTypeText(entry.type));
            if (entry.type == platform::ProxyType::kAutoConfigurationURL) {
                VEYRA_TRACE(logging::eLogNotice, "%s Evaluating PAC: %s", tag.c_str(), entry.autoConfigUrl.c_str());
                PacParser parser;
                parser.pacUrl = entry.autoConfigUrl;
                parser.targetUrl = url;
                // The request's own evaluations: the script fetched for the transfer serves here too.
                parser.evaluator = courier.m_requestPac ? courier.m_requestPac : courier.m_platform.pacEvaluator;
                parser.cancelled = courier.m_requestCancelled;
                // A cancel (which takes the session lock) must not wait for the evaluation.
                lock.unlock();
                auto used = WaitForParser(parser, 10);
                // m_proxyUsed and m_proxyChecked belong to the session lock, so it is taken again
                // before they are written.
                lock.lock();
                courier.m_proxyUsed = std::move(used);
                courier.m_proxyChecked = true;
                if (courier.m_proxyUsed)
                    VEYRA_TRACE(logging::eLogInfo, "%s Got proxy (from PAC) connection %s:%d", tag.c_str(),
                                courier.m_proxyUsed->host.c_str(), courier.m_proxyUsed->port);
                else
                    VEYRA_TRACE(logging::eLogInfo, "%s Got DIRECT (from PAC) for %s", tag.c_str(),
                                RedactUrlCredentials(url).c_str());
                // The script's answer is final even when it is DIRECT; later entries are not
                // tried.
                break;
            }
            if (entry.type == platform::ProxyType::kHTTP || entry.type == platform::ProxyType::kHTTPS) {
                courier.m_proxyUsed = std::make_shared<HttpCourierProxyInfo>(
                    HttpCourierProxyInfo{entry.host, ReadPort(entry.port, tag.c_str())});
                courier.m_proxyChecked = true;
                VEYRA_TRACE(logging::eLogInfo, "%s Got proxy connection %s:%d", tag.c_str(),
                            courier.m_proxyUsed->host.c_str(), courier.m_proxyUsed->port);
                break;
            }
        }
    }
    if (!courier.m_proxyUsed) VEYRA_TRACE(logging::eLogInfo, "%s Did not use proxy for this request", tag.c_str());
    // Also set when there were no settings or no entry that decides, so that GetProxyUsed takes an
    // empty result as the answer and not as a missing check.
    courier.m_proxyChecked = true;
}

// After a check, null means that no proxy was found; before one it means nothing is known, which
// the trace points out. The caller's shared pointer stays valid when the next request resets
// m_proxyUsed.
std::shared_ptr<HttpCourierProxyInfo> HttpCourier_apl::GetProxyUsed() {
    std::lock_guard lock(m_sessionLock);
    if (!m_proxyChecked)
        VEYRA_TRACE(logging::eLogCritical,
                    "%s Invalid state calling GetProxyUsed - make sure you have completed a request first",
                    m_courierTag.c_str());
    return m_proxyUsed;
}

}  // namespace veyra::util
