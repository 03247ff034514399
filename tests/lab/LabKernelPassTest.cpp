// The flows the routing policy passes whatever process asks are the kernel's: a connection to a
// port outside the cloud's forward ports, one to a bypassed domain's address and one to a private
// address never reach the agent, so they keep working across a restart of the agent and across a
// kill in fail-open mode; a flow to a forward port is still the agent's.

#include "tests/lab/LabFixture.h"

namespace veyra::lab {
namespace {

using std::chrono::seconds;

// An echo server on each address:port given, each connection on a thread of its own.
constexpr const char* kEchoServer = R"(import socket, sys, threading
def serve(host, port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, int(port)))
    s.listen(16)
    while True:
        c, _ = s.accept()
        threading.Thread(target=echo, args=(c,), daemon=True).start()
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
for target in sys.argv[1:]:
    host, port = target.rsplit(":", 1)
    threading.Thread(target=serve, args=(host, port), daemon=True).start()
print("ready", flush=True)
threading.Event().wait()
)";

// Connects to each address:port given and has each connection echo a line five times a second
// until the file named first appears; prints "connected", then "<target> <echoes>" per target at
// the end, or "<target> broken <error>" for the first connection that fails (and exits 1).
constexpr const char* kEchoClient = R"(import os, socket, sys, time
stop = sys.argv[1]
targets = sys.argv[2:]
conns = []
for target in targets:
    host, port = target.rsplit(":", 1)
    conns.append(socket.create_connection((host, int(port)), timeout=5))
print("connected", flush=True)
counts = [0] * len(conns)
while not os.path.exists(stop):
    for i, c in enumerate(conns):
        try:
            c.sendall(b"ping %d\n" % counts[i])
            got = b""
            while not got.endswith(b"\n"):
                part = c.recv(64)
                if not part:
                    raise OSError("closed by the peer")
                got += part
            counts[i] += 1
        except OSError as e:
            print("%s broken %s" % (targets[i], e), flush=True)
            sys.exit(1)
    print("echoes %d" % min(counts), flush=True)
    time.sleep(0.2)
for target, count in zip(targets, counts):
    print("%s %d" % (target, count), flush=True)
)";

class LabKernelPassTest : public LabAgentFixture {
protected:
    void SetUp() override { SetUpLab("kp"); }
    // Whether the client's kernel holds the policy's pass: the ports outside 80 and 443, the
    // private networks and the bypassed domain's address (once the name was looked up).
    bool KernelPassHolds() const {
        return TproxySet("tcppass").find("444-65535") != std::string::npos &&
               TproxySet("pass4").find("10.0.0.0/8") != std::string::npos &&
               TproxySet("learnedpass4").find("198.51.100.3") != std::string::npos;
    }
    // Connections to 198.51.100.2:7000 from the client (the command prefix: whose), each open for two
    // seconds, until the routing log has one more of them passed direct; whether it did within 30 s.
    bool ConnectUntilLogged(const std::string& asUser) const {
        const std::string connect =
            Client(asUser +
                   "/usr/bin/python3 -c 'import socket, time; c = socket.create_connection((\"198.51.100.2\", "
                   "7000), timeout=5); time.sleep(2); c.close()'");
        const std::string logged = "(198.51.100.2:7000) sent direct";
        const size_t before = Occurrences(m_agent->RoutingLog(), logged);
        return WaitUntil(
            [&] {
                (void)Shell(connect);
                return Occurrences(m_agent->RoutingLog(), logged) > before;
            },
            seconds(30));
    }
    // The echo server in the lab's namespace ("inet", "cloud") on the address:port targets, ready;
    // its log is logs/echo-<namespace>.log.
    void StartEchoServer(const std::string& space, const std::string& targets) {
        const fs::path script = m_lab->State() / "run/echo_server.py";
        std::ofstream(script) << kEchoServer;
        const fs::path log = m_lab->State() / ("logs/echo-" + space + ".log");
        ASSERT_GT(Background("ip netns exec " + m_lab->Prefix() + "-" + space + " python3 '" + script.string() + "' " +
                                 targets,
                             log),
                  0);
        ASSERT_TRUE(WaitUntil([&] { return ReadFile(log).find("ready") != std::string::npos; }, seconds(10)))
            << ReadFile(log);
    }
    size_t Echoes(const fs::path& log) const {
        const std::string text = ReadFile(log);
        const auto at = text.rfind("echoes ");
        return at == std::string::npos ? 0 : std::strtoul(text.c_str() + at + 7, nullptr, 10);
    }
};

