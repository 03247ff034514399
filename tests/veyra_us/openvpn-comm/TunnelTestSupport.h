#pragma once
// Fixtures of the tunnel tests: the stock OpenVPN datapod in a network namespace, a lossy UDP
// relay, a recording delegate (and one that lets the tunnel's own thread hold it last), and IP
// packets for pings through the tunnel.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/TestSupport.h"
#include "util/buffer_us/AutoBuffer.h"
#include "util/threading_us/BatchScope.h"
#include "util/userinfo_us/UserInfo.h"
#include "veyra_us/openvpn-comm/OpenVPNComm.h"
#include "veyra_us/openvpn-comm/SignOnResponse.h"

namespace veyra::test {

// A datapod endpoint and a connect-list entry of a tunnel's connection information.
inline DatapodEndpoint Endpoint(const std::string& address, uint16_t port) {
    return {util::IP::IpAddr_t(boost::asio::ip::make_address(address)), port};
}
inline config::DatapodConnectionListItem Datapod(const std::string& address, const std::string& name) {
    return {name, util::IP::IpAddr_t(boost::asio::ip::make_address(address)), std::nullopt, std::nullopt, std::nullopt};
}

inline std::string FixtureScript() {
    return std::string(VEYRA_SOURCE_DIR) + "/tests/veyra_us/openvpn-comm/datapod-fixture.sh";
}

inline bool CanRunStockServer() {
    return ::geteuid() == 0 && ::access("/usr/sbin/openvpn", X_OK) == 0 && ::access("/dev/net/tun", R_OK) == 0;
}

// Certificates and the server's credential check, made once for all tests.
inline const TempDir& DatapodPki() {
    static TempDir dir;
    static const bool ready =
        RunCommand(FixtureScript() + " pki " + ShellQuote(dir.Path().string())).output.find("PKI-READY") !=
        std::string::npos;
    (void)ready;
    return dir;
}

// A stock OpenVPN 2.6 server in a namespace of its own; removed with everything it started.
class StockDatapod {
public:
    // ping/pingRestart: the server's keepalive (it pushes both and drops a client silent for
    // twice pingRestart).
    StockDatapod(const std::string& proto, int renegSeconds = 0, int ping = 10, int pingRestart = 60) {
        // What programs that no longer run left is removed before this program's first server.
        static const bool swept = (RunCommand(FixtureScript() + " sweep"), true);
        (void)swept;
        static std::atomic<int> counter{0};
        const int n = counter++;
        // The whole pid (at most 7 digits): the sweep tells by it whether the program still runs.
        m_name = "vt" + std::to_string(::getpid()) + "x" + std::to_string(n);
        const int octet = 10 + static_cast<int>((::getpid() * 7 + n) % 240);
        const auto result =
            RunCommand(FixtureScript() + " start " + ShellQuote(DatapodPki().Path().string()) + " " + m_name + " " +
                           std::to_string(octet) + " " + proto + " " + std::to_string(renegSeconds) + " 0 " +
                           std::to_string(ping) + " " + std::to_string(pingRestart),
                       true);
        const auto at = result.output.find("READY ");
        if (at != std::string::npos && result.output.find("NOT-READY") == std::string::npos) {
            m_address = result.output.substr(at + 6);
            m_address = m_address.substr(0, m_address.find_first_of("\r\n"));
        } else {
            m_error = result.output;
        }
    }
    ~StockDatapod() { Stop(); }
    void Stop() {
        if (m_stopped) return;
        m_stopped = true;
        RunCommand(FixtureScript() + " stop " + ShellQuote(DatapodPki().Path().string()) + " " + m_name);
    }
    bool Ready() const { return !m_address.empty(); }
    const std::string& Address() const { return m_address; }
    // The server's network namespace.
    const std::string& Name() const { return m_name; }
    // The server process (its pid file).
    pid_t Pid() const { return static_cast<pid_t>(std::atoi(ReadFile(DatapodPki() / (m_name + ".pid")).c_str())); }
    const std::string& Error() const { return m_error; }
    std::string Log() const { return ReadFile(DatapodPki() / (m_name + ".log")); }
    bool StartProxy(uint16_t port) {
        return RunCommand(FixtureScript() + " proxy " + ShellQuote(DatapodPki().Path().string()) + " " +
                          std::to_string(port))
                   .output.find("PROXY-READY") != std::string::npos;
    }

private:
    std::string m_name;
    std::string m_address;
    std::string m_error;
    bool m_stopped = false;
};

// Waits up to limit for done() to hold; whether it does.
template <typename Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return done();
}

