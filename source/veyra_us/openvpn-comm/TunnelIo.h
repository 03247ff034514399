#pragma once
// The tunnel's I/O context, its thread, sockets and timers (private to the tunnel's sources).

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "veyra_us/openvpn-comm/PacketContainer.h"

namespace veyra::openvpn {

struct TunnelIo {
    TunnelIo() : workGuard(boost::asio::make_work_guard(context)), tcp(context), udp(context), tick(context) {}

    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> workGuard;
    std::thread thread;
    boost::asio::ip::tcp::socket tcp;
    boost::asio::ip::udp::socket udp;
    boost::asio::steady_timer tick;
    // The TCP stream as read: whole reads of many frames, which are taken out one by one.
    static constexpr std::size_t kStreamBuffer = 131072;
    std::unique_ptr<uint8_t[]> stream = std::make_unique<uint8_t[]>(kStreamBuffer);
    std::size_t streamBegin = 0;
    std::size_t streamEnd = 0;
    boost::asio::streambuf request;
    // The proxy's answer head; a proxy that sends more without ending its head is refused.
    static constexpr std::size_t kMaxProxyAnswerHead = 16384;
    boost::asio::streambuf response{kMaxProxyAnswerHead};
    // Packets waiting for their socket write; the front one is being written (headSent bytes of
    // it already are). writing: a write is under way or about to start on the I/O thread.
    // Guarded by writeMutex (taken before the socket lock, never after it).
    std::mutex writeMutex;
    std::deque<std::shared_ptr<PacketContainer>> writeQueue;
    std::size_t headSent = 0;
    bool writing = false;
    // The packets of a completed TCP write (I/O thread only; kept to reuse its storage).
    std::vector<std::shared_ptr<PacketContainer>> completed;
    // The buffers of one gathered TCP write.
    std::array<boost::asio::const_buffer, 64> gather;
    // One recvmmsg's datagrams: slots made once (their pages touched only as far as datagrams reach).
    static constexpr unsigned kDatagramBatch = 32;
    static constexpr std::size_t kDatagramSlot = 65536;
    struct DatagramBatch {
        DatagramBatch() : storage(new uint8_t[kDatagramBatch * kDatagramSlot]) {
            for (unsigned i = 0; i < kDatagramBatch; ++i) {
                vectors[i] = {storage.get() + i * kDatagramSlot, kDatagramSlot};
                headers[i] = {};
                headers[i].msg_hdr.msg_iov = &vectors[i];
                headers[i].msg_hdr.msg_iovlen = 1;
            }
        }
        std::unique_ptr<uint8_t[]> storage;
        std::array<iovec, kDatagramBatch> vectors{};
        std::array<mmsghdr, kDatagramBatch> headers{};
    };
    std::unique_ptr<DatagramBatch> datagrams = std::make_unique<DatagramBatch>();

    // What the threads sending inside a batch (util::BatchScope) have gathered: sealed data
    // datagrams for one sendmmsg, and queued packets for one hand-over to the I/O thread. Guarded
    // by batchMutex (taken before the socket lock, never after it).
    static constexpr unsigned kSendBatch = 32;
    static constexpr std::size_t kSendSlot = 2048;
    struct DatagramSendBatch {
        DatagramSendBatch() : storage(new uint8_t[kSendBatch * kSendSlot]) {
            for (unsigned i = 0; i < kSendBatch; ++i) {
                vectors[i] = {storage.get() + i * kSendSlot, 0};
                headers[i] = {};
                headers[i].msg_hdr.msg_iov = &vectors[i];
                headers[i].msg_hdr.msg_iovlen = 1;
            }
        }
        uint8_t* Slot(unsigned index) const { return storage.get() + index * kSendSlot; }
        // Sends the datagrams from next on (sendmmsg, again after a partial send) and advances next
        // past those sent. 0 when all went out, else the errno that stopped it (EAGAIN: the
        // socket buffer is full; the rest is still there to send later).
        int SendFrom(int fd, unsigned& next) {
            while (next < count) {
                const int sent = ::sendmmsg(fd, headers.data() + next, count - next, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (sent > 0) {
                    next += static_cast<unsigned>(sent);
                    continue;
                }
                if (sent < 0 && errno == EINTR) continue;
                return sent < 0 ? errno : EAGAIN;
            }
            return 0;
        }
        std::unique_ptr<uint8_t[]> storage;
        std::array<iovec, kSendBatch> vectors{};
        std::array<mmsghdr, kSendBatch> headers{};
        unsigned count = 0;
    };
    std::mutex batchMutex;
    std::unique_ptr<DatagramSendBatch> sendBatch = std::make_unique<DatagramSendBatch>();
    std::vector<std::shared_ptr<PacketContainer>> pendingWrites;
};

}  // namespace veyra::openvpn
