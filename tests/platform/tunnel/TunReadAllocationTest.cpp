// Reading the TUN device allocates nothing per packet: the packets land in the batch's reused
// buffers. This binary counts the reading thread's allocations through operator new
// (tests/support).

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "linux/tunnel/TunDevice.h"
#include "support/AllocationCounter.h"
#include "tests/platform/tunnel/TunTestSupport.h"
#include "tests/util/netchange_us/NetnsTestSupport.h"

namespace veyra::platform {
namespace {

// Drains a TUN device after a burst of datagrams and adds up what each read allocates, then pins
// down the batch container by itself. The work runs on a thread moved into a fresh network
// namespace, since setns changes only the calling thread and the rest of the test binary stays
// where it was. All datagrams are sent before the first read, so one wake-up can find several
// waiting. The second test covers what the first relies on: a cleared batch takes packets again
// without allocating.
TEST(TunDeviceRead, ReadsBatchesWithoutAllocatingPerPacket) {
    test::ScopedNetns netns("veyra-tunalloc");
    ASSERT_TRUE(netns.Ok());
    std::thread inside([&] {
        const int ns = ::open(netns.Path().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(ns, 0);
        ASSERT_EQ(::setns(ns, CLONE_NEWNET), 0);
        ::close(ns);
        LinuxPacketTunnelPlatform platform;
        boost::system::error_code error;
        TunnelNetworkSettings settings;
        settings.mtu = 1441;
        auto device = platform.ApplySettings(settings, error);
        ASSERT_TRUE(device) << error.message();
        PacketBatch batch;
        constexpr int kPackets = 200;
        ASSERT_EQ(test::SendThroughDevice("veyra0", std::string(1400, 'x'), kPackets), "");
        int udp = 0;
        long allocations = 0;
        int reads = 0;
        // The cap of 100 reads equals kPackets / 2, so a loop that ends on the cap also fails the
        // check on reads below.
        while (udp < kPackets && reads < 100) {
            batch.Clear();
            // Made anew after Clear and asked right after the read, so the sum leaves out the
            // test's own work.
            test::AllocationCounter counter;
            ASSERT_FALSE(device->ReadPackets(batch));
            allocations += counter.Count();
            ++reads;
            for (std::size_t i = 0; i < batch.Count(); ++i) {
                const uint8_t* packet = batch.Data(i);
                // 1400 bytes of payload, 8 of UDP header and 20 of IPv4 header make 1428, which
                // fits the MTU of 1441 unfragmented; protocol 17 is UDP. Other packets the system
                // sends through the device are not counted.
                if (batch.Length(i) == 1428 && (packet[0] >> 4) == 4 && packet[9] == 17) ++udp;
            }
        }
        EXPECT_EQ(udp, kPackets);
        // Several packets per wake-up, and no allocation for any of them.
        EXPECT_LT(reads, kPackets / 2);
        EXPECT_EQ(allocations, 0);
    });
    inside.join();
}

TEST(PacketBatch, KeepsPacketsUpToItsSlotsAndCutsAtTheSlotSize) {
    PacketBatch batch(2);
    const std::string small(10, 'a');
    // Five bytes over a slot: the append still succeeds, but the stored length is the slot size.
    const std::string huge(PacketBatch::kSlotSize + 5, 'b');
    EXPECT_TRUE(batch.Append(reinterpret_cast<const uint8_t*>(small.data()), small.size()));
    EXPECT_TRUE(batch.Append(reinterpret_cast<const uint8_t*>(huge.data()), huge.size()));
    EXPECT_FALSE(batch.Append(reinterpret_cast<const uint8_t*>(small.data()), small.size()));
    ASSERT_EQ(batch.Count(), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(batch.Data(0)), batch.Length(0)), small);
    EXPECT_EQ(batch.Length(1), PacketBatch::kSlotSize);
    batch.Clear();
    EXPECT_TRUE(batch.Empty());
    test::AllocationCounter counter;
    EXPECT_TRUE(batch.Append(reinterpret_cast<const uint8_t*>(small.data()), small.size()));
    EXPECT_EQ(counter.Count(), 0);
}

}  // namespace
}  // namespace veyra::platform
