#pragma once
// Measures every new connect list datapod by datapod: a small HTTP request straight to each
// datapod's health page (outside the tunnel), one "datacenter-latency" event per datapod and the
// names and response times of up to three datapods in the local statistics.
//
// The connect-list signal's thread never waits here: a new list cancels the transfers of the
// previous one and posts its own pass; each pass reads only the results of its own start, each
// result once, and keeps the collector alive until it ends.

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/ConfigEvents.h"
#include "config/DatapodConnectionListItem.h"
#include "util/http_us/HttpTypes.h"
#include "util/ip_us/IpAddr.h"
#include "veyra_us/openvpn-comm/in-tunnel/TunnelRecords.h"

namespace veyra::util {
class ThreadPool;
}
namespace veyra::config {
class ConfigCoordinator;
}

namespace veyra {

inline constexpr const char* kDatapodHealthPath = "/about/summary/health/status";

// What the collector uses around it.
struct LatencyCollectorPorts {
    // The lookup client's current connect list; none when the lookup client is not there (yet).
    std::function<std::optional<std::vector<config::DatapodConnectionListItem>>()> connectList;
    // The local address through which the machine reaches the portal host.
    std::function<util::IP::IpAddr_t()> outboundAddress;
    // Sends GET of the path to the address (port 80) with the option headers; the returned object
    // is the transfer's client: releasing it cancels the transfer.
    std::function<std::shared_ptr<void>(const std::string& address, const util::HttpRequest& request,
                                        std::future<util::HttpResponse>& result)>
        send;
    std::function<bool()> multipleConcurrentUsers;
    // Reporting allowed and "eventReceiver" set.
    std::function<bool()> postEvents;
    std::shared_ptr<TunnelReporter> reporter;
};

// The agent's courier client for plain HTTP to the address, port 80, on the pool (the option
// pseudo-headers steer the courier and are never sent).
std::function<std::shared_ptr<void>(const std::string&, const util::HttpRequest&, std::future<util::HttpResponse>&)>
MakeHealthPageSender(std::shared_ptr<util::ThreadPool> pool);

class DatapodLatencyCollector final : public config::ConnectListHandler,
                                      public std::enable_shared_from_this<DatapodLatencyCollector> {
public:
    // pool: the pool to run requests and passes on; null for a pool "DPThreadPool" of one thread.
    static std::shared_ptr<DatapodLatencyCollector> Create(std::shared_ptr<util::ThreadPool> pool,
                                                           LatencyCollectorPorts ports);
    ~DatapodLatencyCollector();
    DatapodLatencyCollector(const DatapodLatencyCollector&) = delete;
    DatapodLatencyCollector& operator=(const DatapodLatencyCollector&) = delete;

    // Connects the collector to the coordinator's connect-list signal (held weakly).
    static void Subscribe(const std::shared_ptr<DatapodLatencyCollector>& collector,
                          config::ConfigCoordinator* coordinator);

    void Handle(const EventType& event) override;
    void StartLatencyChecks(const std::vector<config::DatapodConnectionListItem>& list);
    void CancelLatencyChecks();
    // Waits until every posted pass has ended (tests and orderly shutdown; never the signal thread).
    bool WaitForPasses(std::chrono::milliseconds limit);
    // How long a pass waits for each datapod (100 ms).
    void SetPerDatapodWaitForTest(std::chrono::milliseconds wait) { m_perDatapodWait = wait; }
    uint64_t StartsForTest() const { return m_starts.load(); }

private:
    struct PendingCheck {
        std::string addressText;
        std::string name;
        std::shared_ptr<void> client;
        std::future<util::HttpResponse> result;
        std::string indexText;
    };
    struct Batch {
        std::vector<PendingCheck> checks;
        std::atomic<bool> cancelled{false};
    };

    DatapodLatencyCollector(std::shared_ptr<util::ThreadPool> pool, LatencyCollectorPorts ports);
    void LatencyChecksMonitorFunc(const std::shared_ptr<Batch>& batch);
    // The check's response once it is ready; none when its future holds an exception instead (a
    // transfer its pool never ran reports a broken promise).
    static std::optional<util::HttpResponse> TakeResponse(PendingCheck& check);

    LatencyCollectorPorts m_ports;
    std::shared_ptr<util::ThreadPool> m_pool;
    std::vector<config::DatapodConnectionListItem> m_lastList;
    std::optional<util::IP::IpAddr_t> m_lastOutbound;
    std::mutex m_checksLock;
    std::shared_ptr<Batch> m_pending;
    std::mutex m_stateLock;
    std::condition_variable m_stateCondition;
    unsigned m_passesRunning = 0;
    std::chrono::milliseconds m_perDatapodWait{100};
    std::atomic<uint64_t> m_starts{0};
};

}  // namespace veyra
