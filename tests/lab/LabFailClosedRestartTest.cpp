// Fail-closed mode across the agent's stops and starts: an unprivileged user connects to a tunnelled
// destination every 20 ms while the agent is restarted (SIGTERM and a new start, as `systemctl
// restart` does), stopped as the unit stops it (SIGTERM, then the unit's cleanup command), and killed
// (SIGKILL) and started again as the unit starts it (the cleanup command, then the program). No
// connection may reach the destination past the tunnel: the web server and a capture on its side
// count what arrives from the client's own address.

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>

#include "tests/lab/LabFixture.h"

namespace veyra::lab {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kWebAddress = "198.51.100.2";  // web.lab.test
constexpr const char* kClientAddress = "10.77.1.2";  // the client's own address
constexpr const char* kTunnelEgress = "198.51.100.11";

// A new TCP connection to host:80 every 20 ms, each on a thread of its own (a connection that
// hangs holds up no later one), with a request for /<tag>-<n>; on SIGTERM it waits for the ones
// under way (6 s in all, however many there are) and prints one line per outcome: "<count>
// <outcome>", the outcome being the address the server saw ("client 198.51.100.11") or "failed".
constexpr const char* kProber = R"(import signal, socket, sys, threading, time
host, tag = sys.argv[1], sys.argv[2]
stop = threading.Event()
signal.signal(signal.SIGTERM, lambda *_: stop.set())
lock = threading.Lock()
outcomes = {}
def one(n):
    outcome = "failed"
    try:
        s = socket.create_connection((host, 80), timeout=2)
        s.settimeout(3)
        s.sendall(b"GET /%s-%d HTTP/1.0\r\nHost: web.lab.test\r\n\r\n" % (tag.encode(), n))
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        s.close()
        body = data.split(b"\r\n\r\n", 1)[-1].strip().decode(errors="replace")
        outcome = body if body.startswith("client ") else "failed"
    except OSError:
        pass
    with lock:
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
threads = []
n = 0
print("started", flush=True)
while not stop.is_set():
    t = threading.Thread(target=one, args=(n,), daemon=True)
    t.start()
    threads.append(t)
    n += 1
    stop.wait(0.02)
deadline = time.monotonic() + 6
for t in threads:
    t.join(max(0.0, deadline - time.monotonic()))
for outcome, count in sorted(outcomes.items()):
    print("%d %s" % (count, outcome), flush=True)
print("done", flush=True)
)";

class LabFailClosedRestartTest : public LabAgentFixture {
protected:
    void SetUp() override {
        SetUpLab("fc");
        if (IsSkipped() || HasFatalFailure()) return;
        AskForFailClosed();
    }
    void TearDown() override {
        StopProber();
        if (m_capture > 0) {
            ::kill(m_capture, SIGTERM);
            m_capture = -1;
        }
        LabAgentFixture::TearDown();
    }

    // The unit's cleanup command (ExecStartPre and ExecStopPost), in the client namespace.
    Result Cleanup(bool force = false) const {
        return Shell(m_lab->InClient(std::string("'") + VEYRA_SYSEXT_PATH + "' --remove-interception" +
                                     (force ? " --force" : "")));
    }
    // Started as the unit starts it: the cleanup command, then the program.
    void UnitStart() {
        const Result cleaned = Cleanup();
        EXPECT_EQ(cleaned.status, 0) << cleaned.output;
        ASSERT_TRUE(m_agent->Start());
    }
    // Stopped as the unit stops it: SIGTERM, then the cleanup command.
    void UnitStop() {
        ASSERT_TRUE(m_agent->Stop(SIGTERM, seconds(90)));
        const Result cleaned = Cleanup();
        EXPECT_EQ(cleaned.status, 0) << cleaned.output;
        EXPECT_NE(cleaned.output.find("stay in force"), std::string::npos) << cleaned.output;
    }
    void WaitTunnelled(const std::string& path) {
        ASSERT_TRUE(m_agent->WaitConnectedTo("datapod1", seconds(90))) << m_agent->Status() << "\n"
                                                                       << m_agent->Diagnostic();
        // The rules follow the mode within a second of the start; the tunnel carries the web again.
        ASSERT_TRUE(WaitUntil(
            [&] {
                return m_agent->Fetch("http://web.lab.test/" + path).output ==
                       std::string("client ") + kTunnelEgress + "\n";
            },
            seconds(30)))
            << m_agent->Diagnostic();
    }

