#pragma once
// Runs a proxy auto-configuration (PAC) script's FindProxyForURL for one URL, within a time limit.

#include <atomic>
#include <chrono>
#include <memory>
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

    // The same, ended early (kFailed) once the cancel flag is set. By default the flag is not
    // looked at.
    virtual PacEvaluation FindProxyForUrlUntilCancelled(const std::string& pacUrl, const std::string& targetUrl,
                                                        std::chrono::milliseconds timeLimit,
                                                        const std::atomic<bool>* /*cancelled*/) {
        return FindProxyForUrl(pacUrl, targetUrl, timeLimit);
    }

    // Evaluators that can fetch a script and run a fetched script apart say so; a caller can then
    // fetch each script once. FetchScript gives the script text as the result of a kOk outcome.
    virtual bool FetchesSeparately() const { return false; }
    virtual PacEvaluation FetchScript(const std::string& /*pacUrl*/, std::chrono::milliseconds /*timeLimit*/,
                                      const std::atomic<bool>* /*cancelled*/) {
        return {PacEvaluation::Outcome::kFailed, {}, "fetching apart is not supported"};
    }
    virtual PacEvaluation EvaluateFetchedScript(const std::string& /*script*/, const std::string& /*targetUrl*/,
                                                std::chrono::milliseconds /*timeLimit*/,
                                                const std::atomic<bool>* /*cancelled*/) {
        return {PacEvaluation::Outcome::kFailed, {}, "fetching apart is not supported"};
    }
};

// The machine's PAC evaluator, defined by the implementation the program is linked with.
std::shared_ptr<PacEvaluator> CreateMachinePacEvaluator();

}  // namespace veyra::platform
