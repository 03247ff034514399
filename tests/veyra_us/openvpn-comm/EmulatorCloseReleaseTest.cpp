// A tunnel whose holder lets go of it when told that it failed, against the datapod emulator. A
// failure the tunnel's I/O finds closes the tunnel and tells the connection manager from the
// handler that found it, on the tunnel's own thread; the manager's release may then drop the
// tunnel's last reference there. The tunnel must live until that handler is done (and then end on
// its thread): a handler that went on through the tunnel after its close ran on freed memory (the
// disconnect event of a dead peer, posted through a tunnel already gone, crashed the agent).
// Each case closes the tunnel from another handler: the tick (a datapod gone silent past
// ping-restart, a renegotiation that outlived the hand window) and the completion of a queued
// write that failed.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/error_us/ApplicationCategory.h"
#include "veyra_us/openvpn-comm/EmulatorSupport.h"
#include "veyra_us/openvpn-comm/TunnelThreads.h"

namespace veyra::openvpn {
namespace {

using boost::system::error_code;
using std::chrono::seconds;

// Passes everything on, noting the thread that reported the tunnel's end.
class EndNotingDelegate final : public TunnelDelegate {
public:
    explicit EndNotingDelegate(std::shared_ptr<test::RecordingDelegate> inner) : m_inner(std::move(inner)) {}
    void HandleCloudEvent(int kind, const util::AutoBuffer& payload) override {
        if (kind == eCloudEventTunnel && payload.Size() >= 4 &&
            payload.Get32bitField(0, true) == eTunnelEventDestroyed) {
            std::lock_guard lock(m_lock);
            m_endedOn = std::this_thread::get_id();
        }
        m_inner->HandleCloudEvent(kind, payload);
    }
    int HandleClientAuthEvent(const std::string& response, uint32_t id, const std::string& name) override {
        return m_inner->HandleClientAuthEvent(response, id, name);
    }
    bool IsShuttingDown() override { return false; }
    std::thread::id EndedOn() {
        std::lock_guard lock(m_lock);
        return m_endedOn;
    }

private:
    std::shared_ptr<test::RecordingDelegate> m_inner;
    std::mutex m_lock;
    std::thread::id m_endedOn;
};

// The disconnect events the tunnel posts, and whether one came from a tunnel that had ended.
struct DisconnectProbe {
    std::mutex lock;
    std::weak_ptr<OpenVPNComm> tunnel;
    std::shared_ptr<test::RecordingDelegate> delegate;
    std::vector<std::string> reasons;
    bool postedByEndedTunnel = false;

    void Posted(const std::string& reason) {
        const auto events = delegate->Events();
        std::lock_guard guard(lock);
        reasons.push_back(reason);
        if (tunnel.expired() || std::count(events.begin(), events.end(), eTunnelEventDestroyed) != 0)
            postedByEndedTunnel = true;
    }
};

// The descriptor of this program's UDP socket connected to the loopback port: the tunnel's.
int TunnelSocket(uint16_t port) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    int found = -1;
    while (const dirent* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (fd <= 2 || fd == ::dirfd(dir)) continue;
        int type = 0;
        socklen_t length = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_DGRAM) continue;
        sockaddr_in peer{};
        length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET ||
            peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK) || ntohs(peer.sin_port) != port)
            continue;
        found = fd;
        break;
    }
    ::closedir(dir);
    return found;
}

struct CloseCase {
    const char* name;
    std::vector<std::string> emulatorOptions;
    std::vector<std::pair<std::string, std::string>> settings;
    // At sign-on the tunnel's own thread sends enough packets for new keys to be asked for, which
    // the emulator never gives: the renegotiation's control packets stay unacknowledged, and the
    // tick sends them again through the write queue.
    bool renegotiate;
    // Once the datapod has answered those packets and the tunnel is let go of, its socket takes no
    // more sends, as on a path that went away (its reads go on): the first send after it is such a
    // control packet. (Sent from the tunnel's thread, the packets' answers are read after the last
    // of them: no keepalive waits for an answer, and none goes out directly.)
    bool failWrites;
    error_code status;
    std::vector<std::string> disconnectReasons;
};

constexpr uint16_t kRenegotiatingPackets = 70;

