// Relayed connections when their tunnel goes, against the running agent: a tunnelled download whose
// datapod dies is reset on the application's side at once, and after a clean stop the web server
// keeps none of the agent's tunnelled connections established.

#include <chrono>
#include <ctime>
#include <iomanip>
#include <memory>
#include <string>
#include <thread>

#include "LabFixture.h"

namespace veyra::lab {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Opens the connections from the client namespace, each a download of the web server that stalls
// after its first 64 KiB (the speed test's large file, held for longer than the test runs), prints
// "OPEN" once every one is under way and holds them; at the end one line per connection: "reset" or
// "end" with the moment it came (seconds since the epoch), or "running", then "last data" and the
// moment data last came. A download that ends before its first 64 KiB is counted on the OPEN line
// ("ended early"). The stall outlasts the test: were it to end (the web server's usual 8 s) while
// the last downloads still opened, the first ones' remaining 4 MiB each would flood the datapod, and
// the last ones would wait out retransmissions of their lost segments.
const char* const kDownloads = R"PY(
import socket, sys, time, select
count, hold = int(sys.argv[1]), float(sys.argv[2])
conns = []
started = time.time()
for _ in range(count):
    s = socket.create_connection(("web.lab.test", 80), timeout=10)
    s.sendall(b"GET /speedfiles?dlCount=16384&pause=300 HTTP/1.1\r\nHost: web.lab.test\r\n\r\n")
    conns.append(s)
got = {s: 0 for s in conns}
last = {s: 0.0 for s in conns}
ended = set()
opened = time.time()
deadline = opened + 40
while time.time() < deadline and any(got[s] < 65536 for s in conns if s not in ended):
    for s in select.select([s for s in conns if s not in ended], [], [], 0.2)[0]:
        try:
            data = s.recv(65536)
        except OSError:
            data = b""
        if not data:
            ended.add(s)
        got[s] += len(data)
        last[s] = time.time()
print("OPEN", sum(1 for v in got.values() if v >= 65536), "in %.1f s" % (time.time() - opened),
      "after %.1f s of connects, %d ended early" % (opened - started, sum(1 for s in ended if got[s] < 65536)),
      flush=True)
state = {s: "running" for s in conns}
start = time.time()
while time.time() - start < hold and "running" in state.values():
    for s in select.select([s for s in conns if state[s] == "running"], [], [], 0.2)[0]:
        try:
            data = s.recv(65536)
            if not data:
                state[s] = "end %.3f" % time.time()
            else:
                last[s] = time.time()
        except ConnectionResetError:
            state[s] = "reset %.3f" % time.time()
for s in conns:
    print(state[s], "last data %.3f" % last[s], flush=True)
)PY";

class LabRelayResetTest : public LabAgentFixture {
protected:
    void SetUp() override {
        SetUpLab("rr");
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(m_agent->Start());
        ASSERT_TRUE(m_agent->WaitConnectedTo("datapod1", seconds(60))) << m_agent->Status();
        std::ofstream(m_lab->State() / "downloads.py") << kDownloads;
        fs::permissions(m_lab->State(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    }
    // The downloads run in the background; their report lands in the returned file.
    fs::path StartDownloads(int count, int holdSeconds) {
        const fs::path out = m_lab->State() / ("downloads-" + std::to_string(count) + ".out");
        EXPECT_GT(Background(Client(kAsNobody + "/usr/bin/python3 '" + (m_lab->State() / "downloads.py").string() +
                                    "' " + std::to_string(count) + " " + std::to_string(holdSeconds)),
                             out),
                  0);
        EXPECT_TRUE(WaitUntil([&] { return ReadFile(out).find("OPEN") != std::string::npos; }, seconds(100)));
        return out;
    }
    // The web server's TCP connections from the datapods' side in the state (port 80).
    int ServerConnections(const std::string& state) const {
        const Result listed =
            Shell("ip netns exec " + m_lab->Prefix() + "-inet ss -tnH state " + state + " '( sport = :80 )'");
        return static_cast<int>(std::count(listed.output.begin(), listed.output.end(), '\n'));
    }
    int Lines(const std::string& text, const std::string& start) const {
        int count = 0;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) count += line.rfind(start, 0) == 0;
        return count;
    }
};

// The moment (seconds since the epoch, to the second) of the last diagnostic line with the text; 0
// when there is none. The lab's agent writes its lines in UTC.
std::time_t LastLineAt(const std::string& log, const std::string& text) {
    std::time_t at = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(text) == std::string::npos || line.size() < 20 || line[0] != '[') continue;
        std::tm parts{};
        std::istringstream stamp(line.substr(1, 19));
        stamp >> std::get_time(&parts, "%m-%d-%Y %H:%M:%S");
        if (!stamp.fail()) at = ::timegm(&parts);
    }
    return at;
}

