#pragma once
// PAC evaluation for the lifetime of one request: every PAC script is fetched once (kept by its
// URL) and evaluated once per host of the request (a redirect to another host evaluates again).
// Every answer is kept, failures and time-outs included, so that a request never waits twice;
// a cancelled evaluation is not kept.

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "pac/PacEvaluator.h"
#include "proxy/UrlHost.h"

namespace veyra::platform {

class PacRequestCache final : public PacEvaluator {
public:
    explicit PacRequestCache(std::shared_ptr<PacEvaluator> evaluator) : m_evaluator(std::move(evaluator)) {}

    PacEvaluation FindProxyForUrl(const std::string& pacUrl, const std::string& targetUrl,
                                  std::chrono::milliseconds timeLimit) override {
        return FindProxyForUrlUntilCancelled(pacUrl, targetUrl, timeLimit, nullptr);
    }

    PacEvaluation FindProxyForUrlUntilCancelled(const std::string& pacUrl, const std::string& targetUrl,
                                                std::chrono::milliseconds timeLimit,
                                                const std::atomic<bool>* cancelled) override {
        // One evaluation at a time: a second caller for the same host waits for the first's answer.
        std::lock_guard lock(m_mutex);
        const auto key = std::make_pair(pacUrl, UrlHost(targetUrl));
        if (const auto found = m_results.find(key); found != m_results.end()) return found->second;
        PacEvaluation evaluation;
        if (!m_evaluator->FetchesSeparately()) {
            evaluation = m_evaluator->FindProxyForUrlUntilCancelled(pacUrl, targetUrl, timeLimit, cancelled);
        } else {
            const auto start = std::chrono::steady_clock::now();
            auto script = m_scripts.find(pacUrl);
            if (script == m_scripts.end()) {
                auto fetched = m_evaluator->FetchScript(pacUrl, timeLimit, cancelled);
                if (cancelled && cancelled->load()) return fetched;
                script = m_scripts.emplace(pacUrl, std::move(fetched)).first;
            }
            if (script->second.outcome != PacEvaluation::Outcome::kOk) {
                evaluation.outcome = script->second.outcome;
                evaluation.error = script->second.error;
            } else {
                const auto left = timeLimit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - start);
                if (left.count() <= 0) {
                    evaluation.outcome = PacEvaluation::Outcome::kTimedOut;
                    evaluation.error = "PAC evaluation timed out";
                } else {
                    evaluation = m_evaluator->EvaluateFetchedScript(script->second.result, targetUrl, left, cancelled);
                }
            }
        }
        if (cancelled && cancelled->load()) return evaluation;
        m_results.emplace(key, evaluation);
        return evaluation;
    }

private:
    std::shared_ptr<PacEvaluator> m_evaluator;
    std::mutex m_mutex;
    std::map<std::string, PacEvaluation> m_scripts;                          // by PAC URL; the text is the result
    std::map<std::pair<std::string, std::string>, PacEvaluation> m_results;  // by PAC URL and host
};

}  // namespace veyra::platform
