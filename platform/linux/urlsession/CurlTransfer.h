#pragma once
// One task of a libcurl URL session, run to its end on the session's worker thread.

#include <atomic>
#include <optional>
#include <string>

#include "linux/urlsession/CurlUrlSession.h"

namespace veyra::platform::curlsession {

struct TransferSettings {
    UrlSessionConfiguration configuration;
    CurlUrlSessionFactory::Options options;
    std::shared_ptr<SystemProxySettings> proxySettings;
    std::shared_ptr<PacEvaluator> pac;
};

// Runs the task, calling the delegate for each event and DidComplete once at the end. The cancel
// flag is watched throughout; when it is set the task completes with kUrlErrorCancelled.
void RunTransfer(const TransferSettings& settings, const UrlTaskRequest& task, UrlSessionDelegate& delegate,
                 const std::atomic<bool>& cancelled);

// The delegate-facing error of a libcurl result.
UrlTaskError MapCurlError(int curlCode, const std::string& detail);

}  // namespace veyra::platform::curlsession