// A tunnelled download over UDP whose datapod is killed while the download waits (its server has
// stalled) ends by a reset within 2 s of the kill: about a second after the last traffic the agent
// sends a keepalive, the closed port answers it with ICMP, and the relayed flows of the lost tunnel
// are reset. (Before: the datapod's death was found only at the next keepalive, 10 s in the lab, and
// before that the relay waited for its own keepalive, 64-104 s.)
TEST_F(LabRelayResetTest, DownloadIsResetWithinTwoSecondsOfItsDatapodsDeath) {
    ASSERT_NE(m_agent->Diagnostic().find("connected to concentrator: 10.77.1.11 (datapod1-UDP)"), std::string::npos)
        << m_agent->Diagnostic();
    const fs::path out = StartDownloads(1, 40);
    ASSERT_NE(ReadFile(out).find("OPEN 1 "), std::string::npos) << ReadFile(out);
    const std::string pid = ReadFile(m_lab->State() / "pids/datapod1.pid");
    ASSERT_FALSE(pid.empty());
    const double killed = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
    ASSERT_TRUE(WaitUntil(
        [&] { return ReadFile(out).find('\n', ReadFile(out).find("OPEN")) + 1 < ReadFile(out).size(); }, seconds(60)))
        << ReadFile(out);
    const std::string report = ReadFile(out);
    const auto at = report.find("reset ");
    ASSERT_NE(at, std::string::npos) << "the download did not end by a reset: " << report;
    const double reset = std::stod(report.substr(at + 6));
    const auto lastData = report.find("last data ", at);
    ASSERT_NE(lastData, std::string::npos) << report;
    const double stalled = std::stod(report.substr(lastData + 10));
    // The agent notes the loss as it finds it (the relayed flows are reset then too); the tunnel's
    // "disconnected" line comes only when the connection monitor releases it, up to a pass later.
    std::time_t gone = 0;
    EXPECT_TRUE(WaitUntil([&] { return (gone = LastLineAt(m_agent->Diagnostic(), "Connection to Veyr lost")) != 0; },
                          seconds(5)));
    ASSERT_NE(gone, 0) << m_agent->Diagnostic();
    std::printf(
        "[ figures  ] datapod killed %.2f s after the download's last data, tunnel found gone %.1f s later (to the "
        "second), download reset %.2f s after the kill\n",
        killed - stalled, static_cast<double>(gone) - killed, reset - killed);
    EXPECT_LT(reset - killed, 2.0) << report << m_agent->Diagnostic();
}

TEST_F(LabRelayResetTest, CleanStopLeavesNoEstablishedFarEnd) {
    constexpr int kConnections = 200;
    const fs::path out = StartDownloads(kConnections, 20);
    ASSERT_NE(ReadFile(out).find("OPEN " + std::to_string(kConnections) + " "), std::string::npos) << ReadFile(out);
    std::printf("[ figures  ] %s", ReadFile(out).c_str());
    ASSERT_GE(ServerConnections("established"), kConnections);
    ASSERT_TRUE(m_agent->Stop(SIGTERM, seconds(60)));
    // The far end of every relayed connection has ended: the cloud's web proxy, which carries the
    // datapods' plain HTTP, got the reset and closed its own connection to the web server (which
    // keeps it half-closed until its stalled answer resumes).
    const bool gone = WaitUntil([&] { return ServerConnections("established") == 0; }, seconds(5));
    std::printf("after the stop: %d of %d server connections established, %d half-closed\n",
                ServerConnections("established"), kConnections, ServerConnections("close-wait"));
    EXPECT_TRUE(gone) << ServerConnections("established") << " server connections are still established";
    EXPECT_TRUE(WaitUntil(
        [&] {
            return Lines(ReadFile(out), "running") == 0 &&
                   Lines(ReadFile(out), "reset") + Lines(ReadFile(out), "end") == kConnections;
        },
        seconds(30)))
        << ReadFile(out);
}

}  // namespace
}  // namespace veyra::lab
