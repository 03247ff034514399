/*
 * Turns queued items into routing-log lines and holds the byte format in which a resolved domain
 * travels through the queue. A flow's report is logged and remembered under its protocol and flow
 * id; the later routing decision looks it up, is logged and ends the tracking. A decision
 * therefore needs its flow's report to have been processed first, and is dropped otherwise.
 * Resolved domains are logged on their own, without touching the tracked flows.
 */
#include "veyra_us/interceptor-comm/RoutingLogQueue.h"

#include <fstream>
#include <sstream>

#include "kcomm/CommandQueue.h"
#include "logging/LocalTime.h"
#include "logging/RoutingLog.h"
#include "logging/TraceLog.h"
#include "util/packet_us/PacketHeaders.h"

namespace veyra {

using logging::eLogInfo;

// Gives no value for a pid of 0 or below, for a process that is gone and for a status file without
// a readable Uid line.
std::optional<uint32_t> RealUidOfProcess(int32_t pid) {
    if (pid <= 0) return std::nullopt;
    // The real uid: the account that started the program (a set-user-id program stays its caller's),
    // and readable whatever the process made of its own files.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) != 0) continue;
        // The line holds several ids and the real one is first: from "Uid: 1000 0 0 0" the text
        // after the four characters of the label is read as 1000, the white space being skipped.
        std::istringstream fields(line.substr(4));
        uint32_t uid = 0;
        if (fields >> uid) return uid;
        break;
    }
    return std::nullopt;
}

util::AutoBuffer SerializeDomainRecord(const std::string& domain, const std::vector<std::string>& addresses) {
    util::AutoBuffer record;
    auto append = [&record](const std::string& text) {
        uint8_t length[4];
        const uint32_t size = static_cast<uint32_t>(text.size());
        length[0] = static_cast<uint8_t>(size >> 24);
        length[1] = static_cast<uint8_t>(size >> 16);
        length[2] = static_cast<uint8_t>(size >> 8);
        length[3] = static_cast<uint8_t>(size);
        record.Append(length, 4);
        if (!text.empty()) record.Append(text.data(), size);
    };
    append(domain);
    for (const auto& address : addresses) append(address);
    return record;
}

// False for a record cut short, an empty one included, as the domain's length must be there. The
// outputs may then be partly filled, so they count only on true.
bool DeserializeDomainRecord(const util::AutoBuffer& record, std::string& domain, std::vector<std::string>& addresses) {
    // 64 bits wide so that the bounds checks cannot wrap: a length of 0xFFFFFFFF at offset 4 gives
    // 4294967299 and is refused, where a 32-bit sum would be 3 and pass.
    uint64_t offset = 0;
    auto take = [&](std::string& text) {
        if (offset + 4 > record.Size()) return false;
        const uint32_t length = record.Get32bitField(static_cast<uint32_t>(offset), true);
        offset += 4;
        if (offset + length > record.Size()) return false;
        text.assign(reinterpret_cast<const char*>(record.Data()) + offset, length);
        offset += length;
        return true;
    };
    if (!take(domain)) return false;
    addresses.clear();
    while (offset < record.Size()) {
        std::string address;
        if (!take(address)) return false;
        addresses.push_back(std::move(address));
    }
    return true;
}

RoutingLogQueue::RoutingLogQueue(std::function<std::string(uint32_t)> pathOf,
                                 std::function<std::optional<uint32_t>(int32_t)> accountOf)
    : LockFreeWorkQueue("RoutingLogQueue", std::chrono::milliseconds(1)),
      m_pathOf(std::move(pathOf)),
      m_accountOf(accountOf ? std::move(accountOf) : RealUidOfProcess) {
    // The tables for TCP (6) and UDP (17).
    m_flows[6];
    m_flows[17];
}

// ProcessItem uses the flow tables and the callbacks, which are destroyed before the base class's
// destructor runs; the queue is stopped here, while they still exist.
RoutingLogQueue::~RoutingLogQueue() { Stop(); }

