#pragma once
// Rewrites the source of every TCP and UDP packet sent into the tunnel to the NAT address the
// server pushed, and puts the client address back into the replies. A mapping belongs to one
// whole flow (protocol, client port, destination address and port), so two flows that share a
// source port keep their own replies; idle mappings expire.

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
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

    PacketNatter();
    explicit PacketNatter(Clock clock);

    void SetNatAddress(const util::IP::IpAddr_t& address);
    util::IP::IpAddr_t GetNatAddress() const;

    boost::system::error_code NatOutgoingPacket(util::AutoBuffer& packet, const util::IP::IpAddr_t& redirect);
    boost::system::error_code NatIncomingPacket(util::AutoBuffer& packet);

    std::size_t TcpEntries() const;
    std::size_t UdpEntries() const;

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
    using Map = std::unordered_map<FlowKey, std::shared_ptr<NatValue>, FlowKeyHash>;

    void ExpireLocked(Map& map, std::chrono::seconds idleLimit, std::chrono::steady_clock::time_point now);

    util::IP::IpAddr_t m_natAddress;
    mutable std::shared_mutex m_mutex;
    Map m_tcp;
    Map m_udp;
    Clock m_clock;
    std::chrono::steady_clock::time_point m_lastSweep{};
};

}  // namespace veyra::openvpncomm
