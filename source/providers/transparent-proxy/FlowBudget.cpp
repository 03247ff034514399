/*
 * Limits how many flows may be relayed at once and shares the places out among user accounts.
 * FromDescriptorLimit derives the limits from the process's descriptor limit, so
 * RaiseDescriptorLimit has an effect on them only if it runs first. Acquire takes a place from a
 * pool kept for root or the console user, or else from the shared pool, and returns a token;
 * dropping the token's last copy calls Release. The counters are guarded by m_mutex, and m_total
 * equals the shared places in use plus the kept ones.
 */
#include "providers/transparent-proxy/FlowBudget.h"

#include <pwd.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "console/ConsoleSession.h"
#include "providers/flow-copier/TcpFlowCopier.h"

namespace veyra::provider {

namespace {
// Descriptors kept for everything that is not a relayed flow's two sockets (among them the pipes
// of the busy directions that move in the kernel).
constexpr std::size_t kReserved = 512 + 2 * TcpFlowCopier::kMaxSplicing;
constexpr std::size_t kMaxTotal = 32768;
constexpr std::size_t kMinTotal = 64;

// The console session's user, read again at most once a second (flows come faster than logins).
bool IsSystemConsoleUser(uint32_t uid) {
    // These statics serve every budget in the process. The lock is held during the lookup, so
    // concurrent callers wait for one read instead of each making their own.
    static std::mutex lock;
    static std::chrono::steady_clock::time_point readAt{};
    static std::optional<uint32_t> console;
    std::lock_guard guard(lock);
    const auto now = std::chrono::steady_clock::now();
    if (readAt == std::chrono::steady_clock::time_point{} || now - readAt >= std::chrono::seconds(1)) {
        readAt = now;
        // Cleared before the lookup: if it fails, nobody counts as the console user until the next
        // read, rather than the previous user staying on.
        console.reset();
        // Read quietly: the flows of a busy machine would otherwise write a line a second.
        platform::ConsoleUser user;
        if (const auto session = platform::GetConsoleSession();
            session && !session->ReadConsoleUser(user) && user.state == platform::ConsoleUser::eUser) {
            passwd entry{};
            passwd* found = nullptr;
            char buffer[4096];
            // getpwnam_r returns 0 for an unknown name too, so the entry pointer has to be tested
            // as well.
            if (::getpwnam_r(user.name.c_str(), &entry, buffer, sizeof buffer, &found) == 0 && found)
                console = static_cast<uint32_t>(found->pw_uid);
        }
    }
    return console && *console == uid;
}
}  // namespace

// With a total of 1024 and no explicit reserve, each of the two kept pools gets 64 places and 896
// are shared. Capping the reserve at half the total keeps the subtraction from wrapping.
// m_sharedPlaces reads m_reserved, so the class must declare m_reserved first.
FlowBudget::FlowBudget(Limits limits, ConsoleUserCheck isConsoleUser)
    : m_limits(limits),
      m_reserved(
          std::min(limits.reserved ? *limits.reserved : std::max<std::size_t>(limits.total / 16, 4), limits.total / 2)),
      m_sharedPlaces(limits.total - 2 * m_reserved),
      m_isConsoleUser(isConsoleUser ? std::move(isConsoleUser) : ConsoleUserCheck(IsSystemConsoleUser)) {}

// Acquire uses shared_from_this, which needs the budget to be owned by a shared_ptr.
std::shared_ptr<FlowBudget> FlowBudget::Create(Limits limits, ConsoleUserCheck isConsoleUser) {
    return std::shared_ptr<FlowBudget>(new FlowBudget(limits, std::move(isConsoleUser)));
}

FlowBudget::Limits FlowBudget::FromDescriptorLimit() {
    rlimit limit{};
    // Stays in force when the limit cannot be read.
    std::size_t descriptors = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        descriptors = static_cast<std::size_t>(limit.rlim_cur);
    else if (limit.rlim_cur == RLIM_INFINITY)
        descriptors = 2 * kMaxTotal + kReserved;
    std::size_t most = kMaxTotal;
    if (const char* bound = std::getenv("VEYRA_MAX_FLOWS"); bound != nullptr && *bound != '\0') {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(bound, &end, 10);
        // Only a positive number filling the whole string counts: "100x" is ignored, while "10"
        // becomes 64. The lower bound also keeps the clamp below valid, as its upper end may not
        // fall under kMinTotal.
        if (end != nullptr && *end == '\0' && value > 0) most = std::clamp<std::size_t>(value, kMinTotal, kMaxTotal);
    }
    Limits limits;
    // Each flow needs two descriptors: 4000 beyond the reserve give 2000 flows, and 500 per
    // account.
    limits.total =
        std::clamp<std::size_t>(descriptors > kReserved ? (descriptors - kReserved) / 2 : kMinTotal, kMinTotal, most);
    // One account never takes more than a quarter, however few others hold flows.
    limits.perUser = std::max<std::size_t>(limits.total / 4, 16);
    return limits;
}

// Returns the soft limit in force afterwards, 0 if it cannot be read, or the wanted value when
// unlimited. It never lowers a limit. With soft 1024, hard 4096 and 65536 wanted, an unprivileged
// process ends at 4096.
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

// Returns null when refused. Flows without a uid share the key -1, which no 32-bit uid can equal.
std::shared_ptr<void> FlowBudget::Acquire(std::optional<uint32_t> uid) {
    const int64_t key = uid ? static_cast<int64_t>(*uid) : -1;
    // Asked before the lock: the check may read the console session.
    const std::optional<Pool> own = !uid                    ? std::nullopt
                                    : *uid == 0             ? std::optional<Pool>(kRootPlaces)
                                    : m_isConsoleUser(*uid) ? std::optional<Pool>(kConsolePlaces)
                                                            : std::nullopt;
    Pool pool = kShared;
    {
        std::lock_guard lock(m_mutex);
        // Once their kept places are used up, root and the console user compete in the shared pool
        // like everyone else. Kept places do not count towards perUser.
        if (own && m_kept[*own] < m_reserved && m_total < m_limits.total) {
            pool = *own;
            ++m_kept[pool];
        } else {
            // Less than half of what the others leave free: the next account always finds some.
            const auto found = m_shared.find(key);
            const std::size_t mine = found == m_shared.end() ? 0 : found->second;
            // What this account holds plus what is free. With 100 shared places a lone account
            // gets 50; the next then sees 50 left and gets 25. Rounding up lets a single remaining
            // place still be taken.
            const std::size_t left = m_sharedPlaces - (m_sharedInUse - mine);
            if (m_total >= m_limits.total || m_sharedInUse >= m_sharedPlaces || mine >= m_limits.perUser ||
                mine >= (left + 1) / 2) {
                ++m_refused;
                return nullptr;
            }
            ++m_shared[key];
            ++m_sharedInUse;
        }
        ++m_perUser[key];
        ++m_total;
    }
    // Weak, so a token neither keeps the budget alive nor touches it once it is gone.
    std::weak_ptr<FlowBudget> weak = shared_from_this();
    // The token's deleter gives the place back to where it came from.
    return std::shared_ptr<void>(new char(0), [weak, key, pool](void* token) {
        delete static_cast<char*>(token);
        if (auto budget = weak.lock()) budget->Release(key, pool);
    });
}

// Key and pool are those recorded by Acquire, so a change of console user in between does not
// upset the counts. Entries that reach zero are erased, which keeps the maps to accounts with live
// flows.
void FlowBudget::Release(int64_t key, Pool pool) {
    std::lock_guard lock(m_mutex);
    if (m_total > 0) --m_total;
    if (pool == kShared) {
        if (m_sharedInUse > 0) --m_sharedInUse;
        auto found = m_shared.find(key);
        if (found != m_shared.end() && --found->second == 0) m_shared.erase(found);
    } else if (m_kept[pool] > 0) {
        --m_kept[pool];
    }
    auto found = m_perUser.find(key);
    if (found != m_perUser.end() && --found->second == 0) m_perUser.erase(found);
}

std::size_t FlowBudget::InUse() {
    std::lock_guard lock(m_mutex);
    return m_total;
}

// Counts kept and shared places together; no uid asks for the flows whose account is unknown.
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