// The process has stopped. A stop signal takes effect when the process next runs: on a busy
// machine it may go on reading for a while after kill returns.
inline bool IsStopped(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto name = line.rfind(')');
    return name != std::string::npos && name + 2 < line.size() && (line[name + 2] == 'T' || line[name + 2] == 't');
}

// However the test ends, the process goes on again (a stopped server would not end at its
// fixture's stop).
struct ResumeOnExit {
    pid_t pid;
    ~ResumeOnExit() { ::kill(pid, SIGCONT); }
};

// A free TCP port on the loopback address (for tinyproxy).
// A socket of the type bound to an ephemeral port of 127.0.0.1; the port in `port`.
inline int BoundLoopbackSocket(int type, uint16_t& port) {
    const int s = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return s;
}

inline uint16_t FreeLoopbackPort() {
    uint16_t port = 0;
    ::close(BoundLoopbackSocket(SOCK_STREAM, port));
    return port;
}

// A UDP relay on 127.0.0.1 that drops and reorders datagrams in both directions.
class LossyUdpRelay {
public:
    LossyUdpRelay(const std::string& serverAddress, uint16_t serverPort, double dropRate, double reorderRate,
                  uint32_t seed)
        : m_drop(dropRate), m_reorder(reorderRate), m_random(seed) {
        m_front = BoundLoopbackSocket(SOCK_DGRAM, m_port);
        m_back = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in s{};
        s.sin_family = AF_INET;
        s.sin_port = htons(serverPort);
        ::inet_pton(AF_INET, serverAddress.c_str(), &s.sin_addr);
        ::connect(m_back, reinterpret_cast<sockaddr*>(&s), sizeof s);
        m_thread = std::thread([this] { Run(); });
    }
    ~LossyUdpRelay() {
        m_stop = true;
        m_thread.join();
        ::close(m_front);
        ::close(m_back);
    }
    uint16_t Port() const { return m_port; }
    uint64_t Dropped() const { return m_dropped.load(); }
    uint64_t Reordered() const { return m_reordered.load(); }

private:
    struct Held {
        std::string bytes;
        bool toServer;
    };
    void Deliver(const std::string& bytes, bool toServer) {
        if (toServer) {
            (void)::send(m_back, bytes.data(), bytes.size(), 0);
        } else if (m_haveClient) {
            (void)::sendto(m_front, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&m_client),
                           sizeof m_client);
        }
    }
    void Run() {
        std::uniform_real_distribution<double> chance(0, 1);
        std::optional<Held> held;
        auto heldSince = std::chrono::steady_clock::now();
        while (!m_stop) {
            pollfd p[2] = {{m_front, POLLIN, 0}, {m_back, POLLIN, 0}};
            ::poll(p, 2, 20);
            for (int i = 0; i < 2; ++i) {
                if (!(p[i].revents & POLLIN)) continue;
                char buffer[65536];
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n =
                    ::recvfrom(p[i].fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n <= 0) continue;
                const bool toServer = i == 0;
                if (toServer) {
                    m_client = from;
                    m_haveClient = true;
                }
                std::string bytes(buffer, static_cast<size_t>(n));
                if (chance(m_random) < m_drop) {
                    ++m_dropped;
                    continue;
                }
                if (!held && chance(m_random) < m_reorder) {
                    held = Held{bytes, toServer};
                    heldSince = std::chrono::steady_clock::now();
                    ++m_reordered;
                    continue;
                }
                Deliver(bytes, toServer);
                if (held) {
                    Deliver(held->bytes, held->toServer);
                    held.reset();
                }
            }
            if (held && std::chrono::steady_clock::now() - heldSince > std::chrono::milliseconds(50)) {
                Deliver(held->bytes, held->toServer);
                held.reset();
            }
        }
    }
    int m_front = -1, m_back = -1;
    uint16_t m_port = 0;
    sockaddr_in m_client{};
    bool m_haveClient = false;
    double m_drop, m_reorder;
    std::mt19937 m_random;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_dropped{0}, m_reordered{0};
    std::thread m_thread;
};

// Records what the tunnel reports; inbound IP packets can be waited for.
class RecordingDelegate final : public openvpn::TunnelDelegate {
public:
    void HandleCloudEvent(int kind, const util::AutoBuffer& payload) override {
        std::lock_guard lock(m_lock);
        if (kind == openvpn::eCloudEventInboundPacket) {
            m_packets.emplace_back(reinterpret_cast<const char*>(payload.Data()), payload.Size());
            m_changed.notify_all();
        } else if (kind == openvpn::eCloudEventTunnel && payload.Size() >= 4) {
            m_events.push_back(payload.Get32bitField(0, true));
            m_eventPayloads.emplace_back(reinterpret_cast<const char*>(payload.Data() + 4), payload.Size() - 4);
            m_eventsChanged.notify_all();
        }
    }
    int HandleClientAuthEvent(const std::string& response, uint32_t, const std::string&) override {
        std::lock_guard lock(m_lock);
        m_clientAuthResponses.push_back(response);
        return m_clientAuthResult ? *m_clientAuthResult : openvpn::EvaluateClientAuthResponse(response);
    }
    bool IsShuttingDown() override { return false; }

