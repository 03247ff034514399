#pragma once
// Flushing the system's DNS cache.

#include <memory>

namespace veyra::platform {

class DnsCacheFlusher {
public:
    virtual ~DnsCacheFlusher() = default;
    // Flushes the cache and waits until that is done; the outcome is not reported.
    virtual void FlushCaches() = 0;
};

// The process-wide flusher: the system's (resolvectl) unless a test installed another.
std::shared_ptr<DnsCacheFlusher> GetDnsCacheFlusher();
void SetDnsCacheFlusher(std::shared_ptr<DnsCacheFlusher> flusher);  // null restores the system's

}  // namespace veyra::platform
