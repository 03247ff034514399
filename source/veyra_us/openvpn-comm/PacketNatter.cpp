// Source NAT of the packets sent into the tunnel, and its undoing for the replies.

#include "veyra_us/openvpn-comm/PacketNatter.h"

#include <time.h>

#include <array>
#include <boost/system/errc.hpp>
#include <cstring>
#include <mutex>
#include <optional>

#include "logging/PacketTrace.h"
#include "logging/TraceLog.h"
#include "util/packet_us/PacketHeaders.h"

namespace veyra::openvpncomm {

using boost::system::error_code;
using logging::eLogError;
using logging::eLogInfo;
using util::AutoBuffer;
using util::IP::IpAddr_t;

namespace {
constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr uint16_t kRedirectPort = 80;
constexpr auto kSweepInterval = std::chrono::seconds(30);

error_code Unsupported() { return make_error_code(boost::system::errc::protocol_not_supported); }
error_code Invalid() { return make_error_code(boost::system::errc::invalid_argument); }

// A packet whose transport header is not whole is left alone.
bool HasTransportPorts(const AutoBuffer& packet) {
    // Four bytes hold both ports, which TCP and UDP place at the same offsets. With a 20-byte IPv4
    // header the packet needs at least 24 bytes.
    const uint32_t offset = util::IP::GetDataOffset(packet);
    return offset != 0 && packet.Size() >= offset + 4;
}

// Where an IPv4 packet stands in its datagram.
enum class Fragment { eWhole, eFirst, eLater };

// Anything that is not IPv4, or is too short for its header, counts as whole, so the fragment
// paths see IPv4 only.
Fragment FragmentOf(const AutoBuffer& packet) {
    if (packet.Size() < 20 || (packet.Data()[0] >> 4) != 4) return Fragment::eWhole;
    const uint16_t field = static_cast<uint16_t>((packet.Data()[6] << 8) | packet.Data()[7]);
    // The low 13 bits are the offset in units of 8 bytes, tested first because the last fragment
    // has no more-fragments bit. 0x00b9 is a later fragment at byte 1480, 0x2000 a first one, and
    // 0x4000 (don't fragment) a whole packet.
    if ((field & 0x1fff) != 0) return Fragment::eLater;
    return (field & 0x2000) != 0 ? Fragment::eFirst : Fragment::eWhole;
}

uint16_t IpId(const AutoBuffer& packet) { return static_cast<uint16_t>((packet.Data()[4] << 8) | packet.Data()[5]); }

// The bytes of an IPv4 packet's header region that NAT may change: addresses (12..19) and the
// first four bytes of the transport header (ports).
struct Rewritable {
    std::array<uint8_t, 12> bytes{};
};

// Has to be taken before any address or port is rewritten, and needs four bytes at transport,
// which HasTransportPorts ensures. The offsets are those of IPv4; for IPv6 FixChecksums does not
// use the result.
Rewritable Snapshot(const AutoBuffer& packet, uint32_t transport) {
    Rewritable r;
    std::memcpy(r.bytes.data(), packet.Data() + 12, 8);
    std::memcpy(r.bytes.data() + 8, packet.Data() + transport, 4);
    return r;
}

// RFC 1624: HC' = ~(~HC + ~m + m') for every 16-bit word m that became m'. The transport checksum
// of a first fragment covers the whole datagram, so it can only be adjusted, never recomputed.
void AdjustTransportChecksum(AutoBuffer& packet, uint32_t transport, bool tcp, const Rewritable& before) {
    const uint32_t at = transport + (tcp ? 16 : 6);
    // HasTransportPorts vouches for the ports alone, so a short first fragment may end before its
    // checksum field.
    if (packet.Size() < at + 2) return;
    uint8_t* field = packet.Data() + at;
    const uint16_t old = static_cast<uint16_t>((field[0] << 8) | field[1]);
    if (!tcp && old == 0) return;  // a UDP datagram sent without a checksum keeps none
    const Rewritable after = Snapshot(packet, transport);
    uint32_t sum = static_cast<uint16_t>(~old);
    // An unchanged word adds 0xffff, which is zero in one's complement, so all six words can go
    // through the loop. If the checksum is 0x1234 and one word goes from 0xc0a8 to 0x0a08, the sum
    // 0xedcb + 0x3f57 + 0x0a08 = 0x1372a folds to 0x372b, and its complement 0xc8d4 is stored.
    for (std::size_t i = 0; i < before.bytes.size(); i += 2) {
        const uint16_t was = static_cast<uint16_t>((before.bytes[i] << 8) | before.bytes[i + 1]);
        const uint16_t now = static_cast<uint16_t>((after.bytes[i] << 8) | after.bytes[i + 1]);
        sum += static_cast<uint16_t>(~was);
        sum += now;
    }
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    uint16_t result = static_cast<uint16_t>(~sum);
    // Zero in a UDP header means that no checksum was sent; 0xffff is the same value in one's
    // complement.
    if (!tcp && result == 0) result = 0xffff;
    field[0] = static_cast<uint8_t>(result >> 8);
    field[1] = static_cast<uint8_t>(result);
}

// Runs after all rewriting, since the adjustment compares before with what the packet holds now.
// IPv4 packets are adjusted; for others the transport checksum is computed again in full.
void FixChecksums(AutoBuffer& packet, bool tcp, Fragment fragment, const Rewritable& before) {
    util::IP::UpdateIpHeaderChecksum(packet);
    // Only the addresses and ports changed: the transport checksum is adjusted for those words, not
    // computed again over the payload (a first fragment has no whole payload to compute it over).
    if (fragment == Fragment::eFirst || (packet.Data()[0] >> 4) == 4) {
        AdjustTransportChecksum(packet, util::IP::GetDataOffset(packet), tcp, before);
    } else if (tcp) {
        util::IP::UpdateTcpChecksum(packet);
    } else {
        util::IP::UpdateUdpChecksum(packet);
    }
}
}  // namespace

std::size_t PacketNatter::FlowKeyHash::operator()(const FlowKey& key) const noexcept {
    // With a 64-bit size_t an IPv4 flow fits without overlap: remote port in bits 0 to 15, natId
    // in 16 to 31, address in 32 to 63. IPv6 addresses are mixed in byte by byte, and operator==
    // settles collisions.
    std::size_t hash = (static_cast<std::size_t>(key.natId) << 16) ^ key.remotePort;
    if (key.remote.version == 4) {
        hash ^= static_cast<std::size_t>(key.remote.address.to_v4().to_uint()) << 32;
    } else {
        for (uint8_t byte : key.remote.address.to_v6().to_bytes()) hash = hash * 131 + byte;
    }
    return hash;
}

PacketNatter::PacketNatter() : PacketNatter(Clock{}) {}

// An empty clock selects the coarse one below; passing one lets a caller control time. A limit of
// 0 is raised to 1 so that a table can hold the flow being inserted.
PacketNatter::PacketNatter(Clock clock, std::size_t maxEntries)
    : m_clock(std::move(clock)), m_maxEntries(std::max<std::size_t>(maxEntries, 1)) {
    // The idle limits are minutes long: the coarse monotonic clock (same origin as steady_clock,
    // a few milliseconds' resolution) is read for every packet instead of the precise one.
    if (!m_clock)
        m_clock = [] {
            timespec now{};
            if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) return std::chrono::steady_clock::now();
            return std::chrono::steady_clock::time_point(
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(now.tv_sec) +
                                                                                std::chrono::nanoseconds(now.tv_nsec)));
        };
    // Reserving up front keeps rehashing, which would run under the exclusive lock, off the packet
    // path for nearly the whole range of sizes.
    m_tcp.map.reserve(std::min<std::size_t>(m_maxEntries, 65535));
    m_udp.map.reserve(std::min<std::size_t>(m_maxEntries, 65535));
    m_lastSweep = m_clock();
}

