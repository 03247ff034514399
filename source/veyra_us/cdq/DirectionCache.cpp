/*
 * Remembers direct or cloud answers in an ordered map until their expiry on the monotonic ticker.
 * Expired entries have no timer: they are dropped when Lookup or Insert meets their key, or when a
 * full cache makes room, so Size may count stale ones.
 */
#include "veyra_us/cdq/DirectionCache.h"

namespace veyra::cdq {

namespace {
constexpr int64_t kNanosPerSecond = 1'000'000'000;
}

// A capacity of 0 is raised to 1, so MakeRoom finds at least one entry whenever it is called.
DirectionCache::DirectionCache(std::shared_ptr<util::Ticker> ticker, std::size_t maxEntries)
    : m_ticker(std::move(ticker)), m_maxEntries(maxEntries == 0 ? 1 : maxEntries) {}

DirectionCache::Key DirectionCache::MakeKey(const std::string& host, const util::IP::IpAddr_t& server) {
    return {host, util::IP::IpAddrToString(server)};
}

std::optional<bool> DirectionCache::Lookup(const std::string& host, const util::IP::IpAddr_t& server) {
    if (host.empty()) return std::nullopt;
    const auto found = m_entries.find(MakeKey(host, server));
    if (found == m_entries.end()) return std::nullopt;
    // An entry whose expiry equals the current time is already expired.
    if (found->second.expiry <= m_ticker->Now()) {
        m_entries.erase(found);
        return std::nullopt;
    }
    return found->second.direct;
}

bool DirectionCache::Insert(const std::string& host, const util::IP::IpAddr_t& server, uint32_t maxAgeSeconds,
                            bool direct) {
    if (host.empty() || maxAgeSeconds == 0) return false;
    const int64_t now = m_ticker->Now();
    auto key = MakeKey(host, server);
    const auto found = m_entries.find(key);
    if (found != m_entries.end()) {
        // A live entry wins over the new answer; changing its direction takes a Remove first.
        if (found->second.expiry > now) return false;
        m_entries.erase(found);
    }
    // Checked after the key's own expired entry is gone, so renewing it does not push out another
    // host.
    if (m_entries.size() >= m_maxEntries) MakeRoom(now);
    // Widening before the multiplication matters: 300 seconds are 300,000,000,000 ns, beyond 32
    // bits, while even the largest 32-bit age fits in 64.
    DirectionCacheEntry entry{host, now + static_cast<int64_t>(maxAgeSeconds) * kNanosPerSecond, true, direct};
    m_entries.emplace(std::move(key), std::move(entry));
    return true;
}

bool DirectionCache::Remove(const std::string& host, const util::IP::IpAddr_t& server) {
    return m_entries.erase(MakeKey(host, server)) != 0;
}

void DirectionCache::MakeRoom(int64_t now) {
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (it->second.expiry <= now)
            it = m_entries.erase(it);
        else
            ++it;
    }
    if (m_entries.size() < m_maxEntries) return;
    // Nothing had expired far enough to free a slot, so one live entry is sacrificed; on equal
    // expiry the first in key order goes.
    auto soonest = m_entries.begin();
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (it->second.expiry < soonest->second.expiry) soonest = it;
    }
    m_entries.erase(soonest);
}

}  // namespace veyra::cdq
