// The packet hooks of the tunnel and the zero-trust mark of outbound packets.

#include <algorithm>

#include "logging/TraceLog.h"
#include "util/ip_us/IpAddr.h"
#include "util/packet_us/PacketHeaders.h"
#include "util/userinfo_us/UserInfo.h"
#include "veyra_us/openvpn-comm/OpenVPNComm.h"

namespace veyra::openvpn {

using logging::eLogInfo;
using logging::eLogWarning;

// The shared pointer goes into m_hooksKept and this method takes none out again, so a raw pointer
// read earlier from m_hooks stays valid after the hooks are replaced. Passing null stores null and
// leaves the kept ones alone.
void OpenVPNComm::SetPacketHooks(std::shared_ptr<TunnelPacketHooks> hooks) {
    std::lock_guard lock(m_hooksMutex);
    TunnelPacketHooks* const raw = hooks.get();
    if (raw && std::find(m_hooksKept.begin(), m_hooksKept.end(), hooks) == m_hooksKept.end())
        m_hooksKept.push_back(std::move(hooks));
    // Stored last, with release order, so that a reader that acquires the pointer sees fully built
    // hooks. raw was taken before the move above emptied the argument.
    m_hooks.store(raw, std::memory_order_release);
}

// Returns false when the caller has to drop the packet. Anything shorter than an IPv4 header, or
// of another IP version, returns true unmarked.
bool OpenVPNComm::SetMarkIpAddressBit(util::AutoBuffer& ipPacket) {
    if (ipPacket.Size() < 20 || (ipPacket.Data()[0] >> 4) != 4) return true;
    const bool systemTunnel = !m_user || !m_user->IsInteractive();
    if (systemTunnel) {
        const uint8_t protocol = util::IP::GetProtocol(ipPacket);
        const bool dns = (protocol == 6 || protocol == 17) && util::IP::GetDestinationPort(ipPacket, true) == 53;
        if (!dns) {
            VEYRA_TRACE(eLogWarning, "Dropping marked non-DNS packet from system tunnel");
            return false;
        }
        if (!m_context.settings || !m_context.settings->GetBool("allowSystemDNSToZTNA", false)) {
            VEYRA_TRACE(eLogWarning, "Dropping marked DNS packet from system tunnel per configuration");
            return false;
        }
    }
    // The top bit of byte 6 is the reserved IPv4 flag: 0x40 (don't fragment) becomes 0xC0.
    ipPacket.Data()[6] |= 0x80;
    // The header checksum covers the flags: a packet with a stale one would be dropped on the way.
    (void)util::IP::UpdateIpHeaderChecksum(ipPacket);
    VEYRA_TRACE(eLogInfo, "Flipped reserved bit for dstIp %s",
                util::IP::IpAddrToString(util::IP::GetDestinationIp(ipPacket)).c_str());
    return true;
}

}  // namespace veyra::openvpn