void PacketNatter::SetNatAddress(const IpAddr_t& address) {
    std::unique_lock lock(m_mutex);
    m_natAddress = address;
}

IpAddr_t PacketNatter::GetNatAddress() const {
    std::shared_lock lock(m_mutex);
    return m_natAddress;
}

// The caller holds m_mutex exclusively. Entries are removed from the back until one is within its
// limit, so the cost follows the number expired, not the table size. An entry idle for exactly
// idleLimit stays.
void PacketNatter::ExpireLocked(Table& table, std::chrono::seconds idleLimit,
                                std::chrono::steady_clock::time_point now) {
    // The order of use is the order of lastUsed: the idle ones are at the back.
    while (!table.recent.empty()) {
        auto found = table.map.find(table.recent.back());
        if (found != table.map.end() && now - found->second.value->lastUsed <= idleLimit) break;
        if (found != table.map.end()) table.map.erase(found);
        table.recent.pop_back();
    }
}

// The caller holds m_mutex exclusively. The map and the recent list must hold the same keys, with
// each Entry pointing at its own list node; splice moves a node without invalidating that
// iterator.
void PacketNatter::InsertLocked(Table& table, const FlowKey& key, std::shared_ptr<NatValue> value) {
    auto found = table.map.find(key);
    if (found != table.map.end()) {
        found->second.value = std::move(value);
        table.recent.splice(table.recent.begin(), table.recent, found->second.recent);
        return;
    }
    while (table.map.size() >= m_maxEntries && !table.recent.empty()) {
        // Full: the flow used least recently gives up its mapping.
        table.map.erase(table.recent.back());
        // Popped after the map erase, which reads its key from this very node.
        table.recent.pop_back();
        ++m_evictions;
    }
    // The node has to exist first, because the Entry stores the iterator to it.
    table.recent.push_front(key);
    table.map.emplace(key, Entry{std::move(value), table.recent.begin()});
}

