// The agent in the lab: what it tunnels, bypasses and blocks, split DNS, its status record, what a
// stop (SIGTERM, or SIGKILL and a new start) leaves on the machine, its statistics database, and how
// it copes when parts of the lab stop: a datapod, the lookup service, the network, both datapods in
// fail-closed mode.

#include <sys/stat.h>

#include <algorithm>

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

class LabAgentTest : public LabAgentFixture {
protected:
    void SetUp() override { SetUpLab("ag"); }
    void StartConnected(const std::string& datapod = "datapod1") {
        ASSERT_TRUE(m_agent->Start());
        ASSERT_TRUE(m_agent->WaitConnectedTo(datapod, seconds(60))) << m_agent->Status() << "\n"
                                                                    << m_agent->Diagnostic();
    }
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

TEST_F(LabAgentTest, LookingUpTheProbeHostBypassesNobodysTraffic) {
    StartConnected();
    // Any user may look up the captive-portal probe host; its answer must not put its address on
    // the bypass list of every flow.
    const Result probe = Shell(m_lab->InClient(kAsNobody + "getent hosts captive.apple.com"));
    ASSERT_NE(probe.output.find("198.51.100.6"), std::string::npos) << probe.output;
    // A flow to that address, by anyone, and the web traffic after it, still go through the tunnel.
    EXPECT_EQ(Shell(m_lab->InClient(kAsNobody + "curl -sS --max-time 8 http://198.51.100.6/probe-address")).output,
              "client 198.51.100.11\n");
    EXPECT_EQ(m_agent->Fetch("http://web.lab.test/after-probe").output, "client 198.51.100.11\n");
}

TEST_F(LabAgentTest, SplitDnsSendsTheCompanysNamesToItsOwnServer) {
    StartConnected();
    // Only the split-DNS server knows corp.lab.test; the machine's resolver is the lab's main one.
    const Result resolved = Shell(m_lab->InClient("getent hosts intranet.corp.lab.test"));
    EXPECT_EQ(resolved.status, 0) << resolved.output;
    EXPECT_NE(resolved.output.find("198.51.100.2"), std::string::npos) << resolved.output;
    EXPECT_NE(ReadFile(m_lab->State() / "logs/split-dns-queries.log").find("intranet.corp.lab.test from"),
              std::string::npos);
    EXPECT_EQ(ReadFile(m_lab->State() / "logs/dns-queries.log").find("intranet.corp.lab.test"), std::string::npos);
    // The name's address is tunnelled like any other web host.
    EXPECT_EQ(m_agent->Fetch("http://intranet.corp.lab.test/corp").output, "client 198.51.100.11\n");
    // Without the agent the company's names do not resolve.
    ASSERT_TRUE(m_agent->Stop(SIGTERM, seconds(60)));
    EXPECT_NE(Shell(m_lab->InClient("getent hosts intranet.corp.lab.test")).status, 0);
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
    // A fetch that goes around the tunnel is shown with what diverted flows just after it.
    EXPECT_EQ(m_agent->Fetch("http://web.lab.test/after-restart").output, "client 198.51.100.11\n")
        << AgentTraces(*m_lab) << "\n"
        << Shell(Client("conntrack -L -p tcp --dport 80 2>&1; nft list chain inet veyra_tproxy output 2>&1")).output;
    ASSERT_TRUE(m_agent->Stop(SIGTERM, seconds(60)));
    EXPECT_EQ(AgentTraces(*m_lab), "");
    EXPECT_EQ(m_agent->Fetch("http://web.lab.test/after-stop").output, "client 10.77.1.2\n");
}

// The bytes one direction of an iperf3 run delivered (its JSON "sum_received"), -1 when unreadable.
long long ReceivedBytes(const std::string& json) {
    const auto at = json.find("\"sum_received\"");
    if (at == std::string::npos) return -1;
    const auto bytes = json.find("\"bytes\":", at);
    if (bytes == std::string::npos) return -1;
    return std::atoll(json.c_str() + bytes + 8);
}

// The fragments the kernel of a namespace has made ("FragCreates" of /proc/net/snmp).
long long FragmentsCreated(const std::string& inNamespace) {
    const std::string out =
        Shell(inNamespace +
              "awk '/^Ip:/ { if (!names) { for (i = 1; i <= NF; i++) if ($i == \"FragCreates\") col = i; "
              "names = 1 } else print $col }' /proc/net/snmp")
            .output;
    return out.empty() ? -1 : std::atoll(out.c_str());
}

// A capture on the client's link to the cloud (where the datapods are) of the datapods' UDP port and
// of every IP fragment (whose later pieces carry no port), while it lives; stopped and removed (by
// its process id) at the end, also after a failure; the capture file goes with it.
class DatapodLinkCapture {
public:
    DatapodLinkCapture(const Lab& lab, const std::string& name)
        : m_file(lab.State() / (name + ".pcap")), m_log(lab.State() / "logs" / (name + ".tcpdump.log")) {
        const Result started = Shell(lab.InClient(
            "sh -c 'tcpdump -i " + lab.Prefix() + "ck -n -U -s 96 -B 16384 -w \"" + m_file.string() +
            "\" \"udp port 443 or (ip[6:2] & 0x1fff != 0)\" </dev/null >\"" + m_log.string() + "\" 2>&1 & echo $!'"));
        m_pid = std::atoi(started.output.c_str());
        m_listening = m_pid > 0 &&
                      WaitUntil([&] { return ReadFile(m_log).find("listening on") != std::string::npos; }, seconds(20));
    }
    ~DatapodLinkCapture() {
        Stop();
        std::error_code ignored;
        fs::remove(m_file, ignored);
    }
    bool Listening() const { return m_listening; }
    // Stops the capture (it writes out what it holds); the tcpdump log's last lines.
    std::string Stop() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGINT);
            WaitUntil([&] { return ::kill(m_pid, 0) != 0; }, seconds(20));
            m_pid = 0;
        }
        return ReadFile(m_log);
    }
    // The captured packets that a pcap filter selects, and the UDP payload bytes they carry (a
    // datagram the kernel sends with segmentation offload is captured whole, as one).
    struct Tally {
        long long packets = -1;
        long long udpBytes = -1;
    };
    Tally Count(const std::string& filter) const {
        const Result counted = Shell("tcpdump -r '" + m_file.string() + "' -n '" + filter +
                                     "' 2>/dev/null | awk '{ n++; for (i = 1; i < NF; i++) if ($i == \"length\") "
                                     "b += $(i + 1) } END { print n + 0, b + 0 }'");
        Tally tally;
        if (counted.status == 0) std::sscanf(counted.output.c_str(), "%lld %lld", &tally.packets, &tally.udpBytes);
        return tally;
    }

