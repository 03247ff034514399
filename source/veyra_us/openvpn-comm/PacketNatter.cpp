// Source NAT of the packets sent into the tunnel, and its undoing for the replies.

#include "veyra_us/openvpn-comm/PacketNatter.h"

#include <boost/system/errc.hpp>
#include <mutex>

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
    const uint32_t offset = util::IP::GetDataOffset(packet);
    return offset != 0 && packet.Size() >= offset + 4;
}
}  // namespace

std::size_t PacketNatter::FlowKeyHash::operator()(const FlowKey& key) const noexcept {
    std::size_t hash = (static_cast<std::size_t>(key.natId) << 16) ^ key.remotePort;
    if (key.remote.version == 4) {
        hash ^= static_cast<std::size_t>(key.remote.address.to_v4().to_uint()) << 32;
    } else {
        for (uint8_t byte : key.remote.address.to_v6().to_bytes()) hash = hash * 131 + byte;
    }
    return hash;
}

PacketNatter::PacketNatter() : PacketNatter(Clock{}) {}

PacketNatter::PacketNatter(Clock clock) : m_clock(std::move(clock)) {
    if (!m_clock) m_clock = [] { return std::chrono::steady_clock::now(); };
    m_tcp.reserve(65535);
    m_udp.reserve(65535);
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

void PacketNatter::ExpireLocked(Map& map, std::chrono::seconds idleLimit, std::chrono::steady_clock::time_point now) {
    std::erase_if(map, [&](const auto& entry) { return now - entry.second->lastUsed > idleLimit; });
}

error_code PacketNatter::NatOutgoingPacket(AutoBuffer& packet, const IpAddr_t& redirect) {
    const uint8_t protocol = util::IP::GetProtocol(packet);
    if (protocol != kProtoTcp && protocol != kProtoUdp) {
        VEYRA_TRACE(eLogError, "Unhandled protocol: %d", protocol);
        return Unsupported();
    }
    if (!HasTransportPorts(packet)) return Invalid();
    const bool tcp = protocol == kProtoTcp;
    auto value = std::make_shared<NatValue>();
    value->clientSource = util::IP::GetSourceIp(packet);
    const IpAddr_t destination = util::IP::GetDestinationIp(packet);
    const uint16_t destinationPort = util::IP::GetTcpDestinationPort(packet, true);
    const bool redirected = tcp && redirect.IsValid();
    if (redirect.IsValid()) {
        value->realDestination = destination;
        value->realDestinationPort = destinationPort;
    }
    const uint16_t natId = tcp ? util::IP::GetTcpSourcePort(packet, true) : util::IP::GetUdpSourcePort(packet, true);
    FlowKey key{natId, redirected ? kRedirectPort : destinationPort, redirected ? redirect : destination};
    const auto now = m_clock();
    value->lastUsed = now;
    IpAddr_t natAddress;
    {
        std::unique_lock lock(m_mutex);
        if (now - m_lastSweep >= kSweepInterval) {
            ExpireLocked(m_tcp, kTcpIdleLimit, now);
            ExpireLocked(m_udp, kUdpIdleLimit, now);
            m_lastSweep = now;
        }
        auto& map = tcp ? m_tcp : m_udp;
        auto found = map.find(key);
        if (found != map.end() && found->second->clientSource == value->clientSource &&
            found->second->realDestination == value->realDestination &&
            found->second->realDestinationPort == value->realDestinationPort) {
            found->second->lastUsed = now;  // the common case: the flow goes on
        } else {
            map.insert_or_assign(key, value);
        }
        natAddress = m_natAddress;
        if (natAddress.IsValid()) util::IP::SetSourceIp(packet, natAddress);
        if (redirected) {
            util::IP::SetDestinationIp(packet, redirect);
            util::IP::SetTcpDestinationPort(packet, kRedirectPort);
        }
    }
    util::IP::UpdateIpHeaderChecksum(packet);
    if (tcp) {
        util::IP::UpdateTcpChecksum(packet);
    } else {
        util::IP::UpdateUdpChecksum(packet);
    }
    if (logging::TraceEnabled().load(std::memory_order_relaxed)) {
        VEYRA_TRACE(eLogInfo, "NAT: %s:%d->%s:%d -to- %s:%d, %s:%d", util::IP::IpAddrToString(value->clientSource).c_str(),
                    natId, util::IP::IpAddrToString(value->realDestination).c_str(), value->realDestinationPort,
                    util::IP::IpAddrToString(natAddress).c_str(), natId, util::IP::IpAddrToString(key.remote).c_str(),
                    key.remotePort);
    }
    return {};
}

error_code PacketNatter::NatIncomingPacket(AutoBuffer& packet) {
    const uint8_t protocol = util::IP::GetProtocol(packet);
    if (protocol != kProtoTcp && protocol != kProtoUdp) return Unsupported();
    if (!HasTransportPorts(packet)) return Invalid();
    const bool tcp = protocol == kProtoTcp;
    const FlowKey key{util::IP::GetTcpDestinationPort(packet, true), util::IP::GetTcpSourcePort(packet, true),
                      util::IP::GetSourceIp(packet)};
    const auto now = m_clock();
    std::shared_ptr<NatValue> value;
    {
        std::shared_lock lock(m_mutex);
        const auto& map = tcp ? m_tcp : m_udp;
        auto found = map.find(key);
        if (found != map.end() && now - found->second->lastUsed <= (tcp ? kTcpIdleLimit : kUdpIdleLimit)) {
            value = found->second;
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
    util::IP::SetDestinationIp(packet, value->clientSource);
    if (tcp && value->realDestination.version == 4 && value->realDestinationPort != 0) {
        util::IP::SetSourceIp(packet, value->realDestination);
        util::IP::SetTcpSourcePort(packet, value->realDestinationPort);
    }
    util::IP::UpdateIpHeaderChecksum(packet);
    if (tcp) {
        util::IP::UpdateTcpChecksum(packet);
    } else {
        util::IP::UpdateUdpChecksum(packet);
    }
    return {};
}

std::size_t PacketNatter::TcpEntries() const {
    std::shared_lock lock(m_mutex);
    return m_tcp.size();
}

std::size_t PacketNatter::UdpEntries() const {
    std::shared_lock lock(m_mutex);
    return m_udp.size();
}

}  // namespace veyra::openvpncomm
