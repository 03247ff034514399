// One unprivileged account floods its own publish socket of the service-control interface with
// connections that never greet, in the lab against the running agent with its descriptor limit
// lowered: the agent keeps running, its tunnel stays up, root is answered and root's connections are
// still tunnelled, and the account keeps no more connections than its share.

#include <sys/resource.h>

#include <optional>
#include <regex>

#include "tests/lab/LabFixture.h"

namespace veyra::lab {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kNobody = 65534;
// The agent's descriptor limit during the flood, and the connections the account opens (more than
// the agent could hold).
constexpr int kAgentDescriptors = 4096;
constexpr int kFloodConnections = 3 * kAgentDescriptors;
// What one account may hold on its publish socket (the interface's bound per user).
constexpr int kShare = 64;
// How long the flooder holds its connections after the first look.
constexpr int kHoldSeconds = 8;

// The flooding account: asks the shared reply endpoint for its publish endpoint, opens the
// connections as fast as it can and never sends a byte; says "flooded <opened> <failed> <ms>", then
// "open <n>" a second later and "later <n>" after the given seconds: the connections the agent has
// not closed.
constexpr const char* kFlooder = R"(import os, select, socket, struct, sys, time
import resource
import zmq
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
reply_file, count, hold = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
ctx = zmq.Context()
req = ctx.socket(zmq.REQ)
req.setsockopt(zmq.LINGER, 0)
req.setsockopt(zmq.RCVTIMEO, 5000)
req.connect(open(reply_file).read().strip())
req.send(struct.pack("=i", 1))
parts = req.recv_multipart()
path = parts[2].decode()[len("ipc://"):]
req.close()
held, failed = [], 0
start = time.monotonic()
for n in range(count):
    if time.monotonic() - start > 60:
        break
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(2)
    try:
        s.connect(path)
        held.append(s)
    except OSError:
        failed += 1
        s.close()
print("flooded", len(held), failed, int((time.monotonic() - start) * 1000), flush=True)

def still_open():
    count = 0
    for s in held:
        s.setblocking(False)
        try:
            if s.recv(1, socket.MSG_PEEK) != b"":
                count += 1
        except BlockingIOError:
            count += 1
        except OSError:
            pass
    return count

time.sleep(1)
print("open", still_open(), flush=True)
time.sleep(hold)
print("later", still_open(), flush=True)
)";

size_t DescriptorsOf(pid_t pid) {
    std::error_code ec;
    size_t count = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
        ++count;
    return count;
}

// Root's request on the shared reply endpoint (its publish endpoint); the time to the answer, or
// nothing when none came within the time.
std::optional<milliseconds> AskAsRoot(const fs::path& connectionFile, milliseconds limit) {
    std::ifstream in(connectionFile);
    std::string endpoint;
    if (!(in >> endpoint)) return std::nullopt;
    zmq::context_t context(1);
    zmq::socket_t request(context, zmq::socket_type::req);
    request.set(zmq::sockopt::linger, 0);
    request.set(zmq::sockopt::rcvtimeo, static_cast<int>(limit.count()));
    const auto start = std::chrono::steady_clock::now();
    request.connect(endpoint);
    const int32_t publishConnInfo = 1;
    request.send(zmq::buffer(&publishConnInfo, sizeof publishConnInfo));
    std::vector<zmq::message_t> reply;
    if (!zmq::recv_multipart(request, std::back_inserter(reply)) || reply.size() != 3) return std::nullopt;
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
}

class LabPublishFloodTest : public LabAgentFixture {
protected:
    void SetUp() override {
        LabTest::SetUp();
        if (IsSkipped()) return;
        if (Shell("command -v setpriv prlimit && /usr/bin/python3 -c 'import zmq'").status != 0)
            GTEST_SKIP() << "needs setpriv, prlimit and pyzmq";
        BringUpLab("pf");
    }
    void TearDown() override {
        // setpriv execs the flooder: the pid is its own.
        if (m_flooder > 0 &&
            ReadFile("/proc/" + std::to_string(m_flooder) + "/cmdline").find("flooder.py") != std::string::npos)
            ::kill(m_flooder, SIGKILL);
        LabAgentFixture::TearDown();
    }

    pid_t m_flooder = -1;
};