private:
    fs::path m_file, m_log;
    int m_pid = 0;
    bool m_listening = false;
};

// 10 s of iperf3 upload, then download, through the tunnel: each carries at least 1 MB, and the
// tunnel's datagrams leave the client whole (the MSS of the tunnelled connections is clamped): the
// kernel counts no fragment made, and a capture of the datapod link holds the run's datagrams and
// not one IP fragment.
void ExpectBulkTrafficBothWays(const Lab& lab) {
    // An iperf3 server on a web port of an address the datapods reach: in the cloud's namespace,
    // since the lab's web server holds the web ports of the internet namespace.
    const std::string cloud = "ip netns exec " + lab.Prefix() + "-cloud ";
    ASSERT_EQ(Shell(cloud + "ip addr add 198.51.100.7/32 dev lo").status, 0);
    const Result server =
        Shell(cloud + "iperf3 -s -D -B 198.51.100.7 -p 443 --pidfile '" + (lab.State() / "pids/iperf3.pid").string() +
              "' --logfile '" + (lab.State() / "logs/iperf3.log").string() + "'");
    ASSERT_EQ(server.status, 0) << server.output;
    ASSERT_TRUE(WaitUntil([&] { return Shell(cloud + "ss -ltn | grep -q 198.51.100.7:443").status == 0; }, seconds(10)))
        << ReadFile(lab.State() / "logs/iperf3.log");
    for (const char* direction : {"", " -R"}) {
        SCOPED_TRACE(*direction ? "download" : "upload");
        const std::string client = "ip netns exec " + lab.Prefix() + "-client ";
        const long long fragmentsBefore = FragmentsCreated(client);
        DatapodLinkCapture capture(lab, *direction ? "bulk-download" : "bulk-upload");
        ASSERT_TRUE(capture.Listening()) << capture.Stop();
        const Result run =
            Shell(lab.InClient(std::string("timeout 60 iperf3 -J -t 10 -c 198.51.100.7 -p 443") + direction));
        const std::string captureLog = capture.Stop();
        EXPECT_GE(fragmentsBefore, 0);
        EXPECT_EQ(FragmentsCreated(client), fragmentsBefore) << "the client's kernel fragmented tunnel datagrams";
        const long long received = ReceivedBytes(run.output);
        // At least 1 MB in 10 s: the flow did not stall.
        EXPECT_GT(received, 1000000) << run.output.substr(0, 3000);
        std::printf("iperf3%s: %lld bytes in 10 s (%.1f Mbit/s)\n", direction, received,
                    static_cast<double>(received) * 8 / 10 / 1e6);
        // The run's data crossed the link in the captured datagrams (sealed, so a little more
        // than iperf3 carried), and not one IP fragment did.
        const auto toPod = capture.Count("udp and dst port 443");
        const auto fromPod = capture.Count("udp and src port 443");
        const auto fragments = capture.Count("ip[6:2] & 0x3fff != 0");
        EXPECT_GE(*direction ? fromPod.udpBytes : toPod.udpBytes, received) << captureLog;
        EXPECT_EQ(fragments.packets, 0) << "IP fragments on the datapod link\n" << captureLog;
        // tcpdump's own tally ("... packets captured", "... received by filter", "... dropped by kernel").
        std::string tally = captureLog;
        if (const auto first = tally.rfind('\n', tally.find("packets captured")); first != std::string::npos)
            tally = tally.substr(first + 1);
        std::replace(tally.begin(), tally.end(), '\n', ';');
        std::printf(
            "capture%s: to the datapod %lld datagrams (%lld bytes), from it %lld (%lld bytes), %lld IP fragments "
            "(tcpdump: %s)\n",
            direction, toPod.packets, toPod.udpBytes, fromPod.packets, fromPod.udpBytes, fragments.packets,
            tally.c_str());
    }
}

