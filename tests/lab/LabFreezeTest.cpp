// The agent after it could not run: stopped (SIGSTOP) for longer than the datapod keeps a silent
// session, as a laptop's suspend stops it, then continued. The datapod has dropped the session
// meanwhile, and what the tunnel reads at once (the datapod's keepalives queued during the stop)
// proves nothing: the agent checks the tunnel as soon as it runs again and is tunnelled again within
// seconds instead of waiting out another ping-restart period in the dead session.

#include <signal.h>

#include "tests/lab/LabFixture.h"

namespace veyra::lab {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class LabFreezeTest : public LabAgentFixture {
protected:
    void SetUp() override { SetUpLab("fz"); }
    void TearDown() override {
        // A stopped agent could not take its stop signal.
        if (m_agent && m_agent->Pid() > 0) ::kill(m_agent->Pid(), SIGCONT);
        LabAgentFixture::TearDown();
    }
    // A tunnelled fetch that gives up after two seconds.
    bool Tunnelled(const std::string& path) const {
        return Shell(m_lab->InClient("curl -sS --max-time 2 http://web.lab.test/" + path)).output ==
               "client 198.51.100.11\n";
    }
};

TEST_F(LabFreezeTest, AfterAStopLongerThanTheDatapodsSessionTimeoutTheAgentIsTunnelledAgainWithinSeconds) {
    ASSERT_TRUE(m_agent->Start());
    ASSERT_TRUE(m_agent->WaitConnectedTo("datapod1", seconds(60))) << m_agent->Status() << "\n"
                                                                   << m_agent->Diagnostic();
    ASSERT_TRUE(Tunnelled("before-freeze"));
    const fs::path datapodLog = m_lab->State() / "logs/datapod1.log";
    const size_t expiredBefore = Occurrences(ReadFile(datapodLog), "expired (silent for");

    // 70 s stopped: longer than the lab datapod's ping-restart (60 s), after which it drops a
    // silent session.
    ASSERT_EQ(::kill(m_agent->Pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(seconds(70));
    EXPECT_GT(Occurrences(ReadFile(datapodLog), "expired (silent for"), expiredBefore)
        << "the datapod kept the session of the stopped agent:\n"
        << ReadFile(datapodLog);
    ASSERT_EQ(::kill(m_agent->Pid(), SIGCONT), 0);
    const auto continued = std::chrono::steady_clock::now();

    // Without the check the tunnel stays in the dropped session until its own ping-restart (60 s
    // more): poll that long, so that the figure is printed either way.
    int round = 0;
    const bool back = WaitUntil([&] { return Tunnelled("after-freeze-" + std::to_string(++round)); }, seconds(90));
    const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - continued);
    std::printf("tunnelled again %.1f s after SIGCONT (70 s stopped)\n", static_cast<double>(took.count()) / 1000.0);
    ASSERT_TRUE(back) << m_agent->Diagnostic();
    EXPECT_LE(took, seconds(10)) << m_agent->Diagnostic();
    // The check is in the diagnostic log, and the new session is datapod1's.
    EXPECT_NE(m_agent->Diagnostic().find("could not run for"), std::string::npos) << m_agent->Diagnostic();
    EXPECT_TRUE(m_agent->WaitConnectedTo("datapod1", seconds(10))) << m_agent->Status();
}

}  // namespace
}  // namespace veyra::lab
