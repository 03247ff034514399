#pragma once
// PAC evaluation with libpacparser. The script is fetched directly (never through a proxy) with
// libcurl, then run by the helper program veyra-pac-helper, started afresh for each evaluation:
// it holds nothing of the agent but its socket, runs unprivileged with limits on CPU time and
// memory, ends with the thread that started it, and is killed when the time limit passes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "pac/PacEvaluator.h"

namespace veyra::platform {

// How the helper program is found and bounded.
struct PacHelperOptions {
    std::string helperPath;                    // empty: the process default (see SetDefaultHelperPath)
    uint64_t memoryLimitBytes = 512ull << 20;  // address space of the helper
    int64_t cpuSeconds = 0;                    // 0: the time limit, rounded up to whole seconds
};

class PacParserEvaluator final : public PacEvaluator {
public:
    static constexpr size_t kMaxScriptBytes = 1024 * 1024;

    using Options = PacHelperOptions;

    explicit PacParserEvaluator(Options options = {});

    // The helper used when the options name none; by default the installed one of the running
    // program's prefix (<prefix>/libexec/veyra-agent), else the one next to the running program.
    static void SetDefaultHelperPath(const std::string& path);

    PacEvaluation FindProxyForUrl(const std::string& pacUrl, const std::string& targetUrl,
                                  std::chrono::milliseconds timeLimit) override;
    PacEvaluation FindProxyForUrlUntilCancelled(const std::string& pacUrl, const std::string& targetUrl,
                                                std::chrono::milliseconds timeLimit,
                                                const std::atomic<bool>* cancelled) override;
    bool FetchesSeparately() const override { return true; }
    PacEvaluation FetchScript(const std::string& pacUrl, std::chrono::milliseconds timeLimit,
                              const std::atomic<bool>* cancelled) override;
    PacEvaluation EvaluateFetchedScript(const std::string& script, const std::string& targetUrl,
                                        std::chrono::milliseconds timeLimit,
                                        const std::atomic<bool>* cancelled) override;

    // Evaluates a script text (already fetched) in the helper. A set cancel flag ends the
    // evaluation (kFailed) within about 20 ms.
    static PacEvaluation EvaluateScript(const std::string& script, const std::string& targetUrl,
                                        std::chrono::milliseconds timeLimit, const Options& options = {},
                                        const std::atomic<bool>* cancelled = nullptr);

private:
    Options m_options;
};

}  // namespace veyra::platform
