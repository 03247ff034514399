#pragma once
// The router's rule store: twelve address lists, each a locked trie of its own.

#include <atomic>
#include <cstdint>
#include <vector>

#include "config/routing/IpEndpoint.h"
#include "config/routing/RwLock.h"
#include "config/routing/Trie.h"
#include "util/buffer_us/AutoBuffer.h"
#include "util/ip_us/IpAddr.h"

namespace veyra::config {

// A repeated process endpoint takes the new bypass flag.
class PidEndpointTrie : public IpEndpointTrie {
public:
    using IpEndpointTrie::IpEndpointTrie;

protected:
    void OnDuplicate(IpEndpoint* newNode, IpEndpoint* existing) override;
};

class EndpointRules {
public:
    using IpAddr_t = util::IP::IpAddr_t;

    EndpointRules();

    // The lists, for look-ups made while the caller holds Lock() shared.
    enum List {
        eAlwaysTunnelList,
        eMarkList,
        eLocalSegmentList,
        eNetBypassList,
        eServiceBypassList,
        eKnownProxyList,
        eDiscoveredProxyList,
        eInboundInterceptList,
        eServiceInternalList,
        eIpInterceptList,
    };
    // One lock guards every list, so that a decision looks at several lists under one hold.
    RwLock& Lock() const noexcept { return m_lock; }
    bool HasUnlocked(List list, const IpKey& key, uint16_t port) const noexcept {
        const IpEndpointTrie& trie = Trie(list);
        if (trie.Count() == 0 || key.version == 0 || !trie.MayMatch(key)) return false;
        const IpEndpoint probe(key, port, key.FullLength());
        return trie.Find(probe, 0) != nullptr;
    }
    bool IsEmpty(List list) const noexcept { return Trie(list).Count() == 0; }
    // Every entry of a list (expired ones too), under the list's lock.
    struct ListEntry {
        IpKey key;
        uint16_t prefixLength = 0;
        uint16_t port = 0;
    };
    std::vector<ListEntry> Entries(List list) const;

    // Membership of one address in the address-only lists, as bits.
    enum AddressBit : uint32_t {
        kServiceInternal = 1,
        kAlwaysTunnel = 2,
        kMark = 4,
        kLocalSegment = 8,
        kNetBypass = 16,
        kIpIntercept = 32,
    };
    // The bits for the address. IPv4 results are remembered per address until the next change of
    // any list, so that a repeated destination costs no lock and no walk. A new IPv4 destination is
    // looked up in one flat table of address ranges (each with the bits of every rule covering it)
    // instead of a walk per list; the table is made again once lists have changed and
    // kRebuildAfterLookups look-ups found it out of date (until then they walk the lists).
    uint32_t AddressBits(const IpKey& key) const noexcept;
    static constexpr uint32_t kRebuildAfterLookups = 256;
    // The bypass flag of a process endpoint; the caller holds Lock() shared.
    bool PidBypassUnlocked(const IpKey& key, uint16_t port) const noexcept;
    bool HasPidBypassEntries() const noexcept { return m_pidBypass.Count() != 0; }
    // Size of one known-proxy record: address field and a network-order port.
    static constexpr uint32_t kProxyRecordSize = 19;

    void AddAlwaysTunnelIp(const IpAddr_t& address, uint16_t prefix);
    bool IsAlwaysTunnelIp(const IpAddr_t& address) const;
    bool IsAlwaysTunnelIp(const IpKey& key) const noexcept { return Contains(m_alwaysTunnel, key, 0); }

    void AddMarkIpAddr(const IpAddr_t& address, uint16_t prefix);
    bool IsMarkIp(const IpAddr_t& address) const;
    bool IsMarkIp(const IpKey& key) const noexcept { return Contains(m_mark, key, 0); }

    void AddLocalSegment(const IpAddr_t& address, uint16_t prefix);
    bool IsLocalSegment(const IpAddr_t& address) const;
    bool IsLocalSegment(const IpKey& key) const noexcept { return Contains(m_localSegments, key, 0); }

    void AddNetBypass(const IpAddr_t& address, uint16_t prefix);
    bool RemoveNetBypass(const IpAddr_t& address, uint16_t prefix);
    bool IsNetBypass(const IpAddr_t& address) const;
    bool IsNetBypass(const IpKey& key) const noexcept { return Contains(m_netBypass, key, 0); }

    void AddServiceBypass(const IpAddr_t& address, uint16_t srcPort);
    bool RemoveServiceBypass(const IpAddr_t& address, uint16_t srcPort);
    bool IsServiceBypass(const IpAddr_t& address, uint16_t srcPort) const;
    bool IsServiceBypass(const IpKey& key, uint16_t srcPort) const noexcept {
        return Contains(m_serviceBypass, key, srcPort);
    }

    void AddPidBypass(const IpAddr_t& address, uint16_t port, bool bypass);
    bool RemovePidBypass(const IpAddr_t& address, uint16_t port);
    bool IsPidEndpointBypass(const IpAddr_t& address, uint16_t port) const;
    bool IsPidEndpointBypass(const IpKey& key, uint16_t port) const noexcept;

    // Replaces the known proxies with every whole 19-byte record of the buffer.
    void AddKnownProxies(const util::AutoBuffer& records);
    void AddDiscoveredProxy(const IpAddr_t& address, uint16_t port);
    bool IsKnownProxy(const IpAddr_t& address, uint16_t port) const;
    bool IsKnownProxy(const IpKey& key, uint16_t port) const noexcept;

