// A real TCP transfer in both directions across the agent's TUN device with and without offload,
// over IPv4 and IPv6.
// Two network namespaces of the test's own: the device under test in one, a plain TUN device in
// the other, and a relay between them that hands each packet read from one to the other (the
// packets of one read of the plain device queued and flushed together, as the tunnel's bursts
// are). Needs root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "linux/tunnel/TunDevice.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TunDevice.h"
#include "tests/util/netchange_us/NetnsTestSupport.h"

namespace veyra::platform {
namespace {

void InNamespace(const test::ScopedNetns& ns, const std::function<void()>& body) {
    std::thread inside([&] {
        const int fd = ::open(ns.Path().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const int entered = ::setns(fd, CLONE_NEWNET);
        ::close(fd);
        ASSERT_EQ(entered, 0);
        body();
    });
    inside.join();
}

uint64_t Fnv(const uint8_t* data, std::size_t length, uint64_t hash = 1469598103934665603ull) {
    for (std::size_t i = 0; i < length; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
    return hash;
}

// The packets the kernel counted through the device ("rx": written to it, "tx": read from it).
uint64_t LinkPackets(const test::ScopedNetns& ns, const std::string& device, const std::string& direction) {
    const auto result = test::RunCommand("ip -n " + ns.Name() + " -s -j link show dev " + device);
    const auto stats = result.output.find("\"stats64\"");
    if (stats == std::string::npos) return 0;
    const auto at = result.output.find("\"" + direction + "\"", stats);
    const auto packets = result.output.find("\"packets\":", at);
    if (at == std::string::npos || packets == std::string::npos) return 0;
    return std::strtoull(result.output.c_str() + packets + 10, nullptr, 10);
}

bool SendAll(int fd, const std::vector<uint8_t>& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return ::shutdown(fd, SHUT_WR) == 0;
}

// Reads to the end of the stream: the hash and the byte count.
std::pair<uint64_t, std::size_t> ReceiveAll(int fd) {
    uint64_t hash = 1469598103934665603ull;
    std::size_t total = 0;
    std::vector<uint8_t> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        hash = Fnv(buffer.data(), static_cast<std::size_t>(n), hash);
        total += static_cast<std::size_t>(n);
    }
    return {hash, total};
}

struct Counts {
    std::atomic<uint64_t> up{0};    // packets read from the device under test
    std::atomic<uint64_t> down{0};  // packets queued into it
};

struct TransferCase {
    bool offload;
    bool v6;
};

// The address the socket connects or listens at: the peer's, in the case's IP version.
sockaddr_storage PeerAddress(bool v6, socklen_t& length) {
    sockaddr_storage address{};
    if (v6) {
        auto* at = reinterpret_cast<sockaddr_in6*>(&address);
        at->sin6_family = AF_INET6;
        at->sin6_port = htons(5201);
        ::inet_pton(AF_INET6, "fd00:9::9", &at->sin6_addr);
        length = sizeof(sockaddr_in6);
    } else {
        auto* at = reinterpret_cast<sockaddr_in*>(&address);
        at->sin_family = AF_INET;
        at->sin_port = htons(5201);
        ::inet_pton(AF_INET, "10.9.9.9", &at->sin_addr);
        length = sizeof(sockaddr_in);
    }
    return address;
}

class OffloadTransfer : public ::testing::TestWithParam<TransferCase> {};

TEST_P(OffloadTransfer, BytesCrossIntactBothWaysWithFewerLargerReadsAndWritesWhenOffloaded) {
    if (::geteuid() != 0) GTEST_SKIP() << "[needs root] for TUN devices and network namespaces";
    const bool offload = GetParam().offload;
    const bool v6 = GetParam().v6;
    test::ScopedNetns agent("veyra-tso");
    test::ScopedNetns peer("veyra-tso");
    ASSERT_TRUE(agent.Ok() && peer.Ok());
    for (const auto* ns : {&agent, &peer}) {
        test::RunCommand({"ip", "netns", "exec", ns->Name(), "sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0"});
        test::RunCommand({"ip", "netns", "exec", ns->Name(), "sysctl", "-qw", "net.ipv4.conf.default.rp_filter=0"});
    }
    std::unique_ptr<PacketTunnelDevice> device;
    InNamespace(agent, [&] {
        TunnelNetworkSettings settings;
        settings.offload = offload;
        boost::system::error_code error;
        device = LinuxPacketTunnelPlatform().ApplySettings(settings, error);
        ASSERT_TRUE(device) << error.message();
    });
    ASSERT_TRUE(device);
    EXPECT_EQ(device->Offloaded(), offload);
    ASSERT_TRUE(agent.Ip({"route", "add", "10.9.9.0/24", "dev", "veyra0"}));
    ASSERT_TRUE(agent.Ip({"addr", "add", "fd00:4::102/128", "dev", "veyra0", "nodad"}));
    ASSERT_TRUE(agent.Ip({"route", "add", "fd00:9::/64", "dev", "veyra0"}));
    int plain = -1;
    InNamespace(peer, [&] { plain = test::OpenTun("veyrb0", O_NONBLOCK); });
    ASSERT_GE(plain, 0);
    ASSERT_TRUE(peer.Ip({"addr", "add", "10.9.9.9/32", "dev", "veyrb0"}));
    ASSERT_TRUE(peer.Ip({"link", "set", "veyrb0", "up"}));
    ASSERT_TRUE(peer.Ip({"route", "add", "10.4.0.102/32", "dev", "veyrb0"}));
    ASSERT_TRUE(peer.Ip({"addr", "add", "fd00:9::9/128", "dev", "veyrb0", "nodad"}));
    ASSERT_TRUE(peer.Ip({"route", "add", "fd00:4::102/128", "dev", "veyrb0"}));

    Counts counts;
    std::atomic<bool> stop{false};
    std::thread up([&] {
        PacketBatch packets;
        for (;;) {
            packets.Clear();
            if (device->ReadPackets(packets)) return;
            for (std::size_t i = 0; i < packets.Count(); ++i) {
                EXPECT_LE(packets.Length(i), 1500u);
                if (::write(plain, packets.Data(i), packets.Length(i)) > 0) ++counts.up;
            }
        }
    });
    std::thread down([&] {
        std::vector<uint8_t> buffer(65536);
        while (!stop) {
            pollfd ready{plain, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            // One read burst of the plain device: queued, then flushed.
            for (int i = 0; i < 64; ++i) {
                const ssize_t n = ::read(plain, buffer.data(), buffer.size());
                if (n <= 0) break;
                EXPECT_FALSE(device->QueuePacket(buffer.data(), static_cast<std::size_t>(n)));
                ++counts.down;
            }
            EXPECT_FALSE(device->FlushPackets());
        }
    });

    int listener = -1;
    InNamespace(peer, [&] {
        listener = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t length = 0;
        const sockaddr_storage at = PeerAddress(v6, length);
        ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&at), length), 0) << std::strerror(errno);
        ASSERT_EQ(::listen(listener, 4), 0);
    });
    std::mt19937 random(offload ? 7 : 8 + v6);
    std::vector<uint8_t> upload(24 << 20), download(24 << 20);
    for (auto& byte : upload) byte = static_cast<uint8_t>(random());
    for (auto& byte : download) byte = static_cast<uint8_t>(random());
    const uint64_t rxBefore = LinkPackets(agent, "veyra0", "rx");
    const uint64_t txBefore = LinkPackets(agent, "veyra0", "tx");

