/*
 * Turns two kinds of platform notification into one plain change event for subscribers. Starting
 * the work queue runs OnQueueStart, which registers both sources with this object as the callback
 * context. A callback then only enqueues its raw event, and ProcessItem later emits the public
 * event from the queue. Stopping runs OnQueueStop, which gives the sources back. Three flags
 * record what is currently held, so that the release can run more than once.
 */
#include "util/netchange_us/NetworkChangeSignalerImpl.h"

#include "logging/TraceLog.h"
#include "util/threading_us/MonitorNames.h"

namespace veyra::util {

using namespace veyra::logging;

const char* QEventName(QEvent event) noexcept {
    switch (event) {
        case eReachabilityChanged:
            return "Reachability Changed";
        case eDynamicStoreChanged:
            return "Dynamic Store Changed";
    }
    return "";
}

std::ostream& operator<<(std::ostream& stream, QEvent event) { return stream << QEventName(event); }

std::shared_ptr<NetworkChangeSignaler> NetworkChangeSignaler::Create() {
    return Create(platform::CreateNetworkChangeNotifier());
}

std::shared_ptr<NetworkChangeSignaler> NetworkChangeSignaler::Create(
    std::shared_ptr<platform::NetworkChangeNotifier> notifier) {
    return std::make_shared<NetworkChangeSignalerImpl>(std::move(notifier));
}

NetworkChangeSignalerImpl::NetworkChangeSignalerImpl(std::shared_ptr<platform::NetworkChangeNotifier> notifier)
    : WorkQueue<QEvent>(std::string(monitors::kNetworkChangeSignalerName), monitors::kNetworkChangeSignalerPeriod),
      m_notifier(std::move(notifier)) {}

// The queue is stopped here, while this class's hooks and m_notifier still exist; in the base
// destructor the overrides would no longer be reached. The sources must be gone before the object
// is, since they hold it as a raw context pointer.
NetworkChangeSignalerImpl::~NetworkChangeSignalerImpl() {
    WorkQueue<QEvent>::Stop();
    // Anything the queue's end hook did not release (it never ran when the queue never started).
    ReleaseSources();
}

void NetworkChangeSignalerImpl::Start() {
    WorkQueue<QEvent>::Start();
    if (GetQueueSize() > 0) Trigger();
}

void NetworkChangeSignalerImpl::Stop() { WorkQueue<QEvent>::Stop(); }

void NetworkChangeSignalerImpl::OnQueueStart() {
    // Without a notifier the queue still runs, but no platform source feeds it.
    if (!m_notifier) return;
    // A queue that cannot be created shows up as a scheduling failure below.
    m_callbackQueue = !m_notifier->CreateCallbackQueue();

    VEYRA_TRACE(eLogInfo, "Registering reachability change handler");
    if (m_reachability) m_notifier->RemoveReachability();
    // The flag is raised before the callback is set and stays raised if that fails, so
    // ReleaseSources still removes the source. A failed scheduling removes it at once and lowers
    // the flag, so that it is not removed twice.
    m_reachability = true;
    if (auto error = m_notifier->SetReachabilityCallback(&ReachabilityCallback, this)) {
        VEYRA_TRACE(eLogError, "Error setting callback: %s", error.message().c_str());
    } else if (auto scheduleError = m_notifier->ScheduleReachability()) {
        VEYRA_TRACE(eLogError, "Error setting dispatch queue: %s", scheduleError.message().c_str());
        m_notifier->RemoveReachability();
        m_reachability = false;
    }

    // The two sources are independent: a failure with the first does not keep the second from
    // being registered.
    VEYRA_TRACE(eLogInfo, "Registering dynamic store change handler");
    if (m_dynamicStore) m_notifier->RemoveGlobalState();
    m_dynamicStore = true;
    if (auto error = m_notifier->SetGlobalStateCallback(&DynamicStoreCallback, this)) {
        VEYRA_TRACE(eLogError, "Error setting callback: %s", error.message().c_str());
    } else if (auto scheduleError = m_notifier->ScheduleGlobalState()) {
        VEYRA_TRACE(eLogError, "Error setting dispatch queue: %s", scheduleError.message().c_str());
        m_notifier->RemoveGlobalState();
        m_dynamicStore = false;
    }
}

void NetworkChangeSignalerImpl::OnQueueStop() { ReleaseSources(); }

// Each flag is cleared after its removal, so the call from the destructor does nothing for what
// OnQueueStop already released. The sources go first and the callback queue they are scheduled on
// goes last.
void NetworkChangeSignalerImpl::ReleaseSources() {
    if (!m_notifier) return;
    if (m_reachability) m_notifier->RemoveReachability();
    m_reachability = false;
    if (m_dynamicStore) m_notifier->RemoveGlobalState();
    m_dynamicStore = false;
    if (m_callbackQueue) m_notifier->ReleaseCallbackQueue();
    m_callbackQueue = false;
}

void NetworkChangeSignalerImpl::ReachabilityCallback(void* context) {
    if (!context) {
        VEYRA_TRACE(eLogWarning, "Reachability callback called without context");
        return;
    }
    VEYRA_TRACE(eLogInfo, "Reachability change callback called");
    static_cast<NetworkChangeSignalerImpl*>(context)->Enqueue(eReachabilityChanged);
}

void NetworkChangeSignalerImpl::DynamicStoreCallback(void* context) {
    if (!context) {
        VEYRA_TRACE(eLogWarning, "Dynamic store callback called without context");
        return;
    }
    VEYRA_TRACE(eLogInfo, "Dynamic store change callback called");
    static_cast<NetworkChangeSignalerImpl*>(context)->Enqueue(eDynamicStoreChanged);
}

bool NetworkChangeSignalerImpl::ProcessItem(const QEvent& event) {
    VEYRA_TRACE(eLogInfo, "Triggering (%s)", QEventName(event));
    // The kind of raw event ends in the trace; subscribers get the same empty event for both.
    Emit(NetworkChangeEvent{});
    return true;
}

}  // namespace veyra::util
