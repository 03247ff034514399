#pragma once
// The work-queue implementation of the network-change signaler: the platform callbacks only queue a
// raw event; the queue's thread emits one NetworkChangeEvent per raw event, oldest first.

#include <cstdint>
#include <memory>
#include <ostream>

#include "netlink/NetworkChangeNotifier.h"
#include "util/netchange_us/NetworkChangeSignaler.h"
#include "util/threading_us/WorkQueue.h"

namespace veyra::util {

// The raw event queued by a platform callback.
enum QEvent : int32_t {
    eReachabilityChanged = 0,  // "Reachability Changed"
    eDynamicStoreChanged = 1,  // "Dynamic Store Changed"
};

// The printed name; an empty text for any other value.
const char* QEventName(QEvent event) noexcept;
std::ostream& operator<<(std::ostream& stream, QEvent event);

class NetworkChangeSignalerImpl final : public NetworkChangeSignaler, public WorkQueue<QEvent> {
public:
    explicit NetworkChangeSignalerImpl(std::shared_ptr<platform::NetworkChangeNotifier> notifier);
    ~NetworkChangeSignalerImpl() override;

    void Start() override;
    void Stop() override;

    // The platform callbacks; the context is the signaler.
    static void ReachabilityCallback(void* context);
    static void DynamicStoreCallback(void* context);

protected:
    void OnQueueStart() override;
    void OnQueueStop() override;
    bool ProcessItem(const QEvent& event) override;

private:
    void ReleaseSources();

    std::shared_ptr<platform::NetworkChangeNotifier> m_notifier;
    bool m_reachability = false;   // a reachability source is held
    bool m_dynamicStore = false;   // a global-state source is held
    bool m_callbackQueue = false;  // the callback queue is held
};

}  // namespace veyra::util
