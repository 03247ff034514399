// Throughput of the tunnel client's data path against a stock OpenVPN 2.6 server, next to the stock
// OpenVPN 2.6 client against the same server, in one run on one machine:
//   - iperf3 TCP through each client's tunnel, UDP and TCP transport, both directions;
//   - at a fixed 200 Mbit/s, the CPU share of each client (utime+stime from /proc/PID/stat);
//   - the per-packet seal (AES-128-CBC + HMAC-SHA1) against the streaming limit of the same
//     cipher and digest on the same packet size.
// Needs root, openvpn, iperf3 and /dev/net/tun for the tunnel figures (network namespaces and veth
// pairs named after "datapath2b", removed at the end); the crypto figures run anywhere.
//   bench_tunnel_throughput [seconds-per-run (default 8)] [--crypto-only]

#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/buffer_us/AutoBuffer.h"
#include "util/crypto_us/Cipher.h"
#include "util/ip_us/IpAddr.h"
#include "veyra_us/openvpn-comm/DataCrypto.h"
#include "veyra_us/openvpn-comm/OpenVPNComm.h"
#include "veyra_us/openvpn-comm/TunnelTestSupport.h"

namespace {

using veyra::test::RunCommand;
using veyra::test::ShellQuote;
using Clock = std::chrono::steady_clock;

constexpr const char* kServerNs = "datapath2b";   // the stock server
constexpr const char* kStockNs = "datapath2s";    // the stock client
constexpr const char* kOwnNs = "datapath2o";      // iperf3 behind our client's TUN device
constexpr const char* kOwnTun = "tdatapath2o";
constexpr int kOctet = 77;
const std::string kServerAddress = "172.30.77.2";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- crypto: per-packet seal against the streaming limit ---------------------------------------

double StreamingSecondsPerPacket(uint32_t packetSize, int packets) {
    std::vector<uint8_t> in(packetSize + 32, 0x5a), out(packetSize + 64);
    const uint8_t key[16] = {1, 2, 3}, iv[16] = {};
    EVP_CIPHER_CTX* aes = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(aes, EVP_aes_128_cbc(), nullptr, key, iv);
    EVP_CIPHER_CTX_set_padding(aes, 0);
    const uint32_t cipherBytes = (packetSize + 4) / 16 * 16 + 16;
    int written = 0;
    auto start = Clock::now();
    for (int i = 0; i < packets; ++i) EVP_EncryptUpdate(aes, out.data(), &written, in.data(), static_cast<int>(cipherBytes));
    const double aesSeconds = Seconds(Clock::now() - start);
    EVP_CIPHER_CTX_free(aes);
    // HMAC-SHA1 over IV and ciphertext: two digest passes, the inner one over the packet.
    EVP_MD_CTX* sha = EVP_MD_CTX_new();
    EVP_DigestInit_ex(sha, EVP_sha1(), nullptr);
    start = Clock::now();
    for (int i = 0; i < packets; ++i) EVP_DigestUpdate(sha, in.data(), cipherBytes + 16);
    const double shaSeconds = Seconds(Clock::now() - start);
    uint8_t digest[SHA_DIGEST_LENGTH];
    unsigned int digestLength = 0;
    EVP_DigestFinal_ex(sha, digest, &digestLength);
    EVP_MD_CTX_free(sha);
    return (aesSeconds + shaSeconds) / packets;
}

double SealSecondsPerPacket(uint32_t packetSize, int packets) {
    veyra::openvpn::DataCrypto crypto;
    const uint8_t cipherKey[16] = {1, 2, 3}, hmacKey[20] = {4, 5, 6};
    if (crypto.SetKeys(true, cipherKey, cipherKey, 16, hmacKey, hmacKey, 20)) return 0;
    std::vector<uint8_t> ip(packetSize, 0x45), out(packetSize + 64);
    uint8_t mac[veyra::openvpn::DataCrypto::kMacSize];
    uint32_t produced = 0;
    const auto start = Clock::now();
    for (int i = 0; i < packets; ++i) {
        (void)crypto.Seal(static_cast<uint32_t>(i), ip.data(), packetSize, out.data(),
                          static_cast<uint32_t>(out.size()), produced);
        crypto.OutgoingMac(out.data(), produced, mac);
    }
    return Seconds(Clock::now() - start) / packets;
}

void CryptoFigures() {
    std::printf("\nPer-packet seal (AES-128-CBC + HMAC-SHA1, random IV, contexts keyed once) vs streaming limit\n");
    std::printf("%8s %14s %14s %8s\n", "bytes", "seal us/pkt", "stream us/pkt", "ratio");
    for (uint32_t size : {64u, 576u, 1400u}) {
        const int packets = 200000;
        (void)SealSecondsPerPacket(size, 2000);
        const double seal = SealSecondsPerPacket(size, packets);
        const double stream = StreamingSecondsPerPacket(size, packets);
        std::printf("%8u %14.3f %14.3f %8.2f\n", size, seal * 1e6, stream * 1e6, seal > 0 ? stream / seal : 0.0);
    }
    std::printf("(ratio = streaming time / per-packet time; 1.0 is the streaming limit of this machine)\n");
}

// ---- namespaces, server, clients ---------------------------------------------------------------

bool Run(const std::string& command) {
    const auto result = RunCommand(command + " >/dev/null 2>&1");
    return result.exitCode == 0;
}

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

struct Figures {
    double upMbit = 0;     // client to server
    double downMbit = 0;   // server to client
    double cappedMbit = 0;
    double cappedCpu = 0;  // percent of one core at 200 Mbit/s
};

double IperfMbit(const std::string& json) {
    // end.sum_received.bits_per_second (TCP): the last "bits_per_second" after "sum_received".
    const auto at = json.find("\"sum_received\"");
    if (at == std::string::npos) return 0;
    const auto bits = json.find("\"bits_per_second\"", at);
    if (bits == std::string::npos) return 0;
    return std::strtod(json.c_str() + json.find(':', bits) + 1, nullptr) / 1e6;
}

Figures Measure(const std::string& ns, pid_t client, int seconds) {
    Figures f;
    const std::string iperf =
        "ip netns exec " + std::string(ns) + " iperf3 -J -c 10.8.0.1 -t " + std::to_string(seconds);
    f.upMbit = IperfMbit(RunCommand(iperf).output);
    f.downMbit = IperfMbit(RunCommand(iperf + " -R").output);
    const uint64_t before = CpuTicks(client);
    const auto start = Clock::now();
    f.cappedMbit = IperfMbit(RunCommand(iperf + " -b 200M").output);
    const double wall = Seconds(Clock::now() - start);
    const double ticks = static_cast<double>(CpuTicks(client) - before);
    f.cappedCpu = wall > 0 ? 100.0 * ticks / static_cast<double>(::sysconf(_SC_CLK_TCK)) / wall : 0;
    return f;
}

struct Scene {
    std::string dir;
    ~Scene() {
        RunCommand("ip netns exec " + std::string(kServerNs) + " sh -c 'kill $(cat " + dir +
                   "/iperf.pid) 2>/dev/null' >/dev/null 2>&1");
        RunCommand("[ -s " + dir + "/stock-client.pid ] && kill $(cat " + dir + "/stock-client.pid) 2>/dev/null");
        RunCommand(veyra::test::FixtureScript() + " stop " + ShellQuote(dir) + " " + kServerNs + " >/dev/null 2>&1");
        for (const char* ns : {kStockNs, kOwnNs}) RunCommand("ip netns del " + std::string(ns) + " 2>/dev/null");
    }
};

bool StartServer(const std::string& dir, const std::string& proto) {
    const auto result = RunCommand(veyra::test::FixtureScript() + " start " + ShellQuote(dir) + " " + kServerNs + " " +
                                       std::to_string(kOctet) + " " + proto,
                                   true);
    if (result.output.find("READY " + kServerAddress) == std::string::npos) {
        std::fprintf(stderr, "stock server did not start:\n%s\n", result.output.c_str());
        return false;
    }
    return Run("ip netns exec " + std::string(kServerNs) + " iperf3 -s -D -B 10.8.0.1 --pidfile " + dir + "/iperf.pid");
}

void StopServer(const std::string& dir) {
    RunCommand("ip netns exec " + std::string(kServerNs) + " sh -c 'kill $(cat " + dir +
               "/iperf.pid) 2>/dev/null' >/dev/null 2>&1");
    RunCommand(veyra::test::FixtureScript() + " stop " + ShellQuote(dir) + " " + kServerNs + " >/dev/null 2>&1");
}

// The stock client in a namespace of its own, wired straight to the server's namespace.
pid_t StartStockClient(const std::string& dir, const std::string& proto) {
    const std::string s = kStockNs, srv = kServerNs;
    if (!Run("ip netns add " + s) || !Run("ip link add vs" + s + " type veth peer name vp" + s) ||
        !Run("ip link set vs" + s + " netns " + s) || !Run("ip link set vp" + s + " netns " + srv) ||
        !Run("ip netns exec " + s + " ip addr add 172.31.77.1/24 dev vs" + s) ||
        !Run("ip netns exec " + srv + " ip addr add 172.31.77.2/24 dev vp" + s) ||
        !Run("ip netns exec " + s + " ip link set vs" + s + " up") ||
        !Run("ip netns exec " + srv + " ip link set vp" + s + " up") ||
        !Run("ip netns exec " + s + " ip link set lo up") ||
        !Run("ip netns exec " + s + " ip route add 172.30.77.0/24 via 172.31.77.2"))
        return 0;
    std::ofstream(dir + "/stock-auth.txt") << "tamrivex\ntamrivex\n";
    std::ofstream(dir + "/stock-client.conf")
        << "client\ndev tun\nproto " << (proto == "tcp" ? "tcp-client" : "udp") << "\nremote " << kServerAddress
        << " 1194\nnobind\nca " << dir << "/ca.pem\nauth-user-pass " << dir
        << "/stock-auth.txt\ndata-ciphers AES-128-CBC\ncipher AES-128-CBC\nauth SHA1\ndisable-dco\n"
        << "tls-version-min 1.2\nverb 3\nlog " << dir << "/stock-client.log\nwritepid " << dir << "/stock-client.pid\n";
    std::remove((dir + "/stock-client.log").c_str());
    if (!Run("ip netns exec " + s + " openvpn --config " + dir + "/stock-client.conf --daemon")) return 0;
    for (int i = 0; i < 150; ++i) {
        const std::string log = veyra::test::ReadFile(dir + "/stock-client.log");
        if (log.find("Initialization Sequence Completed") != std::string::npos) {
            return static_cast<pid_t>(std::atoi(veyra::test::ReadFile(dir + "/stock-client.pid").c_str()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "stock client did not connect:\n%s\n", veyra::test::ReadFile(dir + "/stock-client.log").c_str());
    return 0;
}

void StopStockClient(const std::string& dir, pid_t pid) {
    if (pid > 0) ::kill(pid, SIGTERM);
    for (int i = 0; i < 50 && pid > 0 && ::kill(pid, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::remove((dir + "/stock-client.pid").c_str());
    RunCommand("ip netns del " + std::string(kStockNs) + " 2>/dev/null");
}

// Our client: the tunnel in this process, its TUN device moved into a namespace of its own.
class OwnClient final : public veyra::openvpn::TunnelDelegate {
public:
    bool Start(const std::string& dir, const std::string& proto) {
        m_fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (m_fd < 0) return false;
        ifreq request{};
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(request.ifr_name, kOwnTun, IFNAMSIZ - 1);
        if (::ioctl(m_fd, TUNSETIFF, &request) < 0) return false;
        const std::string o = kOwnNs;
        if (!Run("ip netns add " + o) || !Run("ip link set " + std::string(kOwnTun) + " netns " + o)) return false;

        auto settings = std::make_shared<veyra::openvpn::MapTunnelSettings>();
        settings->Set("dpPort", "1194");
        veyra::openvpn::TunnelContext context;
        context.delegate = std::shared_ptr<TunnelDelegate>(this, [](TunnelDelegate*) {});
        context.sessionMessages = std::make_shared<veyra::test::NoSessionMessages>();
        context.settings = settings;
        context.tls.serverNames = {".dp.test.veyr"};
        context.tls.caFile = dir + "/ca.pem";
        veyra::openvpn::VeyrConnectionInfo info;
        info.useTcp = proto == "tcp";
        info.datapodPort = 1194;
        const veyra::openvpn::TunnelEndpoint endpoint{kServerAddress, 1194};
        info.tcpEndpoints = {endpoint};
        info.udpEndpoints = {endpoint};
        info.connectList = {{kServerAddress, "stock-datapod"}};
        auto user = std::make_shared<veyra::util::UserInfo>(1, "", "bench", "bench", true);
        m_tunnel = veyra::openvpn::OpenVPNComm::CreateInstance(info, 0, context,
                                                                std::make_shared<veyra::util::AES128Cipher>(), user);
        if (!m_tunnel || m_tunnel->GetStatus() || !m_tunnel->IsConnected()) {
            std::fprintf(stderr, "our client did not connect: %s\n",
                         m_tunnel ? m_tunnel->GetStatus().message().c_str() : "no tunnel");
            return false;
        }
        const std::string address = m_tunnel->GetTunnelAddress();
        const std::string mtu = std::to_string(m_tunnel->GetTunMtu() ? m_tunnel->GetTunMtu() : 1500);
        if (!Run("ip netns exec " + o + " ip addr add " + address + "/24 dev " + kOwnTun) ||
            !Run("ip netns exec " + o + " ip link set " + std::string(kOwnTun) + " mtu " + mtu + " up") ||
            !Run("ip netns exec " + o + " ip link set lo up"))
            return false;
        m_reader = std::thread([this] { ReadLoop(); });
        return true;
    }

    void Stop() {
        m_stop = true;
        if (m_reader.joinable()) m_reader.join();
        m_tunnel.reset();
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
        RunCommand("ip netns del " + std::string(kOwnNs) + " 2>/dev/null");
    }
    ~OwnClient() override { Stop(); }

    void HandleCloudEvent(int kind, const veyra::util::AutoBuffer& payload) override {
        if (kind == veyra::openvpn::eCloudEventInboundPacket && m_fd >= 0) {
            (void)!::write(m_fd, payload.Data(), payload.Size());
        }
    }
    int HandleClientAuthEvent(const std::string&, uint32_t, const std::string&) override { return 0; }
    bool IsShuttingDown() override { return false; }

    uint64_t Dropped() const { return m_tunnel ? m_tunnel->DroppedPackets() : 0; }
    uint16_t Mtu() const { return m_tunnel ? m_tunnel->GetTunMtu() : 0; }

private:
    void ReadLoop() {
        std::vector<uint8_t> buffer(65536);
        const veyra::util::IP::IpAddr_t noRedirect;
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            // Drain what the device holds before polling again.
            for (int i = 0; i < 64; ++i) {
                const ssize_t n = ::read(m_fd, buffer.data(), buffer.size());
                if (n <= 0) break;
                if ((buffer[0] >> 4) != 4) continue;  // IPv4 only, as the agent tunnels
                veyra::util::AutoBuffer packet(buffer.data(), static_cast<uint32_t>(n), true);
                m_tunnel->SendPacket(packet, noRedirect);
                pollfd again{m_fd, POLLIN, 0};
                if (::poll(&again, 1, 0) <= 0) break;
            }
        }
    }

    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_reader;
    std::shared_ptr<veyra::openvpn::OpenVPNComm> m_tunnel;
};

void PrintRow(const char* what, const Figures& stock, const Figures& own) {
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    // CPU per 100 Mbit/s actually carried, so that a run that fell short of 200 Mbit/s compares fairly.
    auto per100 = [](const Figures& f) { return f.cappedMbit > 0 ? 100.0 * f.cappedCpu / f.cappedMbit : 0.0; };
    std::printf("%-10s %9.0f %9.0f %6.2f | %9.0f %9.0f %6.2f | %5.0f%% %5.0f%% | %6.1f%% %6.1f%% %6.2f\n", what,
                stock.upMbit, own.upMbit, ratio(own.upMbit, stock.upMbit), stock.downMbit, own.downMbit,
                ratio(own.downMbit, stock.downMbit), stock.cappedCpu, own.cappedCpu, per100(stock), per100(own),
                ratio(per100(own), per100(stock)));
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 8;
    bool cryptoOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--crypto-only") == 0)
            cryptoOnly = true;
        else
            seconds = std::max(2, std::atoi(argv[i]));
    }
    CryptoFigures();
    if (cryptoOnly) return 0;
    if (::geteuid() != 0 || ::access("/usr/sbin/openvpn", X_OK) != 0 || ::access("/usr/bin/iperf3", X_OK) != 0 ||
        ::access("/dev/net/tun", R_OK) != 0) {
        std::printf("\nTunnel figures skipped: they need root, openvpn, iperf3 and /dev/net/tun.\n");
        return 0;
    }
    veyra::test::TempDir pki;
    Scene scene{pki.Path().string()};
    const std::string dir = scene.dir;
    if (RunCommand(veyra::test::FixtureScript() + " pki " + ShellQuote(dir)).output.find("PKI-READY") ==
        std::string::npos)
        return 1;
    std::map<std::string, std::pair<Figures, Figures>> results;
    std::map<std::string, std::pair<uint16_t, uint64_t>> ownNotes;
    for (const std::string proto : {"udp", "tcp"}) {
        if (!StartServer(dir, proto)) return 1;
        Figures stock, own;
        if (const pid_t pid = StartStockClient(dir, proto)) {
            stock = Measure(kStockNs, pid, seconds);
            StopStockClient(dir, pid);
        } else {
            StopStockClient(dir, 0);
        }
        {
            OwnClient client;
            if (client.Start(dir, proto)) {
                own = Measure(kOwnNs, ::getpid(), seconds);
                ownNotes[proto] = {client.Mtu(), client.Dropped()};
            }
            client.Stop();
        }
        StopServer(dir);
        results[proto] = {stock, own};
    }
    std::printf("\nThrough the tunnel against the stock OpenVPN 2.6 server, iperf3 TCP, %d s per run (Mbit/s)\n",
                seconds);
    std::printf("%-10s %9s %9s %6s | %9s %9s %6s | %6s %6s | %7s %7s %6s\n", "transport", "stock up", "ours up",
                "ratio", "stock dn", "ours dn", "ratio", "CPU st", "CPU us", "st/100M", "us/100M", "ratio");
    PrintRow("UDP", results["udp"].first, results["udp"].second);
    PrintRow("TCP", results["tcp"].first, results["tcp"].second);
    std::printf("CPU = share of one core of the client process during iperf3 -b 200M (client to server), also\n"
                "per 100 Mbit/s carried (st = stock client, us = this client);\n"
                "achieved there: UDP stock %.0f / ours %.0f, TCP stock %.0f / ours %.0f Mbit/s.\n",
                results["udp"].first.cappedMbit, results["udp"].second.cappedMbit, results["tcp"].first.cappedMbit,
                results["tcp"].second.cappedMbit);
    std::printf("Our tun MTU: UDP %u, TCP %u; packets our client dropped: UDP %llu, TCP %llu.\n",
                ownNotes["udp"].first, ownNotes["tcp"].first,
                static_cast<unsigned long long>(ownNotes["udp"].second),
                static_cast<unsigned long long>(ownNotes["tcp"].second));
    std::printf("Goal: throughput ratio >= 1.0, CPU ratio <= 0.5. The stock server saturates one core near\n"
                "450 Mbit/s, so against it the throughput of a faster client is bounded by the server.\n");
    return 0;
}
