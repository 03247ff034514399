#pragma once
// The routing-log queue: flow-received, flow-routed and domain-resolved records queued without
// blocking by the packet and flow paths, written as routing-log lines by one worker that pairs each
// flow's received line with its routed line.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/buffer_us/AutoBuffer.h"
#include "util/threading_us/LockFreeWorkQueue.h"

namespace veyra {

struct RoutingLogItem {
    enum Kind : int { eRoutingDecision = 0, eFlowReceived = 1, eDomainResolved = 2 };
    int kind = eRoutingDecision;
    util::AutoBuffer payload;
    std::chrono::system_clock::time_point time;
};

// The real uid of the process (empty when there is none, or the pid is not a process's).
std::optional<uint32_t> RealUidOfProcess(int32_t pid);

// The domain record of a domain-resolved item: each text preceded by its length (32 bits, network order).
util::AutoBuffer SerializeDomainRecord(const std::string& domain, const std::vector<std::string>& addresses);
// False when the record is cut short.
bool DeserializeDomainRecord(const util::AutoBuffer& record, std::string& domain, std::vector<std::string>& addresses);

class RoutingLogQueue final : public util::LockFreeWorkQueue<RoutingLogItem, 1024, false> {
public:
    // Flows received and waiting for their routed line, per protocol: at most this many, none older
    // than the window (a flow whose decision never comes is forgotten, the oldest first).
    static constexpr std::size_t kMaxTrackedFlows = 4096;
    static constexpr std::chrono::minutes kTrackedFlowWindow{5};

    // pathOf gives the executable path of a pid (empty when unknown); accountOf the account (uid) the
    // routing log charges a flow of the pid to (empty when unknown), the pid's real uid when not given,
    // for a flow whose record names no socket owner (a flow is charged to its owner when it has one).
    explicit RoutingLogQueue(std::function<std::string(uint32_t)> pathOf,
                             std::function<std::optional<uint32_t>(int32_t)> accountOf = {});
    ~RoutingLogQueue() override;
    // The flows waiting for their routed line, all protocols.
    std::size_t TrackedFlows() const { return m_tracked.load(); }

protected:
    bool ProcessItem(const RoutingLogItem& item) override;

private:
    struct TrackedFlow {
        std::chrono::steady_clock::time_point received;
        // The received line was written (a flow the routing log's bounds dropped gets no routed line).
        bool written = false;
    };

    std::function<std::string(uint32_t)> m_pathOf;
    std::function<std::optional<uint32_t>(int32_t)> m_accountOf;
    // protocol -> flow id -> the flow (ids grow with time, so the first is the oldest)
    std::map<int32_t, std::map<uint64_t, TrackedFlow>> m_flows;
    std::atomic<std::size_t> m_tracked{0};
};

}  // namespace veyra
