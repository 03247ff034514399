// The tunnel's receive batch (recvmmsg): datagrams are taken as many as there are, at most a batch
// at a time, and on a socket with receive coalescing the messages the kernel joined are cut into
// the very datagrams that were sent, in their order, whatever the runs of sizes.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "UdpPair.h"
#include "veyra_us/openvpn-comm/TunnelIo.h"

namespace veyra::openvpn::receive_batch {
namespace {

using test::UdpPair;

// Datagram i: its number and a filler that differs from datagram to datagram.
std::string Datagram(unsigned index, std::size_t size) {
    std::string datagram(size, static_cast<char>('a' + index % 26));
    for (std::size_t at = 0; at < 4 && at < size; ++at) datagram[at] = static_cast<char>(index >> (8 * at));
    return datagram;
}

std::vector<std::size_t> Repeat(std::size_t size, unsigned times, std::vector<std::size_t> then = {}) {
    std::vector<std::size_t> sizes(times, size);
    sizes.insert(sizes.end(), then.begin(), then.end());
    return sizes;
}

// Sends the datagrams through the tunnel's send batch: runs of one size leave as segmented
// messages, which the loopback hands whole to a coalescing receiver.
void SendSegmented(const UdpPair& pair, const std::vector<std::size_t>& sizes, unsigned first = 0) {
    TunnelIo::DatagramSendBatch batch;
    for (std::size_t done = 0; done < sizes.size();) {
        batch.count = 0;
        for (; done < sizes.size() && batch.count < TunnelIo::kSendBatch; ++done, ++batch.count) {
            const std::string datagram = Datagram(first + static_cast<unsigned>(done), sizes[done]);
            std::memcpy(batch.Slot(batch.count), datagram.data(), datagram.size());
            batch.vectors[batch.count].iov_len = datagram.size();
        }
        unsigned next = 0;
        ASSERT_EQ(batch.SendFrom(pair.sender, next), 0);
        ASSERT_EQ(next, batch.count);
    }
}

struct Received {
    std::vector<std::string> datagrams;
    unsigned messages = 0;
    std::vector<int> calls;  // what each Receive returned
};

// Receives until the socket is empty, cutting every message into its datagrams.
Received ReceiveAll(int fd, TunnelIo::DatagramBatch& batch) {
    Received result;
    for (;;) {
        const int got = batch.Receive(fd);
        result.calls.push_back(got);
        if (got < 0) {
            EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
            EXPECT_EQ(batch.received, 0u);
            return result;
        }
        EXPECT_EQ(batch.received, static_cast<unsigned>(got));
        result.messages += batch.received;
        for (unsigned i = 0; i < batch.received; ++i) {
            for (unsigned d = 0; d < batch.Datagrams(i); ++d) {
                const auto [data, length] = batch.Datagram(i, d);
                result.datagrams.emplace_back(reinterpret_cast<const char*>(data), length);
            }
        }
    }
}

TEST(DatagramReceiveBatchTest, EveryDatagramComesOutAsSentWhateverTheRunsOfSizes) {
    const struct {
        const char* name;
        std::vector<std::size_t> sizes;
    } cases[] = {
        {"one datagram", {1419}},
        {"a run whose bytes are a whole number of datagrams", Repeat(1419, 4)},
        {"a run ended by a shorter one, then a new run", Repeat(1419, 5, {300, 1419, 1419, 52})},
        {"a longer datagram starts a new run", {300, 300, 1419, 1419, 2048, 60}},
        {"every size differs", {100, 200, 300, 400, 500, 400, 300}},
        {"short acknowledgements between full packets", {1419, 80, 1419, 80, 80, 1419, 1419, 80}},
        {"single-byte datagrams", Repeat(1, 7)},
        {"more than one batch of messages", Repeat(1419, 70, Repeat(90, 40))},
        {"runs of the largest datagram", Repeat(TunnelIo::kSendSlot, 40)},
    };
    for (const bool coalesce : {true, false}) {
        for (const auto& test : cases) {
            SCOPED_TRACE(std::string(test.name) + (coalesce ? ", coalescing" : ", one datagram a message"));
            UdpPair pair(coalesce);
            ASSERT_NO_FATAL_FAILURE(SendSegmented(pair, test.sizes));
            TunnelIo::DatagramBatch batch;
            const Received received = ReceiveAll(pair.receiver, batch);
            ASSERT_EQ(received.datagrams.size(), test.sizes.size());
            for (unsigned i = 0; i < received.datagrams.size(); ++i)
                EXPECT_EQ(received.datagrams[i], Datagram(i, test.sizes[i])) << i;
            if (!pair.coalescing) {
                EXPECT_EQ(received.messages, test.sizes.size());
            }
        }
    }
}

TEST(DatagramReceiveBatchTest, AReceiverThatCoalescesTakesARunOfOneSizeAsOneMessage) {
    UdpPair pair(true);
    if (!pair.coalescing) GTEST_SKIP() << "the kernel does not coalesce received datagrams (UDP_GRO)";
    // A segmented message of 20 datagrams and a shorter last, then a single datagram.
    const std::vector<std::size_t> sizes = Repeat(1400, 20, {700});
    ASSERT_NO_FATAL_FAILURE(SendSegmented(pair, sizes));
    ASSERT_EQ(::send(pair.sender, "tail", 4, 0), 4);
    TunnelIo::DatagramBatch batch;
    ASSERT_EQ(batch.Receive(pair.receiver), 2);
    EXPECT_EQ(batch.SegmentSize(0), 1400u);
    EXPECT_EQ(batch.Datagrams(0), 21u);
    EXPECT_EQ(batch.Datagram(0, 20).second, 700u);
    EXPECT_EQ(batch.SegmentSize(1), 0u);
    EXPECT_EQ(batch.Datagrams(1), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(batch.Datagram(1, 0).first), batch.Datagram(1, 0).second),
              "tail");
    // The controls of one call do not carry into the next: plain datagrams are single again.
    ASSERT_EQ(::send(pair.sender, "next", 4, 0), 4);
    ASSERT_EQ(batch.Receive(pair.receiver), 1);
    EXPECT_EQ(batch.SegmentSize(0), 0u);
    EXPECT_EQ(batch.Datagrams(0), 1u);
}

TEST(DatagramReceiveBatchTest, AFullBatchLeavesTheRestForTheNextCallInOrder) {
    UdpPair pair(false);
    // Each datagram on its own: more of them waiting than one batch takes.
    const unsigned total = TunnelIo::kDatagramBatch + 9;
    for (unsigned i = 0; i < total; ++i) {
        const std::string datagram = Datagram(i, 100 + i);
        ASSERT_EQ(::send(pair.sender, datagram.data(), datagram.size(), 0), static_cast<ssize_t>(datagram.size()));
    }
    TunnelIo::DatagramBatch batch;
    const Received received = ReceiveAll(pair.receiver, batch);
    EXPECT_EQ(received.calls, (std::vector<int>{static_cast<int>(TunnelIo::kDatagramBatch), 9, -1}));
    ASSERT_EQ(received.datagrams.size(), total);
    for (unsigned i = 0; i < total; ++i) EXPECT_EQ(received.datagrams[i], Datagram(i, 100 + i)) << i;
}

}  // namespace
}  // namespace veyra::openvpn::receive_batch
