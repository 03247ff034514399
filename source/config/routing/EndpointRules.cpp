/*
 * Keeps the router's address and endpoint lists in tries under one common lock and answers which
 * rules cover an address. For IPv4, AddressBits tries a table of remembered answers, then a
 * flattened range table, and walks the tries when that table is stale. A generation number ties
 * both tables to the state of the six lists they cover, so answers from before a change are not
 * reused. Methods ending in Unlocked, and ClearRemembered, expect the caller to hold the lock.
 */
#include "config/routing/EndpointRules.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "config/routing/TraceText.h"
#include "logging/TraceLog.h"

namespace veyra::config {

using util::IP::IpAddr_t;

namespace {

// The key must pair port and prefix as the matching add does: port 0 with a prefix for networks, a
// port with prefix 0 for endpoints. Otherwise it names a different entry.
bool RemoveKey(IpEndpointTrie& trie, const IpAddr_t& address, uint16_t port, uint16_t prefix) {
    const IpEndpoint key(address, port, prefix);
    return trie.Remove(key);
}

}  // namespace

// The lists given m_generation are exactly the six that AddressBits reports. A list added to those
// bits needs it too, or remembered answers would outlive a change of that list.
EndpointRules::EndpointRules()
    : m_remembered(std::make_unique<std::atomic<uint64_t>[]>(kRememberedSlots)),
      m_alwaysTunnel(m_lock, m_generation),
      m_mark(m_lock, m_generation),
      m_localSegments(m_lock, m_generation),
      m_netBypass(m_lock, m_generation),
      m_serviceBypass(m_lock),
      m_pidBypass(m_lock),
      m_knownProxies(m_lock),
      m_discoveredProxies(m_lock),
      m_inboundIntercept(m_lock),
      m_serviceInternal(m_lock, m_generation),
      m_trafficCounters(m_lock),
      m_ipIntercept(m_lock, m_generation) {
    for (uint32_t i = 0; i < kRememberedSlots; ++i) m_remembered[i].store(0, std::memory_order_relaxed);
    // The generation keeps a raw pointer to this object for the callback, so the object has to
    // stay at one address.
    m_generation.onWrap = &EndpointRules::ClearRemembered;
    m_generation.wrapContext = this;
}

// A slot stores just the low 24 bits of the generation, so after a wrap an old slot could match a
// new generation by chance. Emptying the slots rules that out.
void EndpointRules::ClearRemembered(void* self) noexcept {
    auto* rules = static_cast<EndpointRules*>(self);
    for (uint32_t i = 0; i < kRememberedSlots; ++i) rules->m_remembered[i].store(0, std::memory_order_relaxed);
    // Called under the exclusive lock: the table can never be taken for a later generation's.
    rules->m_v4Table.generation = 0;
}

// Needs a filled table, since slices and starts are read without a bounds check. With ranges
// starting at 0, 10 and 20 in one slice and address 15, count goes from 3 to 2 to 1: the step to
// 10 is taken, the one to 20 is not, and the bits of the range at 10 are returned.
uint32_t EndpointRules::V4RangeTable::Find(uint32_t address) const noexcept {
    // The last range starting at or below the address, by a search without branches among the
    // ranges of the address's slice.
    const uint32_t slice = address >> (32 - kSliceBits);
    const uint32_t first = slices[slice];
    const uint32_t* base = starts.data() + first;
    // The range in force at the start of the next slice is included, because the slice's last
    // range may be that one; count is therefore at least 1.
    std::size_t count = slices[slice + 1] - first + 1;
    while (count > 1) {
        const std::size_t half = count / 2;
        base = base[half] <= address ? base + half : base;
        count -= half;
    }
    return bits[static_cast<std::size_t>(base - starts.data())];
}

// Copies the entries out under the shared lock, so the caller can walk the result without holding
// it.
std::vector<EndpointRules::ListEntry> EndpointRules::Entries(List list) const {
    std::vector<ListEntry> entries;
    const IpEndpointTrie& trie = Trie(list);
    SharedHold hold(trie.Lock());
    trie.ForEach([&](const IpEndpoint& node) { entries.push_back({node.Key(), node.PrefixLength(), node.Port()}); });
    return entries;
}

void EndpointRules::RebuildV4TableUnlocked() const {
    const std::pair<List, uint32_t> lists[] = {
        {eServiceInternalList, kServiceInternal}, {eAlwaysTunnelList, kAlwaysTunnel}, {eMarkList, kMark},
        {eLocalSegmentList, kLocalSegment},       {eNetBypassList, kNetBypass},       {eIpInterceptList, kIpIntercept}};
    // Each rule opens its bit at its first address and closes it after its last; a range's bits
    // are those with more openings than closings so far.
    struct Edge {
        uint64_t at;
        uint8_t list;
        int8_t step;
    };
    std::vector<Edge> edges;
    for (uint8_t index = 0; index < std::size(lists); ++index) {
        Trie(lists[index].first).ForEach([&](const IpEndpoint& node) {
            // A look-up probes with port 0: a rule with a port never matches it.
            if (node.Version() != 4 || node.Port() != 0) return;
            const uint32_t prefix = node.PrefixLength() > 32 ? 32u : node.PrefixLength();
            const uint64_t size = uint64_t{1} << (32 - prefix);
            const uint64_t first = prefix == 0 ? 0 : node.Key().w[0] & (~0u << (32 - prefix));
            edges.push_back({first, index, 1});
            edges.push_back({first + size, index, -1});
        });
    }
    std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.at < b.at; });
    V4RangeTable table;
    // A range without rules at address 0 comes first, so each address has a range starting at or
    // below it.
    table.starts.push_back(0);
    table.bits.push_back(0);
    std::array<uint32_t, std::size(lists)> open{};
    for (std::size_t i = 0; i < edges.size();) {
        const uint64_t at = edges[i].at;
        // All edges at one address are summed before the counts are read, so their order among
        // themselves does not matter. Counts, not flags, keep a bit set while overlapping rules of
        // one list are still open.
        for (; i < edges.size() && edges[i].at == at; ++i) open[edges[i].list] += edges[i].step;
        if (at > 0xFFFFFFFFull) break;
        uint32_t bits = 0;
        for (std::size_t list = 0; list < open.size(); ++list)
            if (open[list] != 0) bits |= lists[list].second;
        // An edge that changes no bit, such as a /16 opening inside a /8 of the same list, starts
        // no new range.
        if (bits == table.bits.back()) continue;
        if (table.starts.back() == at) {
            table.bits.back() = static_cast<uint8_t>(bits);
            // Merged with the range before it when they now carry the same bits.
            if (table.starts.size() > 1 && table.bits[table.bits.size() - 2] == bits) {
                table.starts.pop_back();
                table.bits.pop_back();
            }
        } else {
            table.starts.push_back(static_cast<uint32_t>(at));
            table.bits.push_back(static_cast<uint8_t>(bits));
        }
    }
    // Each slice stores the index of the last range starting at or below its first address. The
    // one extra entry stands for 2^32 and gives the last range, so Find can read slice + 1 even
    // for the highest slice.
    table.slices.resize((std::size_t{1} << V4RangeTable::kSliceBits) + 1);
    for (std::size_t slice = 0; slice < table.slices.size(); ++slice) {
        const uint64_t at = uint64_t{slice} << (32 - V4RangeTable::kSliceBits);
        const auto after = std::upper_bound(table.starts.begin(), table.starts.end(), at,
                                            [](uint64_t value, uint32_t start) { return value < start; });
        table.slices[slice] = static_cast<uint32_t>(after - table.starts.begin() - 1);
    }
    // Read under the same exclusive hold as the lists, so the number belongs to the very entries
    // the table was built from.
    table.generation = m_generation.value.load(std::memory_order_acquire);
    m_v4Table = std::move(table);
}

