#pragma once
// A tunnel's queue of traffic samples for the statistics component: a fixed ring of 1,024 samples
// that the send and receive paths (and the accelerated bridges) fill without blocking or
// allocating, drained on its own monitor thread into util::LogStats every millisecond, every 20
// while the tunnel is quiet, and up to every 16 while steady traffic brings a few samples to each
// look (util::LockFreeWorkQueue). A full ring loses the sample rather than slow the packet path;
// what is left at destruction is discarded (the tunnel's release drains the queue first). The
// tunnel's send and receive paths push a sample per batch of packets (PacketSampleSum), not per
// packet, so that a drain finds a few samples, not hundreds.
//
// One drain's samples of one tunnel, direction and kind (packet or accelerated chunk) reach the
// statistics as one record with their bytes and packets summed: they are stamped when they are
// handed on, all of a drain within the same instant, so the windows they are counted in are those
// they would have reached one by one, at a record per kind and drain instead of one per packet.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include "util/threading_us/LockFreeWorkQueue.h"
#include "veyra_us/rtstats/StatsRecords.h"

namespace veyra {

class PacketStatsQueue;

// The packets of one tunnel and direction that a thread handling a batch (one device read, one
// receive wake-up) counts as one sample, pushed when its batch ends: a sample per batch rather than
// per packet.
struct PacketSampleSum {
    uint32_t bytes = 0;
    uint16_t packets = 0;

    bool Empty() const { return packets == 0; }
    // Whether a packet of `size` bytes still fits in the sum.
    bool Fits(uint32_t size) const {
        return packets < std::numeric_limits<uint16_t>::max() && bytes <= std::numeric_limits<uint32_t>::max() - size;
    }
    void Add(uint32_t size) {
        bytes += size;
        ++packets;
    }
    // Pushes the sum (if any) as one sample and empties it; false when the ring refused it.
    bool PushTo(PacketStatsQueue& queue, int32_t direction, uint32_t tunnelId);
};

class PacketStatsQueue final : public util::LockFreeWorkQueue<RTStatsComponent::TunPacketStats, 1024, false> {
public:
    PacketStatsQueue();
    ~PacketStatsQueue() override;

    // False (the sample dropped) when the ring is full. Any thread; never blocks or allocates. A
    // sample may stand for several packets (packets, with their sizes summed in size).
    bool Push(int32_t direction, uint32_t tunnelId, uint32_t size, bool accelerated, uint16_t packets = 1) {
        return Enqueue(
            RTStatsComponent::TunPacketStats{direction, static_cast<int32_t>(tunnelId), size, accelerated, packets});
    }

protected:
    bool ProcessItem(const RTStatsComponent::TunPacketStats& sample) override;
    bool OnQueueDrained(std::size_t processed) override;

private:
    // The samples taken in this drain and not yet handed on: one per direction (0, 1) and kind.
    std::array<std::optional<RTStatsComponent::TunPacketStats>, 4> m_pending;
};

// A sum waiting for the end of its thread's batch, with where it goes: the flush that
// util::BatchScope runs for it (the holder of queue must outlive the batch's flushes).
struct PendingPacketSample {
    PacketSampleSum sum;
    PacketStatsQueue* queue = nullptr;
    uint32_t tunnelId = 0;
    int32_t direction = 0;

    static void Flush(void* self) {
        auto& pending = *static_cast<PendingPacketSample*>(self);
        if (pending.queue != nullptr) (void)pending.sum.PushTo(*pending.queue, pending.direction, pending.tunnelId);
    }
};

inline bool PacketSampleSum::PushTo(PacketStatsQueue& queue, int32_t direction, uint32_t tunnelId) {
    if (Empty()) return true;
    const bool stored = queue.Push(direction, tunnelId, bytes, false, packets);
    *this = {};
    return stored;
}

}  // namespace veyra