// Records the flow under the key its reply will carry, then rewrites the addresses and repairs the
// checksums. Unsupported protocols and packets without whole ports are refused before anything is
// changed.
error_code PacketNatter::NatOutgoingPacket(AutoBuffer& packet, const IpAddr_t& redirect) {
    const uint8_t protocol = util::IP::GetProtocol(packet);
    if (protocol != kProtoTcp && protocol != kProtoUdp) {
        VEYRA_TRACE(eLogError, "Unhandled protocol: %d", protocol);
        return Unsupported();
    }
    const Fragment fragment = FragmentOf(packet);
    if (fragment == Fragment::eLater) {
        // No transport header here: only the source address changes.
        const IpAddr_t natAddress = GetNatAddress();
        if (natAddress.IsValid()) util::IP::SetSourceIp(packet, natAddress);
        util::IP::UpdateIpHeaderChecksum(packet);
        return {};
    }
    if (!HasTransportPorts(packet)) return Invalid();
    const bool tcp = protocol == kProtoTcp;
    const Rewritable before = Snapshot(packet, util::IP::GetDataOffset(packet));
    // The mapping is made only for a new flow: a packet of a known flow allocates nothing.
    const IpAddr_t clientSource = util::IP::GetSourceIp(packet);
    const IpAddr_t destination = util::IP::GetDestinationIp(packet);
    // The TCP getter serves UDP here too, as the destination port is at the same offset in both
    // headers.
    const uint16_t destinationPort = util::IP::GetTcpDestinationPort(packet, true);
    const bool redirected = tcp && redirect.IsValid();
    const IpAddr_t realDestination = redirect.IsValid() ? destination : IpAddr_t();
    const uint16_t realDestinationPort = redirect.IsValid() ? destinationPort : 0;
    // The client's source port is kept as the NAT id rather than replaced, so a reply's
    // destination port already names the flow.
    const uint16_t natId = tcp ? util::IP::GetTcpSourcePort(packet, true) : util::IP::GetUdpSourcePort(packet, true);
    // The key describes the remote end as the reply will show it. A TCP flow from port 50000 to
    // port 443 is keyed (50000, 80, redirect) with a redirect and (50000, 443, destination)
    // without, matching what NatIncomingPacket builds.
    FlowKey key{natId, redirected ? kRedirectPort : destinationPort, redirected ? redirect : destination};
    const auto now = m_clock();
    IpAddr_t natAddress;
    {
        std::unique_lock lock(m_mutex);
        // Expiry has no timer of its own: outgoing packets trigger it, at most once per interval.
        // NatIncomingPacket therefore checks the age itself.
        if (now - m_lastSweep >= kSweepInterval) {
            ExpireLocked(m_tcp, kTcpIdleLimit, now);
            ExpireLocked(m_udp, kUdpIdleLimit, now);
            m_lastSweep = now;
        }
        auto& table = tcp ? m_tcp : m_udp;
        auto found = table.map.find(key);
        // A matching key is not enough: another client may use the same port, or a redirect may
        // hide a different real destination. On a mismatch a new value replaces the old one, and
        // replies go to the newer flow.
        if (found != table.map.end() && found->second.value->clientSource == clientSource &&
            found->second.value->realDestination == realDestination &&
            found->second.value->realDestinationPort == realDestinationPort) {
            // Outgoing packets alone refresh the age; replies do not extend a mapping. Moving the
            // entry to the front keeps the list in the order ExpireLocked relies on.
            found->second.value->lastUsed = now;  // the common case: the flow goes on
            table.recent.splice(table.recent.begin(), table.recent, found->second.recent);
        } else {
            auto value = std::make_shared<NatValue>();
            value->clientSource = clientSource;
            value->realDestination = realDestination;
            value->realDestinationPort = realDestinationPort;
            value->lastUsed = now;
            InsertLocked(table, key, std::move(value));
        }
        // Kept for NatIncomingFragment, which falls back on it when a reply's later fragment
        // arrives before the first.
        m_lastClientSource = clientSource;
        natAddress = m_natAddress;
        if (natAddress.IsValid()) util::IP::SetSourceIp(packet, natAddress);
        if (redirected) {
            util::IP::SetDestinationIp(packet, redirect);
            util::IP::SetTcpDestinationPort(packet, kRedirectPort);
        }
    }
    FixChecksums(packet, tcp, fragment, before);
    // Tested here so that the address strings are not built for each packet while tracing is off.
    if (logging::TraceEnabled().load(std::memory_order_relaxed)) {
        VEYRA_TRACE_PACKET(eLogInfo, "NAT: %s:%d->%s:%d -to- %s:%d, %s:%d",
                           util::IP::IpAddrToString(clientSource).c_str(), natId,
                           util::IP::IpAddrToString(realDestination).c_str(), realDestinationPort,
                           util::IP::IpAddrToString(natAddress).c_str(), natId,
                           util::IP::IpAddrToString(key.remote).c_str(), key.remotePort);
    }
    return {};
}