// The slow path, used for addresses other than IPv4 and while the range table is stale: one trie
// look-up per list, with port 0.
uint32_t EndpointRules::AddressBitsUnlocked(const IpKey& key) const noexcept {
    uint32_t bits = 0;
    if (HasUnlocked(eServiceInternalList, key, 0)) bits |= kServiceInternal;
    if (HasUnlocked(eAlwaysTunnelList, key, 0)) bits |= kAlwaysTunnel;
    if (HasUnlocked(eMarkList, key, 0)) bits |= kMark;
    if (HasUnlocked(eLocalSegmentList, key, 0)) bits |= kLocalSegment;
    if (HasUnlocked(eNetBypassList, key, 0)) bits |= kNetBypass;
    if (HasUnlocked(eIpInterceptList, key, 0)) bits |= kIpIntercept;
    return bits;
}

uint32_t EndpointRules::AddressBits(const IpKey& key) const noexcept {
    if (key.version != 4) {
        SharedHold hold(m_lock);
        return AddressBitsUnlocked(key);
    }
    const uint32_t address = key.w[0];
    // The top bits of the product choose the slot. Addresses that share a slot overwrite each
    // other, which costs a new look-up but gives no wrong answer, as the slot holds the full
    // address.
    std::atomic<uint64_t>& slot = m_remembered[(address * 2654435761u) >> (32 - kRememberedBits)];
    const uint64_t generation = m_generation.value.load(std::memory_order_acquire) & 0xFFFFFFu;
    const uint64_t seen = slot.load(std::memory_order_acquire);
    if ((seen >> 32) == address && ((seen >> 8) & 0xFFFFFFu) == generation) return static_cast<uint32_t>(seen & 0xFF);
    uint32_t bits = 0;
    {
        SharedHold hold(m_lock);
        // The generation cannot change while the lock is shared.
        const uint32_t now = m_generation.value.load(std::memory_order_acquire);
        const uint64_t current = now & 0xFFFFFFu;
        const bool tableCurrent = m_v4Table.generation == now;
        bits = tableCurrent ? m_v4Table.Find(address) : AddressBitsUnlocked(key);
        slot.store((uint64_t{address} << 32) | (current << 8) | bits, std::memory_order_release);
        // Rebuilding costs far more than one look-up, so it waits until kRebuildAfterLookups
        // look-ups have found the table stale. The count runs on across generations and is reset
        // by a rebuild.
        if (tableCurrent || m_staleTableLookups.fetch_add(1, std::memory_order_relaxed) + 1 < kRebuildAfterLookups)
            return bits;
    }
    ExclusiveHold hold(m_lock);
    // Checked again because the lock was free between the two holds, and another thread may have
    // rebuilt the table meanwhile.
    if (m_v4Table.generation != m_generation.value.load(std::memory_order_acquire)) {
        RebuildV4TableUnlocked();
        m_staleTableLookups.store(0, std::memory_order_relaxed);
    }
    return bits;
}

