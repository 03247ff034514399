// Places no other account can take, in the running agent with a user at the console (a desktop
// user's login, as the console session reads it): accounts that hold all their connections to their
// own reply endpoints leave another account its own endpoint, accounts that fill the shared
// endpoint leave the console user and root theirs, and accounts that hold all the flows they may
// leave root, the console user and a further account new intercepted flows. The accounts are uids
// without a passwd entry, each in processes of its own (setpriv), ended by uid at the end.

#include <signal.h>

#include <cstdlib>
#include <map>
#include <vector>

#include "tests/lab/LabDesktopSession.h"
#include "tests/lab/LabFixture.h"

namespace veyra::lab {
namespace {

using std::chrono::seconds;

// A status application that holds connections: asks for its endpoints on the shared reply endpoint
// (mode "own", unless its own connection file is there already), then opens `count` connections to
// its own endpoint (or to the shared one: mode "shared"), one request each; prints "answered <n>"
// and keeps the answered ones, with a request every 20 s, until the stop file appears.
constexpr const char* kSciHolder = R"py(import os, struct, sys, time, zmq
run, mode, count, stop = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
context = zmq.Context()
def ask(endpoint):
    s = context.socket(zmq.REQ)
    s.setsockopt(zmq.LINGER, 0)
    s.setsockopt(zmq.RCVTIMEO, 5000)
    s.connect(endpoint)
    s.send(struct.pack("<i", 1))
    try:
        s.recv_multipart()
        return s
    except zmq.Again:
        s.close()
        return None
shared = open(os.path.join(run, "scicmd")).read().strip()
endpoint = shared
if mode == "own":
    own = os.path.join(run, "users", str(os.getuid()), "scicmd")
    if not os.path.exists(own):
        first = ask(shared)
        if first is None:
            print("answered 0 (no endpoint of its own)", flush=True)
            sys.exit(0)
        first.close()
    endpoint = open(own).read().strip()
held = [s for s in (ask(endpoint) for _ in range(count)) if s is not None]
print("answered %d" % len(held), flush=True)
last = time.time()
while not os.path.exists(stop):
    time.sleep(0.2)
    if time.time() - last >= 20:
        for s in held:
            s.send(struct.pack("<i", 1))
            s.recv_multipart()
        last = time.time()
)py";

// An application that holds intercepted flows: opens `count` connections to the echo server, each
// echoing one line (a flow the agent refused is reset); prints "held <n>" and keeps the echoed ones
// until the stop file appears.
constexpr const char* kFlowHolder = R"py(import os, socket, sys, time
host, port, count, stop = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
held = []
for i in range(count):
    s = socket.socket()
    s.settimeout(5)
    try:
        s.connect((host, port))
        s.sendall(b"ping\n")
        got = b""
        while len(got) < 5:
            part = s.recv(16)
            if not part:
                break
            got += part
        if got == b"ping\n":
            held.append(s)
            continue
    except OSError:
        pass
    s.close()
print("held %d" % len(held), flush=True)
while not os.path.exists(stop):
    time.sleep(0.2)
)py";

// An echo server, each connection on a thread of its own.
constexpr const char* kEchoServer = R"py(import socket, sys, threading
def echo(c):
    try:
        while True:
            data = c.recv(4096)
            if not data:
                break
            c.sendall(data)
    except OSError:
        pass
    c.close()
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(1024)
print("ready", flush=True)
while True:
    c, _ = s.accept()
    threading.Thread(target=echo, args=(c,), daemon=True).start()
)py";

constexpr const char* kPython = "/usr/bin/python3";

// The first of 256 uids of this program's own, of no account of the machine (above every uid useradd
// gives, below 2^31): a lab program running beside this one never ends their processes, nor this
// one its.
uid_t AccountBase() { return (uid_t{1} << 24) + static_cast<uid_t>(::getpid()) * 256; }