// One query on the running agent's statistics database with the sqlite3 shell; the first line of
// its output, or that line as a count (-1 when it is none).
std::string StatsQuery(const std::string& database, const std::string& query) {
    std::string out = Shell("sqlite3 -batch -cmd '.timeout 5000' '" + database + "' \"" + query + "\"").output;
    if (const auto end = out.find('\n'); end != std::string::npos) out.resize(end);
    return out;
}
long StatsCount(const std::string& database, const std::string& query) {
    const std::string text = StatsQuery(database, query);
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos ? std::stol(text) : -1;
}

// The agent keeps its statistics in "veyra.stats" in its data directory: the tunnel's connection
// row, the datapod latency probes and the tunnel's traffic windows appear while traffic flows.
TEST_F(LabAgentTest, TheStatisticsDatabaseFillsWithTunnelLatencyAndTrafficRows) {
    StartConnected();
    const std::string database = (m_agent->DataDirectory() / "veyra.stats").string();
    const auto Query = [&](const std::string& query) { return StatsQuery(database, query); };
    const auto Count = [&](const std::string& query) { return StatsCount(database, query); };
    struct stat info {};
    ASSERT_EQ(::stat(database.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The tunnel's connection row, with the id the packet windows refer to.
    ASSERT_TRUE(WaitUntil([&] { return Count("SELECT count(*) FROM tunnel_connection;") == 1; }, seconds(20)))
        << Shell("sqlite3 '" + database + "' .dump").output << m_agent->Diagnostic();
    const std::string connection = Query("SELECT id FROM tunnel_connection;");
    EXPECT_EQ(Query("SELECT protocol, user, length(connect_time), disconnect_time IS NULL, conn_uuid <> '' FROM "
                    "tunnel_connection;"),
              "UDP|lab-user|23|1|1");

    // Web traffic for a while: a window is written when a later packet arrives after its end.
    int fetches = 0;
    const bool windows = WaitUntil(
        [&] {
            (void)m_agent->Fetch("http://web.lab.test/statistics-" + std::to_string(++fetches));
            return Count("SELECT count(*) FROM tunnel_packet WHERE in_count > 0 AND out_count > 0;") >= 2;
        },
        seconds(45));
    EXPECT_TRUE(windows) << Shell("sqlite3 '" + database + "' 'SELECT * FROM tunnel_packet;'").output;
    EXPECT_EQ(Query("SELECT count(*) FROM tunnel_packet WHERE tunnel_conn_id <> " + connection + ";"), "0");
    EXPECT_EQ(Query("SELECT count(*) FROM tunnel_packet WHERE in_size < in_count * 20 OR out_size < out_count * 20;"),
              "0");
    EXPECT_EQ(Query("SELECT count(*) FROM tunnel_packet WHERE time NOT LIKE '____-__-__ __:__:__.___';"), "0");

    // The latency collector's probes of the connect list's datapods.
    EXPECT_TRUE(
        WaitUntil([&] { return Count("SELECT count(*) FROM datapod_timings WHERE dp1_response_ms IS NOT NULL;") >= 1; },
                  seconds(60)))
        << Shell("sqlite3 '" + database + "' 'SELECT * FROM datapod_timings;'").output;
    EXPECT_NE(Query("SELECT dp1_name FROM datapod_timings LIMIT 1;"), "");
}

// A capture started with the signal action "startPCAP" holds the IP packets of a fetch through the
// tunnel in both directions, in a file that tshark decodes.
TEST_F(LabAgentTest, PacketCaptureHoldsBothDirectionsOfATunnelledFetch) {
    const fs::path capture = m_agent->DataDirectory() / "tunnel.pcap";  // capture files stay in there
    ASSERT_EQ(m_agent->Enroll("lab-user", {"pcapPath=" + capture.string(), "signalAction=startPCAP"}).status, 0);
    StartConnected();
    ASSERT_EQ(::kill(m_agent->Pid(), SIGUSR2), 0);
    ASSERT_TRUE(m_agent->WaitForDiagnostic("Started In-Tunnel PCAP to " + capture.string(), seconds(30)))
        << m_agent->Diagnostic();
    EXPECT_EQ(m_agent->Fetch("http://web.lab.test/captured").output, "client 198.51.100.11\n");

    // The request and its answer, the answer going back to where the request came from.
    const Result http =
        Shell("tshark -r '" + capture.string() +
              "' -Y 'http.request.uri == \"/captured\" || http.response_for.uri contains \"/captured\"' -T fields "
              "-E separator='|' -e ip.src -e ip.dst -e http.request.method -e http.response.code "
              "2>/dev/null");
    ASSERT_EQ(http.status, 0) << http.output;
    std::istringstream lines(http.output);
    std::string requestFrom, requestTo, answerFrom, answerTo;
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string field; std::getline(parts, field, '|');) fields.push_back(field);
        fields.resize(4);
        if (fields[2] == "GET") requestFrom = fields[0], requestTo = fields[1];
        if (fields[3] == "200") answerFrom = fields[0], answerTo = fields[1];
    }
    EXPECT_FALSE(requestFrom.empty()) << http.output;
    EXPECT_EQ(answerFrom, requestTo) << http.output;
    EXPECT_EQ(answerTo, requestFrom) << http.output;
    // Every record is an IPv4 packet behind the pseudo Ethernet header.
    const Result frames = Shell("tshark -r '" + capture.string() + "' -T fields -e eth.type 2>/dev/null | sort -u");
    EXPECT_EQ(frames.output, "0x0800\n");
}

