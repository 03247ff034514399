// The tunnel's facts for its in-tunnel services.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "util/userinfo_us/UserInfo.h"
#include "veyra_us/openvpn-comm/OpenVPNComm.h"
#include "veyra_us/openvpn-comm/TunnelIo.h"
#include "veyra_us/openvpn-comm/in-tunnel/InTunnelPorts.h"

namespace veyra::openvpn {

void OpenVPNComm::SetDisconnectEventPoster(DisconnectEventPoster poster) {
    std::lock_guard lock(m_disconnectPosterMutex);
    m_disconnectPoster = std::move(poster);
}

// The poster is copied under the lock and called after its release, so it may itself call
// SetDisconnectEventPoster without a deadlock, and a slow one holds up no other caller. With no
// poster set, the event is dropped.
void OpenVPNComm::PostDisconnectEvent(const std::string& additionalInfo, const std::string& uiUser,
                                      const std::string& disconnectReason, const std::string& disableReason,
                                      bool immediately) {
    DisconnectEventPoster poster;
    {
        std::lock_guard lock(m_disconnectPosterMutex);
        poster = m_disconnectPoster;
    }
    if (poster) poster(additionalInfo, uiUser, disconnectReason, disableReason, immediately);
}

TunnelFacts OpenVPNComm::GetServiceFacts() const {
    TunnelFacts facts;
    facts.tunnelId = m_tunnelId;
    facts.tunnelName = m_tunnelName;
    facts.userName = m_userName;
    facts.sessionName = m_sessionName;
    facts.connectionUuid = m_connectionUuid;
    facts.datapodAddress = m_datapodAddress;
    facts.natAddress = GetTunnelAddress();
    facts.tcp = m_tcp;
    // A tunnel without a proxy leaves the default-constructed value in place.
    if (m_info.proxy) facts.proxy = *m_info.proxy;
    facts.endpointIndex = m_endpointIndex;
    facts.hasUser = m_user != nullptr;
    facts.interactiveUser = m_user && m_user->IsInteractive();
    // A negative value leaves roundTripMs at its default. The division cuts off: 1999 microseconds
    // give 1 ms, 999 give 0.
    const int64_t micros = m_roundTripMicros.load();
    if (micros >= 0) facts.roundTripMs = static_cast<uint32_t>(micros / 1000);
    // From here on the sockets are read, and the shared lock keeps them from being closed by a
    // holder of the exclusive lock. The facts above are gathered without it.
    std::shared_lock lock(m_socketMutex);
    if (m_io) {
        boost::system::error_code error;
        if (m_io->udp.is_open()) {
            const auto local = m_io->udp.local_endpoint(error);
            // A socket error is not reported: the field concerned just keeps its default.
            if (!error) facts.localAddress = local.address().to_string();
            boost::asio::socket_base::receive_buffer_size size;
            m_io->udp.get_option(size, error);
            // Filled for UDP only; over TCP the field keeps its default.
            if (!error) facts.udpReceiveBuffer = size.value();
        } else if (m_io->tcp.is_open()) {
            const auto local = m_io->tcp.local_endpoint(error);
            if (!error) facts.localAddress = local.address().to_string();
        }
    }
    return facts;
}

// The result of the name lookup is not checked, so an address without a name still gives the other
// inputs.
TunnelStatusInputs OpenVPNComm::GetStatusInputs() const {
    TunnelStatusInputs inputs;
    // Without settings the assigned user is reported as empty, the same as when the setting is
    // absent.
    inputs.assignedUser = m_context.settings ? m_context.settings->GetString("x-assignedUser", "") : std::string();
    inputs.userName = m_userName;
    inputs.tcp = m_tcp;
    if (m_info.proxy) inputs.proxy = *m_info.proxy;
    // Through a proxy the datapod address is the endpoint's (the socket's peer is the proxy).
    m_info.GetDatapodNameForAddress(m_datapodAddress, inputs.datapodName);
    return inputs;
}

}  // namespace veyra::openvpn
