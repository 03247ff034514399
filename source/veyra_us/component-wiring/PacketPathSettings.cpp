#include "veyra_us/component-wiring/PacketPathSettings.h"

#include <time.h>

#include <array>
#include <optional>
#include <utility>

#include "veyra_us/openvpn-comm_dsk/TunnelDesktopServices.h"

namespace veyra::wiring {

const std::set<std::string>& PacketPathSettings::PacketPathKeys() {
    static const std::set<std::string> keys{"samlSystemBrowser", "samlAuth", "x-assignedUser", "podHost",
                                            openvpn::kPodCheckHostSetting};
    return keys;
}

namespace {
// Generation numbers of snapshots, unique in the process: a thread's copy made for one instance
// never matches another's.
std::atomic<uint64_t> g_nextGeneration{1};
const std::string kTrue = "1";
// The monotonic clock at the resolution of the kernel's tick (a few milliseconds, ample for an age
// of a second): read on every packet, it costs a fraction of the precise clock.
std::chrono::steady_clock::time_point CoarseNow() {
    timespec now{};
    if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) return std::chrono::steady_clock::now();
    return std::chrono::steady_clock::time_point(std::chrono::seconds(now.tv_sec) +
                                                 std::chrono::nanoseconds(now.tv_nsec));
}
const std::string kFalse = "0";
}  // namespace

// The snapshots a thread read last, with their generations: a thread may read several instances
// (one per tunnel); one that reads more than it keeps in turn copies a pointer more often. A
// snapshot a thread keeps lives until the slot is reused or the thread ends.
struct PacketPathSettings::ThreadCache {
    struct Slot {
        uint64_t generation = 0;
        std::shared_ptr<const Snapshot> snapshot;
    };
    std::array<Slot, 4> slots;
    std::size_t next = 0;
};

PacketPathSettings::PacketPathSettings(std::shared_ptr<openvpn::TunnelSettings> inner, std::set<std::string> cachedKeys,
                                       std::chrono::milliseconds maxAge, Clock clock, ChangeCount changes)
    : m_inner(std::move(inner)),
      m_keys(std::move(cachedKeys)),
      m_maxAge(maxAge),
      m_clock(clock ? std::move(clock) : Clock(CoarseNow)),
      m_changes(changes) {
    auto empty = std::make_shared<Snapshot>();
    empty->taken = m_clock();
    empty->changes = Changes();
    Publish(std::move(empty));
}

const PacketPathSettings::Snapshot& PacketPathSettings::Current() const {
    thread_local ThreadCache cache;
    const uint64_t generation = m_generation.load(std::memory_order_acquire);
    for (const auto& slot : cache.slots)
        if (slot.generation == generation) return *slot.snapshot;
    auto& slot = cache.slots[cache.next++ % cache.slots.size()];
    std::shared_ptr<const Snapshot> previous;
    {
        std::lock_guard lock(m_publishLock);
        previous = std::exchange(slot.snapshot, m_snapshot);
        slot.generation = m_generation.load(std::memory_order_relaxed);
    }
    return *slot.snapshot;
}

std::shared_ptr<const PacketPathSettings::Snapshot> PacketPathSettings::Published() const {
    std::lock_guard lock(m_publishLock);
    return m_snapshot;
}

void PacketPathSettings::Publish(std::shared_ptr<const Snapshot> snapshot) {
    const uint64_t generation = g_nextGeneration.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(m_publishLock);
    m_snapshot.swap(snapshot);
    m_generation.store(generation, std::memory_order_release);
}

std::string PacketPathSettings::Resolve(const Ask& ask) {
    const auto& [kind, key, defaultText] = ask;
    switch (kind) {
        case Kind::eString:
            return m_inner->GetString(key, defaultText);
        case Kind::eU32:
            return std::to_string(m_inner->GetU32(key, static_cast<uint32_t>(std::stoul(defaultText))));
        case Kind::eBool:
            return m_inner->GetBool(key, defaultText == kTrue) ? kTrue : kFalse;
    }
    return defaultText;
}

std::shared_ptr<const PacketPathSettings::Snapshot> PacketPathSettings::Retake(
    const std::shared_ptr<const Snapshot>& old, const Ask* added) {
    auto fresh = std::make_shared<Snapshot>();
    fresh->taken = m_clock();
    // Counted before the values are read: a change made while they are read makes it stale at once.
    fresh->changes = Changes();
    for (const auto& [ask, value] : old->answers) fresh->answers.emplace(ask, Resolve(ask));
    if (added) fresh->answers.emplace(*added, Resolve(*added));
    std::shared_ptr<const Snapshot> result = fresh;
    Publish(std::move(fresh));
    return result;
}

std::string PacketPathSettings::Answer(Kind kind, const std::string& key, const std::string& defaultText) {
    const AskView view{kind, key, defaultText};
    std::optional<std::string> previous;
    {
        // The packet path: no lock, no file, while the snapshot is fresh.
        const Snapshot& snapshot = Current();
        const auto found = snapshot.answers.find(view);
        const bool stale = m_invalid.load(std::memory_order_relaxed) || Stale(snapshot);
        if (found != snapshot.answers.end()) {
            if (!stale) return found->second;
            previous = found->second;
        }
    }
    // One caller takes the snapshot again; the others answer from the old one and never wait. A
    // question not asked before waits for the caller at it, then is added to the snapshot.
    std::unique_lock refresh(m_refreshLock, std::try_to_lock);
    if (!refresh.owns_lock()) {
        if (previous) return *previous;
        refresh.lock();
    }
    const Ask ask{kind, key, defaultText};
    auto current = Published();
    const bool missing = current->answers.find(view) == current->answers.end();
    const bool invalid = m_invalid.exchange(false, std::memory_order_relaxed);
    // Another caller may have taken it again meanwhile.
    if (missing || invalid || Stale(*current)) current = Retake(current, missing ? &ask : nullptr);
    const auto now = current->answers.find(view);
    return now != current->answers.end() ? now->second : Resolve(ask);
}

std::string PacketPathSettings::GetString(const std::string& key, const std::string& defaultValue) {
    if (!m_keys.count(key)) return m_inner->GetString(key, defaultValue);
    return Answer(Kind::eString, key, defaultValue);
}

uint32_t PacketPathSettings::GetU32(const std::string& key, uint32_t defaultValue) {
    if (!m_keys.count(key)) return m_inner->GetU32(key, defaultValue);
    return static_cast<uint32_t>(std::stoul(Answer(Kind::eU32, key, std::to_string(defaultValue))));
}

bool PacketPathSettings::GetBool(const std::string& key, bool defaultValue) {
    if (!m_keys.count(key)) return m_inner->GetBool(key, defaultValue);
    return Answer(Kind::eBool, key, defaultValue ? kTrue : kFalse) == kTrue;
}

bool PacketPathSettings::SkipCertValidationFromRootPreferences() {
    return m_inner->SkipCertValidationFromRootPreferences();
}

void PacketPathSettings::Invalidate() { m_invalid.store(true, std::memory_order_relaxed); }

}  // namespace veyra::wiring
