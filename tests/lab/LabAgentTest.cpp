// The agent in the lab: what it tunnels, bypasses and blocks, its status record, and what a stop
// (SIGTERM, or SIGKILL and a new start) leaves on the machine.

#include "tests/lab/LabFixture.h"

namespace veyra::lab {
namespace {

using std::chrono::seconds;

// What the agent adds to the client namespace while it runs: its TUN device, its nftables table,
// its policy rule and the routes of its routing table.
std::string AgentTraces(const Lab& lab) {
    std::string found;
    if (Shell(lab.InClient("ip link show veyra0")).status == 0) found += "device;";
    if (Shell(lab.InClient("nft list table inet veyra_tproxy")).status == 0) found += "table;";
    if (Shell(lab.InClient("ip rule list")).output.find("lookup 100") != std::string::npos) found += "rule;";
    if (!Shell(lab.InClient("ip route show table 100")).output.empty()) found += "routes;";
    return found;
}

class LabAgentTest : public LabTest {
protected:
    void SetUp() override {
        LabTest::SetUp();
        if (IsSkipped()) return;
        m_lab = std::make_unique<Lab>("ag");
        ASSERT_EQ(m_lab->UpResult().status, 0) << m_lab->UpResult().output;
        m_agent = std::make_unique<LabAgent>(*m_lab);
        const Result enrolled = m_agent->Enroll();
        ASSERT_EQ(enrolled.status, 0) << enrolled.output;
    }
    void TearDown() override {
        m_agent.reset();
        if (m_lab) {
            EXPECT_EQ(m_lab->Down().status, 0);
            EXPECT_EQ(Leftovers(*m_lab), "");
        }
    }
    void StartConnected(const std::string& datapod = "datapod1") {
        ASSERT_TRUE(m_agent->Start());
        ASSERT_TRUE(m_agent->WaitConnectedTo(datapod, seconds(60)))
            << m_agent->Status() << "\n" << m_agent->Diagnostic();
    }

    std::unique_ptr<Lab> m_lab;
    std::unique_ptr<LabAgent> m_agent;
};

TEST_F(LabAgentTest, TunnelsWebTrafficBypassesTheBypassedDomainAndTheCloudBlocksTheBlockedOne) {
    StartConnected();
    // The status record names the datapod the tunnel runs to.
    EXPECT_NE(m_agent->Status().find("Datacenter: datapod1"), std::string::npos) << m_agent->Status();
    EXPECT_NE(m_agent->Diagnostic().find("Connection to Veyr successful"), std::string::npos);

    // Through the tunnel the web server sees the datapod's egress address, for HTTP and HTTPS.
    EXPECT_EQ(m_agent->Fetch("http://web.lab.test/tunnelled").output, "client 198.51.100.11\n");
    EXPECT_EQ(m_agent->Fetch("https://web.lab.test/tunnelled-tls").output, "client 198.51.100.11\n");
    // The routing policy's bypassed domain goes straight from the client's own address: its DNS
    // answer was snooped, so its address is known as bypassed when the connection starts.
    EXPECT_EQ(m_agent->Fetch("http://bypass.lab.test/bypassed").output, "client 10.77.1.2\n");
    EXPECT_EQ(m_agent->Fetch("https://bypass.lab.test/bypassed-tls").output, "client 10.77.1.2\n");
    // The blocked host is refused by the cloud: nothing arrives at the web server.
    const Result blocked = m_agent->Fetch("http://blocked.lab.test/blocked");
    EXPECT_NE(blocked.status, 0) << blocked.output;
    const std::string web = m_lab->WebLog();
    EXPECT_NE(web.find("http 198.51.100.11 web.lab.test /tunnelled"), std::string::npos) << web;
    EXPECT_NE(web.find("https 198.51.100.11 web.lab.test /tunnelled-tls"), std::string::npos) << web;
    EXPECT_NE(web.find("http 10.77.1.2 bypass.lab.test /bypassed"), std::string::npos) << web;
    EXPECT_EQ(web.find("/blocked"), std::string::npos) << web;
    // The names were asked of the lab's DNS server.
    const std::string queries = ReadFile(m_lab->State() / "logs/dns-queries.log");
    EXPECT_NE(queries.find("bypass.lab.test"), std::string::npos);
    EXPECT_NE(queries.find("blocked.lab.test"), std::string::npos);
}

TEST_F(LabAgentTest, StopRemovesEveryRuleRouteAndDeviceTheAgentAdded) {
    StartConnected();
    EXPECT_EQ(AgentTraces(*m_lab), "device;table;rule;routes;");
    ASSERT_TRUE(m_agent->Stop(SIGTERM, seconds(60)));
    EXPECT_NE(m_agent->Diagnostic().find("Veyr Agent has completed its shutdown routine"), std::string::npos);
    EXPECT_EQ(AgentTraces(*m_lab), "");
    // The machine works without the agent: the web server is reached straight.
    EXPECT_EQ(m_agent->Fetch("http://web.lab.test/after-stop").output, "client 10.77.1.2\n");
}

TEST_F(LabAgentTest, KilledAgentAndARestartLeaveAWorkingMachine) {
    StartConnected();
    ASSERT_TRUE(m_agent->Stop(SIGKILL, seconds(30)));
    // A new start removes what the killed one left and works as before.
    const size_t connections = m_agent->Count("Connection to Veyr successful");
    ASSERT_TRUE(m_agent->Start());
    ASSERT_TRUE(m_agent->WaitForDiagnostic("Connection to Veyr successful", seconds(60), connections + 1))
        << m_agent->Diagnostic();
    EXPECT_TRUE(m_agent->WaitConnectedTo("datapod1", seconds(30))) << m_agent->Status();
    EXPECT_EQ(m_agent->Fetch("http://web.lab.test/after-restart").output, "client 198.51.100.11\n");
    ASSERT_TRUE(m_agent->Stop(SIGTERM, seconds(60)));
    EXPECT_EQ(AgentTraces(*m_lab), "");
    EXPECT_EQ(m_agent->Fetch("http://web.lab.test/after-stop").output, "client 10.77.1.2\n");
}

}  // namespace
}  // namespace veyra::lab
