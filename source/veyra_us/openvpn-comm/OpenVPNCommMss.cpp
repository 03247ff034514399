// The MSS clamp of the tunnel's TCP SYNs: a full segment is sealed into a datagram that fits the
// link under the tunnel, so that the kernel never fragments the tunnel's datagrams.

#include <netinet/in.h>
#include <sys/socket.h>

#include "logging/TraceLog.h"
#include "util/buffer_us/AutoBuffer.h"
#include "veyra_us/openvpn-comm/MssClamp.h"
#include "veyra_us/openvpn-comm/OpCode.h"
#include "veyra_us/openvpn-comm/OpenVPNComm.h"
#include "veyra_us/openvpn-comm/SharedKeys.h"
#include "veyra_us/openvpn-comm/TunnelIo.h"

namespace veyra::openvpn {

using namespace logging;

namespace {
constexpr int kDefaultLinkMtu = 1500;
}

void OpenVPNComm::UpdateMssLimit() {
    int linkMtu = 0;
    bool ipv6 = false;
    {
        std::shared_lock lock(m_socketMutex);
        // Over TCP the stream is cut into segments by the kernel: nothing is fragmented.
        if (!m_io->udp.is_open()) {
            m_maxInnerPacket = 0;
            return;
        }
        const int fd = m_io->udp.native_handle();
        boost::system::error_code error;
        const auto local = m_io->udp.local_endpoint(error);
        ipv6 = !error && local.address().is_v6();
        socklen_t size = sizeof linkMtu;
        // The path MTU the kernel knows for the connected datapod.
        if (::getsockopt(fd, ipv6 ? IPPROTO_IPV6 : IPPROTO_IP, ipv6 ? IPV6_MTU : IP_MTU, &linkMtu, &size) != 0 ||
            linkMtu <= 0)
            linkMtu = kDefaultLinkMtu;
    }
    std::shared_ptr<SharedKeys> keys = m_nextKeys;
    if (!keys) return;
    const uint32_t largest =
        LargestInnerPacketForLink(static_cast<uint32_t>(linkMtu), ipv6 ? 40 : 20,
                                  [&keys](uint32_t n) { return kDataIvOffset + keys->EncryptedSize(n); });
    m_maxInnerPacket = largest;
    VEYRA_TRACE(eLogNotice, "TCP MSS clamped to packets of %u bytes for a link MTU of %d (tunnelId:%u)", largest,
                linkMtu, m_tunnelId);
}

void OpenVPNComm::ClampMss(util::AutoBuffer& ipPacket) {
    const uint32_t limit = m_maxInnerPacket.load(std::memory_order_relaxed);
    if (limit == 0 || ipPacket.Size() < 40) return;
    if (ClampTcpMss(ipPacket.Data(), ipPacket.Size(), limit)) ++m_mssClamped;
}

}  // namespace veyra::openvpn