std::string AsUid(uid_t uid, const std::string& command) {
    return "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) + " --clear-groups " + command;
}

// The number after the word in the first line of the file that starts with it; -1 when none yet.
int CountAfter(const fs::path& log, const std::string& word) {
    std::istringstream lines(ReadFile(log));
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(word + " ", 0) == 0) return std::atoi(line.c_str() + word.size() + 1);
    return -1;
}

class LabAccountPlacesTest : public LabAgentFixture {
protected:
    void SetUp() override {
        LabTest::SetUp();
        if (IsSkipped()) return;
        if (Shell("command -v useradd userdel setpriv dbus-daemon").status != 0)
            GTEST_SKIP() << "needs useradd, setpriv and dbus-daemon";
        if (Shell(std::string(kPython) + " -c 'import zmq'").status != 0) GTEST_SKIP() << "needs python3-zmq";
        BringUpLab("pl", "");
        if (HasFatalFailure()) return;
        m_run = m_lab->State() / "run/places";
        fs::create_directories(m_run);
        fs::permissions(m_run, fs::perms::all);
        m_stop = m_run / "stop";
        // The desktop user at the console, as a login leaves them.
        m_console = std::make_unique<DesktopSession>(*m_lab, "vpl" + ProgramTag());
        ASSERT_TRUE(m_console->Ready()) << m_console->Problem();
        m_agent->SetConsoleUser(m_console->Name(), m_console->WriteLoginScript());
        EnrollAgent();
    }
    void TearDown() override {
        if (!m_run.empty()) std::ofstream(m_run / "stop") << "stop\n";
        EndBackground();
        for (const uid_t uid : m_uids)
            for (int round = 0; round < 10 && KillProcessesOf(static_cast<int>(uid)) > 0; ++round)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        m_agent.reset();
        m_console.reset();
        TakeDownLab();
    }
    fs::path Script(const char* name, const char* text) const {
        const fs::path path = m_run / name;
        std::ofstream(path) << text;
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        return path;
    }
    // The uid's holder of SCI connections started in the background; its log.
    fs::path HoldSci(uid_t uid, const std::string& mode, int count, const std::string& tag) {
        m_uids.push_back(uid);
        const fs::path log = m_run / ("sci-" + tag + "-" + std::to_string(uid) + ".log");
        Background(AsUid(uid, std::string(kPython) + " '" + m_sciHolder.string() + "' '" + RunDirectory().string() +
                                  "' " + mode + " " + std::to_string(count) + " '" + m_stop.string() + "'"),
                   log);
        return log;
    }
    // One request of a command line's SCI client (already run as its user): answered or not.
    int AskOnce(const std::string& asUser, const std::string& mode) const {
        const fs::path done = m_run / "done";
        std::ofstream(done) << "done\n";
        const Result asked = Shell(asUser + " " + kPython + " '" + m_sciHolder.string() + "' '" +
                                   RunDirectory().string() + "' " + mode + " 1 '" + done.string() + "'");
        const std::string& text = asked.output;
        return text.rfind("answered ", 0) == 0 ? std::atoi(text.c_str() + 9) : -1;
    }
    fs::path RunDirectory() const { return m_lab->State() / "root/run/veyra-agent"; }
    bool WaitForCounts(const std::vector<fs::path>& logs, const std::string& word, seconds limit) const {
        return WaitUntil(
            [&] {
                for (const auto& log : logs)
                    if (CountAfter(log, word) < 0) return false;
                return true;
            },
            limit);
    }

    std::unique_ptr<DesktopSession> m_console;
    fs::path m_run;
    fs::path m_stop;
    fs::path m_sciHolder;
    std::vector<uid_t> m_uids;
};