// Lines carry the item's own time, not the time of processing. The result is true even for an item
// that could not be decoded, which is dropped.
bool RoutingLogQueue::ProcessItem(const RoutingLogItem& item) {
    const std::string time = util::FormatLocalTime(item.time, "%Y-%m-%d %H:%M:%S");
    switch (item.kind) {
        case RoutingLogItem::eFlowReceived: {
            kcomm::FlowLogRecord record;
            if (!kcomm::DeserializeFlowLog(record, item.payload)) break;
            const char* protocol = util::IP::ProtoToString(static_cast<uint32_t>(record.protocol));
            auto& flows = m_flows[record.protocol];
            const auto now = std::chrono::steady_clock::now();
            // Makes room before the insertion, so one protocol's table does not grow past
            // kMaxTrackedFlows. Only the front entry's age is looked at: an expired entry behind a
            // younger one stays until it comes to the front. m_tracked counts the entries of the
            // tables together, so each erase and insertion must adjust it.
            while (!flows.empty() &&
                   (flows.size() >= kMaxTrackedFlows || now - flows.begin()->second.received > kTrackedFlowWindow)) {
                flows.erase(flows.begin());
                --m_tracked;
            }
            // A repeated flow id leaves the first entry as it was, with its time and written mark,
            // and logs no second line.
            const auto [tracked, added] = flows.emplace(record.flowId, TrackedFlow{now});
            if (!added) {
                VEYRA_TRACE(eLogInfo, "%s Flow %lld is already tracked", protocol,
                            static_cast<long long>(record.flowId));
                break;
            }
            ++m_tracked;
            std::string path = m_pathOf ? m_pathOf(static_cast<uint32_t>(record.pid)) : std::string();
            if (path.empty()) path = "pid(" + std::to_string(record.pid) + ")";
            // Charged to the socket's owner as the kernel named it when the flow began; the pid's
            // account (read now, the process may be gone or its pid another's) only without one.
            const std::optional<uint32_t> account = record.owner ? record.owner : m_accountOf(record.pid);
            // Remembered so that the decision is logged only for a flow whose own line was
            // written.
            tracked->second.written =
                logging::LogFlowReceived(time, protocol, record.flowId, util::IP::IpAddrToString(record.destination),
                                         record.port, path, account);
            break;
        }
        case RoutingLogItem::eRoutingDecision: {
            kcomm::RoutingLogRecord record;
            if (!kcomm::DeserializeRoutingLog(record, item.payload)) break;
            const char* protocol = util::IP::ProtoToString(static_cast<uint32_t>(record.protocol));
            auto& flows = m_flows[record.protocol];
            const auto tracked = flows.find(record.flowId);
            if (tracked == flows.end()) {
                VEYRA_TRACE(eLogInfo, "%s Flow %lld is not being tracked", protocol,
                            static_cast<long long>(record.flowId));
                break;
            }
            // Copied before the erase, which invalidates the iterator. The entry goes whether or
            // not its line was written, so a second decision for the flow finds nothing.
            const bool written = tracked->second.written;
            flows.erase(tracked);
            --m_tracked;
            if (!written) break;
            // Actions 1 to 3 pass unchanged and anything else becomes 0: 2 stays 2, 7 gives 0.
            const int decision = record.action >= 1 && record.action <= 3 ? record.action : 0;
            logging::LogFlowRouted(time, protocol, record.flowId, util::IP::IpAddrToString(record.destination),
                                   record.port, decision, record.reason);
            break;
        }
        case RoutingLogItem::eDomainResolved: {
            std::string domain;
            std::vector<std::string> addresses;
            if (DeserializeDomainRecord(item.payload, domain, addresses)) {
                logging::LogDomainResolved(time, domain, addresses);
            }
            break;
        }
        default:
            break;
    }
    return true;
}

}  // namespace veyra
