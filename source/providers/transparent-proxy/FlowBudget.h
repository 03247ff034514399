#pragma once
// How many intercepted flows the proxy relays at once: in all, and per owning user (flows whose
// owner is unknown share one budget). A flow holds its place through a token; the place is free
// again when the token goes.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace veyra::provider {

class FlowBudget : public std::enable_shared_from_this<FlowBudget> {
public:
    struct Limits {
        std::size_t total = 4096;
        std::size_t perUser = 1024;
    };
    static std::shared_ptr<FlowBudget> Create(Limits limits);
    // The limits that fit under the process's descriptor limit (two descriptors a flow, with room
    // for the agent's own sockets and files).
    static Limits FromDescriptorLimit();
    // Raises the process's descriptor limit to wanted (within the hard limit, which a privileged
    // process raises too); the limit in force afterwards.
    static std::size_t RaiseDescriptorLimit(std::size_t wanted);

    // A place for a flow of uid (none: owner unknown); null when a limit is reached.
    std::shared_ptr<void> Acquire(std::optional<uint32_t> uid);
    std::size_t InUse();
    std::size_t InUse(std::optional<uint32_t> uid);
    uint64_t Refused();
    const Limits& GetLimits() const { return m_limits; }

private:
    explicit FlowBudget(Limits limits) : m_limits(limits) {}
    void Release(int64_t key);

    Limits m_limits;
    std::mutex m_mutex;
    std::size_t m_total = 0;
    std::map<int64_t, std::size_t> m_perUser;  // uid, or -1 for unknown owners
    uint64_t m_refused = 0;
};

}  // namespace veyra::provider
