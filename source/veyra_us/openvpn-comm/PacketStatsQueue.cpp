#include "veyra_us/openvpn-comm/PacketStatsQueue.h"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "util/stats-collector_us/StatsCollector.h"
#include "util/threading_us/MonitorNames.h"

namespace veyra {

PacketStatsQueue::PacketStatsQueue()
    : LockFreeWorkQueue(std::string(util::monitors::kPacketStatsQueueName), util::monitors::kPacketStatsQueuePeriod) {
    // The logging library makes its shared parts (the core, the registry of attribute names) on
    // first use, behind a guard of its own that the thread sanitizer cannot see: they are made
    // here, before the queue's thread starts, rather than by its first record.
    (void)util::StatsLogger();
    (void)util::stats::ValueAttribute<RTStatsComponent::TunPacketStats>();
}

PacketStatsQueue::~PacketStatsQueue() { Stop(); }

bool PacketStatsQueue::ProcessItem(const RTStatsComponent::TunPacketStats& sample) {
    if (sample.direction != 0 && sample.direction != 1) {
        util::LogStats(sample);
        return true;
    }
    auto& pending = m_pending[static_cast<std::size_t>(sample.direction) * 2 + (sample.accelerated ? 1 : 0)];
    if (pending && pending->tunnelId == sample.tunnelId &&
        pending->size <= std::numeric_limits<uint32_t>::max() - sample.size &&
        pending->packets <= std::numeric_limits<uint16_t>::max() - sample.packets) {
        pending->size += sample.size;
        pending->packets = static_cast<uint16_t>(pending->packets + sample.packets);
        return true;
    }
    // Another tunnel's sample, or a sum that would not fit: what was summed goes on first.
    const std::optional<RTStatsComponent::TunPacketStats> done = std::exchange(pending, sample);
    if (done) util::LogStats(*done);
    return true;
}

bool PacketStatsQueue::OnQueueDrained(std::size_t /*processed*/) {
    // Taken out first: a record's handler may let go of the queue's last owner.
    const auto pending = std::exchange(m_pending, {});
    for (const auto& sample : pending)
        if (sample) util::LogStats(*sample);
    return true;
}

}  // namespace veyra