// An entry alone is not enough: one stored with bypass false is found and still answers false. The
// cast relies on this trie holding PidIpEndPoint nodes, as AddPidBypass inserts.
bool EndpointRules::PidBypassUnlocked(const IpKey& key, uint16_t port) const noexcept {
    if (m_pidBypass.Count() == 0 || key.version == 0) return false;
    const IpEndpoint probe(key, port, key.FullLength());
    const IpEndpoint* found = m_pidBypass.Find(probe, 0);
    return found && static_cast<const PidIpEndPoint*>(found)->bypass != 0;
}

// Adding an endpoint again keeps the node already in the trie and overwrites its flag, so a later
// AddPidBypass with false turns the bypass off. The new node is owned here and deleted.
void PidEndpointTrie::OnDuplicate(IpEndpoint* newNode, IpEndpoint* existing) {
    static_cast<PidIpEndPoint*>(existing)->bypass = static_cast<PidIpEndPoint*>(newNode)->bypass;
    delete newNode;
}

void EndpointRules::AddAlwaysTunnelIp(const IpAddr_t& address, uint16_t prefix) {
    VEYRA_TRACE(7, "Adding always tunnel ip %s/%u", AddressText(address).c_str(), static_cast<unsigned>(prefix));
    m_alwaysTunnel.Insert(new IpEndpoint(address, 0, prefix), 0);
}
bool EndpointRules::IsAlwaysTunnelIp(const IpAddr_t& address) const { return IsAlwaysTunnelIp(IpKey::From(address)); }

