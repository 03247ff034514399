// The tunnel's batch of sealed datagrams, sent with sendmmsg: a socket that takes only part of
// the batch leaves the rest in place to send later, and nothing is sent twice or out of order.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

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

}  // namespace
}  // namespace veyra::openvpn