    // One connection each way: the agent's side uploads on the first and downloads on the second.
    std::pair<uint64_t, std::size_t> uploaded, downloaded;
    std::thread server([&] {
        for (int connection = 0; connection < 2; ++connection) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            timeval wait{60, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
            if (connection == 0)
                uploaded = ReceiveAll(fd);
            else
                EXPECT_TRUE(SendAll(fd, download));
            ::close(fd);
        }
    });
    for (int connection = 0; connection < 2; ++connection) {
        int fd = -1;
        InNamespace(agent, [&] { fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
        timeval wait{60, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
        socklen_t length = 0;
        const sockaddr_storage to = PeerAddress(v6, length);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), length), 0) << std::strerror(errno);
        if (connection == 0)
            EXPECT_TRUE(SendAll(fd, upload));
        else
            downloaded = ReceiveAll(fd);
        // The stream's end as the peer saw it.
        if (connection == 0) {
            char none = 0;
            EXPECT_EQ(::recv(fd, &none, 1, 0), 0);
        }
        ::close(fd);
    }
    server.join();
    const uint64_t writes = LinkPackets(agent, "veyra0", "rx") - rxBefore;
    const uint64_t reads = LinkPackets(agent, "veyra0", "tx") - txBefore;
    stop = true;
    device->Shutdown();
    up.join();
    down.join();
    // The device's own counters tell the same: every packet given to it, the writes that carried
    // them, and no read left unhanded.
    const PacketTunnelDeviceCounters counters = device->Counters();
    EXPECT_EQ(counters.readsDropped, 0u);
    EXPECT_EQ(counters.packetsWritten, counts.down.load());
    if (offload)
        EXPECT_LT(counters.writes * 3, counters.packetsWritten);
    else
        EXPECT_EQ(counters.writes, counters.packetsWritten);
    ::close(plain);
    ::close(listener);

    EXPECT_EQ(uploaded.second, upload.size());
    EXPECT_EQ(uploaded.first, Fnv(upload.data(), upload.size()));
    EXPECT_EQ(downloaded.second, download.size());
    EXPECT_EQ(downloaded.first, Fnv(download.data(), download.size()));
    const uint64_t handedUp = counts.up, queuedDown = counts.down;
    std::printf(
        "offload %d, IPv%d: %llu reads of the device gave %llu packets; %llu packets queued went in %llu writes\n",
        offload, v6 ? 6 : 4, static_cast<unsigned long long>(reads), static_cast<unsigned long long>(handedUp),
        static_cast<unsigned long long>(queuedDown), static_cast<unsigned long long>(writes));
    // Each way carries 24 MB: some 17,000 full-size packets.
    EXPECT_GT(handedUp, 16000u);
    EXPECT_GT(queuedDown, 16000u);
    if (offload) {
        EXPECT_LT(reads * 3, handedUp);
        EXPECT_LT(writes * 3, queuedDown);
    } else {
        // A packet per read and per write (a few of the system's own may come after the count).
        EXPECT_GE(reads + 16, handedUp);
        EXPECT_GE(writes + 16, queuedDown);
    }
}

INSTANTIATE_TEST_SUITE_P(Device, OffloadTransfer,
                         ::testing::Values(TransferCase{true, false}, TransferCase{true, true},
                                           TransferCase{false, false}),
                         [](const auto& info) {
                             return std::string(info.param.offload ? "Offloaded" : "Plain") +
                                    (info.param.v6 ? "Ipv6" : "Ipv4");
                         });

}  // namespace
}  // namespace veyra::platform
