#pragma once
// How many intercepted flows the proxy relays at once: in all, and per owning account (flows whose
// owner is unknown share one account). A flow holds its place through a token; the place is free
// again when the token goes.
//
// Root and the console user each keep places of their own that no other account can take. The
// other places are shared: an account takes a new one only while it holds less than half of what
// the other accounts leave free (and less than its bound), so the share of each account shrinks as
// more accounts hold flows and some places always stay free for the next account. Root and the
// console user, once their own places are taken, share the others in the same way.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace veyra::provider {

class FlowBudget : public std::enable_shared_from_this<FlowBudget> {
public:
    struct Limits {
        Limits() = default;
        Limits(std::size_t total_, std::size_t perUser_, std::optional<std::size_t> reserved_ = std::nullopt)
            : total(total_), perUser(perUser_), reserved(reserved_) {}
        std::size_t total = 4096;
        // The most one account holds of the shared places.
        std::size_t perUser = 1024;
        // Places root keeps, and places the console user keeps (each, within the total); without a
        // value, a sixteenth of the total (at least 4).
        std::optional<std::size_t> reserved;
    };
    // Whether the uid is the console user's; asked for each new flow, so it should answer quickly.
    using ConsoleUserCheck = std::function<bool(uint32_t uid)>;

    // Without a check, the console session's user (read again at most once a second).
    static std::shared_ptr<FlowBudget> Create(Limits limits, ConsoleUserCheck isConsoleUser = {});
    // The limits that fit under the process's descriptor limit (two descriptors a flow, with room
    // for the agent's own sockets and files); VEYRA_MAX_FLOWS, when set, bounds the total further.
    static Limits FromDescriptorLimit();
    // Raises the process's descriptor limit to wanted (within the hard limit, which a privileged
    // process raises too); the limit in force afterwards.
    static std::size_t RaiseDescriptorLimit(std::size_t wanted);

    // A place for a flow of uid (none: owner unknown); null when no place is left to it.
    std::shared_ptr<void> Acquire(std::optional<uint32_t> uid);
    std::size_t InUse();
    std::size_t InUse(std::optional<uint32_t> uid);
    uint64_t Refused();
    const Limits& GetLimits() const { return m_limits; }
    // The places root keeps, and the console user keeps.
    std::size_t Reserved() const { return m_reserved; }

private:
    // Where a place was taken from: root's own places, the console user's, or the shared ones.
    enum Pool { kRootPlaces = 0, kConsolePlaces = 1, kShared = 2 };

    FlowBudget(Limits limits, ConsoleUserCheck isConsoleUser);
    void Release(int64_t key, Pool pool);

    Limits m_limits;
    std::size_t m_reserved;
    std::size_t m_sharedPlaces;  // the total less root's and the console user's own places
    ConsoleUserCheck m_isConsoleUser;
    std::mutex m_mutex;
    std::size_t m_total = 0;
    std::size_t m_kept[2] = {0, 0};            // root's and the console user's own places in use
    std::size_t m_sharedInUse = 0;             // shared places in use
    std::map<int64_t, std::size_t> m_perUser;  // all places of each uid, or -1 for unknown owners
    std::map<int64_t, std::size_t> m_shared;   // the shared places of each
    uint64_t m_refused = 0;
};

}  // namespace veyra::provider
