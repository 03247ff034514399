// The relays of tunnelled TCP flows when their tunnel goes: reset on both sides at once, so that
// neither the application nor the far end waits for a connection that can carry nothing more.

#include <net/if.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <condition_variable>

#include "logging/TraceLog.h"
#include "providers/flow-core/PassThroughProviderCore.h"

namespace veyra::provider {

// The timer is made only when an executor was supplied, and WatchTunnelDevice uses it without a
// test, so that method needs a core built with a queue.
PassThroughProviderCore::PassThroughProviderCore(Dependencies dependencies) : m_deps(std::move(dependencies)) {
    if (m_deps.queue) m_deviceLook = std::make_unique<boost::asio::steady_timer>(m_deps.queue);
}

std::size_t PassThroughProviderCore::ResetTunnelledFlows(std::optional<uint32_t> uid, const std::vector<uint32_t>& keep,
                                                         std::chrono::milliseconds wait) {
    // A given uid selects only flows known to belong to that user, and keep plays no part; a flow
    // with no known user never matches. Without a uid, a flow with no known user is chosen too.
    const auto chosenFlow = [&](const TcpFlowCopier& copier) {
        if (!copier.IsTunnelled()) return false;
        if (uid) return copier.Uid() == uid;
        const auto owner = copier.Uid();
        return !owner || std::find(keep.begin(), keep.end(), *owner) == keep.end();
    };
    // The shared pointers keep the chosen copiers alive once m_tcpLock is released, so nothing
    // below runs with the table locked.
    std::vector<std::shared_ptr<TcpFlowCopier>> chosen;
    {
        std::lock_guard lock(m_tcpLock);
        for (const auto& [id, copier] : m_tcpFlowCopiers)
            if (chosenFlow(*copier)) chosen.push_back(copier);
    }
    if (chosen.empty()) return 0;
    struct Pending {
        std::mutex lock;
        std::condition_variable done;
        std::size_t left = 0;
    };
    // Shared with the handlers because the wait can time out, or be skipped, while some are still
    // queued; a local object would be gone when they run.
    auto pending = std::make_shared<Pending>();
    // Set before the first post, since a copier on another thread may finish at once. With three
    // flows the count goes 3, 2, 1, 0 and only the last handler wakes the waiter.
    pending->left = chosen.size();
    for (auto& copier : chosen) {
        boost::asio::post(copier->Executor(), [copier, pending] {
            copier->Reset(boost::asio::error::connection_reset, true);
            std::lock_guard lock(pending->lock);
            if (--pending->left == 0) pending->done.notify_all();
        });
    }
    if (uid)
        VEYRA_TRACE(logging::eLogNotice, "tunnel gone: %zu tunnelled TCP flows of uid %u reset", chosen.size(), *uid);
    else if (!keep.empty())
        VEYRA_TRACE(logging::eLogNotice, "tunnel gone: %zu tunnelled TCP flows reset (those of %zu users kept)",
                    chosen.size(), keep.size());
    else
        VEYRA_TRACE(logging::eLogNotice, "tunnel gone: %zu tunnelled TCP flows reset", chosen.size());
    if (wait.count() > 0) {
        std::unique_lock lock(pending->lock);
        pending->done.wait_for(lock, wait, [&] { return pending->left == 0; });
    }
    // Counts the flows chosen, even if the wait ended before all were reset.
    return chosen.size();
}

void PassThroughProviderCore::WatchTunnelDevice() {
    {
        std::lock_guard lock(m_tcpLock);
        if (m_stopped) return;
    }
    const auto name = m_deps.storedTunnelInterface ? m_deps.storedTunnelInterface() : std::nullopt;
    const unsigned index = name && !name->empty() ? ::if_nametoindex(name->c_str()) : 0;
    // Only the loss of a known device counts: index 7 becoming 0 or 9 resets the flows, while 0
    // becoming 9 is a first sighting and resets nothing.
    if (m_deviceIndex != 0 && index != m_deviceIndex) {
        VEYRA_TRACE(logging::eLogWarning, "tunnel device %s %s", name ? name->c_str() : "",
                    index == 0 ? "has gone" : "was replaced");
        (void)ResetTunnelledFlows(std::nullopt, {}, std::chrono::milliseconds(0));
    }
    m_deviceIndex = index;
    m_deviceLook->expires_after(kTunnelDeviceLook);
    // The pending wait holds only a weak reference, so the timer does not keep the core alive; a
    // cancelled wait ends the chain of looks.
    std::weak_ptr<PassThroughProviderCore> weak = shared_from_this();
    m_deviceLook->async_wait([weak](const boost::system::error_code& waited) {
        if (waited) return;
        if (auto self = weak.lock()) self->WatchTunnelDevice();
    });
}

}  // namespace veyra::provider
