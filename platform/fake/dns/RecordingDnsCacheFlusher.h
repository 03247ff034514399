#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "dns/DnsCacheFlusher.h"

namespace veyra::platform {

// Records each flush as the command line the system would run: "resolvectl flush-caches".
class RecordingDnsCacheFlusher final : public DnsCacheFlusher {
public:
    void FlushCaches() override {
        std::lock_guard lock(m_mutex);
        m_calls.push_back("resolvectl flush-caches");
    }
    std::vector<std::string> Calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

}  // namespace veyra::platform