// Later fragments have no ports, so the flow is found by remote address, IP id and protocol, as
// noted by NatIncomingPacket from the first fragment.
error_code PacketNatter::NatIncomingFragment(AutoBuffer& packet, uint8_t protocol) {
    const FragmentKey key{util::IP::GetSourceIp(packet), IpId(packet), protocol};
    std::optional<FragmentValue> match;
    {
        std::lock_guard lock(m_fragmentMutex);
        // Searched from the newest, because the 16-bit IP id comes round again and an old
        // datagram's entry may still be queued.
        for (auto it = m_fragments.rbegin(); it != m_fragments.rend(); ++it) {
            if (it->key.id == key.id && it->key.protocol == key.protocol && it->key.remote == key.remote) {
                match = *it;
                break;
            }
        }
    }
    IpAddr_t client;
    if (match) {
        client = match->clientSource;
    } else {
        // The first fragment has not come yet: the client the tunnel serves.
        std::shared_lock lock(m_mutex);
        client = m_lastClientSource;
    }
    // Without a match and before any outgoing packet there is no client to deliver to; the
    // fragment is refused unchanged.
    if (!client.IsValid()) return Invalid();
    util::IP::SetDestinationIp(packet, client);
    if (match && match->realSource.IsValid()) util::IP::SetSourceIp(packet, match->realSource);
    util::IP::UpdateIpHeaderChecksum(packet);
    return {};
}