// The MTU of the agent's TUN device, 0 when there is none.
int DeviceMtu(const Lab& lab) {
    const std::string link = Shell(lab.InClient("ip -o link show veyra0")).output;
    const auto at = link.find(" mtu ");
    return at == std::string::npos ? 0 : std::atoi(link.c_str() + at + 5);
}

TEST_F(LabAgentTest, BulkUploadsAndDownloadsThroughTheTunnelBothCarryData) {
    StartConnected();
    ExpectBulkTrafficBothWays(*m_lab);
}

TEST_F(LabAgentTest, TheDeviceFollowsASmallerDatapodMtuAndBulkTrafficStillFlows) {
    // The datapod announces a tun MTU below the agent's own.
    std::ofstream(m_lab->State() / "run/datapod1.tun-mtu") << "1300\n";
    StartConnected();
    EXPECT_TRUE(WaitUntil([&] { return DeviceMtu(*m_lab) == 1300; }, seconds(10))) << DeviceMtu(*m_lab) << "\n"
                                                                                   << m_agent->Diagnostic();
    ExpectBulkTrafficBothWays(*m_lab);
}

// Stops one of the lab's processes (pids/<name>.pid) for good.
void StopLabProcess(const Lab& lab, const std::string& name) {
    const std::string pid = ReadFile(lab.State() / "pids" / (name + ".pid"));
    ASSERT_FALSE(pid.empty()) << name;
    ASSERT_EQ(::kill(std::stoi(pid), SIGTERM), 0) << name;
    ASSERT_TRUE(WaitUntil([&] { return ::kill(std::stoi(pid), 0) != 0; }, seconds(10))) << name;
}

// The same lab and agent; tests that stop parts of the lab.
class LabResilienceTest : public LabAgentTest {};

