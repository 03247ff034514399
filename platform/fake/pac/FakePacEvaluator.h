/*
 * Looks up a canned PAC result by the PAC URL alone and logs each request before the lookup, so
 * requests that find no answer show up as well. One mutex covers the answer table and the log, so
 * a test may read or change them while another thread evaluates.
 */
#pragma once
// PAC evaluation for tests: answers from a table of PAC URL to result and records each request.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pac/PacEvaluator.h"

namespace veyra::platform {

class FakePacEvaluator final : public PacEvaluator {
public:
    PacEvaluation FindProxyForUrl(const std::string& pacUrl, const std::string& targetUrl,
                                  std::chrono::milliseconds timeLimit) override {
        std::lock_guard lock(m_mutex);
        m_calls.push_back("evaluate " + pacUrl + " for " + targetUrl + " within " + std::to_string(timeLimit.count()) +
                          "ms");
        // The target URL and time limit reach only the log line; neither affects which answer is
        // chosen.
        const auto found = m_answers.find(pacUrl);
        if (found != m_answers.end()) return found->second;
        PacEvaluation failed;
        failed.error = "no such PAC file";
        return failed;
    }

    void SetAnswer(const std::string& pacUrl, PacEvaluation answer) {
        std::lock_guard lock(m_mutex);
        m_answers[pacUrl] = std::move(answer);
    }
    std::vector<std::string> Calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::string, PacEvaluation> m_answers;
    std::vector<std::string> m_calls;
};

}  // namespace veyra::platform