TEST_F(LabAccountPlacesTest, AccountsHoldingTheirShareLeaveAnotherAccountItsOwnEndpointAndTheConsoleUserTheShared) {
    m_sciHolder = Script("sci_holder.py", kSciHolder);
    ASSERT_TRUE(m_agent->Start());
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(RunDirectory() / "scicmd"); }, seconds(60))) << m_agent->Diagnostic();
    constexpr int kPerUser = 64;  // the agent's bound of one account
    const uid_t kOwn = AccountBase() + 1;
    const uid_t kNinth = kOwn + 8;
    const uid_t kShared = AccountBase() + 101;
    const uid_t kTenth = kShared + 8;
    m_uids.insert(m_uids.end(), {kNinth, kTenth});

    // Eight accounts hold all their places on their own endpoints.
    std::vector<fs::path> own;
    for (uid_t uid = kOwn; uid < kNinth; ++uid) own.push_back(HoldSci(uid, "own", kPerUser, "own"));
    ASSERT_TRUE(WaitForCounts(own, "answered", seconds(120)));
    for (const auto& log : own) EXPECT_EQ(CountAfter(log, "answered"), kPerUser) << ReadFile(log);
    // A ninth is answered on its own endpoint.
    const int ninth = AskOnce(AsUid(kNinth, ""), "own");
    EXPECT_EQ(ninth, 1) << "the ninth account has no place on its own endpoint";

    // Eight more accounts hold all their places on the shared endpoint: a further ordinary account
    // finds none there, but root and the console user do, and the ninth still has its own.
    std::vector<fs::path> shared;
    for (uid_t uid = kShared; uid < kTenth; ++uid) shared.push_back(HoldSci(uid, "shared", kPerUser, "shared"));
    ASSERT_TRUE(WaitForCounts(shared, "answered", seconds(120)));
    for (const auto& log : shared) EXPECT_EQ(CountAfter(log, "answered"), kPerUser) << ReadFile(log);
    EXPECT_EQ(AskOnce(AsUid(kTenth, ""), "shared"), 0) << "the bound of all ordinary accounts together";
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(AskOnce("", "shared"), 1) << "root";
    const auto rootMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(AskOnce(m_console->As(""), "shared"), 1) << "the console user " << m_console->Name();
    EXPECT_EQ(AskOnce(m_console->As(""), "own"), 1) << "the console user's own endpoint";
    EXPECT_EQ(AskOnce(AsUid(kNinth, ""), "own"), 1) << "the ninth account's own endpoint";
    std::printf(
        "[ figures ] 8 x %d on their own endpoints, 8 x %d on the shared one: ninth on its own %d, "
        "root's request %lld ms (with the interpreter's start)\n",
        kPerUser, kPerUser, ninth, static_cast<long long>(rootMs));
    EXPECT_TRUE(m_agent->Running());
}

