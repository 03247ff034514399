// The tunnel object's life: refusals before connecting, the clamped connection time-out, the
// HTTP CONNECT exchange with proxies that refuse or answer badly, closing twice.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "support/Sanitizers.h"
#include "util/error_us/ApplicationCategory.h"
#include "veyra_us/openvpn-comm/TunnelTestSupport.h"

namespace veyra::openvpn {
namespace {

using util::MakeErrorCode;

struct Harness {
    std::shared_ptr<test::RecordingDelegate> delegate = std::make_shared<test::RecordingDelegate>();
    std::shared_ptr<MapTunnelSettings> settings = std::make_shared<MapTunnelSettings>();
    TunnelContext context;
    VeyrConnectionInfo info;
    Harness() {
        context.delegate = delegate;
        context.sessionMessages = std::make_shared<test::NoSessionMessages>();
        context.settings = settings;
        context.tls.serverNames = {".dp.test.veyr"};
    }
    std::shared_ptr<OpenVPNComm> Connect() {
        return OpenVPNComm::CreateInstance(info, 0, context, std::make_shared<util::AES128Cipher>(), nullptr);
    }
};

class CountingManager final : public TunnelConnectionManager {
public:
    void HandleTunnelError(OpenVPNComm&, const boost::system::error_code&, int reason) override {
        if (reason == 1) ++reports;
    }
    void SetTunnelMode(int, bool, int32_t) override {}
    std::atomic<int> reports{0};
};

// A loopback TCP server that reads the CONNECT request, answers with a fixed text and keeps
// the connection open until destroyed.
class FakeProxy {
public:
    explicit FakeProxy(std::string answer, bool waitForRequest = true) : m_answer(std::move(answer)) {
        m_listener = test::BoundLoopbackSocket(SOCK_STREAM, m_port);
        ::listen(m_listener, 1);
        m_thread = std::thread([this, waitForRequest] {
            m_client = ::accept(m_listener, nullptr, nullptr);
            if (m_client < 0) return;
            char buffer[1024];
            std::string request;
            while (waitForRequest && request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(m_client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<size_t>(n));
            }
            {
                std::lock_guard lock(m_lock);
                m_request = request;
            }
            (void)::send(m_client, m_answer.data(), m_answer.size(), MSG_NOSIGNAL);
        });
    }
    ~FakeProxy() {
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        if (m_client >= 0) ::close(m_client);
        ::close(m_listener);
    }
    uint16_t Port() const { return m_port; }
    std::string Request() {
        std::lock_guard lock(m_lock);
        return m_request;
    }

private:
    std::string m_answer;
    int m_listener = -1;
    int m_client = -1;
    uint16_t m_port = 0;
    std::mutex m_lock;
    std::string m_request;
    std::thread m_thread;
};

TEST(TunnelLifecycleTest, RefusesMissingPortAndEmptyEndpointListsWithoutConnecting) {
    Harness noPort;
    noPort.info.udpEndpoints = {test::Endpoint("127.0.0.1", 1)};
    auto tunnel = noPort.Connect();
    ASSERT_TRUE(tunnel);
    EXPECT_EQ(tunnel->GetStatus(), MakeErrorCode(util::eInvalidParameter));
    for (bool tcp : {false, true}) {
        Harness empty;
        empty.info.useTcp = tcp;
        empty.info.port = 1194;
        auto refused = empty.Connect();
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->GetStatus(), MakeErrorCode(util::eInvalidParameter));
        EXPECT_FALSE(refused->IsConnected());
        EXPECT_TRUE(empty.delegate->Events().empty());
    }
}

TEST(TunnelLifecycleTest, ASilentDatapodTimesOutAfterTheClampedWait) {
    // A bound UDP socket that never answers.
    uint16_t port = 0;
    const int silent = test::BoundLoopbackSocket(SOCK_DGRAM, port);
    Harness harness;
    harness.info.port = port;
    harness.info.udpEndpoints = {test::Endpoint("127.0.0.1", port)};
    harness.info.useTcp = false;
    harness.settings->Set("tunnelConnectionTimeoutUDP", "1");  // raised to 3 seconds
    const auto started = std::chrono::steady_clock::now();
    auto tunnel = harness.Connect();
    const auto waited = std::chrono::steady_clock::now() - started;
    ::close(silent);
    ASSERT_TRUE(tunnel);
    EXPECT_EQ(tunnel->GetStatus(), MakeErrorCode(util::eTimeout));
    EXPECT_GE(waited, std::chrono::milliseconds(2900));
    EXPECT_LT(waited, std::chrono::seconds(6));
    EXPECT_EQ(tunnel->GetState(), eStateSentClientReset);
    // The hard reset was repeated while unanswered.
    EXPECT_GT(tunnel->ControlRetransmissions(), 0u);
    // A second close keeps the first status.
    tunnel->CloseAndSetStatus(MakeErrorCode(util::eTunnelFailed), false, 0);
    EXPECT_EQ(tunnel->GetStatus(), MakeErrorCode(util::eTimeout));
}

// A loopback UDP datapod that answers the client's hard reset and acknowledges everything the
// client sends, then keeps sending control packets that never finish the set-up: the opening of a
// TLS record of 16 KiB, then either that same packet again and again or its body in small new
// packets. It sends for at most 20 seconds.
class ChattyDatapod {
public:
    explicit ChattyDatapod(bool newPackets) : m_newPackets(newPackets) {
        m_socket = test::BoundLoopbackSocket(SOCK_DGRAM, m_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~ChattyDatapod() {
        m_stop = true;
        m_thread.join();
        ::close(m_socket);
    }
    ChattyDatapod(const ChattyDatapod&) = delete;
    ChattyDatapod& operator=(const ChattyDatapod&) = delete;
    uint16_t Port() const { return m_port; }
    int ControlPacketsSent() const { return m_sent.load(); }
    // Until the client has acknowledged the first control packet this many times (false: it did
    // not within the time).
    bool WaitForAcksOfTheFirst(int count, std::chrono::seconds within) {
        std::unique_lock lock(m_ackMutex);
        return m_ackSeen.wait_for(lock, within, [&] { return m_acksOfFirst >= count; });
    }

private:
    static void PutId(std::string& packet, uint32_t id) {
        const uint32_t wire = htonl(id);
        packet.append(reinterpret_cast<const char*>(&wire), sizeof wire);
    }
    std::string Header(uint8_t opcode) const { return std::string(1, static_cast<char>(opcode << 3)) + kServerSid; }
    std::string Ack(uint8_t opcode, uint32_t id) const {
        std::string packet = Header(opcode) + std::string(1, '\1');
        PutId(packet, id);
        return packet + m_clientSid;
    }
    void Send(const std::string& packet) {
        ::sendto(m_socket, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&m_peer), sizeof m_peer);
    }
    void Run() {
        const auto started = std::chrono::steady_clock::now();
        auto nextControl = started;
        uint32_t nextId = 1;
        while (!m_stop && std::chrono::steady_clock::now() - started < std::chrono::seconds(20)) {
            pollfd p{m_socket, POLLIN, 0};
            if (::poll(&p, 1, 50) == 1) {
                char buffer[2048];
                socklen_t len = sizeof m_peer;
                const ssize_t n =
                    ::recvfrom(m_socket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&m_peer), &len);
                // opcode and key id, session id, the count of acknowledgements (and theirs), packet id
                if (n < 14) continue;
                const uint8_t opcode = static_cast<uint8_t>(buffer[0]) >> 3;
                const std::size_t acks = static_cast<uint8_t>(buffer[9]);
                for (std::size_t i = 0; i < acks && 14 + 4 * i <= static_cast<std::size_t>(n); ++i) {
                    uint32_t acked = 0;
                    std::memcpy(&acked, buffer + 10 + 4 * i, sizeof acked);
                    if (ntohl(acked) != 1) continue;
                    {
                        std::lock_guard lock(m_ackMutex);
                        ++m_acksOfFirst;
                    }
                    m_ackSeen.notify_all();
                }
                const std::size_t idAt =
                    10 + static_cast<std::size_t>(static_cast<uint8_t>(buffer[9])) * 4 + (buffer[9] != 0 ? 8 : 0);
                if (opcode == 5 || static_cast<std::size_t>(n) < idAt + 4) continue;  // an acknowledgement
                uint32_t id = 0;
                std::memcpy(&id, buffer + idAt, sizeof id);
                id = ntohl(id);
                if (opcode == 7) {  // the client's hard reset: the server's, acknowledging it
                    m_clientSid.assign(buffer + 1, 8);
                    std::string reset = Ack(8, id);
                    PutId(reset, 0);
                    Send(reset);
                    m_answered = true;
                    nextControl = std::chrono::steady_clock::now();
                } else {
                    Send(Ack(5, id));
                }
            }
            if (!m_answered || std::chrono::steady_clock::now() < nextControl) continue;
            nextControl += std::chrono::milliseconds(300);
            std::string control = Header(4) + std::string(1, '\0');
            if (!m_newPackets || nextId == 1) {
                PutId(control, 1);
                control += std::string("\x16\x03\x03\x40\x00", 5);
                nextId = 2;
            } else {
                PutId(control, nextId++);
                control += std::string(64, '\0');
            }
            Send(control);
            ++m_sent;
        }
    }