    // The capture on the web server's side: SYNs from the client's own address to port 80.
    void StartCapture() {
        const fs::path log = m_lab->State() / "logs/direct-syn.log";
        const Result started =
            Shell("ip netns exec " + m_lab->Prefix() + "-inet setsid tcpdump -i any -nn -l -U 'tcp[tcpflags] & " +
                  "(tcp-syn|tcp-ack) == tcp-syn and src host " + kClientAddress + " and dst host " + kWebAddress +
                  " and dst port 80' > '" + log.string() + "' 2>'" + log.string() + ".err' < /dev/null & echo $!");
        ASSERT_EQ(started.status, 0) << started.output;
        m_capture = std::stoi(started.output);
        ASSERT_TRUE(WaitUntil([&] { return ReadFile(log.string() + ".err").find("listening on") != std::string::npos; },
                              seconds(10)))
            << ReadFile(log.string() + ".err");
    }
    size_t CapturedSyns() const {
        const std::string text = ReadFile(m_lab->State() / "logs/direct-syn.log");
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    // The prober as uid 65534 in the client namespace (the script read from its standard input).
    void StartProber(const std::string& tag) {
        const fs::path script = m_lab->State() / "run/prober.py";
        std::ofstream(script) << kProber;
        m_proberLog = m_lab->State() / ("logs/prober-" + tag + ".log");
        const Result started = Shell(m_lab->InClient(
            "setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 - " + std::string(kWebAddress) + " " +
            tag + " < '" + script.string() + "' > '" + m_proberLog.string() + "' 2>&1 & echo $!"));
        ASSERT_EQ(started.status, 0) << started.output;
        m_prober = std::stoi(started.output);
        ASSERT_TRUE(WaitUntil([&] { return ReadFile(m_proberLog).find("started") != std::string::npos; }, seconds(10)))
            << ReadFile(m_proberLog);
    }
    // Stops the prober; its outcomes and how many of each.
    std::map<std::string, int> StopProber() {
        std::map<std::string, int> outcomes;
        if (m_prober <= 0) return outcomes;
        ::kill(m_prober, SIGTERM);
        const bool done =
            WaitUntil([&] { return ReadFile(m_proberLog).find("done") != std::string::npos; }, seconds(20));
        m_prober = -1;
        EXPECT_TRUE(done) << ReadFile(m_proberLog);
        std::istringstream lines(ReadFile(m_proberLog));
        for (std::string line; std::getline(lines, line);) {
            const auto space = line.find(' ');
            if (space == std::string::npos || line.find_first_not_of("0123456789") != space) continue;
            outcomes[line.substr(space + 1)] = std::stoi(line.substr(0, space));
        }
        return outcomes;
    }
    // The requests of the tag the web server saw from the client's own address.
    size_t DirectRequests(const std::string& tag) const {
        const std::string log = m_lab->WebLog();
        const std::string direct = std::string("http ") + kClientAddress + " web.lab.test /" + tag + "-";
        size_t count = 0;
        for (size_t at = log.find(direct); at != std::string::npos; at = log.find(direct, at + 1)) ++count;
        return count;
    }

    pid_t m_prober = -1;
    pid_t m_capture = -1;
    fs::path m_proberLog;
};

TEST_F(LabFailClosedRestartTest, NoConnectionLeavesDirectlyAcrossRestartsStopsAndAKill) {
    ASSERT_TRUE(m_agent->Start());
    WaitTunnelled("closed-up");
    StartCapture();

    enum class Way { eRestart, eUnitStopStart, eKillStart };
    struct Round {
        const char* tag;
        Way way;
        const char* how;
    };
    for (const Round round : {Round{"restart", Way::eRestart, "SIGTERM, then a new start"},
                              Round{"unitstop", Way::eUnitStopStart, "the unit's stop, 2 s stopped, the unit's start"},
                              Round{"kill", Way::eKillStart, "SIGKILL, then the unit's start"},
                              Round{"restart2", Way::eRestart, "SIGTERM, then a new start (again)"},
                              Round{"kill2", Way::eKillStart, "SIGKILL, then the unit's start (again)"},
                              Round{"kill3", Way::eKillStart, "SIGKILL, then the unit's start (a third time)"}}) {
        SCOPED_TRACE(round.how);
        const std::string tag = round.tag;
        const size_t synsBefore = CapturedSyns();
        StartProber(tag);
        std::this_thread::sleep_for(milliseconds(500));
        if (round.way == Way::eRestart) {
            ASSERT_TRUE(m_agent->Stop(SIGTERM, seconds(90)));
            ASSERT_TRUE(m_agent->Start());
        } else if (round.way == Way::eUnitStopStart) {
            UnitStop();
            // Stopped, the machine stays closed.
            std::this_thread::sleep_for(seconds(2));
            UnitStart();
        } else {
            ASSERT_TRUE(m_agent->Stop(SIGKILL, seconds(30)));
            UnitStart();
        }
        WaitTunnelled(tag + "-after");
        std::this_thread::sleep_for(milliseconds(500));
        const std::map<std::string, int> outcomes = StopProber();
        // Give the capture a moment for the last packets.
        std::this_thread::sleep_for(milliseconds(300));
        const auto count = [&](const std::string& outcome) {
            const auto found = outcomes.find(outcome);
            return found == outcomes.end() ? 0 : found->second;
        };
        std::cout << round.how << ": " << count(std::string("client ") + kTunnelEgress) << " tunnelled, "
                  << count(std::string("client ") + kClientAddress) << " direct, " << count("failed")
                  << " failed; direct SYNs at the server " << CapturedSyns() - synsBefore << std::endl;
        EXPECT_GT(count(std::string("client ") + kTunnelEgress), 0) << testing::PrintToString(outcomes);
        EXPECT_EQ(count(std::string("client ") + kClientAddress), 0) << testing::PrintToString(outcomes);
        EXPECT_EQ(DirectRequests(tag), 0u) << m_lab->WebLog();
        EXPECT_EQ(CapturedSyns(), synsBefore) << ReadFile(m_lab->State() / "logs/direct-syn.log");
    }

    // Stopped as the unit stops it, the machine stays closed; only the forced cleanup opens it.
    UnitStop();
    const Result stopped = Shell(m_lab->InClient(std::string("curl -sS --max-time 5 -H 'Host: web.lab.test' http://") +
                                                 kWebAddress + "/stopped"));
    EXPECT_NE(stopped.status, 0) << stopped.output;
    EXPECT_EQ(m_lab->WebLog().find("/stopped"), std::string::npos) << m_lab->WebLog();
    const Result forced = Cleanup(true);
    EXPECT_EQ(forced.status, 0) << forced.output;
    EXPECT_EQ(m_agent->Fetch("http://web.lab.test/forced").output, std::string("client ") + kClientAddress + "\n");
}

}  // namespace
}  // namespace veyra::lab
