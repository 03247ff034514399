// The launcher's logon and logoff notices through the comm: the results 0, 19, 20 and 28, the body
// and URL handed to the courier, and a completion that arrives before the wait begins.

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "util/error_us/ApplicationCategory.h"
#include "veyra_us/ac-comm_dsk/ACComm_dsk.h"

namespace veyra::test {
namespace {

// Reports the completion from inside StartPostFromBuffer, before the caller can begin to wait.
class InstantCourier final : public util::HttpCourier {
public:
    // The flag fixes the outcome of each post for this courier's whole life: true makes
    // StartPostFromBuffer return false without reporting a completion, false makes it complete at
    // once.
    explicit InstantCourier(bool refuse) : HttpCourier("test"), m_refuse(refuse) {}
    bool SetIgnoreProxySettings(bool ignore) override {
        ignoresProxy = ignore;
        return true;
    }
    // Proxy credentials and a client certificate have no place in these notices, so a call to
    // either setter raises an exception here instead of being quietly ignored.
    void SetProxyCredentials(const std::string&, const std::string&) override { throw std::runtime_error("no"); }
    void SetClientCertificate(const std::string&) override { throw std::runtime_error("no"); }
    bool IsTaskInProgress() override { return false; }
    bool StartDownloadToBuffer(const std::string) override { return false; }
    const std::vector<uint8_t>& GetResponseData() override { return m_data; }
    bool StartDownloadToFile(const std::string, const std::string, const std::string) override { return false; }
    const std::string& GetDownloadFilePath() override { return m_path; }
    bool StartPostFromBuffer(const std::string url, const std::string contentType,
                             const std::vector<uint8_t> body) override {
        // The post is recorded before the refusal is looked at, so a refused post still counts.
        // Each entry is the URL, the content type and the body joined by single spaces, which lets
        // a test compare the whole request as one string.
        posts.push_back(url + " " + contentType + " " + std::string(body.begin(), body.end()));
        if (m_refuse) return false;
        // The delegate runs on the caller's own stack, with error 0 and status 200, before this
        // function returns. A caller that cleared its completion state after starting the post
        // would lose the signal and wait for one that never comes.
        if (auto delegate = GetDelegate()) delegate->HandleErrorOrCompletion(0, 200, "");
        return true;
    }
    void Cancel() override {}
    bool IsTimedOutError(int64_t) override { return false; }
    bool IsCancelledError(int64_t) override { return false; }
    const util::HeaderMap& GetResponseHeaders() override { return m_headers; }
    std::shared_ptr<util::HttpCourierProxyInfo> GetProxyUsed() override { return nullptr; }