void EndpointRules::AddMarkIpAddr(const IpAddr_t& address, uint16_t prefix) {
    VEYRA_TRACE(7, "Adding mark ip %s/%u", AddressText(address).c_str(), static_cast<unsigned>(prefix));
    m_mark.Insert(new IpEndpoint(address, 0, prefix), 0);
}
bool EndpointRules::IsMarkIp(const IpAddr_t& address) const { return IsMarkIp(IpKey::From(address)); }

void EndpointRules::AddLocalSegment(const IpAddr_t& address, uint16_t prefix) {
    VEYRA_TRACE(7, "Adding local ip %s/%u", AddressText(address).c_str(), static_cast<unsigned>(prefix));
    m_localSegments.Insert(new IpEndpoint(address, 0, prefix), 0);
}
bool EndpointRules::IsLocalSegment(const IpAddr_t& address) const { return IsLocalSegment(IpKey::From(address)); }

void EndpointRules::AddNetBypass(const IpAddr_t& address, uint16_t prefix) {
    VEYRA_TRACE(7, "Adding net bypass %s/%u", AddressText(address).c_str(), static_cast<unsigned>(prefix));
    m_netBypass.Insert(new IpEndpoint(address, 0, prefix), 0);
}
bool EndpointRules::RemoveNetBypass(const IpAddr_t& address, uint16_t prefix) {
    const bool removed = RemoveKey(m_netBypass, address, 0, prefix);
    if (removed) {
        VEYRA_TRACE(7, "Net bypass %s was removed from bypass list",
                    (AddressText(address) + "/" + std::to_string(prefix)).c_str());
    }
    return removed;
}
bool EndpointRules::IsNetBypass(const IpAddr_t& address) const { return IsNetBypass(IpKey::From(address)); }

void EndpointRules::AddServiceBypass(const IpAddr_t& address, uint16_t srcPort) {
    VEYRA_TRACE(7, "Adding service bypass, ip:srcPort = %s", EndpointText(address, srcPort).c_str());
    m_serviceBypass.Insert(new IpEndpoint(address, srcPort, 0), 0);
}
bool EndpointRules::RemoveServiceBypass(const IpAddr_t& address, uint16_t srcPort) {
    VEYRA_TRACE(7, "Deleting service bypass %s", EndpointText(address, srcPort).c_str());
    const bool removed = RemoveKey(m_serviceBypass, address, srcPort, 0);
    if (!removed)
        VEYRA_TRACE(7, "Service bypass %s was not in the bypass list", EndpointText(address, srcPort).c_str());
    return removed;
}
bool EndpointRules::IsServiceBypass(const IpAddr_t& address, uint16_t srcPort) const {
    return IsServiceBypass(IpKey::From(address), srcPort);
}

