/*
 * Turns a changed connect list, or a changed local outbound address, into one round of health
 * requests and reports how long each datapod took to answer. Handle decides whether a round is
 * due, StartLatencyChecks sends the requests together and packs them into a Batch, and a pool task
 * in LatencyChecksMonitorFunc collects the answers in batch order. The collector keeps the newest
 * batch in m_pending under m_checksLock, so a later start can cancel it, while the pass holds its
 * own reference. WaitForPasses relies on a count, under m_stateLock, of passes posted and not yet
 * ended.
 */
#include "veyra_us/dp-latency-collector/DatapodLatencyCollector.h"

#include <sstream>

#include "config/ConfigCoordinator.h"
#include "logging/TraceLog.h"
#include "util/clock_us/Ticker.h"
#include "util/httpclient_us/BaseHttpClient.h"
#include "util/threading_us/ThreadPool.h"

namespace veyra {

using namespace logging;

namespace {
// The latency covers the whole exchange, not only the connect: 0 + 12 + 0 + 1 + 20 + 2 ms gives
// 35.
int32_t ElapsedMs(const util::HttpResponse& r) {
    return static_cast<int32_t>(r.resolveTimeMs + r.connectTimeMs + r.handshakeTimeMs + r.sendTimeMs + r.waitTimeMs +
                                r.receiveTimeMs);
}
}  // namespace

std::function<std::shared_ptr<void>(const std::string&, const util::HttpRequest&, std::future<util::HttpResponse>&)>
MakeHealthPageSender(std::shared_ptr<util::ThreadPool> pool) {
    return [pool](const std::string& address, const util::HttpRequest& request,
                  std::future<util::HttpResponse>& result) -> std::shared_ptr<void> {
        auto client = std::make_shared<util::CourierHttpClient>(util::HttpProtocol::http, address, 80, pool,
                                                                util::GetDefaultTicker());
        result = (*client)(request);
        return client;
    };
}

std::shared_ptr<DatapodLatencyCollector> DatapodLatencyCollector::Create(std::shared_ptr<util::ThreadPool> pool,
                                                                         LatencyCollectorPorts ports) {
    // The constructor is private, which rules out make_shared; the collector must be owned by a
    // shared_ptr because StartLatencyChecks calls shared_from_this.
    return std::shared_ptr<DatapodLatencyCollector>(new DatapodLatencyCollector(std::move(pool), std::move(ports)));
}

DatapodLatencyCollector::DatapodLatencyCollector(std::shared_ptr<util::ThreadPool> pool, LatencyCollectorPorts ports)
    : m_ports(std::move(ports)), m_pool(std::move(pool)) {
    if (!m_pool) m_pool = std::make_shared<util::ThreadPool>("DPThreadPool", 1);
}

DatapodLatencyCollector::~DatapodLatencyCollector() {
    // Every pass holds the collector, so none is running here; the transfers are cancelled.
    std::lock_guard lock(m_checksLock);
    if (m_pending) m_pending->cancelled = true;
    m_pending.reset();
}

void DatapodLatencyCollector::Subscribe(const std::shared_ptr<DatapodLatencyCollector>& collector,
                                        config::ConfigCoordinator* coordinator) {
    if (!coordinator || !collector) return;
    coordinator->Subscribe(std::static_pointer_cast<config::ConnectListHandler>(collector));
}

// m_lastList and m_lastOutbound are used only here and without a lock, so calls must not overlap.
void DatapodLatencyCollector::Handle(const EventType&) {
    std::optional<std::vector<config::DatapodConnectionListItem>> list =
        m_ports.connectList ? m_ports.connectList() : std::nullopt;
    if (!list) {
        VEYRA_TRACE(eLogInfo, "Tolk component is not valid yet");
        return;
    }
    // Name and address are compared position by position, so the same datapods in another order
    // count as a new list.
    bool differs = list->size() != m_lastList.size();
    for (std::size_t i = 0; !differs && i < list->size(); ++i)
        differs = !((*list)[i].name == m_lastList[i].name && (*list)[i].address == m_lastList[i].address);
    const util::IP::IpAddr_t outbound = m_ports.outboundAddress ? m_ports.outboundAddress() : util::IP::IpAddr_t();
    if (differs) {
        // Remembered even when empty: a list, then an empty one, then the first list again gives
        // two starts.
        m_lastList = *list;
        m_lastOutbound = outbound;
        StartLatencyChecks(*list);
        return;
    }
    // The list is the same but the machine now leaves by another address, so the old times may no
    // longer hold.
    if (!m_lastOutbound || !(*m_lastOutbound == outbound)) {
        m_lastOutbound = outbound;
        StartLatencyChecks(*list);
    }
}

void DatapodLatencyCollector::StartLatencyChecks(const std::vector<config::DatapodConnectionListItem>& list) {
    if (list.empty()) {
        VEYRA_TRACE(eLogWarning, "StartLatencyChecks called with empty connect list");
        return;
    }
    CancelLatencyChecks();
    VEYRA_TRACE(eLogNotice, "Starting data pod latency checks");
    ++m_starts;
    auto batch = std::make_shared<Batch>();
    util::HeaderMap options{{util::kIgnoreProxySettingsHeader, "yes"},
                            {util::kMultipleConcurrentUsersHeader,
                             (m_ports.multipleConcurrentUsers && m_ports.multipleConcurrentUsers()) ? "yes" : "no"}};
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& item = list[i];
        PendingCheck check;
        check.addressText = util::IP::IpAddrToString(item.address);
        check.name = item.name;
        check.client =
            m_ports.send
                ? m_ports.send(check.addressText, util::HttpRequest(util::HttpMethod::GET, kDatapodHealthPath, options),
                               check.result)
                : nullptr;
        if (!check.client) {
            VEYRA_TRACE(eLogError, "Failed to create HttpCourierClient");
            continue;
        }
        // The index is the position in the received list, not in the batch: if item 1 of three is
        // skipped above, the last one still gets "2".
        check.indexText = item.isOverride ? std::string() : std::to_string(i);
        batch->checks.push_back(std::move(check));
    }
    if (m_ports.reporter) {
        RTStatsComponent::DatapodInfoStats names;
        const auto text = [&](std::size_t i) { return util::IP::IpAddrToString(list[i].address); };
        // The statistics have three slots; a longer list is still measured and only its names are
        // left out here.
        if (list.size() >= 1 && list.size() <= 3) {
            names.dp1Ip = text(0);
            names.dp1Name = list[0].name;
            if (list.size() >= 2) names.dp2Ip = text(1), names.dp2Name = list[1].name;
            if (list.size() == 3) names.dp3Ip = text(2), names.dp3Name = list[2].name;
            m_ports.reporter->LogStats(names);
        } else {
            VEYRA_TRACE(eLogError, "Invalid connect list size (%u), no datapod stats will be added",
                        static_cast<unsigned>(list.size()));
        }
    }
    {
        std::lock_guard lock(m_checksLock);
        m_pending = batch;
    }
    {
        // Counted before the post: the guard may drop at once, and the unsigned counter would
        // otherwise wrap below zero.
        std::lock_guard lock(m_stateLock);
        ++m_passesRunning;
    }
    // The pass holds the collector and its own batch; when the pool refuses or drops the task the
    // guard still counts the pass as ended.
    struct PassGuard {
        std::shared_ptr<DatapodLatencyCollector> self;
        ~PassGuard() {
            if (!self) return;
            // The lock ends with this body, before self is released, so the mutex is free when the
            // last reference destroys the collector.
            std::lock_guard lock(self->m_stateLock);
            --self->m_passesRunning;
            self->m_stateCondition.notify_all();
        }
    };
    // Shared, so copies of the task count as one pass and the count drops once, when the last copy
    // goes.
    auto guard = std::make_shared<PassGuard>();
    guard->self = shared_from_this();
    m_pool->Post([guard, batch] { guard->self->LatencyChecksMonitorFunc(batch); });
}

