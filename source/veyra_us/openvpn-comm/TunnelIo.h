#pragma once
// The tunnel's I/O context, its thread, sockets and timers (private to the tunnel's sources).

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "veyra_us/openvpn-comm/PacketContainer.h"
#include "veyra_us/openvpn-comm/PacketStatsQueue.h"
#include "veyra_us/openvpn-comm/SendPacer.h"

namespace veyra::openvpn {

class SharedKeys;

struct TunnelIo {
    TunnelIo() : workGuard(boost::asio::make_work_guard(context)), tcp(context), udp(context), tick(context) {}

    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> workGuard;
    std::thread thread;
    // Set by the thread as it leaves its work (see TunnelThreads).
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    boost::asio::ip::tcp::socket tcp;
    boost::asio::ip::udp::socket udp;
    boost::asio::steady_timer tick;
    // The TCP stream as read: whole reads of many frames, which are taken out one by one.
    static constexpr std::size_t kStreamBuffer = 131072;
    std::unique_ptr<uint8_t[]> stream = std::make_unique<uint8_t[]>(kStreamBuffer);
    std::size_t streamBegin = 0;
    std::size_t streamEnd = 0;
    // A read that took a bulk frame (of at least kBulkDatagram bytes), yet left room in the
    // buffer, found the stream busy: the next read comes kBusyPause later and takes what arrived
    // meanwhile into the same batch. Waiting in the event loop instead, this thread would be woken
    // for nearly every segment, and hand the device a packet or two each time. During the pause
    // the socket's receive low-water mark is kBusyLowWater, so that the segments arriving do not
    // signal the event loop either: each signal is work for whoever receives the segment, on a
    // link inside the machine the sending process (the datapod's). The mark is back at one byte
    // before the next read. On the UDP socket a wake-up that found a bulk datagram (of at least
    // kBulkDatagram bytes) pauses kBusyDatagramPause (a UDP socket knows no low-water mark) and
    // then takes what arrived meanwhile into the same batch, so that the datapod's burst, which
    // comes one datagram at a time, reaches the device joined. On the socket a pause that brought
    // more bulk data is followed by another, up to kBusyDatagramPauses in all, so that the pauses
    // hold a busy batch's first packets at most 600 us there. The datagram pauses are longer: each
    // pause is a wake-up of this thread, and at a moderate rate one of 150 us took in only two or
    // three datagrams. The stream pauses once (kBusyPauses), holding a batch's first packets at
    // most 150 us. With up to three pauses in a row (450 us) a download over a stock datapod lost
    // more at the datapod (mostly in a fresh connection's first run, while its socket's send
    // buffer towards us is still small): in eight sittings of four runs 19.7 inner resends a run,
    // with one pause 12.2, at the same throughput and CPU.
    // Acknowledgements alone, which clock an upload, never pause either transport.
    static constexpr std::chrono::microseconds kBusyPause{150};
    static constexpr int kBusyPauses = 1;
    // Before a pause the stream is read again without waiting, up to kReadsBeforePause times
    // while each read brings more (a bound for a stream that never runs dry), so that the pause
    // starts with the socket's receive queue empty: what came while a large read's frames were
    // handled is not held for the pause as well. A download over a stock datapod lost fewer
    // packets at the datapod (its output queue towards us overflows when we hold the stream,
    // mostly while its socket's send buffer towards us is still small): in thirteen sittings of
    // four 6 s runs 11.3 inner resends a run against 20.3 without these reads (fifteen sittings,
    // interleaved), at the same CPU and throughput; nearly all that is left comes in a fresh
    // connection's first run. Not pausing at all gave 6.6 a run (eight sittings), at 52 % of a
    // core against 40 % and 239 Mbit/s against 284.
    // Not pausing during a connection's first 64 MB (so that a fresh connection's first download
    // reads at once) was no better: in eleven sittings each, alternated, 10.2 inner resends a run
    // against 6.2, first runs with any 4 of 11 for both, and one second run with 221. The window
    // we advertise is not what the pause costs: our socket's receive buffer is 2 MB and its
    // rcv_ssthresh 1.2 MB within the first 40 ms of the download, and the datapod sees a window
    // of 0.9-1.6 MB from its first 100 ms on, more than the stock client's 1.3 MB (a sitting traced).
    static constexpr int kReadsBeforePause = 16;
    static constexpr std::chrono::microseconds kBusyDatagramPause{300};
    static constexpr int kBusyDatagramPauses = 2;
    static constexpr int kBusyLowWater = 16384;
    static constexpr std::size_t kBulkDatagram = 1000;
    // Within a batch of the stream the packets go on to the device after every kHandOverFrames
    // bulk frames, not only when the batch ends. A receiver behind the device acknowledges about
    // one hand-over at a time, so the longer a hand-over, the more segments each acknowledgement
    // covers. A stock datapod that is busy reads the uplink stream only when its own device queue
    // is empty, and then takes one read of it (some nine acknowledgements) and passes them on at
    // once: what that releases of the sender's window is what the sender puts into the datapod's
    // device queue (100 packets) before the datapod reads the stream again, and, when the socket
    // towards us is full for a moment, into its per-client output queue (64 packets), each of
    // which drops what exceeds it. With four frames a hand-over the receiver acknowledged five
    // segments at a time and one read of the datapod released some 45 packets (a stock client,
    // which writes packet by packet, two and 18); the sender's window grew with those bursts
    // until they overran the datapod's queues, and every drop is a segment the sender
    // retransmits. With two frames an acknowledgement covers about four segments and one read
    // some 33 packets, which the datapod's queues hold; its CPU per megabyte shows no cost of the
    // more acknowledgements, and half the device writes are still spared.
    static constexpr unsigned kHandOverFrames = 2;
    // Bulk frames handled since the batch last handed its packets on (I/O thread only).
    unsigned framesHeld = 0;
    boost::asio::streambuf request;
    // The proxy's answer head; a proxy that sends more without ending its head is refused.
    static constexpr std::size_t kMaxProxyAnswerHead = 16384;
    boost::asio::streambuf response{kMaxProxyAnswerHead};
    // Packets waiting for their socket write; the front one is being written (headSent bytes of
    // it already are). writing: a write is under way or about to start on the I/O thread (over
    // TCP: the I/O thread writes what the socket takes and waits until it takes more; every
    // byte goes out under writeMutex, so that the queue and headSent say exactly where the
    // stream is, also to a release that ends the tunnel while such a wait is open).
    // Guarded by writeMutex (taken before the socket lock, never after it).
    std::mutex writeMutex;
    std::deque<std::shared_ptr<PacketContainer>> writeQueue;
    std::size_t headSent = 0;
    bool writing = false;
    // The packets of a TCP write of the I/O thread's (I/O thread only; kept to reuse its storage).
    std::vector<std::shared_ptr<PacketContainer>> completed;
    // One recvmmsg's datagrams: slots made once (their pages touched only as far as datagrams reach).
    //
    // On a UDP socket with receive coalescing (UDP_GRO) the kernel may hand over datagrams of one
    // size from one sender, as they arrived, as one message with their size beside it (the last
    // may be shorter): the slot holds the largest such message, and Datagram cuts it into the
    // datagrams it was made of, in order. A socket that refuses the option receives one datagram
    // a message.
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
        // Asks the kernel to coalesce the socket's datagrams; false when it refuses (nothing changes).
        static bool Coalesce(int fd) {
            const int on = 1;
            return ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
        }
        // One recvmmsg (without waiting) into the slots: the number of messages, or -1 with errno.
        int Receive(int fd) {
            for (unsigned i = 0; i < kDatagramBatch; ++i) {
                headers[i].msg_hdr.msg_control = controls[i].bytes;
                headers[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
                headers[i].msg_hdr.msg_flags = 0;
            }
            const int got = ::recvmmsg(fd, headers.data(), kDatagramBatch, MSG_DONTWAIT, nullptr);
            received = got > 0 ? static_cast<unsigned>(got) : 0;
            return got;
        }
        // The datagrams message i holds: one, or those it was coalesced from.
        unsigned Datagrams(unsigned i) const {
            const std::size_t length = headers[i].msg_len;
            const std::size_t segment = SegmentSize(i);
            if (segment == 0 || length <= segment) return 1;
            return static_cast<unsigned>((length + segment - 1) / segment);
        }
        // Datagram d of message i (d below Datagrams(i)): where it starts and how long it is.
        std::pair<const uint8_t*, std::size_t> Datagram(unsigned i, unsigned d) const {
            const auto* data = static_cast<const uint8_t*>(vectors[i].iov_base);
            const std::size_t length = std::min<std::size_t>(headers[i].msg_len, kDatagramSlot);
            const std::size_t segment = SegmentSize(i);
            if (segment == 0 || length <= segment) return {data, length};
            const std::size_t begin = std::size_t{d} * segment;
            return {data + begin, std::min(segment, length - begin)};
        }
        // The size of the datagrams a coalesced message i was made of; 0 for a single datagram.
        std::size_t SegmentSize(unsigned i) const {
            const msghdr& message = headers[i].msg_hdr;
            if (message.msg_controllen == 0) return 0;
            for (const cmsghdr* control = CMSG_FIRSTHDR(&message); control != nullptr;
                 control = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(control))) {
                if (control->cmsg_level != IPPROTO_UDP || control->cmsg_type != UDP_GRO ||
                    control->cmsg_len < CMSG_LEN(sizeof(int)))
                    continue;
                int size = 0;
                std::memcpy(&size, CMSG_DATA(control), sizeof size);
                return size > 0 ? static_cast<std::size_t>(size) : 0;
            }
            return 0;
        }

