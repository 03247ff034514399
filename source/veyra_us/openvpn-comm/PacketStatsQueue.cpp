#include "veyra_us/openvpn-comm/PacketStatsQueue.h"

#include <string>

#include "util/stats-collector_us/StatsCollector.h"
#include "util/threading_us/MonitorNames.h"

namespace veyra {

PacketStatsQueue::PacketStatsQueue()
    : LockFreeWorkQueue(std::string(util::monitors::kPacketStatsQueueName), util::monitors::kPacketStatsQueuePeriod) {}

PacketStatsQueue::~PacketStatsQueue() { Stop(); }

bool PacketStatsQueue::ProcessItem(const RTStatsComponent::TunPacketStats& sample) {
    util::LogStats(sample);
    return true;
}

}  // namespace veyra
