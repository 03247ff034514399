// Throughput and CPU of the agent's tunnel path against a stock OpenVPN 2.6 server, next to the
// stock OpenVPN 2.6 client against the same server, in one run on one machine. Our side is the
// service's own path (ServicePathClient): the packet-tunnel provider's TUN reader and writer, the
// provider's evaluation, the command channel, the tunnel client with its NAT and crypto.
//
// For UDP and TCP transport: both clients connected at once, iperf3 TCP through each in
// interleaved rounds (stock, ours, stock, ours ...): upload, download, and upload and download
// capped at 200 Mbit/s with each client's CPU (utime+stime from /proc/PID/stat); the straight path
// (no tunnel, from the stock client's namespace) up and down; then the agent again with tracing on. Medians over the
// rounds; a run that failed is counted and shown as failed, never as a figure.
//
// Needs root, openvpn, iperf3 and /dev/net/tun. Network namespaces and links carry the process id
// in their names and are removed at the end (also after a failure or SIGINT/SIGTERM).
//   bench_tunnel_throughput [seconds-per-run (default 4)] [rounds (default 3)]
//   bench_tunnel_throughput SECONDS ROUNDS {udp|tcp}-{up|down}[-RATEM|-sweep] [both|stock]
// The second form runs only the agent, only that figure (for a profiler to watch it), and prints
// each run's rate with the process's CPU. With "both" the stock client runs that figure too, in
// turn with the agent, and the medians come with the stock server's CPU per 100 Mbit/s carried
// for each client; with "stock" only the stock client runs it (for a profiler to watch the server
// serve it). The single-figure form also gives each run's inner TCP retransmits (as iperf3's
// sender counted them), the UDP receive-buffer errors of the server's namespace, the packets its
// tun0 dropped for a full queue and those the server dropped for a client's full output queue,
// what the client sent the server per MB the server sent it (bytes and data segments on its
// tunnel connection: for a download, the inner acknowledgements), and the round-trip time and
// congestion window that the inner TCP's sender (in the server's namespace) sees halfway through,
// with its least round-trip time so far; and, for the client that ran, the server's socket send
// buffer towards it before and after the run (the kernel grows it only once the socket has filled)
// and that client's output-queue drops with the first and last of them in seconds from the run's
// start (a drop early in a new tunnel's first run, against a small send buffer, differs from one
// later on), the segments the server's tunnel connection retransmitted to that client, and when
// the run started (seconds since the epoch, to place it in a scheduler or socket trace taken
// beside it).
// "-sweep" runs the figure capped at 100, 200 and 450 Mbit/s and uncapped, all rounds of each in
// turn, on the same connections, and ends with each client's receive-buffer errors, run by run, at
// each rate, beside its throughput and the load average.
//
// BENCH_SERVER_CPUS (a CPU list for taskset) gives the stock server and its iperf3 server CPUs of
// their own, apart from those the benchmark was started on: a datapod that is busy but not
// starved by its clients on the same CPUs. BENCH_UDP_PACE_ABOVE_MBPS sets the agent's
// udpPaceAboveMbps (the upload rate from which its UDP sends are paced).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ServicePathClient.h"
#include "logging/TraceLog.h"
#include "syslog/SystemLog.h"
#include "veyra_us/openvpn-comm/TunnelTestSupport.h"

namespace {

using veyra::test::RunCommand;
using veyra::test::ShellQuote;
using Clock = std::chrono::steady_clock;

struct Names {
    std::string server, stock, own, tun;
    int octet = 0;
};
Names g_names;
constexpr int kIperfPort = 5201;
std::string g_dir;

bool Run(const std::string& command) { return RunCommand(command + " >/dev/null 2>&1").exitCode == 0; }

uint64_t CpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    uint64_t utime = 0, stime = 0;
    // Fields after the command: state is field 3; utime and stime are fields 14 and 15.
    for (int index = 3; index <= 15 && (fields >> field); ++index) {
        if (index == 14) utime = std::stoull(field);
        if (index == 15) stime = std::stoull(field);
    }
    return utime + stime;
}

std::string g_firstFailure;

// One iperf3 run: the received rate, or nothing when iperf3 reported an error or no result (the
// first such error is kept for the report).
std::optional<double> IperfMbit(const std::string& json) {
    if (const auto at = json.find("\"error\""); at != std::string::npos) {
        if (g_firstFailure.empty()) g_firstFailure = json.substr(at, json.find('\n', at) - at);
        return std::nullopt;
    }
    const auto at = json.find("\"sum_received\"");
    if (at == std::string::npos) return std::nullopt;
    const auto bits = json.find("\"bits_per_second\"", at);
    if (bits == std::string::npos) return std::nullopt;
    const double mbit = std::strtod(json.c_str() + json.find(':', bits) + 1, nullptr) / 1e6;
    if (mbit <= 0) return std::nullopt;
    return mbit;
}

// The samples of one figure for one client.
struct Samples {
    std::vector<double> values;
    int failed = 0;
    void Add(const std::optional<double>& value) {
        if (value)
            values.push_back(*value);
        else
            ++failed;
    }
    std::optional<double> Median() const {
        if (values.empty()) return std::nullopt;
        auto sorted = values;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t n = sorted.size();
        return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }
};

struct ClientFigures {
    Samples up, down, cappedUpMbit, cappedUpCpu, cappedDownMbit, cappedDownCpu;
    // The stock server's CPU (percent of one core) during the uncapped runs: near 100, it is
    // the server that bounds the figure.
    Samples upServerCpu, downServerCpu;
    int Failed() const { return up.failed + down.failed + cappedUpMbit.failed + cappedDownMbit.failed; }
};

