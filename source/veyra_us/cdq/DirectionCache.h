#pragma once
// The go-direct cache: for a host reached at one server address, whether the cloud said the host
// may go direct (true) or must go to the cloud (false), until the answer's max-age runs out. Keyed
// by host and server address, so a name that a client puts in its SNI or Host header only reuses
// an answer given for that same address. Not locked: the owner's lock guards it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "util/clock_us/Ticker.h"
#include "util/ip_us/IpAddr.h"

namespace veyra::cdq {

struct DirectionCacheEntry {
    std::string host;
    int64_t expiry = 0;  // monotonic nanoseconds
    bool hasExpiry = false;
    bool direct = false;
};

class DirectionCache {
public:
    static constexpr std::size_t kDefaultMaxEntries = 4096;

    explicit DirectionCache(std::shared_ptr<util::Ticker> ticker = util::GetDefaultTicker(),
                            std::size_t maxEntries = kDefaultMaxEntries);

    // The cached direction; an expired entry is removed and counts as absent. An empty host is
    // never cached.
    std::optional<bool> Lookup(const std::string& host, const util::IP::IpAddr_t& server);
    // Stores {host, now + maxAge, direct} unless an unexpired entry for the key exists (then
    // nothing changes). When the cache is full, expired entries go first, then the one closest to
    // expiry. Returns true when the entry was stored.
    bool Insert(const std::string& host, const util::IP::IpAddr_t& server, uint32_t maxAgeSeconds, bool direct);
    bool Remove(const std::string& host, const util::IP::IpAddr_t& server);
    std::size_t Size() const { return m_entries.size(); }

private:
    using Key = std::pair<std::string, std::string>;
    static Key MakeKey(const std::string& host, const util::IP::IpAddr_t& server);
    void MakeRoom(int64_t now);

    std::shared_ptr<util::Ticker> m_ticker;
    std::size_t m_maxEntries;
    std::map<Key, DirectionCacheEntry> m_entries;
};

}  // namespace veyra::cdq