    std::optional<std::string> WaitForPacket(std::chrono::milliseconds wait) {
        std::unique_lock lock(m_lock);
        if (!m_changed.wait_for(lock, wait, [this] { return !m_packets.empty(); })) return std::nullopt;
        std::string packet = m_packets.front();
        m_packets.pop_front();
        return packet;
    }
    // True once the event was reported (it may come from the tunnel's own thread: a tunnel whose
    // last holder was that thread ends there, after its releaser has let go).
    bool WaitForEvent(uint32_t code, std::chrono::milliseconds wait) {
        std::unique_lock lock(m_lock);
        return m_eventsChanged.wait_for(
            lock, wait, [&] { return std::find(m_events.begin(), m_events.end(), code) != m_events.end(); });
    }
    std::vector<uint32_t> Events() {
        std::lock_guard lock(m_lock);
        return m_events;
    }
    std::vector<std::string> EventPayloads() {
        std::lock_guard lock(m_lock);
        return m_eventPayloads;
    }
    std::vector<std::string> ClientAuthResponses() {
        std::lock_guard lock(m_lock);
        return m_clientAuthResponses;
    }
    std::optional<int> m_clientAuthResult;

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::condition_variable m_eventsChanged;
    std::deque<std::string> m_packets;
    std::vector<uint32_t> m_events;
    std::vector<std::string> m_eventPayloads;
    std::vector<std::string> m_clientAuthResponses;
};

// Passes everything on; the first inbound packet after HoldNext puts off, to the end of the
// receive batch, work that holds the tunnel until Release.
class HoldingDelegate final : public openvpn::TunnelDelegate {
public:
    explicit HoldingDelegate(std::shared_ptr<RecordingDelegate> inner) : m_inner(std::move(inner)) {}
    void HandleCloudEvent(int kind, const util::AutoBuffer& payload) override {
        if (kind == openvpn::eCloudEventInboundPacket) {
            std::weak_ptr<openvpn::OpenVPNComm> tunnel;
            {
                std::lock_guard lock(m_lock);
                tunnel = std::exchange(m_tunnel, {});
            }
            if (!tunnel.expired() && util::BatchScope::Defer(tunnel, this, &HoldingDelegate::Hold)) {
                std::lock_guard lock(m_lock);
                m_deferred = true;
            }
        }
        m_inner->HandleCloudEvent(kind, payload);
    }
    int HandleClientAuthEvent(const std::string& response, uint32_t id, const std::string& name) override {
        return m_inner->HandleClientAuthEvent(response, id, name);
    }
    bool IsShuttingDown() override { return false; }

    void HoldNext(const std::shared_ptr<openvpn::OpenVPNComm>& tunnel) {
        std::lock_guard lock(m_lock);
        m_tunnel = tunnel;
    }
    bool Deferred() {
        std::lock_guard lock(m_lock);
        return m_deferred;
    }
    bool WaitUntilHolding(std::chrono::milliseconds wait) {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, wait, [this] { return m_holding; });
    }
    void Release() {
        std::lock_guard lock(m_lock);
        m_released = true;
        m_changed.notify_all();
    }
    // The hold ends by itself after the wait, whoever is left to release it.
    void ReleaseAfter(std::chrono::milliseconds wait) {
        std::lock_guard lock(m_lock);
        m_releaseAt = std::chrono::steady_clock::now() + wait;
        m_changed.notify_all();
    }

private:
    static void Hold(void* object) {
        auto& self = *static_cast<HoldingDelegate*>(object);
        std::unique_lock lock(self.m_lock);
        self.m_holding = true;
        self.m_changed.notify_all();
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!self.m_released) {
            const auto until = self.m_releaseAt ? std::min(*self.m_releaseAt, limit) : limit;
            if (std::chrono::steady_clock::now() >= until) break;
            self.m_changed.wait_until(lock, until);
        }
    }
    std::shared_ptr<RecordingDelegate> m_inner;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::weak_ptr<openvpn::OpenVPNComm> m_tunnel;
    bool m_deferred = false;
    bool m_holding = false;
    bool m_released = false;
    std::optional<std::chrono::steady_clock::time_point> m_releaseAt;
};