pid_t ServerPid() {
    std::ifstream in(g_dir + "/" + g_names.server + ".pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
}

// The inner TCP's retransmits of one iperf3 run, as its sender counted them.
std::optional<double> IperfRetransmits(const std::string& json) {
    const auto at = json.find("\"sum_sent\"");
    if (at == std::string::npos) return std::nullopt;
    const auto field = json.find("\"retransmits\"", at);
    if (field == std::string::npos) return std::nullopt;
    return std::strtod(json.c_str() + json.find(':', field) + 1, nullptr);
}

// The UDP datagrams the server's namespace dropped for a full socket receive buffer, so far.
std::optional<double> ServerRcvbufErrors() {
    const std::string text = RunCommand("ip netns exec " + g_names.server + " cat /proc/net/snmp").output;
    // Two "Udp:" lines: the names, then the values.
    const auto names = text.find("\nUdp: ");
    if (names == std::string::npos) return std::nullopt;
    const auto values = text.find("\nUdp: ", names + 1);
    if (values == std::string::npos) return std::nullopt;
    std::istringstream nameLine(text.substr(names + 6, text.find('\n', names + 1) - names - 6));
    std::istringstream valueLine(text.substr(values + 6, text.find('\n', values + 1) - values - 6));
    std::string name, value;
    while (nameLine >> name && valueLine >> value)
        if (name == "RcvbufErrors") return std::strtod(value.c_str(), nullptr);
    return std::nullopt;
}

// The packets the server's tun0 dropped on the way to the stock server (its queue was full), so far.
std::optional<double> ServerTunDrops() {
    const auto result =
        RunCommand("ip netns exec " + g_names.server + " cat /sys/class/net/tun0/statistics/tx_dropped 2>/dev/null");
    if (result.exitCode != 0 || result.output.empty()) return std::nullopt;
    return std::strtod(result.output.c_str(), nullptr);
}

// The packets the stock server dropped because a client's connection took them slower than its
// tun0 gave them (its per-client output queue was full), so far: the lines its log has of them.
std::optional<double> ServerQueueDrops() {
    const std::string log = veyra::test::ReadFile(g_dir + "/" + g_names.server + ".log");
    if (log.empty()) return std::nullopt;
    double count = 0;
    for (auto at = log.find("dropped due to output saturation"); at != std::string::npos;
         at = log.find("dropped due to output saturation", at + 1))
        ++count;
    return count;
}

// When the stock server dropped those packets (seconds since the epoch, from its log's local time
// stamps, "YYYY-MM-DD HH:MM:SS us=NNNNNN") and for which client ("address:port"), so far.
std::vector<std::pair<double, std::string>> ServerQueueDropTimes() {
    const std::string log = veyra::test::ReadFile(g_dir + "/" + g_names.server + ".log");
    std::vector<std::pair<double, std::string>> times;
    const std::string mark = "dropped due to output saturation";
    for (auto at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
        const auto begin = log.rfind('\n', at);
        const std::string line =
            log.substr(begin == std::string::npos ? 0 : begin + 1, at - (begin == std::string::npos ? 0 : begin + 1));
        // "<time> <user>/<address:port> MULTI: packet dropped ..."
        const auto slash = line.find('/');
        const auto space = slash == std::string::npos ? std::string::npos : line.find(' ', slash);
        const std::string peer = space == std::string::npos ? "" : line.substr(slash + 1, space - slash - 1);
        std::tm parts{};
        long micros = 0;
        if (std::sscanf(line.c_str(), "%d-%d-%d %d:%d:%d us=%ld", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                        &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &micros) != 7)
            continue;
        parts.tm_year -= 1900;
        parts.tm_mon -= 1;
        parts.tm_isdst = -1;
        times.emplace_back(static_cast<double>(std::mktime(&parts)) + static_cast<double>(micros) / 1e6, peer);
    }
    return times;
}

double WallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One number after "name:" in a line of ss's socket details (0 when it is not there).
double SsField(const std::string& details, const std::string& name) {
    const auto at = details.find(" " + name + ":");
    if (at == std::string::npos) return 0;
    return std::strtod(details.c_str() + at + name.size() + 2, nullptr);
}

// The socket's send buffer (bytes) from ss's "skmem:(...,tb<bytes>,...)" (0 when it is not there).
double SendBuffer(const std::string& details) {
    const auto at = details.find("skmem:(");
    if (at == std::string::npos) return 0;
    const auto field = details.find(",tb", at);
    if (field == std::string::npos) return 0;
    return std::strtod(details.c_str() + field + 3, nullptr);
}

// The tunnel connections of the server (its port 1194), by the client's address and port: what
// each has sent (acknowledged) and received, and the data segments it received, so far.
struct Uplink {
    double sent = 0, received = 0, segments = 0;
    double sendBuffer = 0;   // the server's socket send buffer for the client, bytes
    double retransmits = 0;  // the segments the server's socket retransmitted to the client
};

// The total from ss's "retrans:<now>/<total>" (0 when it is not there).
double Retransmitted(const std::string& details) {
    const auto at = details.find(" retrans:");
    if (at == std::string::npos) return 0;
    const auto slash = details.find('/', at);
    if (slash == std::string::npos) return 0;
    return std::strtod(details.c_str() + slash + 1, nullptr);
}
std::map<std::string, Uplink> ServerConnections() {
    std::map<std::string, Uplink> connections;
    const std::string text =
        RunCommand("ip netns exec " + g_names.server + " ss -tinmH state established '( sport = :1194 )'").output;
    std::istringstream lines(text);
    std::string line, peer;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        if (line[0] != ' ' && line[0] != '\t') {
            std::istringstream fields(line);
            std::string receiveQueue, sendQueue, local;
            fields >> receiveQueue >> sendQueue >> local >> peer;
            continue;
        }
        if (peer.empty()) continue;
        connections[peer] = {SsField(line, "bytes_acked"), SsField(line, "bytes_received"),
                             SsField(line, "data_segs_in"), SendBuffer(line), Retransmitted(line)};
        peer.clear();
    }
    return connections;
}

// The round-trip time (ms), congestion window (segments) and least round-trip time (ms) the inner
// TCP's sender in the server's namespace (iperf3's port) sees now: of its connection that has sent
// the most.
struct InnerState {
    double rttMs = 0, cwnd = 0, minRttMs = 0;
};
std::optional<InnerState> InnerSender() {
    const std::string text = RunCommand("ip netns exec " + g_names.server +
                                        " ss -tiH state established '( sport = :" + std::to_string(kIperfPort) + " )'")
                                 .output;
    std::istringstream lines(text);
    std::string line;
    double most = 0;
    std::optional<InnerState> found;
    while (std::getline(lines, line)) {
        if (line.empty() || (line[0] != ' ' && line[0] != '\t')) continue;
        const double sent = SsField(line, "bytes_sent");
        if (sent <= most) continue;
        most = sent;
        found = InnerState{SsField(line, "rtt"), SsField(line, "cwnd"), SsField(line, "minrtt")};
    }
    return found;
}

// The TCP counters of one network namespace (the bench's own when ns is empty): "Tcp" and
// "TcpExt" fields of /proc/net/snmp and /proc/net/netstat, by name, so far.
using NetCounters = std::map<std::string, double>;
NetCounters ReadNetCounters(const std::string& ns) {
    NetCounters counters;
    const std::string prefix = ns.empty() ? "" : "ip netns exec " + ns + " ";
    const std::string text = RunCommand(prefix + "cat /proc/net/snmp /proc/net/netstat").output;
    // Pairs of lines "Group: names..." then "Group: values...".
    std::istringstream lines(text);
    std::string names, values;
    while (std::getline(lines, names) && std::getline(lines, values)) {
        const auto colon = names.find(':');
        if (colon == std::string::npos || values.compare(0, colon + 1, names, 0, colon + 1) != 0) continue;
        const std::string group = names.substr(0, colon);
        if (group != "Tcp" && group != "TcpExt") continue;
        std::istringstream nameFields(names.substr(colon + 1)), valueFields(values.substr(colon + 1));
        std::string name, value;
        while (nameFields >> name && valueFields >> value) counters[name] = std::strtod(value.c_str(), nullptr);
    }
    return counters;
}

