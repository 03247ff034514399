#pragma once
// PAC evaluation with libpacparser. The script is fetched directly (never through a proxy) with
// libcurl, then run in a short-lived child process that writes the answer to a pipe; the child is
// killed when the time limit passes, so a script that loops or crashes cannot harm the agent.

#include <cstddef>

#include "pac/PacEvaluator.h"

namespace veyra::platform {

class PacParserEvaluator final : public PacEvaluator {
public:
    static constexpr size_t kMaxScriptBytes = 1024 * 1024;

    PacEvaluation FindProxyForUrl(const std::string& pacUrl, const std::string& targetUrl,
                                  std::chrono::milliseconds timeLimit) override;

    // Evaluates a script text (already fetched) in the child process.
    static PacEvaluation EvaluateScript(const std::string& script, const std::string& targetUrl,
                                        std::chrono::milliseconds timeLimit);
};

}  // namespace veyra::platform