TEST_F(LabPublishFloodTest, NeverGreetingConnectionsOfOneAccountLeaveTheAgentItsTunnelAndRoot) {
    ASSERT_TRUE(m_agent->Start());
    ASSERT_TRUE(m_agent->WaitConnectedTo("datapod1", seconds(60))) << m_agent->Diagnostic();
    ASSERT_TRUE(
        WaitUntil([&] { return m_agent->Fetch("http://web.lab.test/flood/before").output == "client 198.51.100.11\n"; },
                  seconds(30)))
        << m_agent->Diagnostic();
    const pid_t pid = m_agent->Pid();
    ASSERT_EQ(Shell("prlimit --pid " + std::to_string(pid) + " --nofile=" + std::to_string(kAgentDescriptors) + ":" +
                    std::to_string(kAgentDescriptors))
                  .status,
              0);
    const size_t before = DescriptorsOf(pid);

    const fs::path out = m_lab->State() / "run/flood";
    fs::create_directories(out);
    fs::permissions(out, fs::perms::all);
    const fs::path script = out / "flooder.py";
    std::ofstream(script) << kFlooder;
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    const fs::path report = out / "flooder.out";
    const fs::path connectionFile = m_lab->State() / "root/run/veyra-agent/scicmd";
    ASSERT_TRUE(fs::exists(connectionFile)) << connectionFile;
    // The account is nobody's, without a group; the flooder holds what its own limit lets it.
    const Result flooder = Shell("setpriv --reuid=" + std::to_string(kNobody) + " --regid=" + std::to_string(kNobody) +
                                 " --clear-groups /usr/bin/python3 '" + script.string() + "' '" +
                                 connectionFile.string() + "' " + std::to_string(kFloodConnections) + " " +
                                 std::to_string(kHoldSeconds) + " > '" + report.string() + "' 2>&1 & echo $!");
    ASSERT_EQ(flooder.status, 0) << flooder.output;
    m_flooder = std::stoi(flooder.output);
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(report).find("flooded") != std::string::npos; }, seconds(120)))
        << ReadFile(report);
    const size_t during = DescriptorsOf(pid);
    std::cout << "flood: " << ReadFile(report) << "agent descriptors before " << before << ", after the flood "
              << during << " (limit " << kAgentDescriptors << ")\n";

    // While the account holds what it could open: the agent runs, root is answered within a second,
    // its tunnel is up and root's connections go through it.
    std::this_thread::sleep_for(milliseconds(500));
    const auto tail = [&] {
        const std::string output = ReadFile(m_lab->State() / "logs/agent.out");
        return output.substr(output.size() > 2000 ? output.size() - 2000 : 0);
    };
    ASSERT_TRUE(m_agent->Running() && DescriptorsOf(pid) > 0) << tail();
    // The best of a few tries, each given a second: a machine busy with other builds may hold one
    // back, a flood that keeps root waiting holds back every one.
    std::optional<milliseconds> answered;
    for (int attempt = 0; attempt < 3 && !answered; ++attempt) answered = AskAsRoot(connectionFile, milliseconds(1000));
    ASSERT_TRUE(answered.has_value()) << "root was not answered within a second in 3 tries\n" << tail();
    std::cout << "root answered in " << answered->count() << " ms\n";
    EXPECT_EQ(m_agent->Fetch("http://web.lab.test/flood/during").output, "client 198.51.100.11\n")
        << m_agent->Diagnostic();
    EXPECT_TRUE(m_agent->WaitConnectedTo("datapod1", seconds(5))) << m_agent->Status();
    EXPECT_LE(DescriptorsOf(pid), before + 3 * kShare + 64);

    // The account's connections beyond its share were closed at once (those within it, which never
    // greeted, after the greeting time).
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(report).find("later ") != std::string::npos; }, seconds(60)))
        << ReadFile(report);
    std::smatch open;
    const std::string text = ReadFile(report);
    ASSERT_TRUE(std::regex_search(text, open, std::regex("open (\\d+)"))) << text;
    EXPECT_LE(std::stoi(open[1]), kShare) << text;
    std::smatch later;
    ASSERT_TRUE(std::regex_search(text, later, std::regex("later (\\d+)"))) << text;
    EXPECT_EQ(std::stoi(later[1]), 0) << text;
    std::cout << "the account's connections open a second after the flood: " << open[1] << ", " << kHoldSeconds
              << " s later: " << later[1] << "\n";

    // And after it: still running, tunnelled, no descriptor shortage anywhere in the agent.
    EXPECT_TRUE(m_agent->Running());
    EXPECT_EQ(m_agent->Fetch("http://web.lab.test/flood/after").output, "client 198.51.100.11\n");
    const std::string output = ReadFile(m_lab->State() / "logs/agent.out");
    EXPECT_EQ(output.find("Too many open files"), std::string::npos) << output;
    const std::string diagnostic = m_agent->Diagnostic();
    EXPECT_EQ(diagnostic.find("Too many open files"), std::string::npos) << diagnostic;
}

}  // namespace
}  // namespace veyra::lab