TEST(EmulatorCloseReleaseTest, ATunnelLetGoOfWhenItsOwnThreadClosesItEndsAfterTheClosingHandler) {
    if (!test::CanRunEmulator()) GTEST_SKIP() << "[needs package] python3-cryptography";
    const std::vector<CloseCase> cases = {
        {"the tick finds the datapod silent past ping-restart",
         {"--silent", "--ping", "1", "--ping-restart", "3"},
         {},
         false,
         false,
         util::MakeErrorCode(util::eTimeout),
         {"Dead peer"}},
        {"the tick finds the renegotiation past its hand window",
         {"--ping", "60", "--ping-restart", "120"},
         {{"renegotiateDataPacketId", "64"}, {"renegotiationHandWindow", "3"}},
         true,
         false,
         util::MakeErrorCode(util::eTimeout),
         {"SoftReset"}},
        {"a queued write fails",
         {"--ping", "60", "--ping-restart", "120"},
         {{"renegotiateDataPacketId", "64"}},
         true,
         true,
         error_code(EPIPE, boost::system::system_category()),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::Emulator emulator(c.emulatorOptions);
        ASSERT_NE(emulator.Port(), 0);
        test::EmulatorHarness harness(emulator.Port());
        for (const auto& [key, value] : c.settings) harness.settings->Set(key, value);
        auto manager = std::make_shared<test::ReleasingManager>();
        harness.context.connectionManager = manager;
        auto delegate = std::make_shared<EndNotingDelegate>(harness.delegate);
        harness.context.delegate = delegate;
        if (c.renegotiate) {
            harness.context.onSignedOn = [](const std::shared_ptr<OpenVPNComm>& tunnel) {
                for (uint16_t i = 0; i < kRenegotiatingPackets; ++i)
                    tunnel->SendPacket(
                        test::IcmpEcho(tunnel->GetTunnelAddress(), "10.8.0.1", static_cast<uint16_t>(9000 + i)));
            };
        }
        auto tunnel = harness.Connect();
        ASSERT_TRUE(tunnel);
        ASSERT_FALSE(tunnel->GetStatus()) << tunnel->GetStatus().message() << "\n" << emulator.Seen();
        const std::weak_ptr<OpenVPNComm> weak = tunnel;
        auto probe = std::make_shared<DisconnectProbe>();
        probe->tunnel = weak;
        probe->delegate = harness.delegate;
        tunnel->SetDisconnectEventPoster([probe](const std::string&, const std::string&, const std::string& reason,
                                                 const std::string&, bool) { probe->Posted(reason); });
        int socket = -1;
        if (c.failWrites) {
            int answers = 0;
            while (answers < kRenegotiatingPackets && harness.delegate->WaitForPacket(seconds(10))) ++answers;
            ASSERT_EQ(answers, kRenegotiatingPackets) << emulator.Seen();
            ASSERT_TRUE(test::WaitFor([&] { return tunnel->RenegotiationsStarted() >= 1; }, seconds(10)));
            ASSERT_FALSE(tunnel->GetStatus()) << tunnel->GetStatus().message();
            socket = TunnelSocket(emulator.Port());
            ASSERT_GE(socket, 0) << "the tunnel's socket was not found";
        }
        // From here on the manager holds the tunnel's only reference.
        manager->Hold(std::move(tunnel));
        if (c.failWrites) {
            ASSERT_EQ(::shutdown(socket, SHUT_WR), 0) << std::strerror(errno);
        }

        ASSERT_TRUE(manager->WaitUntilReleased(seconds(20))) << emulator.Seen();
        EXPECT_FALSE(manager->ToldOfAnother()) << "told of a failure before it held the tunnel";
        EXPECT_TRUE(harness.delegate->WaitForEvent(eTunnelEventDestroyed, seconds(10)));
        EXPECT_TRUE(TunnelThreads::WaitForAll(seconds(10))) << TunnelThreads::Unjoined() << " tunnel thread(s) left";
        EXPECT_TRUE(weak.expired());
        // The manager's release was the tunnel's last but the closing handler's: the tunnel ended on
        // the thread that told the manager.
        EXPECT_EQ(delegate->EndedOn(), manager->ReleasedOn());
        EXPECT_EQ(manager->Errors(), (std::vector<std::pair<error_code, int>>{{c.status, 1}}));
        std::lock_guard lock(probe->lock);
        EXPECT_EQ(probe->reasons, c.disconnectReasons);
        EXPECT_FALSE(probe->postedByEndedTunnel) << "the disconnect event was posted through a tunnel that had ended";
    }
}

}  // namespace
}  // namespace veyra::openvpn
