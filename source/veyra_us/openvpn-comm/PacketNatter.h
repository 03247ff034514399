#pragma once
// Rewrites the source of every TCP and UDP packet sent into the tunnel to the NAT address the
// server pushed, and puts the client address back into the replies. A mapping belongs to one
// whole flow (protocol, client port, destination address and port), so two flows that share a
// source port keep their own replies; idle mappings expire, and each table holds at most a fixed
// number of them (the least recently used one makes room for a new flow).
//
// IPv4 fragments: only the first fragment carries the ports. It is mapped like a whole packet but
// its transport checksum, which covers the whole datagram, is adjusted for the changed words only
// (RFC 1624). The other fragments get their addresses rewritten and the IP header checksum, never
// a port read or a payload byte changed; the replies' later fragments find their client through
// the first fragment's IP id.

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "util/buffer_us/AutoBuffer.h"
#include "util/ip_us/IpAddr.h"

namespace veyra::openvpncomm {

struct NatValue {
    util::IP::IpAddr_t clientSource;
    util::IP::IpAddr_t realDestination;  // empty without a redirect address
    uint16_t realDestinationPort = 0;    // 0 without a redirect address
    std::chrono::steady_clock::time_point lastUsed{};
};

class PacketNatter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds kUdpIdleLimit{300};
    static constexpr std::chrono::seconds kTcpIdleLimit{7440};

    static constexpr std::size_t kDefaultMaxEntries = 65536;  // per protocol
    static constexpr std::size_t kMaxFragmentEntries = 1024;

    PacketNatter();
    explicit PacketNatter(Clock clock, std::size_t maxEntries = kDefaultMaxEntries);

    void SetNatAddress(const util::IP::IpAddr_t& address);
    util::IP::IpAddr_t GetNatAddress() const;

    boost::system::error_code NatOutgoingPacket(util::AutoBuffer& packet, const util::IP::IpAddr_t& redirect);
    boost::system::error_code NatIncomingPacket(util::AutoBuffer& packet);

    std::size_t UdpEntries() const;
    // Mappings dropped to make room for a newer flow.
    uint64_t Evictions() const;

private:
    // The flow as the datapod sees it: our port and the address and port we sent to.
    struct FlowKey {
        uint16_t natId = 0;
        uint16_t remotePort = 0;
        util::IP::IpAddr_t remote;
        bool operator==(const FlowKey& other) const noexcept {
            return natId == other.natId && remotePort == other.remotePort && remote == other.remote;
        }
    };
    struct FlowKeyHash {
        std::size_t operator()(const FlowKey& key) const noexcept;
    };
    struct Entry {
        std::shared_ptr<NatValue> value;
        std::list<FlowKey>::iterator recent;
    };
    // A protocol's mappings and their order of last use (front: the most recent).
    struct Table {
        std::unordered_map<FlowKey, Entry, FlowKeyHash> map;
        std::list<FlowKey> recent;
    };
    // A reply datagram whose first fragment has passed: its later fragments go to the same client.
    struct FragmentKey {
        util::IP::IpAddr_t remote;
        uint16_t id = 0;
        uint8_t protocol = 0;
    };
    struct FragmentValue {
        FragmentKey key;
        util::IP::IpAddr_t clientSource;
        util::IP::IpAddr_t realSource;  // valid when the flow was redirected
    };

    void ExpireLocked(Table& table, std::chrono::seconds idleLimit, std::chrono::steady_clock::time_point now);
    void InsertLocked(Table& table, const FlowKey& key, std::shared_ptr<NatValue> value);
    boost::system::error_code NatIncomingFragment(util::AutoBuffer& packet, uint8_t protocol);

    util::IP::IpAddr_t m_natAddress;
    mutable std::shared_mutex m_mutex;
    Table m_tcp;
    Table m_udp;
    Clock m_clock;
    std::size_t m_maxEntries;
    uint64_t m_evictions = 0;
    std::chrono::steady_clock::time_point m_lastSweep{};
    util::IP::IpAddr_t m_lastClientSource;
    std::mutex m_fragmentMutex;
    std::deque<FragmentValue> m_fragments;  // oldest first, at most kMaxFragmentEntries
};

}  // namespace veyra::openvpncomm
