// Block notifications end to end: the agent keeps a notice channel to the cloud's block-notification
// service through the tunnel and its CONNECT proxy; a page the cloud blocks brings the user a notice,
// which the agent publishes to the user's status application over the service-control interface.

#include "tests/lab/LabFixture.h"

namespace veyra::lab {
namespace {

using std::chrono::seconds;

// A status application's subscriber on root's publish socket (which carries every user's
// notifications): collects the notifications of one type, each as its parts after the type.
class NotificationSubscriber {
public:
    bool Connect(const fs::path& connectionFile) {
        m_subscriber = SubscribeToNotifications(m_context, connectionFile);
        if (m_subscriber) m_subscriber->set(zmq::sockopt::rcvtimeo, 200);
        return m_subscriber != nullptr;
    }
    // Reads what has arrived; the notifications of the type, as "key|part|part|...".
    std::vector<std::string> Take(int32_t wanted) {
        for (;;) {
            std::vector<zmq::message_t> parts;
            if (!zmq::recv_multipart(*m_subscriber, std::back_inserter(parts))) break;
            int32_t type = 0;
            if (parts.size() < 2 || parts[1].size() != 4) continue;
            std::memcpy(&type, parts[1].data(), 4);
            if (type != wanted) continue;
            std::string line = parts[0].to_string();
            for (size_t i = 2; i < parts.size(); ++i) line += "|" + parts[i].to_string();
            m_seen.push_back(line);
        }
        return m_seen;
    }

private:
    zmq::context_t m_context{1};
    std::shared_ptr<zmq::socket_t> m_subscriber;
    std::vector<std::string> m_seen;
};

constexpr int32_t kNotifyUser = 5;

class LabBlockNoticeTest : public LabAgentFixture {
protected:
    void SetUp() override {
        LabTest::SetUp();
        if (IsSkipped()) return;
        if (Shell("command -v tinyproxy && /usr/bin/python3 -c 'import websockets'").status != 0)
            GTEST_SKIP() << "[needs package] tinyproxy and python3-websockets for block notifications";
        BringUpLab("bn", "");
        if (HasFatalFailure()) return;
        const Result notices = m_lab->AddBlockNotices();
        ASSERT_EQ(notices.status, 0) << notices.output;
    }
    std::string ServiceLog() const { return ReadFile(m_lab->State() / "logs/block-notices.log"); }
};

TEST_F(LabBlockNoticeTest, ABlockedPageBringsTheUserTheCloudsNotice) {
    ASSERT_EQ(m_agent
                  ->Enroll("lab-user", {"podHost=pod.lab.test", "clientIdHost=clientid.lab.test",
                                        "blockNotificationService=wss://10.77.1.21:8443/notify",
                                        "blockNotificationProxy=10.77.1.21:3128"})
                  .status,
              0);
    ASSERT_TRUE(m_agent->Start());
    ASSERT_TRUE(m_agent->WaitConnectedTo("datapod1", seconds(60))) << m_agent->Status();
    // Once the service has said who the tunnel's user is, the agent opens its notice channel with its
    // identity, through the proxy that the tunnel reaches.
    ASSERT_TRUE(WaitUntil([&] { return ServiceLog().find("CONNECTED") != std::string::npos; }, seconds(60)))
        << ServiceLog() << "\n"
        << ReadFile(m_lab->State() / "logs/notice-proxy.log") << "\n"
        << m_agent->Diagnostic();
    const std::string connected = ServiceLog();
    EXPECT_EQ(connected.find("device= "), std::string::npos) << connected;
    EXPECT_EQ(connected.find("user= "), std::string::npos) << connected;
    EXPECT_NE(connected.find("agent=veyr-agent"), std::string::npos) << connected;
    EXPECT_NE(ReadFile(m_lab->State() / "logs/notice-proxy.log").find("10.77.1.21:8443"), std::string::npos);
    EXPECT_TRUE(
        WaitUntil([&] { return m_agent->Status().find("BNS Status: Connected") != std::string::npos; }, seconds(10)))
        << m_agent->Status();

    NotificationSubscriber user;
    ASSERT_TRUE(user.Connect(m_lab->State() / "root/run/veyra-agent/scicmd"));
    // ZeroMQ subscriptions take a moment to reach the publisher.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    // The cloud answers the blocked page with its block page and sends the notice.
    const Result page = m_agent->Fetch("http://blocked.lab.test/forbidden-page");
    EXPECT_NE(page.output.find("Blocked by the cloud"), std::string::npos) << page.output;
    EXPECT_TRUE(WaitUntil([&] { return ServiceLog().find("notified=1") != std::string::npos; }, seconds(10)))
        << ServiceLog();
    // The user's status application gets it as a notification; the message of another type is not one.
    std::vector<std::string> seen;
    EXPECT_TRUE(WaitUntil(
        [&] {
            seen = user.Take(kNotifyUser);
            return !seen.empty();
        },
        seconds(15)))
        << m_agent->Diagnostic();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find("|Page blocked|Your organisation blocks blocked.lab.test/forbidden-page|"
                           "https://pod.lab.test/blocked?host=blocked.lab.test|"),
              std::string::npos)
        << seen[0];

    // The channel's states in the diagnostic log; a stop ends it with the tunnel.
    EXPECT_GE(m_agent->Count("Block notification channel connected - Tunnel#"), 1u) << m_agent->Diagnostic();
    ASSERT_TRUE(m_agent->Stop(SIGTERM, seconds(60)));
    EXPECT_GE(m_agent->Count("Block notification channel disconnected - Tunnel#"), 1u) << m_agent->Diagnostic();
}

}  // namespace
}  // namespace veyra::lab
