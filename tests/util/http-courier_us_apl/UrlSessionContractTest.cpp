// One contract for the URL session, held by the libcurl sessions (against a real peer) and by
// the in-memory fake: the order of delegate callbacks, one completion per task, the end of a
// session, and refused redirects.
#include <gtest/gtest.h>

#include <condition_variable>

#include "fake/pac/FakePacEvaluator.h"
#include "fake/proxy/FakeSystemProxySettings.h"
#include "fake/urlsession/FakeUrlSession.h"
#include "linux/urlsession/CurlUrlSession.h"
#include "tests/util/http_us/PeerProcess.h"

namespace veyra::platform {
namespace {

class RecordingSessionDelegate final : public UrlSessionDelegate {
public:
    bool ShouldAcceptServerTrustWithoutEvaluation() override { return Add("trust"), false; }
    bool ShouldFollowRedirection(int status, const std::string&) override {
        Add("redirect " + std::to_string(status));
        return false;
    }
    void DidReceiveResponse(const UrlResponse& response) override {
        Add("response " + std::to_string(response.status));
    }
    void DidReceiveData(const uint8_t* data, size_t size) override {
        Add("data " + std::string(reinterpret_cast<const char*>(data), size));
    }
    void DidWriteData(int64_t, int64_t, int64_t) override {}
    void DidFinishDownloadingTo(const std::string&) override { Add("finished"); }
    void DidComplete(const std::optional<UrlTaskError>& error, int status) override {
        Add("complete " + (error ? std::to_string(error->code) : std::string("ok")) + " " + std::to_string(status));
    }
    void DidBecomeInvalid(const std::optional<UrlTaskError>&) override { Add("invalid"); }

    std::vector<std::string> WaitFor(const std::string& last) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return !m_lines.empty() && m_lines.back() == last; });
        return m_lines;
    }

private:
    void Add(const std::string& line) {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(line);
        m_changed.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

// What differs between the two implementations.
class Harness {
public:
    virtual ~Harness() = default;
    virtual UrlSessionFactory& Factory() = 0;
    virtual std::string Url(const std::string& path) = 0;
    virtual void Drive() = 0;  // lets queued work run
};

class CurlHarness final : public Harness {
public:
    CurlHarness()
        : m_peer(m_dir), m_factory(std::make_shared<FakeSystemProxySettings>(), std::make_shared<FakePacEvaluator>()) {}
    ~CurlHarness() override { WaitForUrlSessionWorkers(std::chrono::seconds(10)); }
    UrlSessionFactory& Factory() override { return m_factory; }
    std::string Url(const std::string& path) override { return m_peer.Url(path); }
    void Drive() override {}

private:
    test::TempDir m_dir;
    test::HttpPeer m_peer;
    CurlUrlSessionFactory m_factory;
};

class FakeHarness final : public Harness {
public:
    FakeHarness() {
        m_factory.SetAnswer(Url("/hello"), {200, {{"Content-Length", "5"}}, "hello", {}, {}});
        m_factory.SetAnswer(Url("/redirect"), {302, {{"Location", "/hello"}}, "", {}, Url("/hello")});
    }
    UrlSessionFactory& Factory() override { return m_factory; }
    std::string Url(const std::string& path) override { return "http://fake.test" + path; }
    void Drive() override { m_factory.RunPending(); }

private:
    FakeUrlSessionFactory m_factory;
};

class UrlSessionContract : public ::testing::TestWithParam<std::function<std::unique_ptr<Harness>()>> {};

TEST_P(UrlSessionContract, CallbacksInOrderAndSessionEnd) {
    auto harness = GetParam()();
    auto delegate = std::make_shared<RecordingSessionDelegate>();
    auto session = harness->Factory().Create(UrlSessionConfiguration{}, delegate);
    session->SetDescription("fake.test");
    EXPECT_EQ(session->Description(), "fake.test");
    ASSERT_TRUE(session->StartTask({UrlTaskRequest::Kind::kData, harness->Url("/hello"), "GET", {}, {}, nullptr}));
    harness->Drive();
    EXPECT_EQ(delegate->WaitFor("complete ok 200"),
              (std::vector<std::string>{"response 200", "data hello", "complete ok 200"}));

    ASSERT_TRUE(session->StartTask({UrlTaskRequest::Kind::kData, harness->Url("/redirect"), "GET", {}, {}, nullptr}));
    harness->Drive();
    const auto lines = delegate->WaitFor("complete ok 302");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()),
              (std::vector<std::string>{"redirect 302", "response 302", "complete ok 302"}));

    session->InvalidateAndCancel();
    EXPECT_FALSE(session->StartTask({UrlTaskRequest::Kind::kData, harness->Url("/hello"), "GET", {}, {}, nullptr}));
    harness->Drive();
    EXPECT_EQ(delegate->WaitFor("invalid").back(), "invalid");
}

INSTANTIATE_TEST_SUITE_P(Implementations, UrlSessionContract,
                         ::testing::Values([] { return std::unique_ptr<Harness>(std::make_unique<CurlHarness>()); },
                                           [] { return std::unique_ptr<Harness>(std::make_unique<FakeHarness>()); }),
                         [](const auto& info) { return info.index == 0 ? std::string("Curl") : std::string("Fake"); });

}  // namespace
}  // namespace veyra::platform