void EndpointRules::AddPidBypass(const IpAddr_t& address, uint16_t port, bool bypass) {
    VEYRA_TRACE(7, "Adding Pid bypass, ip:srcPort = %s", EndpointText(address, port).c_str());
    m_pidBypass.Insert(new PidIpEndPoint(address, port, bypass), 0);
}
bool EndpointRules::RemovePidBypass(const IpAddr_t& address, uint16_t port) {
    VEYRA_TRACE(7, "Deleting pid bypass %s", EndpointText(address, port).c_str());
    const bool removed = RemoveKey(m_pidBypass, address, port, 0);
    if (!removed) VEYRA_TRACE(7, "Pid bypass %s was not in the bypass list", EndpointText(address, port).c_str());
    return removed;
}
bool EndpointRules::IsPidEndpointBypass(const IpAddr_t& address, uint16_t port) const {
    return IsPidEndpointBypass(IpKey::From(address), port);
}
// Takes the lock itself; code that already holds it calls PidBypassUnlocked.
bool EndpointRules::IsPidEndpointBypass(const IpKey& key, uint16_t port) const noexcept {
    SharedHold hold(m_lock);
    return PidBypassUnlocked(key, port);
}

// Replaces the known proxies despite its name; discovered ones stay. An incomplete record at the
// end is ignored, and an empty buffer leaves the list empty.
void EndpointRules::AddKnownProxies(const util::AutoBuffer& records) {
    std::vector<RuleEntry> proxies;
    for (uint32_t offset = 0; records.HasRoom(offset, kProxyRecordSize); offset += kProxyRecordSize) {
        const IpAddr_t address = records.DeserializeIpAddr(offset);
        // The port follows the 17-byte address field.
        const uint16_t port = records.Get16bitField(offset + 17, true);
        VEYRA_TRACE(7, "Adding known proxies, ip:port = %s", EndpointText(address, port).c_str());
        proxies.push_back({address, 0, port});
    }
    // The new proxies replace the old in one step: a proxy of both is known throughout.
    ReplaceList(eKnownProxyList, proxies);
}
void EndpointRules::AddDiscoveredProxy(const IpAddr_t& address, uint16_t port) {
    m_discoveredProxies.Insert(new IpEndpoint(address, port, 0), 0);
}
bool EndpointRules::IsKnownProxy(const IpAddr_t& address, uint16_t port) const {
    return IsKnownProxy(IpKey::From(address), port);
}
// A proxy may come from either list, but a mark rule covering its address overrides both.
bool EndpointRules::IsKnownProxy(const IpKey& key, uint16_t port) const noexcept {
    if (!Contains(m_knownProxies, key, port) && !Contains(m_discoveredProxies, key, port)) return false;
    return !IsMarkIp(key);
}

void EndpointRules::AddInboundIntercept(const IpAddr_t& address, uint16_t port) {
    VEYRA_TRACE(7, "Adding inbound intercept, ip:srcPort = %s", EndpointText(address, port).c_str());
    m_inboundIntercept.Insert(new IpEndpoint(address, port, 0), 0);
}
bool EndpointRules::RemoveInboundIntercept(const IpAddr_t& address, uint16_t port) {
    const bool removed = RemoveKey(m_inboundIntercept, address, port, 0);
    if (removed) {
        VEYRA_TRACE(7, "Deleted Inbound Intercept %s", EndpointText(address, port).c_str());
    } else {
        VEYRA_TRACE(7, "%s was not an Inbound Intercept", EndpointText(address, port).c_str());
    }
    return removed;
}
bool EndpointRules::IsInboundIntercept(const IpAddr_t& address, uint16_t port) const {
    return IsInboundIntercept(IpKey::From(address), port);
}

void EndpointRules::AddVeyrInternalAddr(const IpAddr_t& address) {
    VEYRA_TRACE(7, "Adding VeyrInternal %s", AddressText(address).c_str());
    m_serviceInternal.Insert(new IpEndpoint(address, 0, 0), 0);
}
bool EndpointRules::IsVeyrInternalAddr(const IpAddr_t& address) const {
    return IsVeyrInternalAddr(IpKey::From(address));
}

