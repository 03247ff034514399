#include "veyra_us/component-wiring/PacketPathSettings.h"

#include <thread>
#include <utility>

#include "veyra_us/openvpn-comm_dsk/TunnelDesktopServices.h"

namespace veyra::wiring {

const std::set<std::string>& PacketPathSettings::PacketPathKeys() {
    static const std::set<std::string> keys{"samlSystemBrowser", "samlAuth", "x-assignedUser", "podHost",
                                            openvpn::kPodCheckHostSetting};
    return keys;
}

PacketPathSettings::PacketPathSettings(std::shared_ptr<openvpn::TunnelSettings> inner, std::set<std::string> cachedKeys,
                                       std::chrono::milliseconds maxAge, Clock clock)
    : m_inner(std::move(inner)),
      m_keys(std::move(cachedKeys)),
      m_maxAge(maxAge),
      m_clock(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {
    auto empty = std::make_shared<Snapshot>();
    empty->taken = m_clock();
    Replace(std::move(empty));
}

std::shared_ptr<const PacketPathSettings::Snapshot> PacketPathSettings::Current() const {
    std::lock_guard lock(m_snapshotLock);
    return m_snapshot;
}

void PacketPathSettings::Replace(std::shared_ptr<const Snapshot> snapshot) {
    std::lock_guard lock(m_snapshotLock);
    m_snapshot.swap(snapshot);
}

std::string PacketPathSettings::Resolve(const Ask& ask) {
    const auto& [kind, key, defaultText] = ask;
    switch (kind) {
        case Kind::eString:
            return m_inner->GetString(key, defaultText);
        case Kind::eU32:
            return std::to_string(m_inner->GetU32(key, static_cast<uint32_t>(std::stoul(defaultText))));
        case Kind::eBool:
            return m_inner->GetBool(key, defaultText == "1") ? "1" : "0";
    }
    return defaultText;
}

void PacketPathSettings::Retake(const std::shared_ptr<const Snapshot>& old, const Ask* added) {
    auto fresh = std::make_shared<Snapshot>();
    fresh->taken = m_clock();
    for (const auto& [ask, value] : old->answers) fresh->answers.emplace(ask, Resolve(ask));
    if (added) fresh->answers.emplace(*added, Resolve(*added));
    Replace(std::move(fresh));
}

std::string PacketPathSettings::Answer(const Ask& ask) {
    std::shared_ptr<const Snapshot> snapshot = Current();
    const auto found = snapshot->answers.find(ask);
    const bool stale = m_invalid.load(std::memory_order_relaxed) || m_clock() - snapshot->taken >= m_maxAge;
    if (found != snapshot->answers.end() && !stale) return found->second;
    // One caller takes the snapshot again; the others answer from the old one (or, for a question
    // not asked before, from the settings underneath).
    bool expected = false;
    if (m_retaking.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        // Another caller may have taken it again meanwhile.
        const auto current = Current();
        const bool missing = current->answers.find(ask) == current->answers.end();
        const bool invalid = m_invalid.exchange(false, std::memory_order_relaxed);
        if (missing || invalid || m_clock() - current->taken >= m_maxAge) Retake(current, missing ? &ask : nullptr);
        m_retaking.store(false, std::memory_order_release);
        const auto latest = Current();
        const auto now = latest->answers.find(ask);
        if (now != latest->answers.end()) return now->second;
    }
    if (found != snapshot->answers.end()) return found->second;
    // A question not asked before, while another caller takes the snapshot: wait for that one.
    while (m_retaking.load(std::memory_order_acquire)) std::this_thread::yield();
    snapshot = Current();
    const auto after = snapshot->answers.find(ask);
    return after != snapshot->answers.end() ? after->second : Resolve(ask);
}

std::string PacketPathSettings::GetString(const std::string& key, const std::string& defaultValue) {
    if (!m_keys.count(key)) return m_inner->GetString(key, defaultValue);
    return Answer({Kind::eString, key, defaultValue});
}

uint32_t PacketPathSettings::GetU32(const std::string& key, uint32_t defaultValue) {
    if (!m_keys.count(key)) return m_inner->GetU32(key, defaultValue);
    return static_cast<uint32_t>(std::stoul(Answer({Kind::eU32, key, std::to_string(defaultValue)})));
}

bool PacketPathSettings::GetBool(const std::string& key, bool defaultValue) {
    if (!m_keys.count(key)) return m_inner->GetBool(key, defaultValue);
    return Answer({Kind::eBool, key, defaultValue ? "1" : "0"}) == "1";
}

bool PacketPathSettings::SkipCertValidationFromRootPreferences() {
    return m_inner->SkipCertValidationFromRootPreferences();
}

void PacketPathSettings::Invalidate() { m_invalid.store(true, std::memory_order_relaxed); }

}  // namespace veyra::wiring