        struct alignas(cmsghdr) Control {
            uint8_t bytes[CMSG_SPACE(sizeof(int))];
        };
        std::unique_ptr<uint8_t[]> storage;
        std::array<iovec, kDatagramBatch> vectors{};
        std::array<mmsghdr, kDatagramBatch> headers{};
        std::array<Control, kDatagramBatch> controls{};
        unsigned received = 0;
    };
    std::unique_ptr<DatagramBatch> datagrams = std::make_unique<DatagramBatch>();

    // What the threads sending inside a batch (util::BatchScope) have gathered: sealed data
    // datagrams for one sendmmsg, and queued packets for one hand-over to the I/O thread. Guarded
    // by batchMutex (taken before the socket lock, never after it).
    //
    // On a UDP socket a run of datagrams of one size (the last of the run may be shorter) goes to
    // the kernel as one message with UDP segmentation (UDP_SEGMENT): the kernel cuts it into the
    // same datagrams, in the same order, at the cost of one. A route that refuses segmentation
    // (no checksum offload on its device, a transform on the path, datagrams above its MTU that
    // need IP fragments) turns it off for the batch's life and the datagrams go one message each.
    // A batch holds the datagrams of a whole offloaded segment (some 45): the pacer then waits at
    // most once for what one device read brought beyond its bucket.
    static constexpr unsigned kSendBatch = 64;
    // The queued packets a sending thread's batch hands to the I/O thread at a time.
    static constexpr unsigned kHandOverWrites = 32;
    static constexpr std::size_t kSendSlot = 2048;
    struct DatagramSendBatch {
        // The most one segmented message carries: below the kernel's 64 segments and 64 KiB.
        static constexpr unsigned kMaxSegments = 64;
        static constexpr std::size_t kMaxSegmentedBytes = 65000;

