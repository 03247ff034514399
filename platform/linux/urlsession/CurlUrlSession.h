#pragma once
// URL sessions on libcurl. Each session has a worker thread of its own that runs its tasks one
// after the other and calls the delegate (the session's serial delegate queue); the session owns
// that thread and waits for it when it is destroyed. Proxies come from
// the system proxy settings (PAC evaluated per request) unless the configuration says otherwise.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "pac/PacEvaluator.h"
#include "proxy/SystemProxySettings.h"
#include "urlsession/UrlSession.h"

namespace veyra::platform {

class CurlUrlSessionFactory final : public UrlSessionFactory {
public:
    struct Options {
        std::string trustedRootsFile;  // PEM roots used instead of the system trust store (empty: system)
        size_t maxBufferedBodyBytes = 64 * 1024 * 1024;  // data and upload tasks
        std::chrono::milliseconds pacTimeLimit = std::chrono::seconds(10);
        int maxRedirections = 16;
        // Told about every worker thread a session starts (the agent announces its threads).
        std::function<void(const std::thread&)> threadStarted;
    };

    CurlUrlSessionFactory(std::shared_ptr<SystemProxySettings> proxySettings, std::shared_ptr<PacEvaluator> pac);
    CurlUrlSessionFactory(std::shared_ptr<SystemProxySettings> proxySettings, std::shared_ptr<PacEvaluator> pac,
                          Options options);

    std::shared_ptr<UrlSession> Create(const UrlSessionConfiguration& configuration,
                                       std::shared_ptr<UrlSessionDelegate> delegate) override;

private:
    std::shared_ptr<SystemProxySettings> m_proxySettings;
    std::shared_ptr<PacEvaluator> m_pac;
    Options m_options;
};

// Waits until the worker threads of all sessions of the process have ended; false when the time
// ran out first. Tests call it before they drop what the delegates use.
bool WaitForUrlSessionWorkers(std::chrono::milliseconds limit);

// The proxy for curl ("" for a direct connection, "http://h:p" or "socks5h://h:p") that the
// configuration selects for a URL: the first usable entry, PAC answers included.
// A set cancel flag ends a running PAC evaluation (a direct connection is then given).
std::string SelectProxyForUrl(const std::optional<SystemProxyConfig>& config, const std::string& url, PacEvaluator& pac,
                              std::chrono::milliseconds pacTimeLimit, const std::atomic<bool>* cancelled = nullptr);

}  // namespace veyra::platform