    inline static const std::string kServerSid = "SERVERID";
    const bool m_newPackets;
    int m_socket = -1;
    uint16_t m_port = 0;
    sockaddr_in m_peer{};
    std::string m_clientSid;
    bool m_answered = false;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_sent{0};
    std::mutex m_ackMutex;
    std::condition_variable m_ackSeen;
    int m_acksOfFirst = 0;
    std::thread m_thread;
};

// The harness's settings, with a hook run when the connect reads its wait: the tunnel's reader
// already runs then, and the connect waits right after.
class HookedSettings final : public TunnelSettings {
public:
    HookedSettings(std::shared_ptr<MapTunnelSettings> inner, std::function<void()> beforeTheWait)
        : m_inner(std::move(inner)), m_beforeTheWait(std::move(beforeTheWait)) {}
    std::string GetString(const std::string& key, const std::string& defaultValue) override {
        return m_inner->GetString(key, defaultValue);
    }
    uint32_t GetU32(const std::string& key, uint32_t defaultValue) override {
        if (key == "tunnelConnectionTimeoutUDP" && m_beforeTheWait) m_beforeTheWait();
        return m_inner->GetU32(key, defaultValue);
    }
    bool GetBool(const std::string& key, bool defaultValue) override { return m_inner->GetBool(key, defaultValue); }
    bool SkipCertValidationFromRootPreferences() override { return m_inner->SkipCertValidationFromRootPreferences(); }

private:
    std::shared_ptr<MapTunnelSettings> m_inner;
    std::function<void()> m_beforeTheWait;
};

struct ChattyCase {
    const char* name;
    bool newPackets;
    // The connect comes to wait only once the client has taken the first control packet and a
    // repeat of it (a reader faster than the connecting thread).
    bool firstBeforeTheWait;
    // The set-up's wait: 3 seconds a round; a round in which a new control packet came is followed
    // by another, up to the hand window of 9 seconds in all.
    std::chrono::milliseconds atLeast;
    std::chrono::milliseconds atMost;
};

class TunnelChattyDatapodTest : public ::testing::TestWithParam<ChattyCase> {};

// A datapod that keeps talking without finishing the set-up does not hold the connect for ever.
TEST_P(TunnelChattyDatapodTest, TheConnectEndsInItsTime) {
    ChattyDatapod datapod(GetParam().newPackets);
    Harness harness;
    harness.info.port = datapod.Port();
    harness.info.udpEndpoints = {test::Endpoint("127.0.0.1", datapod.Port())};
    harness.info.useTcp = false;
    harness.settings->Set("tunnelConnectionTimeoutUDP", "1");  // raised to 3 seconds
    harness.settings->Set("renegotiationHandWindow", "9");
    bool acknowledged = true;
    if (GetParam().firstBeforeTheWait)
        harness.context.settings = std::make_shared<HookedSettings>(
            harness.settings, [&] { acknowledged = datapod.WaitForAcksOfTheFirst(2, std::chrono::seconds(5)); });
    const auto started = std::chrono::steady_clock::now();
    auto tunnel = harness.Connect();
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(tunnel);
    EXPECT_TRUE(acknowledged) << "the client did not acknowledge the first control packet and its repeat";
    EXPECT_EQ(tunnel->GetStatus(), MakeErrorCode(util::eTimeout)) << tunnel->GetStatus().message();
    EXPECT_GE(waited, GetParam().atLeast);
    EXPECT_LT(waited, GetParam().atMost);
    // The datapod kept talking all the while.
    EXPECT_GE(datapod.ControlPacketsSent(), 8);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TunnelChattyDatapodTest,
                         ::testing::Values(
                             // The first packet gives the set-up a second round; its repeats are acknowledged again and
                             // give it no more.
                             ChattyCase{"OnePacketRepeated", false, false, std::chrono::milliseconds(5900),
                                        std::chrono::milliseconds(8500)},
                             // The same when the client took the first packet before the connect came to wait.
                             ChattyCase{"OnePacketRepeatedTakenBeforeTheWait", false, true,
                                        std::chrono::milliseconds(5900), std::chrono::milliseconds(8500)},
                             // New packets give it more, up to the hand window.
                             ChattyCase{"NewPacketsThatNeverFinish", true, false, std::chrono::milliseconds(8900),
                                        std::chrono::milliseconds(12000)}),
                         [](const auto& info) { return std::string(info.param.name); });

// A status line followed by 4 MiB of header lines and no blank line.
const std::string& EndlessHead() {
    static const std::string head = [] {
        std::string text = "HTTP/1.1 200 Connection established\r\n";
        while (text.size() < (4u << 20)) text += "X-Filler: " + std::string(100, 'a') + "\r\n";
        return text;
    }();
    return head;
}

struct ProxyCase {
    const char* name;
    const char* answer;
    util::ApplicationError expected;
};

class TunnelProxyTest : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(TunnelProxyTest, TheProxyAnswerDecides) {
    FakeProxy proxy(GetParam().answer);
    Harness harness;
    harness.info.useTcp = true;
    harness.info.port = 443;
    harness.info.tcpEndpoints = {test::Endpoint("192.0.2.10", 443)};
    harness.info.proxy = std::make_shared<UpstreamProxy>(UpstreamProxy{"127.0.0.1", proxy.Port()});
    harness.settings->Set("tunnelConnectionTimeoutTCP", "5");
    auto tunnel = harness.Connect();
    ASSERT_TRUE(tunnel);
    EXPECT_EQ(proxy.Request(), "CONNECT 192.0.2.10:443 HTTP/1.0\r\n\r\n");
    EXPECT_EQ(tunnel->GetStatus(), MakeErrorCode(GetParam().expected)) << tunnel->GetStatus().message();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, TunnelProxyTest,
    ::testing::Values(ProxyCase{"Refused407", "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n",
                                util::eHttpProxyDenied},
                      ProxyCase{"NotHttp", "HTTPS/1.1 200 OK\r\n\r\n", util::eUnexpectedResponse},
                      ProxyCase{"WrongCase", "Http/1.1 200 OK\r\n\r\n", util::eUnexpectedResponse},
                      ProxyCase{"Empty", " \r\n\r\n", util::eUnexpectedResponse},
                      // A head that never ends is refused once it passes its bound, not held.
                      ProxyCase{"EndlessHead", EndlessHead().c_str(), util::eUnexpectedResponse},
                      // 200: the tunnel speaks; this proxy then stays silent, so the wait runs out.
                      ProxyCase{"Accepted", "HTTP/1.1 200 Connection established\r\nX: y\r\n\r\n", util::eTimeout}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TunnelLifecycleTest, AProxyThatRefusesTheConnectionIsReportedAsDenied) {
    const uint16_t closedPort = test::FreeLoopbackPort();
    Harness harness;
    harness.info.useTcp = true;
    harness.info.port = 443;
    harness.info.tcpEndpoints = {test::Endpoint("192.0.2.10", 443)};
    harness.info.proxy = std::make_shared<UpstreamProxy>(UpstreamProxy{"127.0.0.1", closedPort});
    auto tunnel = harness.Connect();
    ASSERT_TRUE(tunnel);
    EXPECT_EQ(tunnel->GetStatus(), MakeErrorCode(util::eHttpProxyDenied));
}

TEST(TunnelLifecycleTest, ATcpFrameOfLengthZeroClosesTheTunnel) {
    FakeProxy datapod(std::string("\0\0", 2), false);
    Harness harness;
    harness.info.useTcp = true;
    harness.info.port = datapod.Port();
    harness.info.tcpEndpoints = {test::Endpoint("127.0.0.1", datapod.Port())};
    auto manager = std::make_shared<CountingManager>();
    harness.context.connectionManager = manager;
    auto tunnel = harness.Connect();
    ASSERT_TRUE(tunnel);
    EXPECT_EQ(tunnel->GetStatus(), MakeErrorCode(util::eInvalidParameter));
    // The manager hears of it right after the waiting creator was released.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (manager->reports.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(manager->reports.load(), 1);
}

TEST(TunnelLifecycleTest, ReleasingAClosedTunnelDoesNotWaitForItsTimer) {
    // Each tunnel connects, is closed by a frame of length 0, and is released: the release joins
    // the tunnel's thread, which must not sit out the rest of its 250 ms tick.
#if VEYRA_TEST_THREAD_SANITIZER
    GTEST_SKIP() << "a timing bound: ThreadSanitizer alone makes a release take about as long as a tick";
#endif
    std::chrono::steady_clock::duration released{};
    for (int i = 0; i < 8; ++i) {
        FakeProxy datapod(std::string("\0\0", 2), false);
        Harness harness;
        harness.info.useTcp = true;
        harness.info.port = datapod.Port();
        harness.info.tcpEndpoints = {test::Endpoint("127.0.0.1", datapod.Port())};
        auto tunnel = harness.Connect();
        ASSERT_TRUE(tunnel);
        ASSERT_EQ(tunnel->GetStatus(), MakeErrorCode(util::eInvalidParameter));
        const auto started = std::chrono::steady_clock::now();
        tunnel.reset();
        released += std::chrono::steady_clock::now() - started;
    }
    // Waiting for the ticks would take about a second in all.
    EXPECT_LT(released, std::chrono::milliseconds(500));
}

TEST(FormatErrorCodeTest, SuccessAndFailureTexts) {
    EXPECT_EQ(FormatErrorCode({}), "(The operation completed successfully)");
    EXPECT_EQ(FormatErrorCode(MakeErrorCode(util::eTimeout)), "(ec:26 - A timeout has occurred)");
}

}  // namespace
}  // namespace veyra::openvpn
