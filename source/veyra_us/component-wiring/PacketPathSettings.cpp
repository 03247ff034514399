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
      m_keys(cachedKeys.begin(), cachedKeys.end()),
      m_maxAge(maxAge),
      m_clock(clock ? std::move(clock) : Clock(CoarseNow)),
      m_changes(changes) {
    auto empty = std::make_shared<Snapshot>();
    empty->taken = m_clock();
    empty->changes = Changes();
    Publish(std::move(empty));
}

const PacketPathSettings::Snapshot& PacketPathSettings::Current(uint64_t* generation) const {
    thread_local ThreadCache cache;
    const uint64_t current = m_generation.load(std::memory_order_acquire);
    for (const auto& slot : cache.slots)
        if (slot.generation == current) {
            if (generation) *generation = current;
            return *slot.snapshot;
        }
    auto& slot = cache.slots[cache.next++ % cache.slots.size()];
    std::shared_ptr<const Snapshot> previous;
    {
        std::lock_guard lock(m_publishLock);
        previous = std::exchange(slot.snapshot, m_snapshot);
        slot.generation = m_generation.load(std::memory_order_relaxed);
    }
    if (generation) *generation = slot.generation;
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

const PacketPathSettings::Answered* PacketPathSettings::Snapshot::Find(Kind kind, const std::string& key,
                                                                       const std::string& defaultText) const noexcept {
    for (const Answered& answer : answers) {
        const auto& [askedKind, askedKey, askedDefault] = answer.ask;
        if (askedKind == kind && askedKey.size() == key.size() && askedDefault.size() == defaultText.size() &&
            askedKey == key && askedDefault == defaultText)
            return &answer;
    }
    return nullptr;
}

void PacketPathSettings::Snapshot::Add(const Ask& ask, std::string text) {
    Answered answer{ask, std::move(text)};
    switch (std::get<0>(ask)) {
        case Kind::eU32:
            answer.u32 = static_cast<uint32_t>(std::stoul(answer.text));
            break;
        case Kind::eBool:
            answer.flag = answer.text == kTrue;
            break;
        case Kind::eString:
            break;
    }
    answers.push_back(std::move(answer));
}

bool PacketPathSettings::IsCached(const std::string& key) const noexcept {
    for (const std::string& cached : m_keys)
        if (cached.size() == key.size() && cached == key) return true;
    return false;
}

std::shared_ptr<const PacketPathSettings::Snapshot> PacketPathSettings::Retake(
    const std::shared_ptr<const Snapshot>& old, const Ask* added) {
    auto fresh = std::make_shared<Snapshot>();
    fresh->taken = m_clock();
    // Counted before the values are read: a change made while they are read makes it stale at once.
    fresh->changes = Changes();
    fresh->answers.reserve(old->answers.size() + (added ? 1 : 0));
    for (const Answered& answer : old->answers) fresh->Add(answer.ask, Resolve(answer.ask));
    if (added) fresh->Add(*added, Resolve(*added));
    std::shared_ptr<const Snapshot> result = fresh;
    Publish(std::move(fresh));
    return result;
}

// The answer to the question; scratch holds one made outside a snapshot (which only a question
// the settings underneath answer while no snapshot holds it needs).
const PacketPathSettings::Answered& PacketPathSettings::Answer(Kind kind, const std::string& key,
                                                               const std::string& defaultText, Answered& scratch) {
    std::optional<Answered> previous;
    {
        // The packet path: no lock, no file, no string made, while the snapshot is fresh. The
        // snapshot a thread keeps lives until that thread reads another (see ThreadCache).
        const Snapshot& snapshot = Current();
        const Answered* found = snapshot.Find(kind, key, defaultText);
        const bool stale = m_invalid.load(std::memory_order_relaxed) || Stale(snapshot);
        if (found != nullptr) {
            if (!stale) return *found;
            previous = *found;
        }
    }
    // One caller takes the snapshot again; the others answer from the old one and never wait. A
    // question not asked before waits for the caller at it, then is added to the snapshot.
    std::unique_lock refresh(m_refreshLock, std::try_to_lock);
    if (!refresh.owns_lock()) {
        if (previous) return scratch = std::move(*previous);
        refresh.lock();
    }
    const Ask ask{kind, key, defaultText};
    auto current = Published();
    const bool missing = current->Find(kind, key, defaultText) == nullptr;
    const bool invalid = m_invalid.exchange(false, std::memory_order_relaxed);
    // Another caller may have taken it again meanwhile.
    if (missing || invalid || Stale(*current)) current = Retake(current, missing ? &ask : nullptr);
    if (const Answered* now = current->Find(kind, key, defaultText)) return scratch = *now;
    Snapshot alone;
    alone.Add(ask, Resolve(ask));
    return scratch = std::move(alone.answers.front());
}

std::string PacketPathSettings::GetString(const std::string& key, const std::string& defaultValue) {
    if (!IsCached(key)) return m_inner->GetString(key, defaultValue);
    Answered scratch;
    return Answer(Kind::eString, key, defaultValue, scratch).text;
}

uint32_t PacketPathSettings::GetU32(const std::string& key, uint32_t defaultValue) {
    if (!IsCached(key)) return m_inner->GetU32(key, defaultValue);
    Answered scratch;
    return Answer(Kind::eU32, key, std::to_string(defaultValue), scratch).u32;
}

bool PacketPathSettings::GetBool(const std::string& key, bool defaultValue) {
    if (!IsCached(key)) return m_inner->GetBool(key, defaultValue);
    Answered scratch;
    return Answer(Kind::eBool, key, defaultValue ? kTrue : kFalse, scratch).flag;
}

bool PacketPathSettings::SkipCertValidationFromRootPreferences() {
    return m_inner->SkipCertValidationFromRootPreferences();
}

uint64_t PacketPathSettings::Generation() {
    uint64_t generation = 0;
    const Snapshot& snapshot = Current(&generation);
    if (!m_invalid.load(std::memory_order_relaxed) && !Stale(snapshot)) return generation;
    // As for a stale answer: one caller takes the snapshot again, the others go on with the old
    // one (and its number) and never wait.
    std::unique_lock refresh(m_refreshLock, std::try_to_lock);
    if (!refresh.owns_lock()) return generation;
    auto current = Published();
    const bool invalid = m_invalid.exchange(false, std::memory_order_relaxed);
    if (invalid || Stale(*current)) (void)Retake(current, nullptr);
    return m_generation.load(std::memory_order_acquire);
}

void PacketPathSettings::Invalidate() { m_invalid.store(true, std::memory_order_relaxed); }

}  // namespace veyra::wiring
