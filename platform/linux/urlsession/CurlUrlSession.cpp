/*
 * Provides URL sessions that run their tasks one after another on a worker thread, and picks the
 * proxy for a request. StartTask and InvalidateAndCancel change the shared SessionState under its
 * lock and start a worker when none runs; Worker takes tasks from the queue, hands each to
 * RunTransfer without the lock, and ends when the queue is empty. Invalidation sets the cancel
 * flag, lets queued tasks complete as cancelled and then releases the delegate. A process-wide
 * Workers record counts running workers and keeps the threads that their sessions could not join.
 */
#include "linux/urlsession/CurlUrlSession.h"

#include <curl/curl.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "linux/urlsession/CurlTransfer.h"

namespace veyra::platform {

namespace {

// The count of running workers, and the threads of sessions that were dropped on their own
// worker (it cannot wait for itself): those are joined by the next session that ends on another
// thread, by WaitForUrlSessionWorkers and at the latest when the process exits. Never destroyed,
// so that a worker ending late never meets a destroyed condition.
struct Workers {
    // Guards count and orphans. Where a session's lock is held as well, that one is taken first.
    std::mutex mutex;
    std::condition_variable done;
    int count = 0;
    std::vector<std::thread> orphans;
};
Workers& GetWorkers() {
    static Workers* workers = new Workers;
    return *workers;
}

void JoinOrphans() {
    std::vector<std::thread> orphans;
    {
        // The list is taken out under the lock but joined without it: an ending worker needs this
        // lock to lower the count, so joining while holding it could block both for good.
        std::lock_guard lock(GetWorkers().mutex);
        orphans.swap(GetWorkers().orphans);
    }
    for (auto& thread : orphans) {
        // A thread cannot join itself, so its entry goes back for a later caller on another
        // thread.
        if (thread.get_id() == std::this_thread::get_id()) {
            std::lock_guard lock(GetWorkers().mutex);
            GetWorkers().orphans.push_back(std::move(thread));
        } else {
            thread.join();
        }
    }
}

// The destructor runs among those of the static objects at process exit. It can still use the
// Workers record, which is never destroyed.
struct OrphanJoiner {
    ~OrphanJoiner() { JoinOrphans(); }
} g_orphanJoiner;

// The session and its worker each hold a reference, so the worker can finish after the session
// object is gone. The mutex guards the fields except settings, which do not change after Create,
// and cancelled, which is atomic because RunTransfer reads it without the lock.
struct SessionState {
    curlsession::TransferSettings settings;
    std::mutex mutex;
    std::shared_ptr<UrlSessionDelegate> delegate;  // released once the session is invalid
    std::deque<UrlTaskRequest> tasks;
    std::string description;
    bool running = false;
    bool invalidated = false;
    std::atomic<bool> cancelled{false};
    std::thread worker;  // the current or last worker; joined before the next starts and at the end
};

// Tasks still queued at invalidation are not thrown away: RunTransfer sees the cancel flag and
// reports each as cancelled. With two tasks waiting, the delegate gets two DidComplete calls and
// then one DidBecomeInvalid.
void Worker(std::shared_ptr<SessionState> state) {
    for (;;) {
        UrlTaskRequest task;
        std::shared_ptr<UrlSessionDelegate> delegate;
        {
            std::unique_lock lock(state->mutex);
            delegate = state->delegate;
            if (state->tasks.empty() || !delegate) {
                if (state->invalidated && delegate) {
                    // The lock is let go for the call, because the delegate may use the session
                    // from it and the mutex is not recursive. No task can slip in meanwhile, since
                    // StartTask refuses once invalidated is set.
                    lock.unlock();
                    delegate->DidBecomeInvalid(std::nullopt);
                    lock.lock();
                    // The session lets go of its delegate once it is invalid.
                    std::shared_ptr<UrlSessionDelegate> released = std::move(state->delegate);
                    state->running = false;
                    lock.unlock();
                    // Released without the lock: this may destroy the delegate, and if that drops
                    // the session, the session's destructor takes the same lock.
                    released.reset();
                    delegate.reset();
                } else {
                    // Cleared under the same lock that saw the empty queue. A StartTask that comes
                    // next finds no running worker and starts one, so its task is not left behind.
                    state->running = false;
                    lock.unlock();
                    delegate.reset();
                }
                break;
            }
            task = std::move(state->tasks.front());
            state->tasks.pop_front();
        }
        // Runs without the lock, so that tasks can be added and the session invalidated during a
        // transfer.
        curlsession::RunTransfer(state->settings, task, *delegate, state->cancelled);
    }
    // The loop has ended and the session's lock is not taken again from here, which is why
    // EnsureWorker can join this thread while holding that lock.
    std::lock_guard lock(GetWorkers().mutex);
    --GetWorkers().count;
    GetWorkers().done.notify_all();
}

// Starts the worker unless it runs; the caller holds the state's lock.
void EnsureWorker(const std::shared_ptr<SessionState>& state) {
    if (state->running) return;
    // The last worker has left its loop: it ends without touching the session again.
    if (state->worker.joinable()) state->worker.join();
    state->running = true;
    {
        // Counted before the thread exists; otherwise the worker could lower the count first, or
        // WaitForUrlSessionWorkers could see 0 while a worker is starting.
        std::lock_guard lock(GetWorkers().mutex);
        ++GetWorkers().count;
    }
    state->worker = std::thread(Worker, state);
    // The callback runs with the session's lock held, so it must not call back into the session.
    if (state->settings.options.threadStarted) state->settings.options.threadStarted(state->worker);
}

class CurlUrlSession final : public UrlSession {
public:
    explicit CurlUrlSession(std::shared_ptr<SessionState> state) : m_state(std::move(state)) {}
    ~CurlUrlSession() override {
        // Starts a worker if none runs, so that the delegate of a session that never had a task
        // still gets DidBecomeInvalid.
        InvalidateAndCancel();
        std::thread worker;
        {
            // Only the move happens under the lock. The worker needs the lock to finish, so
            // joining while holding it would block both.
            std::lock_guard lock(m_state->mutex);
            worker = std::move(m_state->worker);
        }
        if (!worker.joinable()) return;
        // A cancelled task ends within about 50 ms. Dropped from its own delegate call, the
        // session cannot wait for the thread it runs on: that thread ends after this call and
        // is joined later.
        if (worker.get_id() == std::this_thread::get_id()) {
            std::lock_guard lock(GetWorkers().mutex);
            GetWorkers().orphans.push_back(std::move(worker));
            return;
        }
        worker.join();
        JoinOrphans();
    }

