/*
 * Sets up a courier for tests and turns its asynchronous reports into something a test can wait
 * for. SetUp installs the trace sink and builds the platform, MakeCourier creates the courier with
 * the recording delegate, and the wait helpers block until a request is over. TearDown runs in the
 * opposite direction and waits for the session workers before it removes the sink.
 */
#pragma once
// A courier on the real libcurl session with in-memory proxy settings, and a delegate that
// records what the courier reports.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <thread>

#include "fake/proxy/FakeSystemProxySettings.h"
#include "fake/syslog/RecordingSystemLog.h"
#include "linux/pac/PacParserEvaluator.h"
#include "linux/urlsession/CurlUrlSession.h"
#include "logging/TraceLog.h"
#include "tests/util/http_us/PeerProcess.h"
#include "util/http-courier_us_apl/HttpCourier.h"

namespace veyra::util {

// Records what the courier reports and lets a test wait for the end of a request.
class RecordingDelegate final : public HttpCourierProgressDelegate {
public:
    void HandleProgressChange(uint32_t expected, uint32_t written) override {
        std::lock_guard lock(m_mutex);
        progress.emplace_back(expected, written);
    }
    void HandleErrorOrCompletion(int64_t error_, uint16_t status_, const std::string text_) override {
        std::lock_guard lock(m_mutex);
        error = error_;
        status = status_;
        text = text_;
        thread = std::this_thread::get_id();
        // Runs with m_mutex held and before the count goes up. Waiters therefore see the handler's
        // effects, but the handler must not call WaitForCompletions, which would lock the same
        // mutex again.
        if (onCompletion) onCompletion();
        ++completions;
        m_done.notify_all();
    }
    bool WaitForCompletions(int count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(m_mutex);
        // The count is a running total, so a completion that arrived before the wait began is not
        // missed; a second request needs a count of 2.
        return m_done.wait_for(lock, limit, [&] { return completions >= count; });
    }

    std::mutex m_mutex;
    std::condition_variable m_done;
    int completions = 0;
    int64_t error = 0;
    uint16_t status = 0;
    std::string text;
    std::thread::id thread;
    std::vector<std::pair<uint32_t, uint32_t>> progress;
    std::function<void()> onCompletion;
};

class CourierTest : public ::testing::Test {
protected:
    void SetUp() override {
        logging::SetTraceSink(&m_sink);
        logging::TraceEnabled() = true;
        UseSessionOptions({});
    }
    // Replaces the session factory in m_platform, so call it before MakeCourier, which passes the
    // platform on. The PAC time limit is always overwritten with two seconds, whatever the caller
    // set.
    void UseSessionOptions(platform::CurlUrlSessionFactory::Options options) {
        options.pacTimeLimit = std::chrono::seconds(2);
        m_platform.proxySettings = m_proxies;
        m_platform.pacEvaluator = std::make_shared<platform::PacParserEvaluator>(
            platform::PacParserEvaluator::Options{VEYRA_PAC_HELPER_PATH});
        m_platform.sessions =
            std::make_shared<platform::CurlUrlSessionFactory>(m_proxies, m_platform.pacEvaluator, options);
    }
    void TearDown() override {
        // Drops the fixture's courier first, then waits for the workers while the sink is still
        // installed, because they may still write trace lines.
        m_courier.reset();
        EXPECT_TRUE(platform::WaitForUrlSessionWorkers(std::chrono::seconds(10)));
        logging::TraceEnabled() = false;
        logging::SetTraceSink(nullptr);
    }
    std::shared_ptr<HttpCourier> MakeCourier() {
        m_courier = HttpCourier::Create("Orvalle Veyr Agent/1.0.0.1", m_platform);
        m_courier->SetDelegate(m_delegate);
        return m_courier;
    }
    // The completion has been reported and the courier is idle again (the task ends only after
    // the owner's completion handler has returned).
    bool WaitForRequests(int count) {
        if (!m_delegate->WaitForCompletions(count)) return false;
        // Polls up to 400 times at 5 ms, about two seconds; a courier that has been released
        // counts as idle.
        for (int i = 0; i < 400 && m_courier && m_courier->IsTaskInProgress(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return !m_courier || !m_courier->IsTaskInProgress();
    }
    // Needs a courier from MakeCourier, and is meant for use after WaitForRequests, when the
    // response is complete.
    std::string Body() const {
        const auto& data = m_courier->GetResponseData();
        return std::string(data.begin(), data.end());
    }

    // Declared first and so destroyed last, after the courier and platform objects that may log to
    // it.
    platform::RecordingSystemLog m_sink;
    test::TempDir m_dir;
    std::shared_ptr<platform::FakeSystemProxySettings> m_proxies =
        std::make_shared<platform::FakeSystemProxySettings>();
    HttpCourierPlatform m_platform;
    std::shared_ptr<RecordingDelegate> m_delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<HttpCourier> m_courier;
};

}  // namespace veyra::util