TEST_F(LabKernelPassTest, PassedConnectionsOutliveARestartAndAKillOfTheAgent) {
    const fs::path run = m_lab->State() / "run";
    const fs::path logs = m_lab->State() / "logs";
    std::ofstream(run / "echo_client.py") << kEchoClient;
    // A port outside the forward ports (80, 443) on the web server's address; the bypassed domain's
    // address on a forward port (its port 443 leads to the echo server for this test); a private
    // address of the cloud's link, on a forward port.
    ASSERT_EQ(Shell("ip -n " + m_lab->Prefix() + "-cloud addr add 10.77.1.30/32 dev " + m_lab->Prefix() + "kc").status,
              0);
    ASSERT_EQ(Shell("ip netns exec " + m_lab->Prefix() +
                    "-inet nft 'add table ip kpass; add chain ip kpass nat { type nat hook prerouting priority dstnat; "
                    "}; add rule ip kpass nat ip daddr 198.51.100.3 tcp dport 443 dnat to 198.51.100.3:7443'")
                  .status,
              0);
    ASSERT_NO_FATAL_FAILURE(StartEchoServer("inet", "198.51.100.2:7000 198.51.100.3:7443"));
    ASSERT_NO_FATAL_FAILURE(StartEchoServer("cloud", "10.77.1.30:443"));

    ASSERT_TRUE(m_agent->Start());
    ASSERT_TRUE(m_agent->WaitConnectedTo("datapod1", seconds(60))) << m_agent->Status() << "\n"
                                                                   << m_agent->Diagnostic();
    // As an application does: the name first, through the agent, which learns its address.
    ASSERT_EQ(Shell(Client(kAsNobody + "getent hosts bypass.lab.test")).status, 0);
    ASSERT_TRUE(WaitUntil([&] { return KernelPassHolds(); }, seconds(20)))
        << Shell(Client("nft list table inet veyra_tproxy")).output;

    const fs::path stop = run / "echo-stop";
    const fs::path clientLog = logs / "echo-client.log";
    const pid_t client =
        Background(Client(kAsNobody + "/usr/bin/python3 '" + (run / "echo_client.py").string() + "' '" + stop.string() +
                          "' 198.51.100.2:7000 198.51.100.3:443 10.77.1.30:443"),
                   clientLog);
    ASSERT_GT(client, 0);
    ASSERT_TRUE(WaitUntil([&] { return Echoes(clientLog) >= 3; }, seconds(20))) << ReadFile(clientLog);
    // The kernel passed them: their connections carry the pass mark, and the agent relays none.
    const std::string tracked = Shell(Client("conntrack -L -p tcp")).output;
    for (const char* destination : {"dst=198.51.100.2 sport", "dst=198.51.100.3 sport", "dst=10.77.1.30 sport"}) {
        const auto at = tracked.find(destination);
        ASSERT_NE(at, std::string::npos) << destination << "\n" << tracked;
        const std::string line = tracked.substr(at, tracked.find('\n', at) - at);
        EXPECT_NE(line.find("mark=256"), std::string::npos) << line;
    }

    // A restart: SIGTERM, and a new start at once.
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(m_agent->Stop(SIGTERM, seconds(60)));
    ASSERT_TRUE(m_agent->Start());
    std::printf("restart: the new agent started %.2f s after the SIGTERM\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count());
    ASSERT_TRUE(m_agent->WaitConnectedTo("datapod1", seconds(60))) << m_agent->Status();
    size_t echoes = Echoes(clientLog);
    EXPECT_TRUE(WaitUntil([&] { return Echoes(clientLog) >= echoes + 5; }, seconds(20))) << ReadFile(clientLog);

    // A kill in fail-open mode: the rules go with the process, the connections stay; and a start.
    ASSERT_TRUE(m_agent->Stop(SIGKILL, seconds(30)));
    echoes = Echoes(clientLog);
    EXPECT_TRUE(WaitUntil([&] { return Echoes(clientLog) >= echoes + 5; }, seconds(20))) << ReadFile(clientLog);
    ASSERT_TRUE(m_agent->Start());
    ASSERT_TRUE(m_agent->WaitConnectedTo("datapod1", seconds(60))) << m_agent->Status();
    echoes = Echoes(clientLog);
    EXPECT_TRUE(WaitUntil([&] { return Echoes(clientLog) >= echoes + 5; }, seconds(20))) << ReadFile(clientLog);
    // Web traffic is the agent's as before.
    EXPECT_EQ(m_agent->Fetch("http://web.lab.test/after-kill").output, "client 198.51.100.11\n");

    std::ofstream(stop) << "stop";
    EXPECT_TRUE(WaitUntil(
        [&] { return ::kill(client, 0) != 0 || ReadFile(clientLog).find("10.77.1.30:443 ") != std::string::npos; },
        seconds(20)));
    const std::string out = ReadFile(clientLog);
    EXPECT_EQ(out.find("broken"), std::string::npos) << out;
    for (const char* target : {"198.51.100.2:7000 ", "198.51.100.3:443 ", "10.77.1.30:443 "})
        EXPECT_NE(out.find(target), std::string::npos) << target << "\n" << out;
}

// While a capture runs, the routing log holds a passed flow's two lines as before (the process that
// made it, and its routing decision), from the kernel's connection events.
TEST_F(LabKernelPassTest, TheRoutingLogHoldsTheFlowsTheKernelPasses) {
    const fs::path capture = m_agent->DataDirectory() / "tunnel.pcap";
    ASSERT_EQ(m_agent->Enroll("lab-user", {"pcapPath=" + capture.string(), "signalAction=startPCAP"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(StartEchoServer("inet", "198.51.100.2:7000"));
    ASSERT_TRUE(m_agent->Start());
    ASSERT_TRUE(m_agent->WaitConnectedTo("datapod1", seconds(60))) << m_agent->Status();
    ASSERT_EQ(::kill(m_agent->Pid(), SIGUSR2), 0);
    ASSERT_TRUE(m_agent->WaitForDiagnostic("Started In-Tunnel PCAP to " + capture.string(), seconds(30)))
        << m_agent->Diagnostic();
    ASSERT_EQ(Shell(Client(kAsNobody + "getent hosts bypass.lab.test")).status, 0);
    ASSERT_TRUE(WaitUntil([&] { return KernelPassHolds(); }, seconds(20)));

    // The routing log of the day (connections made until one is logged: the agent reads the
    // kernel's events within a second of the capture's start). Each connection stays open a while:
    // its process is found from its socket when its event is read.
    ASSERT_TRUE(ConnectUntilLogged(kAsNobody)) << m_agent->RoutingLog();
    const std::string log = m_agent->RoutingLog();
    const auto received = log.find("(198.51.100.2:7000) from /usr/bin/python3");
    EXPECT_NE(received, std::string::npos) << log;
    EXPECT_NE(log.find(" received", received), std::string::npos) << log;
    // The connection carried the pass mark: the kernel passed it.
    EXPECT_NE(Shell(Client("conntrack -L -p tcp --dport 7000")).output.find("mark=256"), std::string::npos);
}

// New UDP flows as fast as one process makes them, for the seconds given, to ports 7100-7899 of the
// internet's web server (the kernel passes them): a new socket each, one datagram, closed at once.
// Prints the number of flows.
constexpr const char* kUdpFlood = R"(import socket, sys, time
end = time.monotonic() + float(sys.argv[1])
n = 0
while time.monotonic() < end:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.sendto(b"x", ("198.51.100.2", 7100 + n % 800))
    except OSError:
        pass
    s.close()
    n += 1
print(n, flush=True)
)";

// The processor time the process has used (user and system), in seconds.
double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto end = text.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stoull(field);
        if (i == 15) system = std::stoull(field);
    }
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A flood of new passed flows from one unprivileged account during a capture adds at most the day's
// bound to the routing log: the account's flows (and those whose process is gone, one account) are
// bounded per day, so root's flow after the flood is still logged; and the day's file holds at most its
// bytes whatever the flows. Each drop is said once, and counted when the capture ends (here with the
// agent). The bounds are made small by their settings so that the flood reaches them in seconds.
TEST_F(LabKernelPassTest, AFloodOfPassedFlowsAddsAtMostTheDaysBoundToTheRoutingLog) {
    struct Case {
        const char* name;
        std::size_t bytesPerDay;
        std::size_t flowsPerUser;
    };
    const Case cases[] = {
        {"the account's flows of the day", 4 * 1024 * 1024, 300},
        {"the day's bytes", 96 * 1024, 1'000'000},
    };
    const fs::path run = m_lab->State() / "run";
    const fs::path logs = m_lab->State() / "logs";
    std::ofstream(run / "udp_flood.py") << kUdpFlood;
    ASSERT_NO_FATAL_FAILURE(StartEchoServer("inet", "198.51.100.2:7000"));
    constexpr int kFlooders = 4;
    const double floodSeconds = 8;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path capture = m_agent->DataDirectory() / "tunnel.pcap";
        ASSERT_EQ(m_agent
                      ->Enroll("lab-user", {"pcapPath=" + capture.string(), "signalAction=startPCAP",
                                            "routingLogBytesPerDay=" + std::to_string(c.bytesPerDay),
                                            "routingLogFlowsPerUserPerDay=" + std::to_string(c.flowsPerUser)})
                      .status,
                  0);
        ASSERT_TRUE(m_agent->Start());
        ASSERT_TRUE(m_agent->WaitConnectedTo("datapod1", seconds(60))) << m_agent->Status();
        ASSERT_EQ(::kill(m_agent->Pid(), SIGUSR2), 0);
        ASSERT_TRUE(m_agent->WaitForDiagnostic("Started In-Tunnel PCAP to " + capture.string(), seconds(30)));
        ASSERT_EQ(Shell(Client(kAsNobody + "getent hosts bypass.lab.test")).status, 0);
        ASSERT_TRUE(WaitUntil([&] { return KernelPassHolds(); }, seconds(20)));
        // A flow of root's is logged before the flood (the agent reads the kernel's events).
        ASSERT_TRUE(ConnectUntilLogged(""))
            << m_agent->RoutingLog() << Shell(Client("nft list table inet veyra_tproxy")).output;
        const std::string before = m_agent->RoutingLog();

        // The flood: several processes of nobody's.
        const double cpuBefore = CpuSeconds(m_agent->Pid());
        const auto floodStart = std::chrono::steady_clock::now();
        std::vector<pid_t> flooders;
        for (int i = 0; i < kFlooders; ++i)
            flooders.push_back(Background(Client(kAsNobody + "/usr/bin/python3 '" + (run / "udp_flood.py").string() +
                                                 "' " + std::to_string(floodSeconds)),
                                          logs / ("udp-flood-" + std::to_string(i) + ".log")));
        unsigned long long flows = 0;
        for (int i = 0; i < kFlooders; ++i) {
            const fs::path log = logs / ("udp-flood-" + std::to_string(i) + ".log");
            EXPECT_TRUE(WaitUntil([&] { return !ReadFile(log).empty(); }, seconds(60))) << i;
            flows += std::strtoull(ReadFile(log).c_str(), nullptr, 10);
        }
        // What the agent still has of the flood's events is written within a few seconds.
        std::size_t size = 0;
        for (int quiet = 0; quiet < 3;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const std::size_t now = m_agent->RoutingLog().size();
            quiet = now == size ? quiet + 1 : 0;
            size = now;
        }
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStart).count();
        const double cpu = CpuSeconds(m_agent->Pid()) - cpuBefore;
        const std::string during = m_agent->RoutingLog().substr(before.size());
        const size_t floodFlows = Occurrences(during, "UDP Flow ") / 2;
        std::printf(
            "%s: %llu new UDP flows of uid 65534 in %.0f s (%d processes); the routing log grew by %zu "
            "bytes (%zu lines, %zu of them naming pid(-1)); the agent used %.0f %% of a core over %.1f s\n",
            c.name, flows, floodSeconds, kFlooders, during.size(), Occurrences(during, "\n"),
            Occurrences(during, "from pid(-1)"), 100 * cpu / elapsed, elapsed);
        EXPECT_GT(flows, 10'000u) << "the flood ran";

        // The day's bound holds the file (the lines that say what was dropped written past it).
        EXPECT_LE(m_agent->RoutingLog().size(), c.bytesPerDay + 1024);
        if (c.bytesPerDay < 1024 * 1024) {
            EXPECT_EQ(Occurrences(during, "The routing log of the day has reached its limit of " +
                                              std::to_string(c.bytesPerDay) + " bytes"),
                      1u)
                << during.substr(0, 4000);
        } else {
            // nobody's flows, and those whose process was gone before its event was read: each one account.
            EXPECT_LE(floodFlows, 2 * c.flowsPerUser) << during.substr(0, 4000);
            EXPECT_GE(floodFlows, c.flowsPerUser);
            const size_t announced =
                Occurrences(during, "Flows of uid 65534 beyond " + std::to_string(c.flowsPerUser) + " a day") +
                Occurrences(during, "Flows of an unknown account beyond " + std::to_string(c.flowsPerUser) + " a day");
            EXPECT_GE(announced, 1u);
            EXPECT_LE(announced, 2u);
            // Root's flows are root's: still logged after nobody's flood.
            EXPECT_TRUE(ConnectUntilLogged("")) << m_agent->RoutingLog().substr(before.size(), 4000);
        }

        // The capture ends with the agent: the drops are counted.
        ASSERT_TRUE(m_agent->Stop(SIGTERM, seconds(60)));
        const std::string all = m_agent->RoutingLog();
        if (c.bytesPerDay < 1024 * 1024)
            EXPECT_NE(all.find(" routing log lines were dropped: the day's file had reached its limit of " +
                               std::to_string(c.bytesPerDay) + " bytes"),
                      std::string::npos)
                << all.substr(all.size() > 2000 ? all.size() - 2000 : 0);
        else
            EXPECT_NE(
                all.find(" were dropped from the routing log: beyond its " + std::to_string(c.flowsPerUser) + " a day"),
                std::string::npos)
                << all.substr(all.size() > 2000 ? all.size() - 2000 : 0);
        EXPECT_LE(all.size(), c.bytesPerDay + 2048);
        for (const pid_t pid : flooders) ::kill(pid, SIGKILL);
    }
}

}  // namespace
}  // namespace veyra::lab