void EndpointRules::AddTrafficCounter(const IpAddr_t& address, uint16_t port) {
    m_trafficCounters.Insert(new TrafficCounter(address, port), 0);
}
// RemoveEntry detaches the node and hands it over, so the totals can be read and the node deleted
// after the lock is released. AddTraffic finds and updates counters under the same exclusive lock,
// so none can still be writing to it.
bool EndpointRules::RemoveTrafficCounter(const IpAddr_t& address, uint16_t port, uint64_t& outbound,
                                         uint64_t& inbound) {
    const IpEndpoint key(address, port, 0);
    IpEndpoint* removed = nullptr;
    {
        ExclusiveHold hold(m_trafficCounters.Lock());
        removed = m_trafficCounters.RemoveEntry(key);
    }
    if (!removed) {
        VEYRA_TRACE(7, "Connection to %s was not traffic counted", EndpointText(address, port).c_str());
        outbound = 0;
        inbound = 0;
        return false;
    }
    const auto* counter = static_cast<TrafficCounter*>(removed);
    outbound = counter->outbound;
    inbound = counter->inbound;
    delete removed;
    VEYRA_TRACE(7, "Removing traffic counter %s, outbound %llu bytes, inbound %llu bytes",
                EndpointText(address, port).c_str(), static_cast<unsigned long long>(outbound),
                static_cast<unsigned long long>(inbound));
    return true;
}
// Traffic for an endpoint without a counter is dropped, so AddTrafficCounter has to come first.
// The exclusive hold keeps the node alive and both sums in step: 100 and 40 followed by 50 and 0
// give 150 and 40.
void EndpointRules::AddTraffic(const IpAddr_t& address, uint16_t port, uint64_t outbound, uint64_t inbound) {
    const IpEndpoint key(address, port, 0);
    ExclusiveHold hold(m_trafficCounters.Lock());
    IpEndpoint* found = m_trafficCounters.Find(key, 0);
    if (!found) return;
    auto* counter = static_cast<TrafficCounter*>(found);
    counter->outbound += outbound;
    counter->inbound += inbound;
}

void EndpointRules::AddIPIntercept(const IpAddr_t& address, uint16_t prefix) {
    VEYRA_TRACE(7, "Adding ip intercept %s/%u", AddressText(address).c_str(), static_cast<unsigned>(prefix));
    m_ipIntercept.Insert(new IpEndpoint(address, 0, prefix), 0);
}
bool EndpointRules::RemoveIPIntercept(const IpAddr_t& address, uint16_t prefix) {
    const bool removed = RemoveKey(m_ipIntercept, address, 0, prefix);
    if (removed) {
        VEYRA_TRACE(7, "IP %s was removed from selective intercept list",
                    (AddressText(address) + "/" + std::to_string(prefix)).c_str());
    }
    return removed;
}
bool EndpointRules::IsIPIntercept(const IpAddr_t& address) const { return IsIPIntercept(IpKey::From(address)); }

// An empty vector empties the list. The staged nodes are plain IpEndpoint objects, so the pid
// bypass and traffic counter lists, whose readers cast to their own node types, must not be filled
// this way.
void EndpointRules::ReplaceList(List list, const std::vector<RuleEntry>& entries) {
    VEYRA_TRACE(7, "Replacing rule list %d with %zu entries", static_cast<int>(list), entries.size());
    // Filled under a lock of its own, then swapped in under the lists' lock.
    IpEndpointTrie staged;
    for (const RuleEntry& entry : entries) staged.Insert(new IpEndpoint(entry.address, entry.port, entry.prefix), 0);
    Trie(list).TakeEntries(staged);
}

// Inbound intercepts and traffic counters are kept. The lists are emptied one after another with
// no hold around them all, so a concurrent look-up can find some cleared and others still filled.
void EndpointRules::ClearAll() {
    m_alwaysTunnel.Clear();
    m_netBypass.Clear();
    m_serviceBypass.Clear();
    m_pidBypass.Clear();
    m_knownProxies.Clear();
    m_discoveredProxies.Clear();
    m_serviceInternal.Clear();
    m_mark.Clear();
    m_localSegments.Clear();
    m_ipIntercept.Clear();
}

}  // namespace veyra::config
