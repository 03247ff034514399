// The data channel as far as the tunnel itself needs it: sending IP packets, receiving and
// opening data packets, the keepalive message and the switch to a soft reset's new keys.

#include <cstring>

#include "logging/TraceLog.h"
#include "util/error_us/ApplicationCategory.h"
#include "veyra_us/openvpn-comm/OpenVPNComm.h"

namespace veyra::openvpn {

using boost::system::error_code;
using logging::eLogError;
using logging::eLogInfo;
using logging::eLogWarning;
using util::AutoBuffer;

bool OpenVPNComm::SendPacket(const AutoBuffer& ipPacket) {
    std::shared_ptr<SharedKeys> keys;
    uint8_t keyId = 0;
    {
        std::lock_guard lock(m_keysMutex);
        keys = m_currentKeys;
        keyId = m_dataKeyId;
    }
    if (!keys || !keys->KeysNegotiated() || !IsSocketOpen()) {
        ++m_droppedPackets;
        return false;
    }
    const uint32_t packetId = m_nextDataPacketId++;
    auto packet = std::make_shared<PacketContainer>(m_tcp ? kTcpPrefixLength : 0, keyId, ipPacket, packetId, *keys,
                                                    static_cast<PacketOwner*>(this));
    if (packet->Status()) {
        VEYRA_TRACE(eLogError, "Unable to create tunnel packet %d, not sent. (tunnelId:%u)", packetId, m_tunnelId);
        ++m_droppedPackets;
        return false;
    }
    WriteSendBuffer(packet);
    return true;
}

void OpenVPNComm::SendKeepalive() {
    const AutoBuffer ping(kKeepaliveMagic, sizeof kKeepaliveMagic, true);
    (void)SendPacket(ping);
}

error_code OpenVPNComm::ParseDataMessage(uint8_t keyId) {
    std::shared_ptr<SharedKeys> keys;
    {
        std::lock_guard lock(m_keysMutex);
        if (keyId == m_dataKeyId) {
            keys = m_currentKeys;
        } else if (keyId == m_keyId && m_nextKeys != m_currentKeys && m_nextKeys->KeysNegotiated()) {
            // The server sends under the soft reset's keys: switch to them.
            m_previousKeys = m_currentKeys;
            m_previousKeyId = m_dataKeyId;
            m_currentKeys = m_nextKeys;
            m_dataKeyId = keyId;
            keys = m_currentKeys;
            std::string extra(1, static_cast<char>(keyId));
            SendTunnelEvent(eTunnelEventKeysSwitched, extra);
        } else if (m_previousKeys && keyId == m_previousKeyId) {
            keys = m_previousKeys;
        }
    }
    if (!keys || !keys->KeysNegotiated()) {
        VEYRA_TRACE(eLogWarning, "Data packet with key id %d dropped: no keys (tunnelId:%u)", keyId, m_tunnelId);
        ++m_droppedPackets;
        return {};
    }
    // A packet that fails its checks is dropped; it does not end the tunnel.
    if (auto error = m_readBuffer.VerifyHmac(*keys)) {
        VEYRA_TRACE(eLogWarning, "Data packet failed authentication (tunnelId:%u)", m_tunnelId);
        ++m_droppedPackets;
        return {};
    }
    if (auto error = m_readBuffer.DecryptInPlace(*keys)) {
        ++m_droppedPackets;
        return {};
    }
    uint32_t packetId = 0;
    AutoBuffer payload;
    if (m_readBuffer.GetDataPacketId(packetId) || m_readBuffer.GetDataPayload(payload)) {
        ++m_droppedPackets;
        return {};
    }
    ++m_dataPacketsReceived;
    if (payload.Size() == sizeof kKeepaliveMagic && std::memcmp(payload.Data(), kKeepaliveMagic, 16) == 0) {
        VEYRA_TRACE(eLogInfo, "Received ping, packet id %u (tunnelId:%u)", packetId, m_tunnelId);
        SendTunnelEvent(eTunnelEventPingReceived);
        return {};
    }
    if (payload.Size() >= sizeof kOccMagic && std::memcmp(payload.Data(), kOccMagic, 16) == 0) return {};
    if (m_context.delegate) m_context.delegate->HandleCloudEvent(eCloudEventInboundPacket, payload);
    return {};
}

}  // namespace veyra::openvpn