// Session documents of a datapod that takes neither client authentication nor sign-on.
class NoSessionMessages final : public openvpn::SessionMessages {
public:
    std::optional<std::string> GetClientAuthRequestXML(const std::string&, const std::string&) override {
        return std::nullopt;
    }
    std::optional<std::string> GetUserSignedOnXML(const util::UserInfo&, const std::string&, int) override {
        return std::nullopt;
    }
};

// A tunnel to the stock datapod at its port 1194 over UDP or TCP, with the datapod's certificates
// trusted and the delegate, settings and managers of the context it is given.
inline std::shared_ptr<openvpn::OpenVPNComm> ConnectStockDatapod(const StockDatapod& pod,
                                                                 openvpn::TunnelContext context, bool tcp) {
    if (!context.sessionMessages) context.sessionMessages = std::make_shared<NoSessionMessages>();
    context.tls.serverNames = {".dp.test.veyr"};
    context.tls.caFile = DatapodPki() / "ca.pem";
    VeyrConnectionInfo info;
    info.useTcp = tcp;
    info.port = 1194;
    info.tcpEndpoints = info.udpEndpoints = {Endpoint(pod.Address(), 1194)};
    info.connectList = {Datapod(pod.Address(), "stock-datapod")};
    auto user = std::make_shared<util::UserInfo>(1, "", "tester", "tester", true);
    return openvpn::OpenVPNComm::CreateInstance(info, 0, context, std::make_shared<util::AES128Cipher>(), user);
}

inline uint16_t InternetChecksum(const uint8_t* data, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>((data[i] << 8) | data[i + 1]);
    if (length & 1) sum += static_cast<uint32_t>(data[length - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// An ICMP echo request from source to destination (dotted IPv4 texts).
inline util::AutoBuffer IcmpEcho(const std::string& source, const std::string& destination, uint16_t sequence) {
    std::vector<uint8_t> p(20 + 8 + 16, 0);
    p[0] = 0x45;
    p[2] = 0;
    p[3] = static_cast<uint8_t>(p.size());
    p[8] = 64;
    p[9] = 1;
    ::inet_pton(AF_INET, source.c_str(), &p[12]);
    ::inet_pton(AF_INET, destination.c_str(), &p[16]);
    const uint16_t ipSum = InternetChecksum(p.data(), 20);
    p[10] = static_cast<uint8_t>(ipSum >> 8);
    p[11] = static_cast<uint8_t>(ipSum);
    p[20] = 8;
    p[24] = 0x12;
    p[25] = 0x34;
    p[26] = static_cast<uint8_t>(sequence >> 8);
    p[27] = static_cast<uint8_t>(sequence);
    for (size_t i = 28; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i);
    const uint16_t icmpSum = InternetChecksum(p.data() + 20, p.size() - 20);
    p[22] = static_cast<uint8_t>(icmpSum >> 8);
    p[23] = static_cast<uint8_t>(icmpSum);
    return util::AutoBuffer(p.data(), static_cast<uint32_t>(p.size()));
}

// True when the packet is an ICMP echo reply from `from` with that sequence number.
inline bool IsEchoReply(const std::string& packet, const std::string& from, uint16_t sequence) {
    if (packet.size() < 28 || (static_cast<uint8_t>(packet[0]) >> 4) != 4 || packet[9] != 1) return false;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, packet.data() + 12, text, sizeof text);
    const size_t ihl = (static_cast<uint8_t>(packet[0]) & 15) * 4u;
    return from == text && static_cast<uint8_t>(packet[ihl]) == 0 &&
           ((static_cast<uint8_t>(packet[ihl + 6]) << 8) | static_cast<uint8_t>(packet[ihl + 7])) == sequence;
}

// Pings `to` through the tunnel until a reply arrives (one request a second).
inline bool PingThroughTunnel(openvpn::OpenVPNComm& tunnel, RecordingDelegate& delegate, const std::string& to,
                              int attempts = 8, std::chrono::milliseconds wait = std::chrono::seconds(1)) {
    static std::atomic<uint16_t> sequence{1};
    for (int i = 0; i < attempts; ++i) {
        const uint16_t seq = sequence++;
        tunnel.SendPacket(IcmpEcho(tunnel.GetTunnelAddress(), to, seq));
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            auto packet = delegate.WaitForPacket(std::chrono::milliseconds(200));
            if (packet && IsEchoReply(*packet, to, seq)) return true;
        }
    }
    return false;
}

}  // namespace veyra::test