TEST_F(LabResilienceTest, StoppingTheFirstDatapodMovesTheAgentToTheSecond) {
    StartConnected();
    const size_t triedBefore = m_agent->Count("Attempting to connect to datapod1");
    StopLabProcess(*m_lab, "datapod1");
    // The lost tunnel is noticed at once (the datapod's address refuses), and the next datapod of
    // the connect list is tried before the one that stopped answering.
    EXPECT_TRUE(m_agent->WaitConnectedTo("datapod2", seconds(60))) << m_agent->Status() << "\n"
                                                                   << m_agent->Diagnostic();
    EXPECT_EQ(m_agent->Count("Attempting to connect to datapod1"), triedBefore) << m_agent->Diagnostic();
    EXPECT_EQ(m_agent->Fetch("http://web.lab.test/after-failover").output, "client 198.51.100.12\n");
}

TEST_F(LabResilienceTest, AgentWorksFromItsCacheWhenTheLookupServiceStops) {
    StartConnected();
    ASSERT_TRUE(m_agent->Stop(SIGTERM, seconds(60)));
    StopLabProcess(*m_lab, "cloud");
    // A new start finds no lookup service; after the failures the lookup client allows, it
    // connects with the connect list the last lookup answered.
    ASSERT_TRUE(m_agent->Start());
    EXPECT_TRUE(m_agent->WaitConnectedTo("datapod1", seconds(120))) << m_agent->Status() << "\n"
                                                                    << m_agent->Diagnostic();
    EXPECT_NE(m_agent->Status().find("Using connections from cache"), std::string::npos) << m_agent->Status();
    EXPECT_NE(m_agent->Diagnostic().find("Tolk: Using CL from file cache"), std::string::npos);
    EXPECT_EQ(m_agent->Fetch("http://web.lab.test/from-cache").output, "client 198.51.100.11\n");
}

TEST_F(LabResilienceTest, NetworkChangeReconnects) {
    StartConnected();
    const size_t connections = m_agent->Count("Connection to Veyr successful");
    const std::string device = m_lab->Prefix() + "ck";
    ASSERT_EQ(Shell(m_lab->InClient("ip addr del 10.77.1.2/24 dev " + device)).status, 0);
    std::this_thread::sleep_for(seconds(3));
    ASSERT_EQ(Shell(m_lab->InClient("ip addr add 10.77.1.2/24 dev " + device)).status, 0);
    ASSERT_EQ(Shell(m_lab->InClient("ip route replace default via 10.77.1.1")).status, 0);
    EXPECT_TRUE(m_agent->WaitForDiagnostic("Connection to Veyr successful", seconds(90), connections + 1))
        << m_agent->Diagnostic();
    EXPECT_TRUE(m_agent->WaitConnectedTo("datapod1", seconds(30))) << m_agent->Status();
    EXPECT_EQ(m_agent->Fetch("http://web.lab.test/after-change").output, "client 198.51.100.11\n");
}

// Servers on the web server's address besides its own: TCP 8080 (a port outside the cloud's
// forward ports, answering "client <address>"), and UDP echo on 9999 and 443 (QUIC's port), each
// answer naming the sender as the server saw it.
constexpr const char* kExtraServers = R"(import socket, sys, threading
host = sys.argv[1]
def tcp(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(16)
    while True:
        c, peer = s.accept()
        c.settimeout(5)
        try:
            c.recv(4096)
            c.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nclient %s\n" % peer[0].encode())
        except OSError:
            pass
        c.close()
def udp(port):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind((host, port))
    while True:
        data, peer = u.recvfrom(2048)
        u.sendto(b"client " + peer[0].encode(), peer)
for target, port in ((tcp, 8080), (udp, 9999), (udp, 443)):
    threading.Thread(target=target, args=(port,), daemon=True).start()
print("ready", flush=True)
threading.Event().wait()
)";

// What gets from the client to the internet namespace's servers: one line "<probe> passed" or
// "<probe> blocked" each; a probe passes when an answer comes back.
constexpr const char* kProbes = R"(import socket, ssl, struct, sys
host = sys.argv[1]
def dns_query():
    name = b"".join(bytes([len(p)]) + p for p in b"web.lab.test".split(b"."))
    return struct.pack(">HHHHHH", 0x4711, 0x100, 1, 0, 0, 0) + name + b"\0" + struct.pack(">HH", 1, 1)
