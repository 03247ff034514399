#pragma once
// A tunnel's queue of traffic samples for the statistics component: a fixed ring of 1,024 samples
// that the send and receive paths (and the accelerated bridges) fill without blocking or
// allocating, drained every millisecond (every 20 while the tunnel is quiet) on its own monitor
// thread into util::LogStats. A full ring loses the sample rather than slow the packet path; what is
// left at destruction is discarded.
//
// One drain's samples of one tunnel, direction and kind (packet or accelerated chunk) reach the
// statistics as one record with their bytes and packets summed: they are stamped when they are
// handed on, all of a drain within the same instant, so the windows they are counted in are those
// they would have reached one by one, at a record per kind and drain instead of one per packet.

#include <array>
#include <optional>

#include "util/threading_us/LockFreeWorkQueue.h"
#include "veyra_us/rtstats/StatsRecords.h"

namespace veyra {

class PacketStatsQueue final : public util::LockFreeWorkQueue<RTStatsComponent::TunPacketStats, 1024, false> {
public:
    PacketStatsQueue();
    ~PacketStatsQueue() override;

    // False (the sample dropped) when the ring is full. Any thread; never blocks or allocates.
    bool Push(int32_t direction, uint32_t tunnelId, uint32_t size, bool accelerated) {
        return Enqueue(RTStatsComponent::TunPacketStats{direction, static_cast<int32_t>(tunnelId), size, accelerated});
    }

protected:
    bool ProcessItem(const RTStatsComponent::TunPacketStats& sample) override;
    bool OnQueueDrained(std::size_t processed) override;

private:
    // The samples taken in this drain and not yet handed on: one per direction (0, 1) and kind.
    std::array<std::optional<RTStatsComponent::TunPacketStats>, 4> m_pending;
};

}  // namespace veyra
