#pragma once
// Runs a proxy auto-configuration (PAC) script's FindProxyForURL for one URL, within a time limit.

#include <chrono>
#include <string>

namespace veyra::platform {

struct PacEvaluation {
    enum class Outcome { kOk, kTimedOut, kFailed };
    Outcome outcome = Outcome::kFailed;
    std::string result;  // the script's answer, for example "PROXY p:3128; DIRECT" (kOk only)
    std::string error;   // what went wrong (kFailed, kTimedOut)
};

class PacEvaluator {
public:
    virtual ~PacEvaluator() = default;
    // Fetches the script at the PAC URL and evaluates it for the target URL. Returns within the
    // time limit (plus a little for cleaning up) whatever the script does.
    virtual PacEvaluation FindProxyForUrl(const std::string& pacUrl, const std::string& targetUrl,
                                          std::chrono::milliseconds timeLimit) = 0;
};

}  // namespace veyra::platform