        DatagramSendBatch() : storage(new uint8_t[kSendBatch * kSendSlot]) {
            for (unsigned i = 0; i < kSendBatch; ++i) {
                vectors[i] = {storage.get() + i * kSendSlot, 0};
                headers[i] = {};
                headers[i].msg_hdr.msg_iov = &vectors[i];
                headers[i].msg_hdr.msg_iovlen = 1;
            }
        }
        uint8_t* Slot(unsigned index) const { return storage.get() + index * kSendSlot; }
        // Sends the datagrams from next up to end (all that are there by default; sendmmsg, again
        // after a partial send) and advances next past those sent. 0 when all went out, else the
        // errno that stopped it (EAGAIN: the socket buffer is full; the rest is still there to
        // send later). A segmented message carries at most kMaxSegments datagrams.
        int SendFrom(int fd, unsigned& next, unsigned end = kSendBatch) {
            end = std::min(end, count);
            if (fd != segmentsFd) {
                // Only a UDP socket cuts a message into datagrams; any other would send it whole.
                segmentsFd = fd;
                int size = 0;
                socklen_t length = sizeof size;
                segments = ::getsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &size, &length) == 0;
            }
            while (next < end) {
                if (segments) {
                    const int error = SendSegmentedFrom(fd, next, end);
                    // EMSGSIZE: a datagram above the route's MTU, which only the kernel's IP
                    // fragmentation of single datagrams carries.
                    if (error != EIO && error != EINVAL && error != EMSGSIZE) return error;
                    // Refused by the route: the rest goes (and is retried) one datagram a message.
                    segments = false;
                    continue;
                }
                const int sent = ::sendmmsg(fd, headers.data() + next, end - next, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (sent > 0) {
                    next += static_cast<unsigned>(sent);
                    continue;
                }
                if (sent < 0 && errno == EINTR) continue;
                return sent < 0 ? errno : EAGAIN;
            }
            return 0;
        }
        // True while runs of datagrams go out as segmented messages.
        bool Segmenting() const { return segments; }

