#pragma once
// The slot of a process-wide platform service that a test or a program may replace: Get answers
// the service set last, or the system's own implementation while none is set (and again after
// Set(nullptr)). Safe to use from any thread; a constant-initialised global, so that it may be
// used while other globals are still being constructed.

#include <memory>
#include <mutex>
#include <utility>

namespace veyra::platform {

template <typename Service>
class ReplaceableService {
public:
    constexpr ReplaceableService() = default;
    ReplaceableService(const ReplaceableService&) = delete;
    ReplaceableService& operator=(const ReplaceableService&) = delete;

    std::shared_ptr<Service> Get(const std::shared_ptr<Service>& system) const {
        std::lock_guard lock(m_mutex);
        return m_replacement ? m_replacement : system;
    }

    void Set(std::shared_ptr<Service> replacement) {
        std::lock_guard lock(m_mutex);
        m_replacement = std::move(replacement);
    }

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<Service> m_replacement;
};

}  // namespace veyra::platform