TEST_F(LabAccountPlacesTest, AccountsHoldingTheirFlowShareLeaveRootTheConsoleUserAndAFifthAccountNewFlows) {
    // The agent's bound on flows scaled down: 200 places, at most 50 for one account.
    constexpr int kTotal = 200;
    constexpr int kPerUser = kTotal / 4;
    m_agent->SetEnvironment("VEYRA_MAX_FLOWS=" + std::to_string(kTotal));
    const fs::path holder = Script("flow_holder.py", kFlowHolder);
    const fs::path echo = Script("echo_server.py", kEchoServer);
    // The web server's address, port 443 (a forward port, so tunnelled), leads to the echo server.
    ASSERT_EQ(Shell("ip netns exec " + m_lab->Prefix() +
                    "-inet nft 'add table ip places; add chain ip places nat { type nat hook prerouting priority "
                    "dstnat; }; add rule ip places nat ip daddr 198.51.100.2 tcp dport 443 dnat to 198.51.100.2:7443'")
                  .status,
              0);
    const fs::path echoLog = m_run / "echo.log";
    Background("ip netns exec " + m_lab->Prefix() + "-inet " + kPython + " '" + echo.string() + "' 198.51.100.2 7443",
               echoLog);
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(echoLog).find("ready") != std::string::npos; }, seconds(10)));

    ASSERT_TRUE(m_agent->Start());
    ASSERT_TRUE(m_agent->WaitForDiagnostic("Connection to Veyr successful", seconds(60))) << m_agent->Diagnostic();
    ASSERT_TRUE(
        WaitUntil([&] { return m_agent->Fetch("http://web.lab.test/places/root").output == "client 198.51.100.11\n"; },
                  seconds(30)))
        << m_agent->Diagnostic();
    const auto flows = [&](const std::string& asUser, int count, const std::string& name) {
        const fs::path log = m_run / ("flows-" + name + ".log");
        Background(m_lab->InClient(asUser + " " + kPython + " '" + holder.string() + "' 198.51.100.2 443 " +
                                   std::to_string(count) + " '" + m_stop.string() + "'"),
                   log);
        return log;
    };
    // Four accounts, one after the other, each asking for more than its share and keeping what it got.
    std::vector<int> counts;
    for (uid_t uid = AccountBase() + 201; uid < AccountBase() + 205; ++uid) {
        m_uids.push_back(uid);
        const fs::path log = flows(AsUid(uid, ""), kPerUser + 10, std::to_string(uid));
        ASSERT_TRUE(WaitForCounts({log}, "held", seconds(120))) << ReadFile(log);
        counts.push_back(CountAfter(log, "held"));
    }
    EXPECT_EQ(counts[0], kPerUser);
    for (const int each : counts) EXPECT_LE(each, kPerUser);
    // New flows, each its own: root, the console user, and a fifth account (nobody).
    const fs::path holding = m_stop;
    m_stop = m_run / "stop-new";
    std::ofstream(m_stop) << "stop\n";
    const auto fresh = [&](const std::string& asUser, const std::string& name) {
        const fs::path log = flows(asUser, 1, name);
        EXPECT_TRUE(WaitForCounts({log}, "held", seconds(30))) << ReadFile(log);
        return CountAfter(log, "held");
    };
    const int root = fresh("", "root");
    const int console = fresh(m_console->As(""), "console");
    const int nobody = fresh(AsUid(65534, ""), "nobody");
    EXPECT_EQ(root, 1) << "root has no new flow";
    EXPECT_EQ(console, 1) << "the console user " << m_console->Name() << " has no new flow";
    EXPECT_EQ(nobody, 1) << "a fifth account has no new flow";
    // Further accounts hold what they may until the shared places are gone: the console user and
    // root still have places of their own.
    m_stop = holding;
    std::vector<int> more;
    for (uid_t uid = AccountBase() + 205; uid < AccountBase() + 215 && (more.empty() || more.back() > 0); ++uid) {
        m_uids.push_back(uid);
        const fs::path log = flows(AsUid(uid, ""), kPerUser, std::to_string(uid));
        ASSERT_TRUE(WaitForCounts({log}, "held", seconds(120))) << ReadFile(log);
        more.push_back(CountAfter(log, "held"));
    }
    ASSERT_EQ(more.back(), 0) << "the shared places were not used up";
    m_stop = m_run / "stop-new";
    const int consoleKept = fresh(m_console->As(""), "console-kept");
    const int rootKept = fresh("", "root-kept");
    EXPECT_EQ(consoleKept, 1) << "the console user's own places";
    EXPECT_EQ(rootKept, 1) << "root's own places";
    std::string further;
    for (const int each : more) further += " " + std::to_string(each);
    std::printf(
        "[ figures ] %d places, %d for one account: four accounts held %d, %d, %d, %d; new flows: root %d, "
        "console user %d, nobody %d; further accounts held%s; then the console user %d, root %d\n",
        kTotal, kPerUser, counts[0], counts[1], counts[2], counts[3], root, console, nobody, further.c_str(),
        consoleKept, rootKept);
    EXPECT_TRUE(m_agent->Running());
}

}  // namespace
}  // namespace veyra::lab