    void SetDescription(const std::string& description) override {
        std::lock_guard lock(m_state->mutex);
        m_state->description = description;
    }
    std::string Description() const override {
        std::lock_guard lock(m_state->mutex);
        return m_state->description;
    }
    bool StartTask(const UrlTaskRequest& request) override {
        std::lock_guard lock(m_state->mutex);
        // False means that the request was not queued and the delegate will hear nothing of it.
        if (m_state->invalidated) return false;
        m_state->tasks.push_back(request);
        EnsureWorker(m_state);
        return true;
    }
    void InvalidateAndCancel() override {
        std::lock_guard lock(m_state->mutex);
        // A repeated call does nothing, so the destructor can call this after an explicit
        // invalidation without a second DidBecomeInvalid.
        if (m_state->invalidated) return;
        m_state->invalidated = true;
        // Never cleared again: it stops the running transfer and also those still queued.
        m_state->cancelled = true;
        EnsureWorker(m_state);
    }

private:
    std::shared_ptr<SessionState> m_state;
};

// A host with a colon in it, an IPv6 address, is put in brackets to keep its colons apart from the
// port's: a::b with port 8080 gives [a::b]:8080 after the scheme.
std::string ProxyText(const ProxyListEntry& entry, const char* scheme) {
    return std::string(scheme) + "://" +
           (entry.host.find(':') != std::string::npos ? "[" + entry.host + "]" : entry.host) + ":" +
           std::to_string(static_cast<uint16_t>(static_cast<int64_t>(entry.port)));
}

}  // namespace

// Returns the proxy in the form CURLOPT_PROXY takes, or an empty string for a direct connection.
// The first entry that is not skipped decides; later ones are not kept as a fallback for a proxy
// that cannot be reached.
std::string SelectProxyForUrl(const std::optional<SystemProxyConfig>& config, const std::string& url, PacEvaluator& pac,
                              std::chrono::milliseconds pacTimeLimit, const std::atomic<bool>* cancelled) {
    if (!config) return {};
    for (const auto& entry : ProxiesForUrl(*config, url)) {
        switch (entry.type) {
            case ProxyType::kNone:
                return {};
            case ProxyType::kHTTP:
            case ProxyType::kHTTPS:
                // Entries of both types are spoken to in plain HTTP, unlike a PAC answer of type
                // kHTTPS below.
                return ProxyText(entry, "http");
            case ProxyType::kSOCKS:
                // With socks5h the proxy resolves the host name, not this machine.
                return ProxyText(entry, "socks5h");
            case ProxyType::kAutoConfigurationURL: {
                const auto evaluation =
                    pac.FindProxyForUrlUntilCancelled(entry.autoConfigUrl, url, pacTimeLimit, cancelled);
                if (evaluation.outcome != PacEvaluation::Outcome::kOk) return {};  // an unusable PAC: direct
                // PAC answers are tried in order: the first usable one wins.
                for (const auto& answer : ParsePacResult(evaluation.result)) {
                    // A direct answer ends the search even when proxies follow it in the list.
                    if (answer.type == ProxyType::kNone) return {};
                    if (answer.type == ProxyType::kHTTP) return ProxyText(answer, "http");
                    // "HTTPS host:port" names a proxy spoken to over TLS, never in plain text.
                    if (answer.type == ProxyType::kHTTPS) return ProxyText(answer, "https");
                }
                return {};
            }
            case ProxyType::kAutoConfigurationJavaScript:
                // This type is not evaluated here; the next entry gets its turn.
                continue;
        }
    }
    return {};
}

CurlUrlSessionFactory::CurlUrlSessionFactory(std::shared_ptr<SystemProxySettings> proxySettings,
                                             std::shared_ptr<PacEvaluator> pac)
    : CurlUrlSessionFactory(std::move(proxySettings), std::move(pac), Options{}) {}

CurlUrlSessionFactory::CurlUrlSessionFactory(std::shared_ptr<SystemProxySettings> proxySettings,
                                             std::shared_ptr<PacEvaluator> pac, Options options)
    : m_proxySettings(std::move(proxySettings)), m_pac(std::move(pac)), m_options(std::move(options)) {
    // The flag is shared by all factories, so libcurl's global set-up runs once in the process,
    // before a session of any factory can use it.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::shared_ptr<UrlSession> CurlUrlSessionFactory::Create(const UrlSessionConfiguration& configuration,
                                                          std::shared_ptr<UrlSessionDelegate> delegate) {
    auto state = std::make_shared<SessionState>();
    // The configuration and options are copied, while the proxy settings and the evaluator are
    // shared with the factory's other sessions. No thread starts here; the first StartTask or the
    // invalidation does that.
    state->settings = curlsession::TransferSettings{configuration, m_options, m_proxySettings, m_pac};
    state->delegate = std::move(delegate);
    return std::make_shared<CurlUrlSession>(std::move(state));
}

bool WaitForUrlSessionWorkers(std::chrono::milliseconds limit) {
    {
        std::unique_lock lock(GetWorkers().mutex);
        // The wait gives up the lock, so that workers can lower the count meanwhile. On a time-out
        // the orphans stay listed for a later join.
        if (!GetWorkers().done.wait_for(lock, limit, [] { return GetWorkers().count == 0; })) return false;
    }
    // The limit covers only the wait above. With the count at 0 the workers have left their loops,
    // so these joins are short.
    JoinOrphans();
    return true;
}

std::string LocalizedStringForStatusCode(int status) {
    static const std::map<int, const char*> kPhrases = {{100, "continue"},
                                                        {101, "switching protocols"},
                                                        {200, "no error"},
                                                        {201, "created"},
                                                        {202, "accepted"},
                                                        {203, "non-authoritative information"},
                                                        {204, "no content"},
                                                        {205, "reset content"},
                                                        {206, "partial content"},
                                                        {300, "multiple choices"},
                                                        {301, "moved permanently"},
                                                        {302, "found"},
                                                        {303, "see other"},
                                                        {304, "not modified"},
                                                        {305, "needs proxy"},
                                                        {307, "redirected"},
                                                        {308, "redirected"},
                                                        {400, "bad request"},
                                                        {401, "unauthorized"},
                                                        {402, "payment required"},
                                                        {403, "forbidden"},
                                                        {404, "not found"},
                                                        {405, "method not allowed"},
                                                        {406, "unacceptable"},
                                                        {407, "proxy authentication required"},
                                                        {408, "request timed out"},
                                                        {409, "conflict"},
                                                        {410, "no longer exists"},
                                                        {411, "length required"},
                                                        {412, "precondition failed"},
                                                        {413, "request too large"},
                                                        {414, "requested URL too long"},
                                                        {415, "unsupported media type"},
                                                        {429, "too many requests"},
                                                        {500, "internal server error"},
                                                        {501, "unimplemented"},
                                                        {502, "bad gateway"},
                                                        {503, "service unavailable"},
                                                        {504, "gateway timed out"},
                                                        {505, "unsupported version"}};
    // An exact entry comes first, then the class of the code: 404 gives "not found", 418 "client
    // error" and 299 "success". A code below 200 without an entry, such as 102, and one from 600
    // up give "unknown".
    const auto found = kPhrases.find(status);
    if (found != kPhrases.end()) return found->second;
    if (status >= 200 && status < 300) return "success";
    if (status >= 300 && status < 400) return "redirected";
    if (status >= 400 && status < 500) return "client error";
    if (status >= 500 && status < 600) return "server error";
    return "unknown";
}

std::shared_ptr<UrlSessionFactory> CreateMachineUrlSessionFactory(std::shared_ptr<SystemProxySettings> proxySettings,
                                                                  std::shared_ptr<PacEvaluator> pac,
                                                                  MachineUrlSessionOptions options) {
    // Only the roots file and the thread callback are carried over; the other options, such as the
    // redirect and body limits, keep their defaults.
    CurlUrlSessionFactory::Options curlOptions;
    curlOptions.trustedRootsFile = std::move(options.trustedRootsFile);
    curlOptions.threadStarted = std::move(options.threadStarted);
    return std::make_shared<CurlUrlSessionFactory>(std::move(proxySettings), std::move(pac), std::move(curlOptions));
}

}  // namespace veyra::platform
