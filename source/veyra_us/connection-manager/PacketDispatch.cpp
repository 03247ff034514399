// Outbound packets: the tunnel of the user who owns the sending process carries each one.

#include "logging/PacketTrace.h"
#include "logging/TraceLog.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/packet_us/PacketHeaders.h"
#include "util/userinfo_us/UserInfo.h"
#include "veyra_us/connection-manager/VeyrConnectionManager.h"

namespace veyra {

using boost::system::error_code;
using namespace logging;
namespace ip = util::IP;

namespace {

// Matches each outbound packet to a tunnel and hands it over. SendPacket first turns away what no
// tunnel may carry, then looks for the owner in steps: a stream tunnel registered for the source
// port, the user of the sending process, and last a default user. The outcome is held in the
// locals tunnel, user and ownerUnknown, and the selection after the lookup works from those alone.
// The send mutex is held from the first line to the tunnel's own send, so packets pass through one
// at a time, and a tunnel being started holds up the rest.
constexpr uint8_t kTcpRst = 0x04;

bool IsCdqAddress(const ip::IpAddr_t& address) {
    if (!address.IsValid()) return false;
    if (address.version == 4) return (static_cast<uint32_t>(address) & 0xFFFFFF00u) == 0xC0000200u;
    // The IPv4-mapped form ::ffff:192.0.2.x.
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::equal(mapped, mapped + 12, address.raw.begin()) && address.raw[12] == 192 && address.raw[13] == 0 &&
           address.raw[14] == 2;
}

}  // namespace

// An empty error code does not prove that the packet went out: a reset with no originating process
// and an empty packet are both dropped with success. A caller that counts delivered packets cannot
// rely on the result alone.
error_code VeyrConnectionManager::SendPacket(util::AutoBuffer& packet, const ip::IpAddr_t& endpoint) {
    std::lock_guard sendLock(m_sendPacketMutex);
    // Taken after the mutex is acquired, so the time added to m_uploadMicroseconds covers the
    // owner lookup and a tunnel start, but neither the wait for earlier packets nor the tunnel's
    // own send.
    const auto start = std::chrono::steady_clock::now();
    const ip::IpAddr_t source = ip::GetSourceIp(packet);
    const std::string assigned = Str("x-assignedUser");
    // The source's text only for the trace lines.
    const std::string sourceText =
        logging::TraceEnabled().load(std::memory_order_relaxed) ? ip::IpAddrToString(source) : std::string();
    const uint8_t protocol = ip::GetProtocol(packet);
    uint16_t port = 0;
    if (protocol == ip::kProtoUDP) {
        port = ip::GetUdpSourcePort(packet, true);
        VEYRA_TRACE_PACKET(eLogInfo, "Sending UDP packet to a tunnel, source: 0x%s:%d", sourceText.c_str(), port);
    } else if (protocol == ip::kProtoTCP) {
        port = ip::GetTcpSourcePort(packet, true);
        VEYRA_TRACE_PACKET(eLogInfo, "Sending TCP packet to a tunnel, source: 0x%s:%d", sourceText.c_str(), port);
    } else {
        VEYRA_TRACE(eLogError, "Dropping packet for unhandled protocol %d outbound to %s via tunnel", protocol,
                    ip::IpAddrToString(ip::GetDestinationIp(packet)).c_str());
        return util::MakeErrorCode(util::eUnsupportedProtocol);
    }
    if (!m_cipher) return util::MakeErrorCode(util::eCipherNotCreated);
    if (GetTunnelMode() != eTunnelConnected) {
        VEYRA_TRACE(eLogError, "Unable to send packet because agent is not connected to cloud");
        return util::MakeErrorCode(util::eCloudConnectionClosed);
    }
    const ip::IpAddr_t destination = ip::GetDestinationIp(packet);
    if (IsCdqAddress(destination)) {
        VEYRA_TRACE(eLogInfo, "Drop packet destined for %s cdq addr as its not supported in Proxy",
                    ip::IpAddrToString(destination).c_str());
        // The same code 52 is returned at the end when the tunnel does not accept the packet; only
        // the trace line above marks this case.
        return error_code(52, util::GetApplicationCategory());
    }

    // A tunnel set here ends the search. A null user with ownerUnknown false means the lookup
    // failed, and with ownerUnknown true that the system tunnel is to be used. The kept error is
    // filled only by GetOrStartTunnel.
    std::shared_ptr<ConnectionTunnel> tunnel;
    std::shared_ptr<util::UserInfo> user;
    error_code kept;
    bool ownerUnknown = false;
    if (m_env.identity) {
        // A stream tunnel is found by source address and port, so the process and user lookup
        // below is skipped for its packets.
        if (const auto stream = m_env.identity->GetStreamTunnel(source, port)) {
            tunnel = stream;
            if (const error_code status = stream->GetStatus()) {
                VEYRA_TRACE(eLogError, "Existing tunnel for user %s has failed with error(%d): %s",
                            stream->GetUserName().c_str(), status.value(), status.message().c_str());
            } else {
                VEYRA_TRACE_PACKET(eLogInfo, "Sending Service packet via tunnelId %u", stream->GetTunnelId());
                user = stream->GetUser();
            }
        }
    }
    if (!tunnel) {
        error_code error;
        if (m_env.identity)
            user = m_env.identity->GetUserInfo(protocol, source, port, error);
        else
            error = util::MakeErrorCode(util::eTunnelInvalidState);
        // Without an identity cache the error is eTunnelInvalidState, neither success nor
        // eNotFound, so the two branches that dereference m_env.identity are not entered. A null
        // user without an error also falls through to the last branch.
        if (!error && user) {
            std::string process = m_env.identity->GetProcInfo(protocol, source, port);
            if (process.empty()) process = "UNKNOWN";
            if (!assigned.empty())
                VEYRA_TRACE_PACKET(
                    eLogInfo, "Sending packet %s:%d as user (assigned): %s from user: %s from process: %s",
                    sourceText.c_str(), port, assigned.c_str(), user->GetName().c_str(), process.c_str());
            else
                VEYRA_TRACE_PACKET(eLogInfo, "Sending packet %s:%d as user: %s from process: %s", sourceText.c_str(),
                                   port, user->GetName().c_str(), process.c_str());
        } else if (error.category() == util::GetApplicationCategory() && error.value() == util::eNotFound) {
            VEYRA_TRACE_PACKET(eLogInfo,
                               "Unable to locate user info, sending %s:%d from process: %s via default tunnel",
                               sourceText.c_str(), port, "UNKNOWN");
            // A reset that no process sent (the kernel's answer to a stray segment) is not sent for
            // anyone; one that a known process sent is (a relay the agent ends while its tunnel
            // still carries the reset to the far end).
            if (protocol == ip::kProtoTCP && (ip::GetTcpFlags(packet) & kTcpRst) &&
                m_env.identity->GetProcInfo(protocol, source, port).empty()) {
                VEYRA_TRACE(eLogNotice, "Tried to send RST packet to %s:%d but could not locate originating process",
                            ip::IpAddrToString(destination).c_str(), ip::GetTcpDestinationPort(packet, true));
                return {};
            }
            if (MultiUser()) {
                // With several users at once, a packet of an unknown owner is never charged to whoever
                // sits at the console: it goes through the system tunnel.
                ownerUnknown = true;
                user.reset();
            } else {
                // With one user at a time, a packet of unknown owner is charged to the default
                // user.
                error_code defaultError;
                user = GetDefaultUserInfo(defaultError);
                if (defaultError) {
                    // With an assigned user, each failure to find a default user restarts the
                    // connection; without one, only eNotFound does, as nobody is logged in at the
                    // console. Other errors just discard the packet.
                    if (!assigned.empty()) {
                        RestartConnection(true, true);
                    } else if (defaultError.category() == util::GetApplicationCategory() &&
                               defaultError.value() == util::eNotFound) {
                        Diag("No console user logged in. A new connection attempt will be made after login.");
                        RestartConnection(true, true);
                    } else {
                        VEYRA_TRACE(eLogError,
                                    "Packet from: %s:%d could not be mapped and will be discarded, error = %s",
                                    sourceText.c_str(), port, defaultError.message().c_str());
                    }
                    return defaultError;
                }
            }
        } else {
            // Other lookup errors leave neither user nor tunnel, so the packet ends below with
            // eNotFound and no tunnel is started for it.
            user.reset();
        }
        if (user) LogConsoleUserChange(user, assigned);
    }

    // The system tunnel of several users: when it has failed, every tunnel is closed.
    const auto systemTunnelFailed = [this](const std::shared_ptr<ConnectionTunnel>& candidate) {
        // A missing tunnel is not a failed one: null gives false, and the packet then ends as
        // having no tunnel while the other tunnels stay open.
        if (!candidate || !candidate->GetStatus()) return false;
        VEYRA_TRACE(eLogError, "System tunnel has failed with error(%d): %s. Closing all tunnels",
                    candidate->GetStatus().value(), candidate->GetStatus().message().c_str());
        Diag("The default tunnel has failed - closing connections.");
        CloseAllTunnels(true);
        return true;
    };
    // This test has to come before the one for a null user, because the user is null here too and
    // the packet would otherwise get no tunnel.
    if (ownerUnknown) {
        tunnel = GetMultiUserSystemTunnel().lock();
        if (systemTunnelFailed(tunnel)) return util::MakeErrorCode(util::eNotFound);
    } else if (!user) {
        VEYRA_TRACE(eLogError, "pUserInfo is NULL");
    } else if (!tunnel) {
        // An assigned user takes precedence over the owner found above: the pool's system tunnel
        // is used and none is started here.
        if (!assigned.empty()) {
            tunnel = m_tunnelPool.GetSystemTunnel().lock();
            if (!tunnel) VEYRA_TRACE(eLogWarning, "AU is set but tunnel not found");
        } else if (MultiUser() && !user->IsInteractive()) {
            tunnel = GetMultiUserSystemTunnel().lock();
            if (systemTunnelFailed(tunnel)) return util::MakeErrorCode(util::eNotFound);
        } else {
            // The one path that can start a tunnel. Its error goes to kept, so the caller gets the
            // real reason below and not the general eNotFound.
            tunnel = GetOrStartTunnel(user, kept);
        }
    }
    if (!tunnel) {
        VEYRA_TRACE(eLogError, "No valid tunnels have been established.");
        return kept ? kept : util::MakeErrorCode(util::eNotFound);
    }
    if (packet.Empty()) return {};
    {
        // This mutex is held only for the two additions. They come before the send, so a packet
        // the tunnel refuses is still counted.
        std::lock_guard lock(m_sendCountersMutex);
        m_uploadBytes += packet.Size();
        m_uploadMicroseconds += static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
    }
    if (!tunnel->SendPacket(packet, endpoint)) return error_code(52, util::GetApplicationCategory());
    return {};
}

}  // namespace veyra