// Waits for the checks one after another. The requests went out together, so a later datapod also
// has the time spent on earlier ones; three silent datapods hold the pass for about 300 ms at the
// default wait.
void DatapodLatencyCollector::LatencyChecksMonitorFunc(const std::shared_ptr<Batch>& batch) {
    if (batch->cancelled) return;
    std::vector<int32_t> results;
    for (PendingCheck& check : batch->checks) {
        // 0 stands for no usable answer: a timeout, a response with an error or a broken promise.
        // It is still reported, so the results keep one entry for each check.
        int32_t latency = 0;
        if (!check.result.valid() ||
            check.result.wait_until(std::chrono::steady_clock::now() + m_perDatapodWait) != std::future_status::ready) {
            VEYRA_TRACE(eLogInfo, "DP latency timed out for dp: %s", check.addressText.c_str());
        } else if (std::optional<util::HttpResponse> response = TakeResponse(check)) {
            if (response->error) {
                std::ostringstream text;
                text << response->error;
                VEYRA_TRACE(eLogInfo, "DP latency failed with error %s for dp: %s", text.str().c_str(),
                            check.addressText.c_str());
            } else {
                latency = ElapsedMs(*response);
            }
        }
        // A later start cancelled this one while it waited: its answers are no longer reported.
        if (batch->cancelled) return;
        results.push_back(latency);
        if (m_ports.reporter && m_ports.postEvents && m_ports.postEvents())
            m_ports.reporter->PostEvent(
                DCLatencyEvent{check.addressText, static_cast<uint32_t>(latency), check.name, check.indexText}, false);
    }
    if (!m_ports.reporter) return;
    RTStatsComponent::DatapodTimingStats timings;
    // Slots follow the batch order: results 12, 0 and 35 become dp1, dp2 and dp3, and with fewer
    // results the last slots are not written.
    if (results.size() >= 1 && results.size() <= 3) {
        timings.dp1 = results[0];
        if (results.size() >= 2) timings.dp2 = results[1];
        if (results.size() == 3) timings.dp3 = results[2];
        m_ports.reporter->LogStats(timings);
    } else {
        VEYRA_TRACE(eLogError, "Invalid dpResponse list size (%u), no results stats will be added",
                    static_cast<unsigned>(results.size()));
    }
}

std::optional<util::HttpResponse> DatapodLatencyCollector::TakeResponse(PendingCheck& check) {
    try {
        return check.result.get();  // read once: the future is spent
    } catch (const std::exception& error) {
        // A transfer that never ran (its client's pool refused it) leaves a broken promise: the
        // datapod did not answer.
        VEYRA_TRACE(eLogInfo, "DP latency failed, the request did not run (%s) for dp: %s", error.what(),
                    check.addressText.c_str());
        return std::nullopt;
    }
}

void DatapodLatencyCollector::CancelLatencyChecks() {
    std::shared_ptr<Batch> previous;
    {
        std::lock_guard lock(m_checksLock);
        // Only the pointer is taken under the lock, so the clients are released without holding
        // it.
        previous = std::move(m_pending);
    }
    if (!previous) return;
    // The pass of that start reads nothing more; its transfers end at their next check.
    previous->cancelled = true;
    // This may run while the pass is reading the batch, so only client is touched here, a field
    // the pass leaves alone.
    for (PendingCheck& check : previous->checks) check.client.reset();
}

bool DatapodLatencyCollector::WaitForPasses(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_stateLock);
    return m_stateCondition.wait_for(lock, limit, [this] { return m_passesRunning == 0; });
}

}  // namespace veyra