    void AddInboundIntercept(const IpAddr_t& address, uint16_t port);
    bool RemoveInboundIntercept(const IpAddr_t& address, uint16_t port);
    bool IsInboundIntercept(const IpAddr_t& address, uint16_t port) const;
    bool IsInboundIntercept(const IpKey& key, uint16_t port) const noexcept {
        return Contains(m_inboundIntercept, key, port);
    }

    void AddVeyrInternalAddr(const IpAddr_t& address);
    bool IsVeyrInternalAddr(const IpAddr_t& address) const;
    bool IsVeyrInternalAddr(const IpKey& key) const noexcept { return Contains(m_serviceInternal, key, 0); }

    void AddTrafficCounter(const IpAddr_t& address, uint16_t port);
    bool RemoveTrafficCounter(const IpAddr_t& address, uint16_t port, uint64_t& outbound, uint64_t& inbound);
    void AddTraffic(const IpAddr_t& address, uint16_t port, uint64_t outbound, uint64_t inbound);

    void AddIPIntercept(const IpAddr_t& address, uint16_t prefix);
    bool RemoveIPIntercept(const IpAddr_t& address, uint16_t prefix);
    bool IsIPIntercept(const IpAddr_t& address) const;
    bool IsIPIntercept(const IpKey& key) const noexcept { return Contains(m_ipIntercept, key, 0); }

    // One entry of a list replacement.
    struct RuleEntry {
        IpAddr_t address;
        uint16_t prefix = 0;
        uint16_t port = 0;
    };
    // The list holds exactly the entries afterwards (a repeated one once), put in force in one step:
    // a look-up meanwhile finds either the old list or the new one, never a part of either, so an
    // entry of both lists matches throughout.
    void ReplaceList(List list, const std::vector<RuleEntry>& entries);

    // Clears every list but the inbound intercepts and the traffic counters.
    void ClearAll();
    void ClearAlwaysTunnel() { m_alwaysTunnel.Clear(); }
    void ClearMarkIpAddrs() { m_mark.Clear(); }
    void ClearLocalSegments() { m_localSegments.Clear(); }
    void ClearNetBypass() { m_netBypass.Clear(); }
    void ClearIPIntercept() { m_ipIntercept.Clear(); }

    // Entry counts, for tests and diagnostics.
    uint32_t NetBypassCount() const { return m_netBypass.Count(); }
    uint32_t KnownProxyCount() const { return m_knownProxies.Count(); }

private:
    const IpEndpointTrie& Trie(List list) const noexcept {
        switch (list) {
            case eAlwaysTunnelList:
                return m_alwaysTunnel;
            case eMarkList:
                return m_mark;
            case eLocalSegmentList:
                return m_localSegments;
            case eNetBypassList:
                return m_netBypass;
            case eServiceBypassList:
                return m_serviceBypass;
            case eKnownProxyList:
                return m_knownProxies;
            case eDiscoveredProxyList:
                return m_discoveredProxies;
            case eInboundInterceptList:
                return m_inboundIntercept;
            case eServiceInternalList:
                return m_serviceInternal;
            case eIpInterceptList:
                break;
        }
        return m_ipIntercept;
    }
    IpEndpointTrie& Trie(List list) noexcept {
        return const_cast<IpEndpointTrie&>(static_cast<const EndpointRules*>(this)->Trie(list));
    }
    static bool Contains(const IpEndpointTrie& trie, const IpKey& key, uint16_t port) noexcept {
        if (trie.Count() == 0 || key.version == 0) return false;
        const IpEndpoint probe(key, port, key.FullLength());
        return trie.Contains(probe);
    }

    uint32_t AddressBitsUnlocked(const IpKey& key) const noexcept;
    static void ClearRemembered(void* self) noexcept;

    // The IPv4 address-only lists flattened: range i starts at starts[i] (starts[0] is 0) and
    // reaches the next start; bits[i] holds the lists with a rule covering it. Made and read
    // under m_lock (made exclusive, read shared); generation 0 means out of date.
    struct V4RangeTable {
        std::vector<uint32_t> starts;
        std::vector<uint8_t> bits;
        // Per 1/4096 of the address space (and one past the end): the range holding its first
        // address, so that a search covers one slice's ranges only.
        static constexpr uint32_t kSliceBits = 12;
        std::vector<uint32_t> slices;
        uint32_t generation = 0;
        uint32_t Find(uint32_t address) const noexcept;
    };
    void RebuildV4TableUnlocked() const;

    // Small enough to stay in the core's cache: a new destination then costs no memory miss
    // before the range table answers it.
    static constexpr uint32_t kRememberedBits = 14;
    static constexpr uint32_t kRememberedSlots = 1u << kRememberedBits;
    mutable RwLock m_lock;
    RuleGeneration m_generation;
    // Per slot: address (high 32 bits), generation (24 bits), address bits (8 bits).
    std::unique_ptr<std::atomic<uint64_t>[]> m_remembered;
    mutable V4RangeTable m_v4Table;
    mutable std::atomic<uint32_t> m_staleTableLookups{0};
    IpEndpointTrie m_alwaysTunnel;
    IpEndpointTrie m_mark;
    IpEndpointTrie m_localSegments;
    IpEndpointTrie m_netBypass;
    IpEndpointTrie m_serviceBypass;
    PidEndpointTrie m_pidBypass;
    IpEndpointTrie m_knownProxies;
    IpEndpointTrie m_discoveredProxies;
    IpEndpointTrie m_inboundIntercept;
    IpEndpointTrie m_serviceInternal;
    TrafficCounterTrie m_trafficCounters;
    IpEndpointTrie m_ipIntercept;
};

}  // namespace veyra::config