// The counters that tell why a TCP sender resends (loss probes, timeouts, reordering, duplicate
// acknowledgements) and how a receiver kept up (backlog, pruning, window), each with what it
// grew by between two readings; nothing for those that did not grow.
std::string CounterGrowth(const NetCounters& before, const NetCounters& after) {
    static const char* const kNames[] = {"InSegs",
                                         "OutSegs",
                                         "RetransSegs",
                                         "TCPLossProbes",
                                         "TCPLossProbeRecovery",
                                         "TCPTimeouts",
                                         "TCPSpuriousRTOs",
                                         "TCPDSACKRecv",
                                         "TCPDSACKOfoRecv",
                                         "TCPFastRetrans",
                                         "TCPSlowStartRetrans",
                                         "TCPLostRetransmit",
                                         "TCPSACKReorder",
                                         "TCPTSReorder",
                                         "TCPRenoReorder",
                                         "TCPDSACKUndo",
                                         "TCPLossUndo",
                                         "TCPFullUndo",
                                         "TCPPartialUndo",
                                         "TCPSpuriousRtxHostQueues",
                                         "TCPDSACKIgnoredNoUndo",
                                         "TCPDSACKIgnoredDubious",
                                         "TCPSackRecovery",
                                         "TCPSackRecoveryFail",
                                         "TCPLossFailures",
                                         "TCPSACKDiscard",
                                         "TCPBacklogCoalesce",
                                         "TCPBacklogDrop",
                                         "TCPRcvQDrop",
                                         "PruneCalled",
                                         "RcvPruned",
                                         "OfoPruned",
                                         "TCPRcvCollapsed",
                                         "TCPDSACKOldSent",
                                         "TCPDSACKOfoSent",
                                         "TCPOFOQueue",
                                         "TCPOFODrop",
                                         "TCPOFOMerge",
                                         "TCPDelayedACKs",
                                         "TCPDelayedACKLocked",
                                         "TCPDelayedACKLost",
                                         "TCPZeroWindowDrop",
                                         "TCPWantZeroWindowAdv",
                                         "TCPToZeroWindowAdv",
                                         "TCPFromZeroWindowAdv",
                                         "TCPRcvCoalesce",
                                         "TCPAckCompressed"};
    std::string text;
    for (const char* name : kNames) {
        const auto a = before.find(name);
        const auto b = after.find(name);
        if (b == after.end()) continue;
        const double grew = b->second - (a != before.end() ? a->second : 0);
        if (grew <= 0) continue;
        text += (text.empty() ? "" : " ") + std::string(name) + " " + std::to_string(std::llround(grew));
    }
    return text.empty() ? "none" : text;
}

struct Capped {
    std::optional<double> mbit;
    std::optional<double> cpuPercent;  // of one core
    std::optional<double> retransmits;
    std::optional<double> rcvbufErrors;  // in the server's namespace, during the run
    std::optional<double> tunDrops;      // at the server's tun0, during the run
    std::optional<double> queueDrops;    // in the server's per-client output queue, during the run
    // What the client sent the server per MB the server sent it (bytes and data segments, on the
    // tunnel connection that carried the most during the run): for a download, its acknowledgements.
    std::optional<double> uplinkBytesPerMB, uplinkSegmentsPerMB;
    // The inner TCP sender's round-trip time (ms), congestion window (segments) and least
    // round-trip time so far (ms) halfway through.
    std::optional<double> innerRttMs, innerCwnd, innerMinRttMs;
    // The server's socket send buffer (KB) for the client that ran, before and after the run; its
    // output-queue drops during the run, the first and the last of them (seconds after its start).
    std::optional<double> sendBufferBeforeKB, sendBufferAfterKB, clientQueueDrops, firstQueueDropS, lastQueueDropS;
    // When the run started (seconds since the epoch), to place it in a trace taken beside it.
    double startedAt = 0;
    // The segments the server's tunnel connection retransmitted to that client during the run
    // (outer TCP: a segment it took for lost, or an acknowledgement it waited too long for).
    std::optional<double> outerRetransmits;
    // What the TCP counters of the server's namespace, of the namespace of the client's tunnel
    // connection and of the client's inner receiver (the namespace iperf3 ran in) grew by during
    // the run (the server's namespace holds both its tunnel connections and the inner sender).
    std::string serverCounters, clientCounters, innerCounters;
};

// details: also the uplink per MB and the inner sender halfway (the single-figure form; a thread of
// this process samples the sender, which the agent's CPU would count).
// outerNs, innerNs: where the client's tunnel connection (empty: the bench's own namespace) and
// its inner receiver are, for the counters (with details).
Capped MeasureCapped(const std::string& iperf, pid_t client, std::optional<double>* serverCpu = nullptr,
                     bool details = false, const std::string& outerNs = {}, const std::string& innerNs = {}) {
    const pid_t server = serverCpu != nullptr ? ServerPid() : 0;
    const auto errorsBefore = ServerRcvbufErrors();
    const auto dropsBefore = ServerTunDrops();
    const auto queueBefore = ServerQueueDrops();
    const auto connectionsBefore = details ? ServerConnections() : std::map<std::string, Uplink>{};
    const std::size_t dropTimesBefore = details ? ServerQueueDropTimes().size() : 0;
    const bool innerApart = details && !innerNs.empty() && innerNs != outerNs;
    const NetCounters serverCountersBefore = details ? ReadNetCounters(g_names.server) : NetCounters{};
    const NetCounters clientCountersBefore = details ? ReadNetCounters(outerNs) : NetCounters{};
    const NetCounters innerCountersBefore = innerApart ? ReadNetCounters(innerNs) : NetCounters{};
    const double wallStart = WallSeconds();
    const uint64_t before = CpuTicks(client);
    const uint64_t serverBefore = server > 0 ? CpuTicks(server) : 0;
    const auto start = Clock::now();
    Capped result;
    result.startedAt = wallStart;
    std::optional<InnerState> inner;
    std::thread sampler;
    if (const auto at = iperf.find(" -t "); details && at != std::string::npos) {
        const double seconds = std::strtod(iperf.c_str() + at + 4, nullptr);
        sampler = std::thread([&inner, seconds] {
            // iperf3 starts its test a moment after it is started.
            std::this_thread::sleep_for(std::chrono::duration<double>(0.3 + seconds / 2));
            inner = InnerSender();
        });
    }
    const std::string output = RunCommand(iperf).output;
    if (sampler.joinable()) sampler.join();
    if (inner) {
        result.innerRttMs = inner->rttMs;
        result.innerCwnd = inner->cwnd;
        result.innerMinRttMs = inner->minRttMs;
    }
    if (details) {
        result.serverCounters = CounterGrowth(serverCountersBefore, ReadNetCounters(g_names.server));
        result.clientCounters = CounterGrowth(clientCountersBefore, ReadNetCounters(outerNs));
        if (innerApart) result.innerCounters = CounterGrowth(innerCountersBefore, ReadNetCounters(innerNs));
        // The connection that carried the most during the run: the client that ran it.
        double most = 0;
        std::string client;
        for (const auto& [peer, after] : ServerConnections()) {
            const auto was = connectionsBefore.find(peer);
            const Uplink base = was != connectionsBefore.end() ? was->second : Uplink{};
            const double sent = after.sent - base.sent;
            if (sent <= most) continue;
            most = sent;
            client = peer;
            result.uplinkBytesPerMB = (after.received - base.received) / (sent / 1e6);
            result.uplinkSegmentsPerMB = (after.segments - base.segments) / (sent / 1e6);
            result.sendBufferBeforeKB = base.sendBuffer / 1024;
            result.sendBufferAfterKB = after.sendBuffer / 1024;
            result.outerRetransmits = after.retransmits - base.retransmits;
        }
        if (most < 1e6) result.uplinkBytesPerMB = result.uplinkSegmentsPerMB = std::nullopt;
        const auto dropTimes = ServerQueueDropTimes();
        result.clientQueueDrops = 0;
        for (std::size_t i = dropTimesBefore; i < dropTimes.size() && !client.empty(); ++i) {
            if (dropTimes[i].second != client) continue;
            *result.clientQueueDrops += 1;
            const double at = dropTimes[i].first - wallStart;
            if (!result.firstQueueDropS) result.firstQueueDropS = at;
            result.lastQueueDropS = at;
        }
    }
    result.mbit = IperfMbit(output);
    if (result.mbit) result.retransmits = IperfRetransmits(output);
    if (const auto errorsAfter = ServerRcvbufErrors(); errorsBefore && errorsAfter)
        result.rcvbufErrors = *errorsAfter - *errorsBefore;
    if (const auto dropsAfter = ServerTunDrops(); dropsBefore && dropsAfter)
        result.tunDrops = *dropsAfter - *dropsBefore;
    if (const auto queueAfter = ServerQueueDrops(); queueBefore && queueAfter)
        result.queueDrops = *queueAfter - *queueBefore;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double ticks = static_cast<double>(CpuTicks(client) - before);
    const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    if (result.mbit && wall > 0) result.cpuPercent = 100.0 * ticks / hz / wall;
    if (result.mbit && wall > 0 && server > 0)
        *serverCpu = 100.0 * static_cast<double>(CpuTicks(server) - serverBefore) / hz / wall;
    return result;
}