        std::unique_ptr<uint8_t[]> storage;
        std::array<iovec, kSendBatch> vectors{};
        std::array<mmsghdr, kSendBatch> headers{};
        unsigned count = 0;

    private:
        int SendSegmentedFrom(int fd, unsigned& next, unsigned last) {
            // The runs from next on: run r holds the datagrams runStart[r] .. runStart[r + 1] - 1.
            unsigned runs = 0;
            for (unsigned i = next; i < last; ++runs) {
                const std::size_t size = vectors[i].iov_len;
                std::size_t bytes = size;
                unsigned end = i + 1;
                while (size > 0 && end < last && end - i < kMaxSegments && vectors[end].iov_len <= size &&
                       bytes + vectors[end].iov_len <= kMaxSegmentedBytes) {
                    bytes += vectors[end].iov_len;
                    // A shorter datagram can only end a run.
                    if (vectors[end++].iov_len < size) break;
                }
                mmsghdr& message = runHeaders[runs];
                message = {};
                message.msg_hdr.msg_iov = &vectors[i];
                message.msg_hdr.msg_iovlen = end - i;
                if (end - i > 1) {
                    message.msg_hdr.msg_control = controls[runs].bytes;
                    message.msg_hdr.msg_controllen = sizeof controls[runs].bytes;
                    cmsghdr* control = CMSG_FIRSTHDR(&message.msg_hdr);
                    control->cmsg_level = IPPROTO_UDP;
                    control->cmsg_type = UDP_SEGMENT;
                    control->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                    const auto segment = static_cast<uint16_t>(size);
                    std::memcpy(CMSG_DATA(control), &segment, sizeof segment);
                }
                runStart[runs] = i;
                i = end;
            }
            runStart[runs] = last;
            unsigned run = 0;
            while (run < runs) {
                const int sent = ::sendmmsg(fd, runHeaders.data() + run, runs - run, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (sent > 0) {
                    run += static_cast<unsigned>(sent);
                    next = runStart[run];
                    continue;
                }
                if (sent < 0 && errno == EINTR) continue;
                return sent < 0 ? errno : EAGAIN;
            }
            return 0;
        }

        struct alignas(cmsghdr) Control {
            uint8_t bytes[CMSG_SPACE(sizeof(uint16_t))];
        };
        int segmentsFd = -1;
        bool segments = false;
        std::array<mmsghdr, kSendBatch> runHeaders{};
        std::array<Control, kSendBatch> controls{};
        std::array<unsigned, kSendBatch + 1> runStart{};
    };
    std::mutex batchMutex;
    std::unique_ptr<DatagramSendBatch> sendBatch = std::make_unique<DatagramSendBatch>();
    // The batch's datagrams from sealedCount on are laid out (opcode, IV, plain block) under
    // sealKeys but not yet sealed: kSealTogether of them, or fewer when the keys change or the
    // batch goes out, are encrypted together (their CBC chains side by side) and then given their
    // HMACs. Nothing leaves the batch unsealed. Under batchMutex.
    static constexpr unsigned kSealTogether = 8;
    unsigned sealedCount = 0;
    std::shared_ptr<SharedKeys> sealKeys;
    // The pace of the batches' datagrams (under batchMutex).
    SendPacer pacer;
    std::vector<std::shared_ptr<PacketContainer>> pendingWrites;
    // The packets the batches sent since their last flush, for one statistics sample (under
    // batchMutex).
    PacketSampleSum sentSample;
    // The packets the I/O thread's batch received, for one statistics sample (I/O thread only).
    PendingPacketSample receivedSample;
};

}  // namespace veyra::openvpn
