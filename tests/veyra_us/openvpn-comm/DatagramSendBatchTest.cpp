// The tunnel's batch of sealed datagrams, sent with sendmmsg: a socket that takes only part of
// the batch leaves the rest in place to send later, and nothing is sent twice or out of order. On
// a UDP socket runs of one size go out as segmented messages, and the receiver still gets the
// same datagrams in the same order.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "UdpPair.h"
#include "veyra_us/openvpn-comm/TunnelIo.h"

namespace veyra::openvpn {
namespace {

class DatagramPair {
public:
    DatagramPair() {
        int fds[2] = {-1, -1};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        sender = fds[0];
        receiver = fds[1];
        // A small buffer: a batch of full-size datagrams does not fit at once.
        const int size = 16384;
        EXPECT_EQ(::setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
        EXPECT_EQ(::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
    }
    ~DatagramPair() {
        if (sender >= 0) ::close(sender);
        if (receiver >= 0) ::close(receiver);
    }
    // The numbers of the datagrams waiting at the receiver, in arrival order.
    std::vector<uint32_t> Drain() const {
        std::vector<uint32_t> numbers;
        uint8_t buffer[TunnelIo::kSendSlot];
        for (;;) {
            const ssize_t n = ::recv(receiver, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0) break;
            uint32_t number = 0;
            std::memcpy(&number, buffer, sizeof number);
            numbers.push_back(number);
            EXPECT_EQ(n, 1400);
        }
        return numbers;
    }
    int sender = -1;
    int receiver = -1;
};

void Fill(TunnelIo::DatagramSendBatch& batch, uint32_t first, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        const uint32_t number = first + i;
        std::memset(batch.Slot(i), 0x5A, 1400);
        std::memcpy(batch.Slot(i), &number, sizeof number);
        batch.vectors[i].iov_len = 1400;
    }
    batch.count = count;
}

TEST(DatagramSendBatchTest, AFullSocketTakesPartOfTheBatchAndTheRestFollowsInOrderOnce) {
    DatagramPair pair;
    TunnelIo::DatagramSendBatch batch;
    Fill(batch, 100, TunnelIo::kSendBatch);
    unsigned next = 0;
    const int first = batch.SendFrom(pair.sender, next);
    // The socket took only part of the batch: the rest waits, the reason is the full buffer.
    ASSERT_EQ(first, EAGAIN);
    ASSERT_GT(next, 0u);
    ASSERT_LT(next, TunnelIo::kSendBatch);
    std::vector<uint32_t> received = pair.Drain();
    EXPECT_EQ(received.size(), next);
    // Sent again from where it stopped, as often as the receiver makes room.
    for (int round = 0; round < 100 && next < batch.count; ++round) {
        const unsigned before = next;
        const int error = batch.SendFrom(pair.sender, next);
        EXPECT_TRUE(error == 0 || error == EAGAIN) << std::strerror(error);
        EXPECT_GE(next, before);
        const auto more = pair.Drain();
        received.insert(received.end(), more.begin(), more.end());
    }
    ASSERT_EQ(next, batch.count);
    ASSERT_EQ(received.size(), TunnelIo::kSendBatch);
    for (unsigned i = 0; i < received.size(); ++i) EXPECT_EQ(received[i], 100 + i);
    // A batch sent whole reports nothing.
    Fill(batch, 500, 3);
    next = 0;
    EXPECT_EQ(batch.SendFrom(pair.sender, next), 0);
    EXPECT_EQ(next, 3u);
    EXPECT_EQ(pair.Drain(), (std::vector<uint32_t>{500, 501, 502}));
}

TEST(DatagramSendBatchTest, ASocketThatFailsReportsItsErrorAndSendsNothing) {
    DatagramPair pair;
    ::close(pair.receiver);
    pair.receiver = -1;
    TunnelIo::DatagramSendBatch batch;
    Fill(batch, 1, 4);
    unsigned next = 0;
    const int error = batch.SendFrom(pair.sender, next);
    EXPECT_NE(error, 0);
    EXPECT_NE(error, EAGAIN);
    EXPECT_EQ(next, 0u);
}

using test::UdpPair;

// Datagram i of the batch: its number and a filler that differs from datagram to datagram.
std::string Datagram(unsigned index, std::size_t size) {
    std::string datagram(size, static_cast<char>('a' + index % 26));
    for (std::size_t at = 0; at < 4 && at < size; ++at) datagram[at] = static_cast<char>(index >> (8 * at));
    return datagram;
}

void Fill(TunnelIo::DatagramSendBatch& batch, const std::vector<std::size_t>& sizes) {
    for (unsigned i = 0; i < sizes.size(); ++i) {
        const std::string datagram = Datagram(i, sizes[i]);
        std::memcpy(batch.Slot(i), datagram.data(), datagram.size());
        batch.vectors[i].iov_len = datagram.size();
    }
    batch.count = static_cast<unsigned>(sizes.size());
}

std::vector<std::size_t> Repeat(std::size_t size, unsigned times, std::vector<std::size_t> then = {}) {
    std::vector<std::size_t> sizes(times, size);
    sizes.insert(sizes.end(), then.begin(), then.end());
    return sizes;
}

TEST(DatagramSendBatchTest, OnUdpEveryDatagramArrivesAsSentWhateverTheRunsOfSizes) {
    const struct {
        const char* name;
        std::vector<std::size_t> sizes;
    } cases[] = {
        {"one datagram", {1419}},
        {"a full batch of one size", Repeat(1419, TunnelIo::kSendBatch)},
        {"a run ended by a shorter one, then a new run", Repeat(1419, 5, {300, 1419, 1419, 52})},
        {"a longer datagram starts a new run", {300, 300, 1419, 1419, 2048, 60}},
        {"every size differs", {100, 200, 300, 400, 500, 400, 300}},
        {"short acknowledgements between full packets", {1419, 80, 1419, 80, 80, 1419, 1419, 80}},
        {"single-byte datagrams", Repeat(1, 7)},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        UdpPair pair;
        TunnelIo::DatagramSendBatch batch;
        Fill(batch, test.sizes);
        unsigned next = 0;
        ASSERT_EQ(batch.SendFrom(pair.sender, next), 0);
        EXPECT_EQ(next, batch.count);
        EXPECT_TRUE(batch.Segmenting());
        const std::vector<std::string> received = pair.Drain();
        ASSERT_EQ(received.size(), test.sizes.size());
        for (unsigned i = 0; i < received.size(); ++i) EXPECT_EQ(received[i], Datagram(i, test.sizes[i])) << i;
    }
}

TEST(DatagramSendBatchTest, OnlyAUdpSocketGetsSegmentedMessages) {
    // A datagram socket of another family would take a segmented message as one datagram.
    DatagramPair local;
    TunnelIo::DatagramSendBatch batch;
    Fill(batch, 7, 4);
    unsigned next = 0;
    ASSERT_EQ(batch.SendFrom(local.sender, next), 0);
    EXPECT_FALSE(batch.Segmenting());
    EXPECT_EQ(local.Drain(), (std::vector<uint32_t>{7, 8, 9, 10}));
    // The same batch object on a UDP socket next (a reconnected tunnel) segments again.
    UdpPair pair;
    Fill(batch, Repeat(1400, 4));
    next = 0;
    ASSERT_EQ(batch.SendFrom(pair.sender, next), 0);
    EXPECT_TRUE(batch.Segmenting());
    EXPECT_EQ(pair.Drain().size(), 4u);
}

TEST(DatagramSendBatchTest, DatagramsAboveTheRoutesMtuGoOutUnsegmentedAsIpFragments) {
    // A route with a 1,500-byte MTU (a loopback set so, in a network namespace of this thread's own,
    // gone with the thread): the kernel refuses a segment above it (EMSGSIZE) but fragments a
    // single datagram of that size.
    if (::geteuid() != 0) GTEST_SKIP() << "[needs root] for a network namespace";
    const std::vector<std::size_t> sizes = Repeat(1490, 6, {1400, 1400, 300});
    std::vector<std::string> received;
    int error = -1;
    unsigned next = 0;
    bool segmenting = true;
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) return;
        const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strcpy(request.ifr_name, "lo");
        request.ifr_mtu = 1500;
        const bool mtu = ::ioctl(control, SIOCSIFMTU, &request) == 0;
        request.ifr_flags = IFF_UP;
        const bool up = ::ioctl(control, SIOCSIFFLAGS, &request) == 0;
        ::close(control);
        if (!mtu || !up) return;
        UdpPair pair;
        TunnelIo::DatagramSendBatch batch;
        Fill(batch, sizes);
        error = batch.SendFrom(pair.sender, next);
        segmenting = batch.Segmenting();
        received = pair.Drain();
    }).join();
    ASSERT_EQ(error, 0) << "-1: the namespace could not be made";
    EXPECT_EQ(next, sizes.size());
    EXPECT_FALSE(segmenting);
    ASSERT_EQ(received.size(), sizes.size());
    for (unsigned i = 0; i < received.size(); ++i) EXPECT_EQ(received[i], Datagram(i, sizes[i])) << i;
}

}  // namespace
}  // namespace veyra::openvpn