// One round of one client: four iperf3 runs.
// One iperf3 server takes the runs of both clients in turn; a short pause lets it finish the
// previous test before the next one connects.
std::string IperfCommand(const std::string& ns, int port, int seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return "ip netns exec " + ns + " iperf3 -J -c 10.8.0.1 -p " + std::to_string(port) + " -t " +
           std::to_string(seconds);
}
constexpr int kStockPort = kIperfPort;
constexpr int kOwnPort = kIperfPort;
constexpr int kStraightPort = kIperfPort + 1;

// The straight path's rates (no tunnel, the same veth link the stock client's datagrams take).
void MeasureStraight(int seconds, ClientFigures& f) {
    const std::string iperf = "ip netns exec " + g_names.stock + " iperf3 -J -c 172.31." +
                              std::to_string(g_names.octet) + ".2 -p " + std::to_string(kStraightPort) + " -t " +
                              std::to_string(seconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    f.up.Add(IperfMbit(RunCommand(iperf).output));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    f.down.Add(IperfMbit(RunCommand(iperf + " -R").output));
}

void MeasureRound(const std::string& ns, int port, pid_t client, int seconds, ClientFigures& f) {
    const auto iperf = [&] { return IperfCommand(ns, port, seconds); };
    std::optional<double> serverCpu;
    f.up.Add(MeasureCapped(iperf(), client, &serverCpu).mbit);
    if (serverCpu) f.upServerCpu.Add(serverCpu);
    serverCpu.reset();
    f.down.Add(MeasureCapped(iperf() + " -R", client, &serverCpu).mbit);
    if (serverCpu) f.downServerCpu.Add(serverCpu);
    auto capped = MeasureCapped(iperf() + " -b 200M", client);
    f.cappedUpMbit.Add(capped.mbit);
    if (capped.cpuPercent) f.cappedUpCpu.Add(capped.cpuPercent);
    capped = MeasureCapped(iperf() + " -R -b 200M", client);
    f.cappedDownMbit.Add(capped.mbit);
    if (capped.cpuPercent) f.cappedDownCpu.Add(capped.cpuPercent);
}

// Takes the trace lines a traced agent writes: each is formatted as the system log would show it,
// then counted and dropped (the machine's journal is left alone).
class CountingTraceSink final : public veyra::platform::SystemLog {
public:
    bool DefaultTypeEnabled() const override { return true; }
    void WriteTraceLine(const char* levelName, const char* file, const char* function, int line,
                        const char* message) override {
        const std::string text = veyra::platform::FormatTraceLine(levelName, file, function, line, message);
        bytes += text.size();
        ++lines;
        std::lock_guard lock(m_mutex);
        ++m_sites[std::string(file) + ":" + std::to_string(line)];
    }
    // The sites that wrote the most lines, most first.
    std::string TopSites(std::size_t count) {
        std::lock_guard lock(m_mutex);
        std::vector<std::pair<unsigned long long, std::string>> sorted;
        for (const auto& [site, lines] : m_sites) sorted.emplace_back(lines, site);
        std::sort(sorted.rbegin(), sorted.rend());
        std::string text;
        for (std::size_t i = 0; i < sorted.size() && i < count; ++i)
            text += "    " + sorted[i].second + " " + std::to_string(sorted[i].first) + "\n";
        return text;
    }
    std::atomic<unsigned long long> lines{0};
    std::atomic<unsigned long long> bytes{0};

private:
    std::mutex m_mutex;
    std::map<std::string, unsigned long long> m_sites;
};

// Tracing on for the agent while it lives.
class Traced {
public:
    explicit Traced(CountingTraceSink& sink) {
        veyra::logging::SetTraceSink(&sink);
        veyra::logging::TraceEnabled() = true;
    }
    ~Traced() {
        veyra::logging::TraceEnabled() = false;
        veyra::logging::SetTraceSink(nullptr);
    }
};

// The traced agent: upload, download and the capped upload with its CPU.
void MeasureTracedRound(const std::string& ns, int seconds, CountingTraceSink& sink, ClientFigures& f) {
    const auto iperf = [&] { return IperfCommand(ns, kOwnPort, seconds); };
    Traced traced(sink);
    f.up.Add(IperfMbit(RunCommand(iperf()).output));
    f.down.Add(IperfMbit(RunCommand(iperf() + " -R").output));
    const auto capped = MeasureCapped(iperf() + " -b 200M", ::getpid());
    f.cappedUpMbit.Add(capped.mbit);
    if (capped.cpuPercent) f.cappedUpCpu.Add(capped.cpuPercent);
}

// Each iperf3 server by its own pid file (the files hold no newline: read together, their
// numbers would run into one), and the files removed, so that the next server of that port starts.
void StopIperfServers() {
    RunCommand("for f in " + g_dir +
               "/iperf*.pid; do [ -s \"$f\" ] && kill $(cat \"$f\") 2>/dev/null; rm -f \"$f\"; done");
}

void Cleanup() {
    static std::atomic<bool> done{false};
    if (done.exchange(true)) return;
    if (g_dir.empty()) return;
    StopIperfServers();
    RunCommand("[ -s " + g_dir + "/stock-client.pid ] && kill $(cat " + g_dir + "/stock-client.pid) 2>/dev/null");
    RunCommand(veyra::test::FixtureScript() + " stop " + ShellQuote(g_dir) + " " + g_names.server + " >/dev/null 2>&1");
    for (const auto& ns : {g_names.stock, g_names.own}) RunCommand("ip netns del " + ns + " 2>/dev/null");
}

bool StartServer(const std::string& proto) {
    const auto result = RunCommand(veyra::test::FixtureScript() + " start " + ShellQuote(g_dir) + " " + g_names.server +
                                       " " + std::to_string(g_names.octet) + " " + proto,
                                   true);
    const std::string address = "172.30." + std::to_string(g_names.octet) + ".2";
    if (result.output.find("READY " + address) == std::string::npos) {
        std::fprintf(stderr, "stock server did not start:\n%s\n", result.output.c_str());
        return false;
    }
    const char* serverCpus = std::getenv("BENCH_SERVER_CPUS");
    const std::string pin =
        serverCpus != nullptr && *serverCpus != 0 ? std::string("taskset -c ") + serverCpus + " " : "";
    if (!pin.empty() && !Run("taskset -a -pc " + std::string(serverCpus) + " " + std::to_string(ServerPid()))) {
        std::fprintf(stderr, "could not move the stock server to CPUs %s\n", serverCpus);
        return false;
    }
    for (const int port : {kIperfPort}) {
        if (!Run(pin + "ip netns exec " + g_names.server + " iperf3 -s -D -B 10.8.0.1 -p " + std::to_string(port) +
                 " --pidfile " + g_dir + "/iperf" + std::to_string(port) + ".pid"))
            return false;
    }
    // The straight path: from the stock client's namespace to the server's, no tunnel.
    if (!Run("ip netns exec " + g_names.server + " iperf3 -s -D -p " + std::to_string(kStraightPort) + " --pidfile " +
             g_dir + "/iperf" + std::to_string(kStraightPort) + ".pid"))
        return false;
    return true;
}

void StopServer() {
    StopIperfServers();
    RunCommand(veyra::test::FixtureScript() + " stop " + ShellQuote(g_dir) + " " + g_names.server + " >/dev/null 2>&1");
}

// The stock client in a namespace of its own, wired straight to the server's namespace.
pid_t StartStockClient(const std::string& proto) {
    const std::string& s = g_names.stock;
    const std::string& srv = g_names.server;
    const std::string net = "172.31." + std::to_string(g_names.octet);
    if (!Run("ip netns add " + s) || !Run("ip link add vs" + s + " type veth peer name vp" + s) ||
        !Run("ip link set vs" + s + " netns " + s) || !Run("ip link set vp" + s + " netns " + srv) ||
        !Run("ip netns exec " + s + " ip addr add " + net + ".1/24 dev vs" + s) ||
        !Run("ip netns exec " + srv + " ip addr add " + net + ".2/24 dev vp" + s) ||
        !Run("ip netns exec " + s + " ip link set vs" + s + " up") ||
        !Run("ip netns exec " + srv + " ip link set vp" + s + " up") ||
        !Run("ip netns exec " + s + " ip link set lo up") ||
        !Run("ip netns exec " + s + " ip route add 172.30." + std::to_string(g_names.octet) + ".0/24 via " + net +
             ".2"))
        return 0;
    std::ofstream(g_dir + "/stock-auth.txt") << "tamrivex\ntamrivex\n";
    std::ofstream(g_dir + "/stock-client.conf")
        << "client\ndev tun\nproto " << (proto == "tcp" ? "tcp-client" : "udp") << "\nremote 172.30." << g_names.octet
        << ".2 1194\nnobind\nca " << g_dir << "/ca.pem\nauth-user-pass " << g_dir
        << "/stock-auth.txt\ndata-ciphers AES-128-CBC\ncipher AES-128-CBC\nauth SHA1\ndisable-dco\n"
        << "tls-version-min 1.2\nverb 3\nlog " << g_dir << "/stock-client.log\nwritepid " << g_dir
        << "/stock-client.pid\n";
    std::remove((g_dir + "/stock-client.log").c_str());
    if (!Run("ip netns exec " + s + " openvpn --config " + g_dir + "/stock-client.conf --daemon")) return 0;
    for (int i = 0; i < 150; ++i) {
        const std::string log = veyra::test::ReadFile(g_dir + "/stock-client.log");
        if (log.find("Initialization Sequence Completed") != std::string::npos)
            return static_cast<pid_t>(std::atoi(veyra::test::ReadFile(g_dir + "/stock-client.pid").c_str()));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "stock client did not connect:\n%s\n",
                 veyra::test::ReadFile(g_dir + "/stock-client.log").c_str());
    return 0;
}

void StopStockClient(pid_t pid) {
    if (pid > 0) ::kill(pid, SIGTERM);
    for (int i = 0; i < 50 && pid > 0 && ::kill(pid, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::remove((g_dir + "/stock-client.pid").c_str());
    RunCommand("ip netns del " + g_names.stock + " 2>/dev/null");
}

std::string Cell(const Samples& s, const char* format) {
    char text[32];
    if (const auto m = s.Median()) {
        std::snprintf(text, sizeof text, format, *m);
        if (s.failed > 0) return std::string(text) + "(" + std::to_string(s.failed) + "F)";
        return text;
    }
    return s.failed > 0 ? "FAILED" : "-";
}

std::string Ratio(const std::optional<double>& a, const std::optional<double>& b) {
    if (!a || !b || *b <= 0) return "n/a";
    char text[16];
    std::snprintf(text, sizeof text, "%.2f", *a / *b);
    return text;
}

// CPU (percent of one core) per 100 Mbit/s carried, from the medians of the capped runs.
std::optional<double> Per100(const Samples& cpu, const Samples& mbit) {
    const auto c = cpu.Median();
    const auto m = mbit.Median();
    if (!c || !m || *m <= 0) return std::nullopt;
    return 100.0 * *c / *m;
}

std::string Num(const std::optional<double>& value) {
    if (!value) return "FAILED";
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", *value);
    return text;
}

void PrintTraced(const char* what, const ClientFigures& own, const ClientFigures& traced) {
    const auto untracedCpu = Per100(own.cappedUpCpu, own.cappedUpMbit);
    const auto tracedCpu = Per100(traced.cappedUpCpu, traced.cappedUpMbit);
    std::printf("  %s, agent traced: up %s (%s of untraced), down %s (%s), 200M up CPU%%/100M %s (%s x untraced)\n",
                what, Cell(traced.up, "%.0f").c_str(), Ratio(traced.up.Median(), own.up.Median()).c_str(),
                Cell(traced.down, "%.0f").c_str(), Ratio(traced.down.Median(), own.down.Median()).c_str(),
                Num(tracedCpu).c_str(), Ratio(tracedCpu, untracedCpu).c_str());
}

void PrintTransport(const char* what, const ClientFigures& stock, const ClientFigures& own) {
    std::printf("\n%s transport (iperf3 TCP, Mbit/s, medians; nF = n runs failed)\n", what);
    std::printf("  %-22s %12s %12s %8s\n", "", "stock 2.6", "agent", "ratio");
    std::printf("  %-22s %12s %12s %8s\n", "throughput up", Cell(stock.up, "%.0f").c_str(),
                Cell(own.up, "%.0f").c_str(), Ratio(own.up.Median(), stock.up.Median()).c_str());
    std::printf("  %-22s %12s %12s %8s\n", "throughput down", Cell(stock.down, "%.0f").c_str(),
                Cell(own.down, "%.0f").c_str(), Ratio(own.down.Median(), stock.down.Median()).c_str());
    std::printf("  %-22s %12s %12s\n", "up: server CPU%", Cell(stock.upServerCpu, "%.0f").c_str(),
                Cell(own.upServerCpu, "%.0f").c_str());
    std::printf("  %-22s %12s %12s\n", "down: server CPU%", Cell(stock.downServerCpu, "%.0f").c_str(),
                Cell(own.downServerCpu, "%.0f").c_str());
    std::printf("  %-22s %12s %12s\n", "200M up: carried", Cell(stock.cappedUpMbit, "%.0f").c_str(),
                Cell(own.cappedUpMbit, "%.0f").c_str());
    const auto stockUp = Per100(stock.cappedUpCpu, stock.cappedUpMbit);
    const auto ownUp = Per100(own.cappedUpCpu, own.cappedUpMbit);
    std::printf("  %-22s %12s %12s %8s\n", "200M up: CPU%/100M", Num(stockUp).c_str(), Num(ownUp).c_str(),
                Ratio(ownUp, stockUp).c_str());
    std::printf("  %-22s %12s %12s\n", "200M down: carried", Cell(stock.cappedDownMbit, "%.0f").c_str(),
                Cell(own.cappedDownMbit, "%.0f").c_str());
    const auto stockDown = Per100(stock.cappedDownCpu, stock.cappedDownMbit);
    const auto ownDown = Per100(own.cappedDownCpu, own.cappedDownMbit);
    std::printf("  %-22s %12s %12s %8s\n", "200M down: CPU%/100M", Num(stockDown).c_str(), Num(ownDown).c_str(),
                Ratio(ownDown, stockDown).c_str());
}

// The machine's load averages (1, 5 and 15 minutes).
std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// One figure, "rounds" runs of it: the agent alone, in turn with the stock client ("both"), or the
// stock client alone ("stock").
int RunOnly(veyra::bench::ServicePathClient& own, const std::string& figure, int seconds, int rounds,
            const std::string& clients) {
    const bool stockRuns = clients == "both" || clients == "stock";
    const bool ownRuns = clients != "stock";
    const std::string proto = figure.substr(0, 3);
    const bool down = figure.find("-down") != std::string::npos;
    // A cap after the direction ("udp-up-450M"): iperf3's -b rate for every run of the figure;
    // "sweep": the caps of kSweep in turn, each for all rounds, with one summary of them.
    std::vector<std::string> caps{""};
    if (const auto dash = figure.find('-', 4); dash != std::string::npos) {
        const std::string cap = figure.substr(dash + 1);
        if (cap == "sweep") {
            caps = {"100M", "200M", "450M", ""};
        } else if (cap.size() < 2 || cap.back() != 'M' ||
                   !std::all_of(cap.begin(), cap.end() - 1, [](char c) { return c >= '0' && c <= '9'; })) {
            std::fprintf(stderr, "unknown figure %s\n", figure.c_str());
            return 2;
        } else {
            caps = {cap};
        }
    }
    if ((proto != "udp" && proto != "tcp") || (!down && figure.find("-up") == std::string::npos) ||
        (!clients.empty() && !stockRuns)) {
        std::fprintf(stderr, "unknown figure %s %s\n", figure.c_str(), clients.c_str());
        return 2;
    }
    if (!StartServer(proto)) return 1;
    const pid_t stockPid = stockRuns ? StartStockClient(proto) : 0;
    if (stockRuns && stockPid == 0) {
        StopServer();
        return 1;
    }
    if (!own.ConnectTunnel(g_dir, "172.30." + std::to_string(g_names.octet) + ".2", proto)) return 1;
    int failed = 0;
    // Per client: the rate, its CPU and the server's CPU, each run.
    struct Figure {
        Samples mbit, cpu, cpuPer100, serverCpu, serverPer100, retransmits, rcvbufErrors, tunDrops, queueDrops;
        Samples uplinkBytes, uplinkSegments, innerRtt, innerCwnd, innerMinRtt;
    };
    struct Sweep {
        std::string cap, loadBefore, loadAfter;
        Figure stock, own;
    };
    std::vector<Sweep> sweeps;
    std::string options, name;
    // The stock client's tunnel connection is in its namespace; ours in the bench's own.
    const auto measure = [&](const char* who, const std::string& ns, pid_t client, Figure& f) {
        std::optional<double> serverCpu;
        const std::string outerNs = ns == g_names.stock ? ns : std::string();
        const auto result =
            MeasureCapped(IperfCommand(ns, kOwnPort, seconds) + options, client, &serverCpu, true, outerNs, ns);
        if (!result.mbit) ++failed;
        f.mbit.Add(result.mbit);
        if (result.cpuPercent) f.cpu.Add(result.cpuPercent);
        if (result.mbit && result.cpuPercent) f.cpuPer100.Add(100.0 * *result.cpuPercent / *result.mbit);
        if (serverCpu) f.serverCpu.Add(serverCpu);
        if (result.mbit && serverCpu) f.serverPer100.Add(100.0 * *serverCpu / *result.mbit);
        if (result.retransmits) f.retransmits.Add(result.retransmits);
        if (result.rcvbufErrors) f.rcvbufErrors.Add(result.rcvbufErrors);
        if (result.tunDrops) f.tunDrops.Add(result.tunDrops);
        if (result.queueDrops) f.queueDrops.Add(result.queueDrops);
        if (result.uplinkBytesPerMB) f.uplinkBytes.Add(result.uplinkBytesPerMB);
        if (result.uplinkSegmentsPerMB) f.uplinkSegments.Add(result.uplinkSegmentsPerMB);
        if (result.innerRttMs) f.innerRtt.Add(result.innerRttMs);
        if (result.innerCwnd) f.innerCwnd.Add(result.innerCwnd);
        if (result.innerMinRttMs) f.innerMinRtt.Add(result.innerMinRttMs);
        std::printf(
            "%s %s: %s Mbit/s, client CPU %s%% of one core, server %s%%, retransmits %s, server UDP receive-buffer "
            "errors %s\n",
            who, name.c_str(), Num(result.mbit).c_str(), Num(result.cpuPercent).c_str(), Num(serverCpu).c_str(),
            Num(result.retransmits).c_str(), Num(result.rcvbufErrors).c_str());
        std::printf("%s %s: server tun0 drops %s, server output-queue drops %s\n", who, name.c_str(),
                    Num(result.tunDrops).c_str(), Num(result.queueDrops).c_str());
        std::printf(
            "%s %s: to the server per MB it sent %s bytes in %s segments; inner sender halfway: RTT %s ms, "
            "window %s segments\n",
            who, name.c_str(), Num(result.uplinkBytesPerMB).c_str(), Num(result.uplinkSegmentsPerMB).c_str(),
            Num(result.innerRttMs).c_str(), Num(result.innerCwnd).c_str());
        const std::string dropSpan = result.firstQueueDropS ? ", from " + Num(result.firstQueueDropS) + " s to " +
                                                                  Num(result.lastQueueDropS) + " s of the run"
                                                            : "";
        // Over UDP the server has no TCP connection of the client's, so no send buffer for it.
        const std::string sendBuffer =
            result.sendBufferBeforeKB
                ? Num(result.sendBufferBeforeKB) + " KB before the run, " + Num(result.sendBufferAfterKB) + " KB after"
                : std::string("n/a (no TCP connection)");
        std::printf(
            "%s %s: server send buffer for the client %s; its output-queue drops %s%s; inner sender's least "
            "RTT halfway %s ms\n",
            who, name.c_str(), sendBuffer.c_str(), Num(result.clientQueueDrops).c_str(), dropSpan.c_str(),
            Num(result.innerMinRttMs).c_str());
        // Over UDP the server has no TCP connection of the client's to retransmit on.
        const std::string outer = result.outerRetransmits ? Num(result.outerRetransmits) + " segments to the client"
                                                          : std::string("n/a (no TCP connection)");
        std::printf("%s %s: started at %.3f s since the epoch; the server's tunnel connection retransmitted %s\n", who,
                    name.c_str(), result.startedAt, outer.c_str());
        std::printf("%s %s: TCP counters grew, server's namespace: %s\n", who, name.c_str(),
                    result.serverCounters.c_str());
        std::printf("%s %s: TCP counters grew, client's tunnel connection's namespace%s: %s\n", who, name.c_str(),
                    outerNs.empty() ? " (the bench's)" : " (also its inner receiver's)", result.clientCounters.c_str());
        if (!result.innerCounters.empty())
            std::printf("%s %s: TCP counters grew, client's inner receiver's namespace: %s\n", who, name.c_str(),
                        result.innerCounters.c_str());
        std::fflush(stdout);
    };
    for (const std::string& cap : caps) {
        options = std::string(down ? " -R" : "") + (cap.empty() ? "" : " -b " + cap);
        name = figure.substr(0, figure.find('-', 4)) + (cap.empty() ? "" : "-" + cap);
        Sweep& sweep = sweeps.emplace_back();
        sweep.cap = cap.empty() ? "uncapped" : cap;
        sweep.loadBefore = LoadAverage();
        Figure& stockFigure = sweep.stock;
        Figure& ownFigure = sweep.own;
        for (int round = 0; round < rounds; ++round) {
            if (stockRuns) measure("stock", g_names.stock, stockPid, stockFigure);
            if (ownRuns) measure(stockRuns ? "agent" : "", g_names.own, ::getpid(), ownFigure);
        }
        sweep.loadAfter = LoadAverage();
        if (stockRuns) {
            std::printf("%s, load average %s before, %s after\n", name.c_str(), sweep.loadBefore.c_str(),
                        sweep.loadAfter.c_str());
            std::printf("medians over %d rounds:     %12s %12s %8s\n", rounds, "stock 2.6", "agent", "ratio");
            const auto row = [](const char* what, const Samples& a, const Samples& b, const char* format) {
                std::printf("  %-24s %12s %12s %8s\n", what, Cell(a, format).c_str(), Cell(b, format).c_str(),
                            Ratio(b.Median(), a.Median()).c_str());
            };
            row("Mbit/s", stockFigure.mbit, ownFigure.mbit, "%.0f");
            row("client CPU%", stockFigure.cpu, ownFigure.cpu, "%.1f");
            row("client CPU%/100M", stockFigure.cpuPer100, ownFigure.cpuPer100, "%.1f");
            row("server CPU%", stockFigure.serverCpu, ownFigure.serverCpu, "%.1f");
            row("server CPU%/100M", stockFigure.serverPer100, ownFigure.serverPer100, "%.1f");
            row("retransmits", stockFigure.retransmits, ownFigure.retransmits, "%.0f");
            row("server rcvbuf errors", stockFigure.rcvbufErrors, ownFigure.rcvbufErrors, "%.0f");
            row("server tun0 drops", stockFigure.tunDrops, ownFigure.tunDrops, "%.0f");
            row("server queue drops", stockFigure.queueDrops, ownFigure.queueDrops, "%.0f");
            row("uplink bytes/MB", stockFigure.uplinkBytes, ownFigure.uplinkBytes, "%.0f");
            row("uplink segments/MB", stockFigure.uplinkSegments, ownFigure.uplinkSegments, "%.0f");
            row("inner RTT ms (halfway)", stockFigure.innerRtt, ownFigure.innerRtt, "%.1f");
            row("inner window (halfway)", stockFigure.innerCwnd, ownFigure.innerCwnd, "%.0f");
            row("inner least RTT ms", stockFigure.innerMinRtt, ownFigure.innerMinRtt, "%.2f");
            // Each agent run against the stock run just before it (the same machine load).
            Samples pairs;
            std::string each;
            const std::size_t n = std::min(stockFigure.cpuPer100.values.size(), ownFigure.cpuPer100.values.size());
            for (std::size_t i = 0; i < n; ++i) {
                pairs.Add(ownFigure.cpuPer100.values[i] / stockFigure.cpuPer100.values[i]);
                char text[16];
                std::snprintf(text, sizeof text, " %.2f", pairs.values.back());
                each += text;
            }
            std::printf("  client CPU per Mbit, agent/stock, run by run: median %s (%s )\n",
                        Cell(pairs, "%.2f").c_str(), each.c_str());
        }
    }
    if (stockRuns && sweeps.size() > 1) {
        // The datapod's drops of each client at each rate, run by run, beside its throughput.
        const auto each = [](const Samples& s) {
            std::string text;
            for (const double v : s.values) text += (text.empty() ? "" : " ") + std::to_string(std::lround(v));
            return text;
        };
        std::printf("\nserver UDP receive-buffer errors per %d s run (rounds in order), Mbit/s medians:\n", seconds);
        std::printf("  %-9s %-26s %-26s %7s %7s  %s\n", "cap", "stock 2.6", "agent", "stock", "agent", "load");
        for (const Sweep& sweep : sweeps)
            std::printf("  %-9s %-26s %-26s %7s %7s  %s / %s\n", sweep.cap.c_str(),
                        each(sweep.stock.rcvbufErrors).c_str(), each(sweep.own.rcvbufErrors).c_str(),
                        Cell(sweep.stock.mbit, "%.0f").c_str(), Cell(sweep.own.mbit, "%.0f").c_str(),
                        sweep.loadBefore.c_str(), sweep.loadAfter.c_str());
    }
    std::printf("packets dropped %llu; %s\n", own.DroppedPackets(), own.DeviceNote().c_str());
    own.DisconnectTunnel();
    if (stockRuns) StopStockClient(stockPid);
    StopServer();
    if (failed > 0) {
        std::printf("FAILED: %d run(s) failed; first iperf3 error: %s\n", failed,
                    g_firstFailure.empty() ? "(none)" : g_firstFailure.c_str());
        return 1;
    }
    return 0;
}

void OnSignal(int) {
    Cleanup();
    std::_Exit(130);
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 4;
    int rounds = 3;
    if (argc > 1) seconds = std::max(2, std::atoi(argv[1]));
    if (argc > 2) rounds = std::max(1, std::atoi(argv[2]));
    if (::geteuid() != 0 || ::access("/usr/sbin/openvpn", X_OK) != 0 || ::access("/usr/bin/iperf3", X_OK) != 0 ||
        ::access("/dev/net/tun", R_OK) != 0) {
        std::printf("Tunnel figures need root, openvpn, iperf3 and /dev/net/tun.\n");
        return 2;
    }
    const std::string tag = std::to_string(::getpid() % 100000);
    g_names = {"tpb" + tag + "s", "tpb" + tag + "c", "tpb" + tag + "o", "tpt" + tag, 150 + ::getpid() % 100};
    veyra::test::TempDir pki;
    g_dir = pki.Path().string();
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    struct AtExit {
        ~AtExit() { Cleanup(); }
    } atExit;
    if (RunCommand(veyra::test::FixtureScript() + " pki " + ShellQuote(g_dir)).output.find("PKI-READY") ==
        std::string::npos) {
        std::fprintf(stderr, "could not make the certificates\n");
        return 1;
    }
    // The agent's data directory and preferences (which its packet hooks read) stay in the
    // benchmark's own directory, never the machine's.
    ::setenv("VEYRA_ROOT", (g_dir + "/agent-root").c_str(), 1);
    if (!Run("ip netns add " + g_names.own)) return 1;
    veyra::bench::ServicePathClient own;
    if (!own.StartProvider(g_names.own, g_names.tun, "10.8.0.0/24")) return 1;
    if (argc > 3) return RunOnly(own, argv[3], seconds, rounds, argc > 4 ? argv[4] : "");

    std::map<std::string, std::pair<ClientFigures, ClientFigures>> results;
    std::map<std::string, ClientFigures> straightResults;
    std::map<std::string, ClientFigures> tracedResults;
    CountingTraceSink sink;
    std::map<std::string, std::string> notes;
    bool setupFailed = false;
    for (const std::string proto : {"udp", "tcp"}) {
        if (!StartServer(proto)) return 1;
        const pid_t stockPid = StartStockClient(proto);
        const bool ownUp = own.ConnectTunnel(g_dir, "172.30." + std::to_string(g_names.octet) + ".2", proto);
        auto& [stock, ours] = results[proto];
        setupFailed = setupFailed || stockPid == 0 || !ownUp;
        for (int round = 0; round < rounds; ++round) {
            if (stockPid != 0) {
                MeasureRound(g_names.stock, kStockPort, stockPid, seconds, stock);
                MeasureStraight(seconds, straightResults[proto]);
            } else
                stock.up.failed = stock.down.failed = stock.cappedUpMbit.failed = stock.cappedDownMbit.failed = rounds;
            if (ownUp) {
                MeasureRound(g_names.own, kOwnPort, ::getpid(), seconds, ours);
                MeasureTracedRound(g_names.own, seconds, sink, tracedResults[proto]);
            } else {
                ours.up.failed = ours.down.failed = ours.cappedUpMbit.failed = ours.cappedDownMbit.failed = rounds;
            }
        }
        notes[proto] = "tun MTU " + std::to_string(own.TunMtu()) + ", packets dropped " +
                       std::to_string(own.DroppedPackets()) + ", " + own.DeviceNote();
        own.DisconnectTunnel();
        StopStockClient(stockPid);
        StopServer();
    }
    own.Stop();

    std::printf(
        "Agent tunnel path (TUN reader/writer, provider, command channel, tunnel client with NAT)\n"
        "against the stock OpenVPN 2.6 client, one stock 2.6 server, %d s per run, %d rounds.\n",
        seconds, rounds);
    PrintTransport("UDP", results["udp"].first, results["udp"].second);
    PrintTransport("TCP", results["tcp"].first, results["tcp"].second);
    std::printf("\nStraight path (no tunnel, the stock client's link; in the same rounds), Mbit/s, agent/straight:\n");
    for (const auto* proto : {"udp", "tcp"}) {
        const ClientFigures& straight = straightResults[proto];
        const ClientFigures& own = results[proto].second;
        std::printf("  %s rounds: up %s (%s), down %s (%s)\n", proto, Cell(straight.up, "%.0f").c_str(),
                    Ratio(own.up.Median(), straight.up.Median()).c_str(), Cell(straight.down, "%.0f").c_str(),
                    Ratio(own.down.Median(), straight.down.Median()).c_str());
    }
    std::printf("\nWith tracing on (every trace line formatted for the system log, then dropped; %llu lines):\n",
                static_cast<unsigned long long>(sink.lines.load()));
    PrintTraced("UDP", results["udp"].second, tracedResults["udp"]);
    PrintTraced("TCP", results["tcp"].second, tracedResults["tcp"]);
    std::printf("  Sites with the most lines:\n%s", sink.TopSites(6).c_str());
    std::printf("\nAgent notes: UDP %s; TCP %s.\n", notes["udp"].c_str(), notes["tcp"].c_str());
    std::printf(
        "Goals: throughput ratio >= 2 over UDP and >= 1 over TCP, CPU per Mbit ratio <= 0.5.\n"
        "The stock server saturates one core near 450 Mbit/s: against it a faster client shows\n"
        "about the server's limit and a lower CPU share.\n");
    int failed = 0;
    for (const auto& [proto, pair] : results) failed += pair.first.Failed() + pair.second.Failed();
    for (const auto& [proto, figures] : tracedResults) failed += figures.Failed();
    if (failed > 0 || setupFailed) {
        std::printf("FAILED: %d run(s) failed%s; first iperf3 error: %s\n", failed,
                    setupFailed ? " (a client did not connect)" : "",
                    g_firstFailure.empty() ? "(none)" : g_firstFailure.c_str());
        return 1;
    }
    return 0;
}
