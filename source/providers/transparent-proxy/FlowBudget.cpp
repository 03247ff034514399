#include "providers/transparent-proxy/FlowBudget.h"

#include <sys/resource.h>

#include <algorithm>

#include "providers/flow-copier/TcpFlowCopier.h"

namespace veyra::provider {

namespace {
// Descriptors kept for everything that is not a relayed flow's two sockets (among them the pipes
// of the busy directions that move in the kernel).
constexpr std::size_t kReserved = 512 + 2 * TcpFlowCopier::kMaxSplicing;
constexpr std::size_t kMaxTotal = 32768;
}  // namespace

std::shared_ptr<FlowBudget> FlowBudget::Create(Limits limits) {
    return std::shared_ptr<FlowBudget>(new FlowBudget(limits));
}

FlowBudget::Limits FlowBudget::FromDescriptorLimit() {
    rlimit limit{};
    std::size_t descriptors = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        descriptors = static_cast<std::size_t>(limit.rlim_cur);
    else if (limit.rlim_cur == RLIM_INFINITY)
        descriptors = 2 * kMaxTotal + kReserved;
    Limits limits;
    limits.total = std::clamp<std::size_t>(descriptors > kReserved ? (descriptors - kReserved) / 2 : 64, 64, kMaxTotal);
    // One user never takes more than a quarter, so the others keep working.
    limits.perUser = std::max<std::size_t>(limits.total / 4, 16);
    return limits;
}

std::size_t FlowBudget::RaiseDescriptorLimit(std::size_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        rlimit raised = limit;
        raised.rlim_cur = wanted;
        if (raised.rlim_max != RLIM_INFINITY && raised.rlim_max < wanted) raised.rlim_max = wanted;
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 && limit.rlim_max != RLIM_INFINITY) {
            // Not privileged: as far as the hard limit allows.
            raised = limit;
            raised.rlim_cur = limit.rlim_max;
            (void)::setrlimit(RLIMIT_NOFILE, &raised);
        }
        (void)::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur == RLIM_INFINITY ? wanted : static_cast<std::size_t>(limit.rlim_cur);
}

std::shared_ptr<void> FlowBudget::Acquire(std::optional<uint32_t> uid) {
    const int64_t key = uid ? static_cast<int64_t>(*uid) : -1;
    {
        std::lock_guard lock(m_mutex);
        std::size_t& mine = m_perUser[key];
        if (m_total >= m_limits.total || mine >= m_limits.perUser) {
            if (mine == 0) m_perUser.erase(key);
            ++m_refused;
            return nullptr;
        }
        ++mine;
        ++m_total;
    }
    std::weak_ptr<FlowBudget> weak = shared_from_this();
    // The token's deleter gives the place back.
    return std::shared_ptr<void>(new char(0), [weak, key](void* token) {
        delete static_cast<char*>(token);
        if (auto budget = weak.lock()) budget->Release(key);
    });
}

void FlowBudget::Release(int64_t key) {
    std::lock_guard lock(m_mutex);
    if (m_total > 0) --m_total;
    auto found = m_perUser.find(key);
    if (found != m_perUser.end() && --found->second == 0) m_perUser.erase(found);
}

std::size_t FlowBudget::InUse() {
    std::lock_guard lock(m_mutex);
    return m_total;
}

std::size_t FlowBudget::InUse(std::optional<uint32_t> uid) {
    std::lock_guard lock(m_mutex);
    auto found = m_perUser.find(uid ? static_cast<int64_t>(*uid) : -1);
    return found == m_perUser.end() ? 0 : found->second;
}

uint64_t FlowBudget::Refused() {
    std::lock_guard lock(m_mutex);
    return m_refused;
}

}  // namespace veyra::provider