    std::vector<std::string> posts;
    bool ignoresProxy = false;

private:
    bool m_refuse;
    std::vector<uint8_t> m_data{'o', 'k'};
    std::string m_path;
    util::HeaderMap m_headers;
};

// The courier is kept beside the comm that uses it, so a test can read the recorded posts after
// the notice has returned.
struct Setup {
    std::shared_ptr<InstantCourier> courier;
    std::shared_ptr<ACComm_dsk> comm;
};

// Each argument selects one failure: refuse is passed to the courier, a null address makes the
// address lookup fail, and courierFails makes the factory return null while setup.courier still
// exists and can be inspected.
Setup Make(const std::string& host, bool refuse, const char* address, bool courierFails = false) {
    Setup setup;
    setup.courier = std::make_shared<InstantCourier>(refuse);
    ACComm_dsk::Options options;
    // The shared pointer is captured by value, so each call of the factory hands out the same
    // courier and the logon and logoff posts gather in one list.
    options.createCourier = [courier = setup.courier,
                             courierFails](const std::string&) -> std::shared_ptr<util::HttpCourier> {
        return courierFails ? nullptr : courier;
    };
    // Only the pointer is captured. The tests pass string literals or null, so the text stays
    // valid after Make has returned.
    options.outboundAddress = [address](boost::system::error_code& error) -> util::IP::IpAddr_t {
        if (!address) {
            error = util::MakeErrorCode(util::eNotFound);
            return {};
        }
        return util::IP::IpAddr_t(boost::asio::ip::make_address(address));
    };
    options.scheduler = [] { return std::shared_ptr<util::Scheduler>(); };
    setup.comm = ACComm_dsk::Create(host, nullptr, options);
    return setup;
}

TEST(ACCommNotificationTest, CompletionBeforeTheWaitEndsItAtOnce) {
    auto setup = Make("connector.example:8080", false, "192.0.2.7");
    const auto start = std::chrono::steady_clock::now();
    // An error_code converts to false when its value is 0, so EXPECT_FALSE here asserts success.
    EXPECT_FALSE(setup.comm->DoLogonNotification());
    // One second is far more than an immediate completion needs, so a longer run means that the
    // early signal was missed and a wait had to expire.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_FALSE(setup.comm->DoLogoffNotification());
    ASSERT_EQ(setup.courier->posts.size(), 2U);
    EXPECT_TRUE(setup.courier->ignoresProxy);
    EXPECT_EQ(setup.courier->posts[0], "http://connector.example:8080/vlma/logon text/xml " +
                                           ACComm_dsk::BuildNotificationBody(true, "192.0.2.7"));
    // rfind with position 0 can match only at the start of the string, which makes this a prefix
    // test. The full logoff body is checked separately below, with an IPv6 address.
    EXPECT_EQ(setup.courier->posts[1].rfind("http://connector.example:8080/vlma/logoff text/xml <?xml", 0), 0U);
    EXPECT_EQ(ACComm_dsk::BuildNotificationBody(false, "2001:db8::1"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><quillapp-vlma><message-header protocol-version=\"1.0\" "
              "message-type=\"LOGOFF\" /><logoff-request><ip-address address=\"2001:db8::1\"/></logoff-request>"
              "</quillapp-vlma>");
}

TEST(ACCommNotificationTest, ResultsOfTheFailures) {
    auto refused = Make("h", true, "192.0.2.7");
    EXPECT_FALSE(refused.comm->DoLogonNotification());  // a refused post is traced only
    EXPECT_EQ(refused.courier->posts.size(), 1U);

    // The factory returns null here, and the caller must get an error for it instead of a
    // dereferenced null pointer.
    auto noCourier = Make("h", false, "192.0.2.7", true);
    EXPECT_EQ(noCourier.comm->DoLogonNotification(), util::MakeErrorCode(util::eObjectNotCreated));

    // The lookup reports eNotFound, but the notice returns eTunnelInvalidState: the lookup's own
    // code is not passed on.
    auto noAddress = Make("h", false, nullptr);
    EXPECT_EQ(noAddress.comm->DoLogonNotification(), util::MakeErrorCode(util::eTunnelInvalidState));
    EXPECT_TRUE(noAddress.courier->posts.empty());

    // An unspecified address is not an error. The notice reports success but posts nothing, unlike
    // the failed lookup above, which also posts nothing but returns an error.
    auto unspecified = Make("h", false, "0.0.0.0");
    EXPECT_FALSE(unspecified.comm->DoLogonNotification());
    EXPECT_TRUE(unspecified.courier->posts.empty());

    for (const std::string host : {"", "-x", "h/p", "u@h", "h?q", "h#f", "h p"}) {
        auto bad = Make(host, false, "192.0.2.7");
        EXPECT_EQ(bad.comm->DoLogonNotification(), util::MakeErrorCode(util::eInvalidParameter)) << host;
        EXPECT_TRUE(bad.courier->posts.empty()) << host;
    }
}

// An empty host and the word "none" both select the default. Brackets mark where an IPv6 address
// ends, so "[2001:db8::1]:443" loses brackets and port, while the bare "2001:db8::1" is kept whole
// and its last colon is not taken for a port separator.
TEST(ACCommNotificationTest, OutboundHostIsTheLookupHostWithoutItsPort) {
    EXPECT_EQ(ACComm_dsk::OutboundHostOf(""), "tolk.veyr.orvalle.cloud");
    EXPECT_EQ(ACComm_dsk::OutboundHostOf("none"), "tolk.veyr.orvalle.cloud");
    EXPECT_EQ(ACComm_dsk::OutboundHostOf("tolk.example:8443"), "tolk.example");
    EXPECT_EQ(ACComm_dsk::OutboundHostOf("[2001:db8::1]:443"), "2001:db8::1");
    EXPECT_EQ(ACComm_dsk::OutboundHostOf("2001:db8::1"), "2001:db8::1");
}

}  // namespace
}  // namespace veyra::test
