/*
 * Stands in for a real courier by playing back a prepared outcome. Starting a download records the
 * URL and launches a reporter thread, which tells the delegate about progress and then completion,
 * so callbacks arrive on another thread than the caller's. One mutex guards the URLs and the two
 * state flags, and a condition variable lets Cancel() wake a reporter that is waiting. The outcome
 * and the response bytes are set in the constructor and not changed afterwards, so they are read
 * without the lock.
 */
#pragma once
// An HTTP courier for tests: it records what the transport asked of it and reports a completion
// that the test chose, from a thread of its own as the URL session's delegate queue would.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "util/http-courier_us_apl/HttpCourier.h"

namespace veyra::test {

class FakeCourier final : public util::HttpCourier {
public:
    struct Outcome {
        // When this is non-zero, the reported status is 0 whatever the status field says.
        int64_t error = 0;
        uint16_t status = 200;
        std::string body;
        util::HeaderMap headers;
        int progressReports = 0;
        bool startFails = false;
        bool waitForCancel = false;  // report only when cancelled
    };

    FakeCourier(const std::string& userAgent, Outcome outcome) : HttpCourier(userAgent), m_outcome(std::move(outcome)) {
        // GetResponseData() returns a reference to bytes, so the text is converted once and kept
        // in a member.
        m_data.assign(m_outcome.body.begin(), m_outcome.body.end());
    }
    ~FakeCourier() override {
        // The reporter uses this object, so it has to finish first. Destroying a joinable
        // std::thread would also end the program.
        if (m_reporter.joinable()) m_reporter.join();
    }

    bool SetIgnoreProxySettings(bool ignore) override {
        m_ignoreProxySettings = ignore;
        return true;
    }
    void SetProxyCredentials(const std::string&, const std::string&) override { throw std::runtime_error("no"); }
    void SetClientCertificate(const std::string&) override { throw std::runtime_error("no"); }
    bool IsTaskInProgress() override {
        std::lock_guard lock(m_mutex);
        return m_inProgress;
    }
    bool StartDownloadToBuffer(const std::string url) override {
        {
            std::lock_guard lock(m_mutex);
            m_urls.push_back(url);
            // The URL is recorded before this exit, so a failed start still shows what was asked
            // for.
            if (m_outcome.startFails) return false;
            // Set before the thread exists, so that Report() cannot clear the flag first and leave
            // it stuck at true.
            m_inProgress = true;
        }
        // A courier can be started successfully only once, since assigning over a joinable
        // std::thread terminates the program.
        m_reporter = std::thread([this] { Report(); });
        return true;
    }
    const std::vector<uint8_t>& GetResponseData() override { return m_data; }
    bool StartDownloadToFile(const std::string, const std::string, const std::string) override { return false; }
    const std::string& GetDownloadFilePath() override { return m_path; }
    bool StartPostFromBuffer(const std::string, const std::string, const std::vector<uint8_t>) override {
        return false;
    }
    void Cancel() override {
        std::lock_guard lock(m_mutex);
        // Set under the lock that the wait uses, so the wake-up cannot be lost, even if Cancel()
        // comes before the reporter starts waiting.
        m_cancelled = true;
        m_wake.notify_all();
    }
    bool IsTimedOutError(int64_t error) override { return error == kTimedOutError; }
    bool IsCancelledError(int64_t error) override { return error == kCancelledError; }
    const util::HeaderMap& GetResponseHeaders() override { return m_outcome.headers; }
    std::shared_ptr<util::HttpCourierProxyInfo> GetProxyUsed() override { return nullptr; }

    std::vector<std::string> Urls() const {
        std::lock_guard lock(m_mutex);
        return m_urls;
    }
    bool Cancelled() const {
        std::lock_guard lock(m_mutex);
        return m_cancelled;
    }

private:
    void Report() {
        int64_t error = m_outcome.error;
        {
            std::unique_lock lock(m_mutex);
            if (m_outcome.waitForCancel) {
                // Returns at once if Cancel() has already been called. The ten-second limit keeps
                // a test from hanging when nobody cancels.
                m_wake.wait_for(lock, std::chrono::seconds(10), [this] { return m_cancelled; });
                error = kCancelledError;
            }
            m_inProgress = false;
        }
        // The lock has been released by now, so the delegate may call back into the courier
        // without a deadlock, and it finds the task no longer in progress.
        auto delegate = GetDelegate();
        if (!delegate) return;
        for (int i = 0; i < m_outcome.progressReports; ++i) delegate->HandleProgressChange(0, 1);
        // Comes last, after all progress reports, and is the only completion for a start.
        delegate->HandleErrorOrCompletion(error, error ? 0 : m_outcome.status, "");
    }

    Outcome m_outcome;
    std::vector<uint8_t> m_data;
    std::string m_path;
    // Mutable so that the const accessors can lock it.
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<std::string> m_urls;
    bool m_inProgress = false;
    bool m_cancelled = false;
    std::thread m_reporter;
};

}  // namespace veyra::test
