/*
 * Keeps the last known outbound address towards one host and the local IPv4 segments, and tells
 * subscribers when either changes. Start takes a first reading, queues the initial events on the
 * pool and starts the monitor; later monitor runs evaluate at once or through a delayed scheduler
 * task. Both ways end in EvaluateNetworkTopography, which compares new values with the stored ones
 * under m_lock and emits after releasing it. Queued initial events may outlive the object, so they
 * check the shared Lifetime before they touch it.
 */
#include "util/outbound_us/OutboundAddressSignaler.h"

#include <boost/asio/ip/address_v4.hpp>
#include <optional>

#include "logging/TraceLog.h"
#include "util/netproxy_us/NetworkConfiguration.h"
#include "util/threading_us/MonitorNames.h"

namespace veyra::util {

using namespace veyra::logging;
namespace asio = boost::asio;

namespace {

// "category:value", as Boost.System prints an error code.
std::string ErrorText(const boost::system::error_code& error) {
    return std::string(error.category().name()) + ":" + std::to_string(error.value());
}

// An unspecified address in m_endpoint means that the host still has to be resolved.
bool IsUnspecified(const OutboundEndpoint& endpoint) { return endpoint.address().is_unspecified(); }

}  // namespace

// Turns every network change into a trigger of the signaler's monitor.
class OutboundAddressSignaler::NetChangeHandler final : public NetworkChangeHandler {
public:
    explicit NetChangeHandler(OutboundAddressSignaler* signaler) : m_signaler(signaler) {}
    // The event's content is ignored: whatever changed, the address and the segments are both
    // evaluated anew.
    void Handle(const NetworkChangeEvent&) override { m_signaler->Trigger(); }

private:
    // Not owning: the signaler holds this handler through a shared pointer, and an owning pointer
    // back would form a cycle.
    OutboundAddressSignaler* m_signaler;
};

OutboundAddressSignaler::OutboundAddressSignaler(const std::string host, int periodSeconds,
                                                 int32_t consolidationDelaySeconds, std::shared_ptr<ThreadPool> pool)
    : OutboundAddressSignaler(host, periodSeconds, consolidationDelaySeconds, std::move(pool), Options{}) {}

// Seconds are multiplied by the units from the options: a period of 60 with the default unit of
// 1000 ms gives 60000 ms, and shorter units shorten every wait in proportion.
OutboundAddressSignaler::OutboundAddressSignaler(const std::string host, int periodSeconds,
                                                 int32_t consolidationDelaySeconds, std::shared_ptr<ThreadPool> pool,
                                                 Options options)
    : AutoMonitor(std::string(monitors::kOutboundAddressSignalerName), periodSeconds * options.periodUnit),
      m_host(host),
      m_delay(consolidationDelaySeconds),
      m_delayUnit(options.delayUnit),
      m_endpoint(asio::ip::address_v4::any(), 0),
      m_scheduler(std::string(monitors::kOutboundAddressSchedulerName), GetDefaultTicker()),
      m_networkChangeSignaler(options.networkChangeSignaler ? std::move(options.networkChangeSignaler)
                                                            : NetworkChangeSignaler::Create()),
      m_pool(std::move(pool)),
      m_lifetime(std::make_shared<Lifetime>()) {
    m_scheduler.Start();
    if (m_scheduler.GetTaskCount() > 0) m_scheduler.Trigger();
    // A pool passed in is shared with its other owners and can outlive this object; one made here
    // has a single thread, so the initial events run one after the other.
    if (!m_pool) m_pool = std::make_shared<ThreadPool>("OutboundAddrThreadPool", 1);
}

OutboundAddressSignaler::~OutboundAddressSignaler() {
    // Scheduled tasks, the monitor and the network-change handler all reach this object through a
    // plain pointer, so their sources are stopped before any member goes away. The monitor cannot
    // be left to the base destructor: by then the members that RunMonitor uses are gone.
    m_scheduler.Stop();
    AutoMonitor::Stop();
    m_networkChangeSignaler->Stop();
    m_netChangeHandler.reset();
    {
        // Initial events still queued on a pool that outlives this signaler find it gone.
        std::lock_guard lock(m_lifetime->mutex);
        // Taking the mutex waits for an initial event that is being delivered, since the pool task
        // holds it while emitting. A subscriber must therefore not destroy the signaler from
        // inside that delivery.
        m_lifetime->alive = false;
    }
    m_pool.reset();
}

// The host is resolved only while m_endpoint is unspecified; after a success the endpoint is
// reused until Start clears it. m_lock is held only to copy the endpoint in or out, so a slow
// look-up does not block other users of the shared state.
IP::IpAddr_t OutboundAddressSignaler::EvaluateOutbound(boost::system::error_code& error) {
    std::optional<asio::io_context> context;
    try {
        context.emplace();
    } catch (const boost::system::system_error& failure) {
        // Without a descriptor for the reactor this evaluation fails; the next change asks again.
        error = failure.code();
        return {};
    }
    OutboundEndpoint endpoint;
    {
        std::lock_guard lock(m_lock);
        endpoint = m_endpoint;
    }
    if (IsUnspecified(endpoint)) {
        endpoint = GetResolvedOutboundEndpoint(m_host, error, *context);
        {
            std::lock_guard lock(m_lock);
            // A failed look-up stores the unspecified endpoint again, so the next evaluation
            // retries the resolution.
            m_endpoint = endpoint;
        }
        if (error || IsUnspecified(endpoint)) return {};
    }
    return GetOutboundAddressForEndpoint(endpoint, error, *context);
}

void OutboundAddressSignaler::Start() {
    m_netChangeHandler = std::make_shared<NetChangeHandler>(this);
    m_networkChangeSignaler->Connect(m_netChangeHandler);
    m_networkChangeSignaler->Start();
    {
        std::lock_guard lock(m_lock);
        // Clearing the endpoint makes every Start resolve the host afresh.
        m_endpoint = OutboundEndpoint(asio::ip::address_v4::any(), 0);
    }
    boost::system::error_code error;
    // This runs on the caller's thread, so Start can block for as long as the name resolution
    // takes.
    const IP::IpAddr_t address = EvaluateOutbound(error);
    {
        std::lock_guard lock(m_lock);
        m_error = error;
        m_address = address;
    }
    // The tasks hold the lifetime weakly and test it before using the captured this pointer, which
    // may dangle by the time the pool gets to them.
    std::weak_ptr<Lifetime> lifetime = m_lifetime;
    m_pool->Post([this, lifetime] {
        auto alive = lifetime.lock();
        if (!alive) return;
        // Held during the whole delivery, so that the destructor cannot finish while a handler is
        // running.
        std::lock_guard guard(alive->mutex);
        if (!alive->alive) return;
        OutboundAddressEvent event;
        event.initial = true;
        event.host = m_host;
        {
            std::lock_guard lock(m_lock);
            // The values are read when the task runs, not when it was posted, so an evaluation in
            // between is reflected in the initial event. The event is sent even when the address
            // is empty.
            event.address = m_address;
            event.error = m_error;
        }
        EmitAddress(event);
    });

    std::set<std::string> segments;
    GetV4LocalNetworkSegments_dsk(segments);
    {
        std::lock_guard lock(m_lock);
        m_segments = std::move(segments);
    }
    m_pool->Post([this, lifetime] {
        auto alive = lifetime.lock();
        if (!alive) return;
        std::lock_guard guard(alive->mutex);
        if (!alive->alive) return;
        std::set<std::string> current;
        {
            std::lock_guard lock(m_lock);
            current = m_segments;
        }
        EmitSegments(current);
    });
    // Started last, after the first values are stored, so that monitor runs compare against a real
    // reading and not against empty members.
    AutoMonitor::Start();
}

void OutboundAddressSignaler::Stop() {
    AutoMonitor::Stop();
    m_networkChangeSignaler->Stop();
    m_netChangeHandler.reset();
}

bool OutboundAddressSignaler::RunMonitor(bool periodic) {
    // Without a delay the evaluation runs directly inside the monitor's call, and changes are not
    // consolidated.
    if (m_delay == 0) {
        EvaluateNetworkTopography();
        return true;
    }
    if (!periodic) m_pending.reset();
    // Replacing m_pending gives up the earlier task, on which the single evaluation per burst
    // rests. With a delay of 5 and the default unit, triggers at 0 s and 3 s lead to one
    // evaluation at about 8 s.
    m_pending = std::make_shared<std::function<void()>>([this] { EvaluateNetworkTopography(); });
    m_scheduler.ScheduleTask(m_delay * m_delayUnit, m_pending, false);
    return true;
}

void OutboundAddressSignaler::EvaluateNetworkTopography() {
    boost::system::error_code fresh;
    const IP::IpAddr_t address = EvaluateOutbound(fresh);
    bool changed = false;
    OutboundAddressEvent event;
    {
        std::lock_guard lock(m_lock);
        // Only the address decides. If it stays empty while the error differs, m_error keeps its
        // old value and no event is sent.
        if (address != m_address) {
            VEYRA_TRACE(eLogInfo, "Outbound address for %s changed.  Was: %s; Is: %s; Err: %s", m_host.c_str(),
                        IP::IpAddrToString(m_address).c_str(), IP::IpAddrToString(address).c_str(),
                        ErrorText(fresh).c_str());
            m_address = address;
            m_error = fresh;
            event = OutboundAddressEvent{false, m_host, m_address, IP::IpAddr_t(), m_error};
            changed = true;
        } else {
            VEYRA_TRACE(eLogInfo, "Outbound address for %s did not change (%s)", m_host.c_str(),
                        IP::IpAddrToString(m_address).c_str());
        }
    }
    // Emitted after the lock is released, because subscribers' code would otherwise run with
    // m_lock held. The event is a private copy, so later updates cannot alter it.
    if (changed) EmitAddress(event);

    std::set<std::string> segments;
    GetV4LocalNetworkSegments_dsk(segments);
    bool segmentsChanged = false;
    {
        std::lock_guard lock(m_lock);
        if (segments == m_segments) {
            VEYRA_TRACE(eLogInfo, "Local Segments are not changed with size %s",
                        std::to_string(segments.size()).c_str());
        } else {
            VEYRA_TRACE(eLogInfo, "Local Segments are changed from size %s to size %s",
                        std::to_string(m_segments.size()).c_str(), std::to_string(segments.size()).c_str());
            // Copied and not moved, because the same set is emitted below once the lock is
            // released.
            m_segments = segments;
            segmentsChanged = true;
        }
    }
    if (segmentsChanged) EmitSegments(segments);
}

}  // namespace veyra::util
