// One behaviour, two backends: the recording fake and the real TUN device, the latter inside a
// network namespace made by the test (needs root).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "fake/tunnel/RecordingPacketTunnelPlatform.h"
#include "ifaddrs/InterfaceAddressReader.h"
#include "linux/tunnel/TunDevice.h"
#include "tests/platform/tunnel/TunTestSupport.h"
#include "tests/util/netchange_us/NetnsTestSupport.h"

namespace veyra::platform {
namespace {

// IPv4 UDP packet from 10.9.9.9:5000 to dst:dstPort with the payload; header checksum set, UDP
// checksum 0 (none).
std::vector<uint8_t> UdpPacket(const std::string& dst, uint16_t dstPort, const std::string& payload) {
    // 28 is the 20-byte IPv4 header without options plus the 8-byte UDP header. The vector starts
    // zeroed, so the fields not written below, such as the fragment fields and the UDP checksum,
    // stay 0.
    std::vector<uint8_t> packet(28 + payload.size());
    packet[0] = 0x45;
    // Lengths and ports go out high byte first. A 13-byte payload gives a total of 41, stored as 0
    // and 41.
    const auto total = static_cast<uint16_t>(packet.size());
    packet[2] = static_cast<uint8_t>(total >> 8);
    packet[3] = static_cast<uint8_t>(total);
    packet[8] = 64;
    packet[9] = 17;
    in_addr source{};
    in_addr destination{};
    ::inet_pton(AF_INET, "10.9.9.9", &source);
    ::inet_pton(AF_INET, dst.c_str(), &destination);
    // inet_pton already yields network byte order, so the addresses are copied without swapping.
    std::memcpy(&packet[12], &source, 4);
    std::memcpy(&packet[16], &destination, 4);
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(packet[i] << 8 | packet[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    packet[10] = static_cast<uint8_t>(~sum >> 8);
    packet[11] = static_cast<uint8_t>(~sum);
    // 5000 is 0x1388, so the source port bytes are 0x13 and 0x88.
    packet[20] = 5000 >> 8;
    packet[21] = 5000 & 0xff;
    packet[22] = static_cast<uint8_t>(dstPort >> 8);
    packet[23] = static_cast<uint8_t>(dstPort);
    // The UDP length counts its own header: 13 payload bytes give 21.
    const auto udpLength = static_cast<uint16_t>(8 + payload.size());
    packet[24] = static_cast<uint8_t>(udpLength >> 8);
    packet[25] = static_cast<uint8_t>(udpLength);
    std::memcpy(&packet[28], payload.data(), payload.size());
    return packet;
}

// What a backend offers the contract besides the platform itself.
class Backend {
public:
    // The fixture deletes its backend through a Backend pointer, which needs the virtual
    // destructor.
    virtual ~Backend() = default;
    virtual PacketTunnelPlatform& Platform() = 0;
    // Runs the body where the backend lives (the namespace for the real device).
    virtual void Run(const std::function<void()>& body) { body(); }
    // The interface configuration as "ip addr add" lines of the interfaces that exist now.
    virtual std::vector<std::string> Addresses() = 0;
    // Makes a socket bound to the device send the payload to 10.9.9.9:5000.
    virtual void SendThroughDevice(const std::string& payload) = 0;
    // Opens a receiver on 10.4.0.102:port; returns what one datagram to it carried after the
    // write, or "" when none came.
    virtual void OpenReceiver(uint16_t port) = 0;
    virtual std::string Receive(const PacketTunnelDevice& device) = 0;
};

// Works in memory alone: it inherits the plain Run, so bodies run on the test's own thread, and it
// answers questions about the device from what the recording platform noted.
class FakeBackend final : public Backend {
public:
    PacketTunnelPlatform& Platform() override { return *m_platform; }
    std::vector<std::string> Addresses() override {
        std::vector<std::string> result;
        // Replays the recorded commands in order. An add appends its line and a link deletion
        // drops all collected so far, so the result is what was added since the last deletion.
        // This fits one device at a time, as the tests use it.
        for (const auto& line : m_platform->Lines()) {
            if (line.rfind("ip addr add ", 0) == 0) result.push_back(line);
            if (line.rfind("ip link del ", 0) == 0) result.clear();
        }
        return result;
    }
    void SendThroughDevice(const std::string& payload) override {
        auto packet = UdpPacket("10.9.9.9", 5000, payload);
        // As the kernel would: from the device's own address.
        in_addr source{};
        ::inet_pton(AF_INET, "10.4.0.102", &source);
        std::memcpy(&packet[12], &source, 4);
        ASSERT_TRUE(m_platform->InjectPacket(std::move(packet)));
    }
    // No socket is opened here; the port is kept so that Receive can compare it with the
    // destination port of the written packet.
    void OpenReceiver(uint16_t port) override { m_port = port; }
    std::string Receive(const PacketTunnelDevice&) override {
        const auto written = m_platform->Written();
        if (written.empty()) return {};
        // Looks at the last packet written only. The size check comes first because the port at
        // offsets 22 and 23 and the payload from 28 exist only in a packet with both headers.
        // Bytes 0x1b and 0x59 give port 7001.
        const auto& packet = written.back();
        if (packet.size() < 28 || (packet[22] << 8 | packet[23]) != m_port) return {};
        return std::string(packet.begin() + 28, packet.end());
    }

private:
    std::shared_ptr<RecordingPacketTunnelPlatform> m_platform = std::make_shared<RecordingPacketTunnelPlatform>();
    uint16_t m_port = 0;
};

// Owns a network namespace and a platform that acts on the namespace of the calling thread. Calls
// that touch the device therefore belong inside Run; outside it they would act on the machine's
// own network.
class LinuxBackend final : public Backend {
public:
    // A constructor cannot use the fatal ASSERT macros, so a failed namespace is left for the
    // caller to find through Ok().
    LinuxBackend() : m_netns("veyra-tun") {
        if (m_netns.Ok()) {
            test::RunCommand({"ip", "netns", "exec", m_netns.Name(), "sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0"});
            test::RunCommand(
                {"ip", "netns", "exec", m_netns.Name(), "sysctl", "-qw", "net.ipv4.conf.default.rp_filter=0"});
        }
    }
    ~LinuxBackend() override {
        // Runs before the members are destroyed, so the socket is closed before the namespace
        // object goes.
        if (m_receiver >= 0) ::close(m_receiver);
    }
    bool Ok() const { return m_netns.Ok(); }
    // The main table's routes through the device, as "ip route" prints them.
    std::string MainRoutes() const {
        // The -n option makes ip enter the namespace itself, so this does not depend on the thread
        // that calls it.
        const std::string command = "ip -n " + m_netns.Name() + " -4 route show table main dev veyra0";
        FILE* pipe = ::popen(command.c_str(), "r");
        // A text that is not empty, so that a failed start cannot pass for "no routes" in a
        // comparison with "".
        if (pipe == nullptr) return "popen failed";
        std::string out;
        char buffer[256];
        while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
        ::pclose(pipe);
        return out;
    }
    PacketTunnelPlatform& Platform() override { return m_platform; }
    void Run(const std::function<void()>& body) override {
        // setns moves only the calling thread. A thread of its own leaves the test's thread where
        // it was, with nothing to restore, and threads the body starts inherit the namespace.
        std::thread inside([&] {
            const int ns = ::open(m_netns.Path().c_str(), O_RDONLY | O_CLOEXEC);
            // A failed ASSERT returns from this lambda only: the body is not run, the failure is
            // recorded, and Run returns as usual.
            ASSERT_GE(ns, 0);
            // The result is kept so that the descriptor is closed before the check can leave the
            // lambda.
            const int entered = ::setns(ns, CLONE_NEWNET);
            ::close(ns);
            ASSERT_EQ(entered, 0);
            body();
        });
        // The body refers to the test's locals, so Run must not return before it has ended.
        inside.join();
    }
    std::vector<std::string> Addresses() override {
        std::vector<InterfaceAddress> addresses;
        // Reads the interfaces of the calling thread's namespace. The error converts to false on
        // success.
        EXPECT_FALSE(GetInterfaceAddressReader()->Read(addresses));
        std::vector<std::string> result;
        for (const auto& item : addresses) {
            if (item.loopback || item.family != AF_INET) continue;
            in_addr mask{};
            ::inet_pton(AF_INET, item.netmask.c_str(), &mask);
            result.push_back("ip addr add " + item.address + "/" + std::to_string(__builtin_popcount(mask.s_addr)) +
                             " dev " + item.interfaceName);
        }
        return result;
    }
    void SendThroughDevice(const std::string& payload) override {
        EXPECT_EQ(test::SendThroughDevice("veyra0", payload), "");
    }
    void OpenReceiver(uint16_t port) override {
        m_receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(m_receiver, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        ::inet_pton(AF_INET, "10.4.0.102", &at.sin_addr);
        ASSERT_EQ(::bind(m_receiver, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0) << std::strerror(errno);
        // Bounds the wait, so a lost datagram makes Receive return "" after 5 s and the comparison
        // fail, not the test hang.
        timeval wait{5, 0};
        ::setsockopt(m_receiver, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    }
    std::string Receive(const PacketTunnelDevice&) override {
        char buffer[2048];
        const ssize_t got = ::recv(m_receiver, buffer, sizeof(buffer), 0);
        return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
    }

private:
    // Declared before the platform, so it is destroyed after it.
    test::ScopedNetns m_netns;
    LinuxPacketTunnelPlatform m_platform;
    int m_receiver = -1;
};

enum class Kind { eFake, eLinux };

// Each test of this fixture runs once per Kind and reaches the platform only through m_backend, so
// its expectations must hold for both.
class PacketTunnelDeviceContract : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        if (GetParam() == Kind::eFake) {
            m_backend = std::make_unique<FakeBackend>();
            return;
        }
        // A skip or a fatal failure in SetUp keeps the test body from running, so no body meets a
        // null m_backend.
        if (::geteuid() != 0) GTEST_SKIP() << "[needs root] for a TUN device and a network namespace";
        auto backend = std::make_unique<LinuxBackend>();
        ASSERT_TRUE(backend->Ok());
        m_backend = std::move(backend);
    }
    std::unique_ptr<Backend> m_backend;
};

TEST_P(PacketTunnelDeviceContract, AppliedSettingsGiveTheAddressOnTheNamedDeviceAndCloseRemovesIt) {
    m_backend->Run([&] {
        boost::system::error_code error;
        auto device = m_backend->Platform().ApplySettings(TunnelNetworkSettings{}, error);
        ASSERT_FALSE(error) << error.message();
        ASSERT_TRUE(device);
        EXPECT_EQ(device->InterfaceName(), "veyra0");
        EXPECT_EQ(m_backend->Addresses(), std::vector<std::string>{"ip addr add 10.4.0.102/32 dev veyra0"});
        // This pointer is the device's owner, so the reset closes it. The fake then shows a
        // recorded link deletion, the real backend an interface the kernel no longer lists.
        device.reset();
        EXPECT_TRUE(m_backend->Addresses().empty());
        // And it can be set up again.
        device = m_backend->Platform().ApplySettings(TunnelNetworkSettings{}, error);
        ASSERT_FALSE(error) << error.message();
        EXPECT_EQ(m_backend->Addresses(), std::vector<std::string>{"ip addr add 10.4.0.102/32 dev veyra0"});
    });
}

TEST_P(PacketTunnelDeviceContract, CarriesPacketsBothWays) {
    m_backend->Run([&] {
        boost::system::error_code error;
        auto device = m_backend->Platform().ApplySettings(TunnelNetworkSettings{}, error);
        ASSERT_TRUE(device) << error.message();
        // Sent before the first read, so that the read below has a packet to return.
        m_backend->SendThroughDevice("outbound probe");
        bool found = false;
        // The kernel may put packets of its own into the device, so several batches are searched
        // for the probe.
        for (int round = 0; round < 20 && !found; ++round) {
            PacketBatch packets;
            ASSERT_FALSE(device->ReadPackets(packets));
            for (std::size_t i = 0; i < packets.Count(); ++i) {
                const std::vector<uint8_t> packet(packets.Data(i), packets.Data(i) + packets.Length(i));
                const std::string text(packet.begin(), packet.end());
                // The version is checked first because byte 9 is the protocol only in IPv4; in
                // IPv6 it is part of the source address.
                if ((packet[0] >> 4) == 4 && packet[9] == 17 && text.find("outbound probe") != std::string::npos) {
                    EXPECT_EQ(std::vector<uint8_t>(packet.begin() + 12, packet.begin() + 16),
                              (std::vector<uint8_t>{10, 4, 0, 102}));
                    found = true;
                }
            }
        }
        EXPECT_TRUE(found);

        // The receiver has to be open before the write: the kernel drops a datagram for a port
        // nobody has bound.
        m_backend->OpenReceiver(7001);
        const auto inbound = UdpPacket("10.4.0.102", 7001, "inbound reply");
        ASSERT_FALSE(device->WritePacket(inbound.data(), inbound.size()));
        EXPECT_EQ(m_backend->Receive(*device), "inbound reply");
    });
}

TEST_P(PacketTunnelDeviceContract, ShutdownWakesAWaitingReader) {
    m_backend->Run([&] {
        boost::system::error_code error;
        auto device = m_backend->Platform().ApplySettings(TunnelNetworkSettings{}, error);
        ASSERT_TRUE(device) << error.message();
        // Written by the reader and read here only after the join, which orders the two accesses
        // without a lock.
        boost::system::error_code readError;
        std::thread reader([&] {
            PacketBatch packets;
            // Packets the kernel sends by itself may come first; the shut-down ends the loop.
            while (!(readError = device->ReadPackets(packets))) packets.Clear();
        });
        // May run before the reader has reached ReadPackets, so a shut-down must also end a read
        // that starts after it.
        device->Shutdown();
        reader.join();
        EXPECT_EQ(readError, boost::system::errc::operation_canceled);
    });
}

// The lambda names the instances, so a filter can pick one backend by its ending, /Fake or /Linux.
INSTANTIATE_TEST_SUITE_P(Backends, PacketTunnelDeviceContract, ::testing::Values(Kind::eFake, Kind::eLinux),
                         [](const auto& info) { return info.param == Kind::eFake ? "Fake" : "Linux"; });

TEST(LinuxPacketTunnelPlatform, AddsNoRoutes) {
    if (::geteuid() != 0) GTEST_SKIP() << "[needs root] for a TUN device and a network namespace";
    LinuxBackend backend;
    ASSERT_TRUE(backend.Ok());
    backend.Run([&] {
        boost::system::error_code error;
        auto device = backend.Platform().ApplySettings(TunnelNetworkSettings{}, error);
        ASSERT_TRUE(device) << error.message();
        // Checked while the device is open, since a closed one would have no routes anyway. The
        // kernel's own entry for a /32 address is in the local table, not in main.
        EXPECT_EQ(backend.MainRoutes(), "");
    });
}

TEST(LinuxPacketTunnelPlatform, TheDeviceTakesTheMtuOfTheSettings) {
    if (::geteuid() != 0) GTEST_SKIP() << "[needs root] for a TUN device and a network namespace";
    LinuxBackend backend;
    ASSERT_TRUE(backend.Ok());
    backend.Run([&] {
        // 0 leaves the MTU alone, so the kernel's 1500 is expected. The device closes at the end
        // of each round, which frees the name veyra0 for the next.
        for (const uint16_t mtu : {uint16_t{0}, uint16_t{1441}, uint16_t{1280}}) {
            TunnelNetworkSettings settings;
            settings.mtu = mtu;
            boost::system::error_code error;
            auto device = backend.Platform().ApplySettings(settings, error);
            ASSERT_TRUE(device) << error.message();
            // The socket serves only as a handle for the ioctl, which looks the name up in the
            // socket's namespace, so it has to be made inside Run.
            const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ifreq request{};
            std::strcpy(request.ifr_name, "veyra0");
            ASSERT_EQ(::ioctl(probe, SIOCGIFMTU, &request), 0);
            ::close(probe);
            EXPECT_EQ(request.ifr_mtu, mtu == 0 ? 1500 : mtu);
        }
    });
}

// A burst the kernel sends into the device while the agent does not read (for example the
// keepalive probes of many connections in one instant) waits in the device's queue: none of it is
// dropped before the agent reads.
TEST(LinuxPacketTunnelPlatform, ABurstOfTheAgentsOwnPacketsWaitsForTheReader) {
    if (::geteuid() != 0) GTEST_SKIP() << "[needs root] for a TUN device and a network namespace";
    constexpr int kBurst = 2000;
    LinuxBackend backend;
    ASSERT_TRUE(backend.Ok());
    backend.Run([&] {
        boost::system::error_code error;
        auto device = backend.Platform().ApplySettings(TunnelNetworkSettings{}, error);
        ASSERT_TRUE(device) << error.message();
        // The whole burst is sent before the reader thread exists, so all 2000 packets have to fit
        // the queue at once, well above the kernel's usual 500 for a TUN device.
        ASSERT_EQ(test::SendThroughDevice("veyra0", "probe", kBurst), "");
        std::atomic<int> read{0};
        std::thread reader([&] {
            PacketBatch packets;
            while (!device->ReadPackets(packets)) {
                for (std::size_t i = 0; i < packets.Count(); ++i) {
                    const std::string text(reinterpret_cast<const char*>(packets.Data(i)), packets.Length(i));
                    // Counts only the burst; packets the kernel sends by itself would spoil the
                    // exact comparison at the end.
                    if (text.find("probe") != std::string::npos) ++read;
                }
                packets.Clear();
            }
        });
        // A reader that has nothing more to read waits: it is woken once all arrived or, with
        // packets lost, when the count stays short for long.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (read.load() < kBurst && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Makes ReadPackets return an error, which ends the reader's loop; without it the join
        // would wait forever.
        device->Shutdown();
        reader.join();
        EXPECT_EQ(read, kBurst);
    });
}

TEST(LinuxPacketTunnelPlatform, TheOpenDeviceTakesANewMtu) {
    if (::geteuid() != 0) GTEST_SKIP() << "[needs root] for a TUN device and a network namespace";
    LinuxBackend backend;
    ASSERT_TRUE(backend.Ok());
    backend.Run([&] {
        TunnelNetworkSettings settings;
        settings.mtu = 1441;
        boost::system::error_code error;
        auto device = backend.Platform().ApplySettings(settings, error);
        ASSERT_TRUE(device) << error.message();
        // Asks the kernel and not the device object, so the checks see what was really applied.
        // The -1 for a failed query matches no expected MTU.
        const auto deviceMtu = [] {
            const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ifreq request{};
            std::strcpy(request.ifr_name, "veyra0");
            const int rc = ::ioctl(probe, SIOCGIFMTU, &request);
            ::close(probe);
            return rc == 0 ? request.ifr_mtu : -1;
        };
        // SetMtu returns an error code, so false means success. The values go below and then above
        // the 1441 the device was opened with.
        EXPECT_FALSE(device->SetMtu(1300));
        EXPECT_EQ(deviceMtu(), 1300);
        EXPECT_FALSE(device->SetMtu(1443));
        EXPECT_EQ(deviceMtu(), 1443);
        // Below what the kernel takes for a TUN device: refused, the MTU stays.
        EXPECT_TRUE(device->SetMtu(10));
        EXPECT_EQ(deviceMtu(), 1443);
    });
}

// Needs neither root nor a namespace, as bad settings are to be turned down with invalid_argument
// and not with an error from opening a device.
TEST(LinuxPacketTunnelPlatform, RefusesSettingsItCannotApply) {
    LinuxPacketTunnelPlatform platform;
    // Each case spoils one field and leaves the others valid: an empty name, a name of 30
    // characters where Linux allows 15, an address that does not parse, and a mask with a gap.
    // That mask has 16 set bits, so counting bits alone would take it for a /16.
    const struct {
        std::string name, address, mask;
    } cases[] = {{"", "10.4.0.102", "255.255.255.255"},
                 {"an-interface-name-far-too-long", "10.4.0.102", "255.255.255.255"},
                 {"veyra0", "not an address", "255.255.255.255"},
                 {"veyra0", "10.4.0.102", "255.0.255.0"}};
    for (const auto& item : cases) {
        TunnelNetworkSettings settings;
        settings.interfaceName = item.name;
        settings.ipv4Address = item.address;
        settings.ipv4SubnetMask = item.mask;
        boost::system::error_code error;
        EXPECT_EQ(platform.ApplySettings(settings, error), nullptr) << item.name << " " << item.address;
        EXPECT_EQ(error, boost::system::errc::invalid_argument);
    }
}

TEST(RecordingPacketTunnelPlatform, RecordsTheConfigurationAndAnApplyFailure) {
    auto platform = std::make_shared<RecordingPacketTunnelPlatform>();
    boost::system::error_code error;
    auto device = platform->ApplySettings(TunnelNetworkSettings{}, error);
    device.reset();
    TunnelNetworkSettings withMtu;
    withMtu.mtu = 1441;
    // The returned device is closed at once, which records the second link deletion.
    platform->ApplySettings(withMtu, error).reset();
    // Compares the full list, so order counts too: the MTU line stands between the address and the
    // link going up, and is absent for the first device, whose settings name no MTU.
    EXPECT_EQ(platform->Lines(),
              (std::vector<std::string>{
                  "ip tuntap add dev veyra0 mode tun", "ip addr add 10.4.0.102/32 dev veyra0", "ip link set veyra0 up",
                  "ip link del veyra0", "ip tuntap add dev veyra0 mode tun", "ip addr add 10.4.0.102/32 dev veyra0",
                  "ip link set dev veyra0 mtu 1441", "ip link set veyra0 up", "ip link del veyra0"}));
    auto open = platform->ApplySettings(TunnelNetworkSettings{}, error);
    EXPECT_FALSE(open->SetMtu(1300));
    // With the line before the last still being the link going up, SetMtu is shown to have added
    // exactly one line.
    EXPECT_EQ(platform->Lines()[platform->Lines().size() - 2], "ip link set veyra0 up");
    EXPECT_EQ(platform->Lines().back(), "ip link set dev veyra0 mtu 1300");
    // Closed before the failure is set up, so that the count of 0 at the end shows that the
    // refused call left no device open.
    open.reset();
    platform->SetApplyError(boost::system::errc::make_error_code(boost::system::errc::permission_denied));
    EXPECT_EQ(platform->ApplySettings(TunnelNetworkSettings{}, error), nullptr);
    EXPECT_EQ(error, boost::system::errc::permission_denied);
    EXPECT_EQ(platform->OpenDevices(), 0);
}

}  // namespace
}  // namespace veyra::platform