// Looks up the mapping made by NatOutgoingPacket and restores the client address, plus the real
// source for a redirected TCP flow. Later fragments take the separate path, and a packet without a
// live mapping is refused unchanged.
error_code PacketNatter::NatIncomingPacket(AutoBuffer& packet) {
    const uint8_t protocol = util::IP::GetProtocol(packet);
    if (protocol != kProtoTcp && protocol != kProtoUdp) return Unsupported();
    const Fragment fragment = FragmentOf(packet);
    if (fragment == Fragment::eLater) return NatIncomingFragment(packet, protocol);
    if (!HasTransportPorts(packet)) return Invalid();
    const bool tcp = protocol == kProtoTcp;
    // The roles are swapped against the outgoing side: the reply's destination port is the NAT id,
    // and its source is the remote end.
    const FlowKey key{util::IP::GetTcpDestinationPort(packet, true), util::IP::GetTcpSourcePort(packet, true),
                      util::IP::GetSourceIp(packet)};
    const auto now = m_clock();
    // The mapping's fields are copied under the lock (no reference count taken per packet).
    std::optional<NatValue> value;
    {
        std::shared_lock lock(m_mutex);
        const auto& table = tcp ? m_tcp : m_udp;
        auto found = table.map.find(key);
        // A mapping past its limit can still be in the table until the next sweep, so its age is
        // tested here. A shared lock is enough because nothing is modified.
        if (found != table.map.end() && now - found->second.value->lastUsed <= (tcp ? kTcpIdleLimit : kUdpIdleLimit)) {
            value = *found->second.value;
        }
    }
    if (!value) {
        if (tcp) {
            VEYRA_TRACE(eLogError, "Could not locate TCP NAT mapping for natId %d", key.natId);
        } else {
            VEYRA_TRACE(eLogError, "Could not locate UDP NAT mapping for natId %d", key.natId);
        }
        return Invalid();
    }
    const Rewritable before = Snapshot(packet, util::IP::GetDataOffset(packet));
    util::IP::SetDestinationIp(packet, value->clientSource);
    // realDestination is recorded for UDP as well, but NatOutgoingPacket redirects TCP alone, so
    // the source is restored for TCP alone.
    const bool redirected = tcp && value->realDestination.version == 4 && value->realDestinationPort != 0;
    if (redirected) {
        util::IP::SetSourceIp(packet, value->realDestination);
        util::IP::SetTcpSourcePort(packet, value->realDestinationPort);
    }
    if (fragment == Fragment::eFirst) {
        std::lock_guard lock(m_fragmentMutex);
        if (m_fragments.size() >= kMaxFragmentEntries) m_fragments.pop_front();
        // Uses key.remote, read before the source was rewritten: the later fragments still arrive
        // with that address, and the packet itself may now show the real destination.
        m_fragments.push_back(FragmentValue{{key.remote, IpId(packet), protocol},
                                            value->clientSource,
                                            redirected ? value->realDestination : IpAddr_t()});
    }
    FixChecksums(packet, tcp, fragment, before);
    return {};
}

// Includes idle mappings that the sweep has not yet removed.
std::size_t PacketNatter::UdpEntries() const {
    std::shared_lock lock(m_mutex);
    return m_udp.map.size();
}

uint64_t PacketNatter::Evictions() const {
    std::shared_lock lock(m_mutex);
    return m_evictions;
}

}  // namespace veyra::openvpncomm