def udp(port, payload):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(3)
    try:
        s.sendto(payload, (host, port))
        return len(s.recv(2048)) > 0
    except OSError:
        return False
def tcp(port, payload, framed=False):
    try:
        s = socket.create_connection((host, port), timeout=3)
        s.sendall(struct.pack(">H", len(payload)) + payload if framed else payload)
        return len(s.recv(2048)) > 0
    except OSError:
        return False
def tls():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    try:
        with context.wrap_socket(socket.create_connection((host, 443), timeout=3), server_hostname="web.lab.test"):
            return True
    except OSError:
        return False
def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(">%dH" % (len(data) // 2), data))
    total = (total >> 16) + (total & 0xFFFF)
    total += total >> 16
    return ~total & 0xFFFF
def icmp():
    try:
        s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        s.settimeout(3)
        body = struct.pack(">BBHHH", 8, 0, 0, 0x4711, 1) + b"probe"
        body = body[:2] + struct.pack(">H", checksum(body)) + body[4:]
        s.sendto(body, (host, 0))
        while True:
            reply, peer = s.recvfrom(2048)
            if peer[0] == host and reply[(reply[0] & 15) * 4] == 0:
                return True
    except OSError:
        return False
probes = [
    ("tcp-80", lambda: tcp(80, b"GET /probe HTTP/1.0\r\n\r\n")),
    ("tcp-443", tls),
    ("tcp-8080", lambda: tcp(8080, b"GET /probe HTTP/1.0\r\n\r\n")),
    ("udp-9999", lambda: udp(9999, b"probe")),
    ("udp-443", lambda: udp(443, b"probe")),
    ("dns-udp", lambda: udp(53, dns_query())),
    ("dns-tcp", lambda: tcp(53, dns_query(), framed=True)),
    ("icmp", icmp),
]
for name, probe in probes:
    print("%s %s" % (name, "passed" if probe() else "blocked"), flush=True)
)";

TEST_F(LabResilienceTest, NoTrafficLeaksInFailClosedModeWithTheTunnelDown) {
    ASSERT_NO_FATAL_FAILURE(AskForFailClosed());
    StartConnected();
    EXPECT_EQ(m_agent->Fetch("http://web.lab.test/closed-up").output, "client 198.51.100.11\n");

    StopLabProcess(*m_lab, "datapod1");
    StopLabProcess(*m_lab, "datapod2");
    ASSERT_TRUE(WaitUntil([&] { return m_agent->Status().find("\"cs\":3") == std::string::npos; }, seconds(60)))
        << m_agent->Status();
    // Neither through a tunnel nor around it: nothing from the client reaches the web server.
    for (const char* url : {"http://web.lab.test/leak", "https://web.lab.test/leak-tls"}) {
        const Result fetched = m_agent->Fetch(url);
        EXPECT_NE(fetched.status, 0) << url << ": " << fetched.output;
    }
    EXPECT_EQ(m_lab->WebLog().find("/leak"), std::string::npos) << m_lab->WebLog();

    // What fail-closed lets through (the list the README gives): only what the tunnel would carry
    // is blocked (TCP to the forward ports, 80 and 443 here), and what no flow decision covers.
    const fs::path servers = m_lab->State() / "run/extra_servers.py";
    const fs::path probes = m_lab->State() / "run/probes.py";
    std::ofstream(servers) << kExtraServers;
    std::ofstream(probes) << kProbes;
    const Result started =
        Shell("ip netns exec " + m_lab->Prefix() + "-inet setsid python3 '" + servers.string() + "' 198.51.100.2 > '" +
              (m_lab->State() / "logs/extra-servers.log").string() + "' 2>&1 < /dev/null & echo $!");
    ASSERT_EQ(started.status, 0) << started.output;
    const pid_t extra = std::stoi(started.output);
    EXPECT_TRUE(WaitUntil(
        [&] { return ReadFile(m_lab->State() / "logs/extra-servers.log").find("ready") != std::string::npos; },
        seconds(10)));
    const Result probed = Shell(m_lab->InClient("python3 '" + probes.string() + "' 198.51.100.2"));
    ::kill(extra, SIGKILL);
    EXPECT_EQ(probed.output,
              "tcp-80 blocked\n"
              "tcp-443 blocked\n"
              "tcp-8080 passed\n"
              "udp-9999 passed\n"
              "udp-443 passed\n"
              "dns-udp passed\n"
              "dns-tcp passed\n"
              "icmp blocked\n");
}

}  // namespace
}  // namespace veyra::lab
