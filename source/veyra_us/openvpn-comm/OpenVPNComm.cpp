#include "veyra_us/openvpn-comm/OpenVPNComm.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <cstring>

#include "logging/TraceLog.h"
#include "netbind/AgentSocketMark.h"
#include "util/crypto_us/Random.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/stats-collector_us/StatsCollector.h"
#include "util/sysinfo_us/SystemInfo.h"
#include "util/tls_us/SSLConnection.h"
#include "util/userinfo_us/UserInfo.h"
#include "util/userinfo_us/UserSignedOn.h"
#include "veyra_us/openvpn-comm/PacketNatter.h"
#include "veyra_us/openvpn-comm/TunnelIo.h"
#include "veyra_us/openvpn-comm/TunnelThreads.h"

namespace veyra::openvpn {

using boost::system::error_code;
using logging::eLogCritical;
using logging::eLogDebug;
using logging::eLogError;
using logging::eLogInfo;
using logging::eLogNotice;
using logging::eLogWarning;
using util::MakeErrorCode;
namespace asio = boost::asio;

namespace {
// The I/O state whose context the calling thread runs, if any.
thread_local const TunnelIo* t_currentIo = nullptr;
}  // namespace

bool OpenVPNComm::OnIoThread() const { return t_currentIo == m_io.get(); }

const uint8_t kKeepaliveMagic[16] = {0x2a, 0x18, 0x7b, 0xf3, 0x64, 0x1e, 0xb4, 0xcb,
                                     0x07, 0xed, 0x2d, 0x0a, 0x98, 0x1f, 0xc7, 0x48};
const uint8_t kOccMagic[16] = {0x28, 0x7f, 0x34, 0x6b, 0xd4, 0xef, 0x7a, 0x81,
                               0x2d, 0x56, 0xb8, 0xd3, 0xaf, 0xc5, 0x45, 0x9c};

namespace {
std::atomic<uint32_t> g_tunnelCounter{0};

uint32_t Clamp(uint32_t value, uint32_t low, uint32_t high) {
    return value < low ? low : (value > high ? high : value);
}

// Where the datapod itself asks for new keys: 16 M ids before the wrap.
constexpr uint32_t kRenegotiateAtPacketId = 0xFF000000u;

// The transport is the agent's own traffic: its socket carries the agent's mark, so that the
// agent's interception lets it pass. A socket that cannot be opened here is left to the connect,
// which reports the failure.
template <typename Socket, typename Endpoint>
void OpenMarkedSocket(Socket& socket, const Endpoint& endpoint) {
    error_code error;
    if (!socket.is_open()) socket.open(endpoint.protocol(), error);
    if (error) return;
    if (const auto markError = platform::ApplyAgentSocketMark(socket.native_handle()))
        VEYRA_TRACE(eLogError, "Marking the tunnel socket with the agent's mark failed: %s",
                    markError.message().c_str());
}
}  // namespace

int OpenVPNComm::GetUserNameFormat(TunnelSettings& settings) { return settings.GetBool("duDomain", false) ? 2 : 1; }

std::shared_ptr<OpenVPNComm> OpenVPNComm::CreateInstance(const VeyrConnectionInfo& info, uint16_t endpointIndex,
                                                         const TunnelContext& context,
                                                         std::shared_ptr<util::Cipher> cipher,
                                                         std::shared_ptr<util::UserInfo> user) {
    try {
        std::shared_ptr<OpenVPNComm> tunnel(
            new OpenVPNComm(info, endpointIndex, context, std::move(cipher), std::move(user)));
        tunnel->Initialize();
        return tunnel;
    } catch (const std::exception& e) {
        VEYRA_TRACE(eLogError, "Exception thrown while creating tunnel: %s", e.what());
        return nullptr;
    }
}

OpenVPNComm::OpenVPNComm(const VeyrConnectionInfo& info, uint16_t endpointIndex, const TunnelContext& context,
                         std::shared_ptr<util::Cipher> cipher, std::shared_ptr<util::UserInfo> user)
    : m_tunnelId(g_tunnelCounter++),
      m_endpointIndex(endpointIndex),
      m_info(info),
      m_context(context),
      m_user(std::move(user)),
      m_cipher(std::move(cipher)),
      m_tcp(info.useTcp != 0),
      m_runGap(kTick, kRunGapAllowance, context.monotonicClock, context.bootClock),
      m_readBuffer(info.useTcp ? kTcpPrefixLength : 0, m_cipher ? m_cipher->GetIvLength() : 16) {
    if (!m_context.settings) throw std::invalid_argument("tunnel settings missing");
    if (!m_cipher) throw std::invalid_argument("packet cipher missing");
    if (m_user) m_sessionName = m_user->GetName();
    const std::string assigned = m_context.settings->GetString("x-assignedUser", "");
    if (!assigned.empty()) {
        m_userName = assigned;
    } else if (m_user) {
        m_userName = util::GetDomainQualifiedUserName(*m_user, GetUserNameFormat(*m_context.settings));
    }
    m_credential = m_context.settings->GetString("keyExchangeCredential", kDefaultKeyExchangeCredential);
    // A renegotiation must finish within the hand window (60 s, as the datapod's own default).
    m_handWindow = std::chrono::seconds(Clamp(m_context.settings->GetU32("renegotiationHandWindow", 60), 1, 600));
    // Data packet ids are 32 bits and the peer drops a repeated one: new keys (and ids from 1
    // again) are asked for well before they wrap.
    m_renegotiateAtPacketId = Clamp(m_context.settings->GetU32("renegotiateDataPacketId", kRenegotiateAtPacketId), 64,
                                    kRenegotiateAtPacketId);
    m_io = std::make_shared<TunnelIo>();
    m_currentKeys = m_nextKeys = std::make_shared<SharedKeys>(m_cipher);
    m_natter = std::make_shared<openvpncomm::PacketNatter>();
    if (!m_context.settings->GetBool("disableStats", false)) {
        try {
            auto queue = std::make_shared<PacketStatsQueue>();
            queue->Start();
            m_statsQueue = std::move(queue);
        } catch (const std::exception& error) {
            VEYRA_TRACE(eLogError, "Packet statistics queue not started: %s", error.what());
        }
    }
    char name[256];
    std::snprintf(name, sizeof name, "Tunnel#%d(%s)", static_cast<int>(m_tunnelId), m_userName.c_str());
    m_tunnelName = name;
    m_connectionUuid = util::GenerateUUID();
    util::crypto::TlsTrustAnchors anchors;
    anchors.caFile = m_context.tls.caFile;
    anchors.maxProtocolVersion = m_context.tls.maxProtocolVersion;
    m_ssl = util::crypto::SSLConnection::Create(m_context.tls.serverNames, anchors);
    TunnelThreads::Started();
    try {
        m_io->thread = std::thread([io = m_io] {
            t_currentIo = io.get();
            io->context.run();
            io->finished->store(true);
        });
    } catch (...) {
        TunnelThreads::Joined();
        throw;
    }
    VEYRA_TRACE(eLogDebug, "Thread %s created by %s", "tunnel I/O", "OpenVPNComm");
}

void OpenVPNComm::Initialize() {
    TunnelSettings& settings = *m_context.settings;
    if (util::crypto::RandomBytes(&m_localSessionId, sizeof m_localSessionId)) {
        CloseAndSetStatus(MakeErrorCode(util::eSslInitFailed), false, 0);
        return;
    }
    VEYRA_TRACE(eLogInfo, "Creating SSL Context");
    if (InitializeTls()) {
        VEYRA_TRACE(eLogError, "SSL Connection Initialized failed (tunnelId:%u)", m_tunnelId);
        CloseAndSetStatus(MakeErrorCode(util::eSslInitFailed), false, 0);
        return;
    }
    bool started = false;
    if (m_info.proxy) {
        const auto& proxy = *m_info.proxy;
        error_code error;
        asio::ip::tcp::resolver::results_type results;
        try {
            asio::io_context resolverContext;
            asio::ip::tcp::resolver resolver(resolverContext);
            results = resolver.resolve(proxy.host, std::to_string(proxy.port), error);
        } catch (const boost::system::system_error& failure) {
            // Without a descriptor for the reactor the look-up fails, as a failed look-up does.
            error = failure.code();
        }
        if (error || results.empty()) {
            if (!error) error = MakeErrorCode(util::eNotFound);
            VEYRA_TRACE(eLogError, "Proxy host: %s:%d failed to convert to address, error(%d): %s", proxy.host.c_str(),
                        proxy.port, error.value(), error.message().c_str());
            CloseAndSetStatus(error, false, 0);
        } else {
            const auto endpoint = results.begin()->endpoint();
            if (m_tcp && m_endpointIndex < m_info.tcpEndpoints.size())
                m_datapodAddress = util::IP::IpAddrToString(m_info.tcpEndpoints[m_endpointIndex].address);
            VEYRA_TRACE(eLogNotice, "Trying to connect to %s:%d via proxy at %s:%d  (tunnelId %u)",
                        m_datapodAddress.c_str(), static_cast<int>(settings.GetU32("dpPort", 443)),
                        endpoint.address().to_string().c_str(), endpoint.port(), m_tunnelId);
            std::unique_lock lock(m_socketMutex);
            OpenMarkedSocket(m_io->tcp, endpoint);
            m_io->tcp.async_connect(endpoint, [this](const error_code& e) { HandleProxyConnect(e); });
            started = true;
        }
    } else if (m_info.port == 0) {
        VEYRA_TRACE(eLogError, "Datapod port is invalid - %d", m_info.port);
        CloseAndSetStatus(MakeErrorCode(util::eInvalidParameter), false, 0);
    } else if (m_tcp) {
        if (m_info.tcpEndpoints.empty()) {
            VEYRA_TRACE(eLogError, "Datapod connection list is empty");
            CloseAndSetStatus(MakeErrorCode(util::eInvalidParameter), false, 0);
        } else {
            VEYRA_TRACE(eLogNotice, "Trying to make a TCP connection (tunnelId:%u)", m_tunnelId);
            if (m_endpointIndex >= m_info.tcpEndpoints.size()) {
                VEYRA_TRACE(eLogError, "m_endpointIndex %d larger that EndpointVector size %d", m_endpointIndex,
                            static_cast<int>(m_info.tcpEndpoints.size()));
                m_endpointIndex = 0;
            }
            const auto& target = m_info.tcpEndpoints[m_endpointIndex];
            m_datapodAddress = util::IP::IpAddrToString(target.address);
            VEYRA_TRACE(eLogInfo, "TCP connection IP %s", m_datapodAddress.c_str());
            error_code error;
            const auto address = asio::ip::make_address(m_datapodAddress, error);
            if (error) {
                CloseAndSetStatus(MakeErrorCode(util::eInvalidParameter), false, 0);
            } else {
                std::unique_lock lock(m_socketMutex);
                OpenMarkedSocket(m_io->tcp, asio::ip::tcp::endpoint(address, target.port));
                m_io->tcp.async_connect(asio::ip::tcp::endpoint(address, target.port),
                                        [this](const error_code& e) { HandleConnect(e); });
                started = true;
            }
        }
    } else {
        if (m_info.udpEndpoints.empty()) {
            VEYRA_TRACE(eLogError, "Datapod connection list is empty");
            CloseAndSetStatus(MakeErrorCode(util::eInvalidParameter), false, 0);
        } else {
            VEYRA_TRACE(eLogNotice, "Trying to make a UDP connection (tunnelId:%u)", m_tunnelId);
            if (m_endpointIndex >= m_info.udpEndpoints.size()) m_endpointIndex = 0;
            const auto& target = m_info.udpEndpoints[m_endpointIndex];
            m_datapodAddress = util::IP::IpAddrToString(target.address);
            try {
                const auto address = asio::ip::make_address(m_datapodAddress);
                std::unique_lock lock(m_socketMutex);
                OpenMarkedSocket(m_io->udp, asio::ip::udp::endpoint(address, target.port));
                m_io->udp.async_connect(asio::ip::udp::endpoint(address, target.port),
                                        [this](const error_code& e) { HandleUDPConnect(e); });
                started = true;
            } catch (const std::exception& e) {
                VEYRA_TRACE(eLogError, "Exception thrown async_connect for UDP socket: %s", e.what());
                asio::post(m_io->context, [this] { HandleUDPConnect(MakeErrorCode(util::eCloudConnectFailed)); });
                started = true;
            }
        }
    }
    if (!started) return;

    const uint32_t seconds = m_tcp || m_info.proxy ? Clamp(settings.GetU32("tunnelConnectionTimeoutTCP", 10), 5, 30)
                                                   : Clamp(settings.GetU32("tunnelConnectionTimeoutUDP", 5), 3, 15);
    if (WaitForConnection(seconds) == MakeErrorCode(util::eTimeout)) {
        std::lock_guard closeLock(m_closeMutex);
        CloseAndSetStatus(MakeErrorCode(util::eTimeout), false, 0);
    }
    const error_code status = GetStatus();
    if (!status) {
        VEYRA_TRACE(eLogNotice, "%s(tunnelId  %d) Tunnel Connected (%s)", m_userName.c_str(), m_tunnelId,
                    m_tcp ? "TCP" : "UDP");
    } else {
        VEYRA_TRACE(eLogError, "Failed to connect (tunnelId:%u): %s", m_tunnelId, status.message().c_str());
    }
}

error_code OpenVPNComm::WaitForConnection(uint32_t seconds) {
    // A set-up that is still answered gets the full time again after each answer, but never more
    // than the hand window in all: a datapod (or a path) that keeps sending control packets
    // without finishing the set-up would otherwise hold the connect for ever.
    const auto started = std::chrono::steady_clock::now();
    const auto giveUpAt =
        started + std::max<std::chrono::steady_clock::duration>(std::chrono::seconds(seconds), m_handWindow);
    std::unique_lock lock(m_stateMutex);
    // The first round counts the control packets since the set-up started: the reader may have
    // taken the datapod's first ones before this thread came to wait.
    for (;;) {
        const auto deadline = std::min(std::chrono::steady_clock::now() + std::chrono::seconds(seconds), giveUpAt);
        if (m_stateCondition.wait_until(lock, deadline, [this] { return m_connectFinished; })) break;
        if (!m_controlReceived) break;
        if (std::chrono::steady_clock::now() >= giveUpAt) {
            VEYRA_TRACE(eLogError, "The set-up did not finish within %lld seconds of control packets",
                        static_cast<long long>(m_handWindow.count()));
            break;
        }
        m_controlReceived = false;
    }
    if (m_status) {
        VEYRA_TRACE(eLogError, "An error occurred");
        return MakeErrorCode(util::eCloudConnectFailed);
    }
    if (m_connectFinished) return {};
    VEYRA_TRACE(eLogError, "Connection timeout triggered");
    return MakeErrorCode(util::eTimeout);
}

void OpenVPNComm::SignalConnected() {
    {
        std::lock_guard lock(m_stateMutex);
        m_connected = true;
        m_controlReceived = false;
        m_connectFinished = true;
    }
    m_stateCondition.notify_one();
}

void OpenVPNComm::SignalConnectFailed() {
    {
        std::lock_guard lock(m_stateMutex);
        m_connected = false;
        m_controlReceived = false;
        m_connectFinished = true;
    }
    m_stateCondition.notify_one();
}

bool OpenVPNComm::IsConnected() const {
    std::lock_guard lock(m_stateMutex);
    return m_connected;
}

bool OpenVPNComm::IsDenied() const { return m_denied.load(); }

error_code OpenVPNComm::GetStatus() const {
    std::lock_guard lock(m_stateMutex);
    return m_status;
}

PushReplyConfig OpenVPNComm::GetPushReplyConfig() const {
    std::lock_guard lock(m_pushMutex);
    return m_pushReplyConfig;
}

std::string OpenVPNComm::GetTunnelAddress() const {
    std::lock_guard lock(m_pushMutex);
    return m_natAddress;
}

util::IP::IpAddr_t OpenVPNComm::GetLocalAddress() const {
    std::shared_lock lock(m_socketMutex);
    if (!m_io) return {};
    error_code error;
    if (m_io->udp.is_open()) {
        const auto local = m_io->udp.local_endpoint(error);
        if (!error) return local.address();
    } else if (m_io->tcp.is_open()) {
        const auto local = m_io->tcp.local_endpoint(error);
        if (!error) return local.address();
    }
    return {};
}

void OpenVPNComm::CloseAndSetStatus(const error_code& status, bool notifyManager, int reason) {
    error_code stored;
    {
        std::unique_lock lock(m_socketMutex);
        VEYRA_TRACE(eLogInfo, "Closing connection and setting to status %s (%c, %c)", status.message().c_str(),
                    static_cast<char>('0' + (notifyManager ? 1 : 0)), static_cast<char>('0' + reason));
        DoClose();
        {
            std::lock_guard state(m_stateMutex);
            if (!m_status) {
                m_status = status;
            } else {
                VEYRA_TRACE(eLogInfo, "Status already in error state. Retaining status: %s",
                            m_status.message().c_str());
            }
            stored = m_status;
        }
        SignalConnectFailed();
    }
    if (notifyManager && m_context.connectionManager)
        m_context.connectionManager->HandleTunnelError(*this, stored, reason);
}

// Under the socket lock.
void OpenVPNComm::DoClose() {
    if (!m_io->tcp.is_open() && !m_io->udp.is_open()) {
        VEYRA_TRACE(eLogInfo, "DoClose called but the socket is already closed, tunnelId:%d", m_tunnelId);
        return;
    }
    VEYRA_TRACE(eLogNotice, "Closing sockets for tunnel (%d)", m_tunnelId);
    error_code ignored;
    // The tick timer belongs to the I/O thread: it finds the sockets closed and stops by itself.
    if (m_io->tcp.is_open()) {
        m_io->tcp.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        m_io->tcp.close(ignored);
    }
    if (m_io->udp.is_open()) {
        m_io->udp.shutdown(asio::ip::udp::socket::shutdown_both, ignored);
        m_io->udp.close(ignored);
    }
    VEYRA_TRACE(eLogInfo, "Tunnel successfully closed");
}

OpenVPNComm::~OpenVPNComm() {
    const auto rate = [](uint64_t bytes, uint64_t micros) {
        return bytes == 0 || micros == 0
                   ? 0.0
                   : static_cast<double>(bytes) / static_cast<double>(micros) * 1000000.0 / 1048576.0 * 8.0;
    };
    VEYRA_TRACE(eLogInfo, "UPLOAD PERFORMANCE on %d: %4.4f Mb/s", m_tunnelId, rate(m_bytesSent, m_microsSending));
    VEYRA_TRACE(eLogInfo, "DROPPED PACKETS: %lld", static_cast<long long>(m_droppedPackets.load()));
    // Signed on, whatever the handshake state: a tunnel renegotiating its keys still has its
    // session at the datapod, and its data still goes under the keys it has.
    const bool wasConnected = m_signedOn.load();
    if (wasConnected) {
        // Tell the datapod that this client is gone, so that it frees the session at once.
        util::AutoBuffer exitMessage(17);
        std::memcpy(exitMessage.Data(), kOccMagic, 16);
        exitMessage.Set8bitField(16, 6);
        // Over TCP the message follows the frame under way, and the socket closes once the datapod
        // has it (or after a short while): a write still waiting, here or on the I/O thread (which
        // may be this thread, and then runs no more), would otherwise keep it from the datapod.
        if (m_tcp) DropUnstartedWrites();
        SendPacket(exitMessage);
        if (m_tcp) FlushStreamBeforeClose(kExitMessageWait);
    }
    // The statistics stop attributing traffic to this tunnel's connection row: the samples still
    // in the queue are counted first (its monitor may look only every few milliseconds).
    if (m_statsQueue) {
        (void)m_statsQueue->Drain(kStatsDrainWait);
        util::LogStats(RTStatsComponent::TunnelReleasedStats{m_tunnelId});
    }
    {
        std::unique_lock lock(m_socketMutex);
        if (wasConnected && !m_tcp) {
            // Let the exit message leave before the sockets close.
            asio::post(m_io->context, [this] {
                std::unique_lock inner(m_socketMutex);
                DoClose();
            });
        } else {
            DoClose();
        }
    }
    // The tick timer ends with the tunnel, not at its next tick: releasing a tunnel does not wait
    // for it.
    asio::post(m_io->context, [io = m_io.get()] { io->tick.cancel(); });
    m_io->workGuard.reset();
    if (m_io->thread.joinable()) {
        if (m_io->thread.get_id() == std::this_thread::get_id()) {
            // Ending on its own thread: joined once it has run out (and waited for at exit).
            m_io->context.stop();
            TunnelThreads::HandOver(std::move(m_io->thread), m_io->finished);
        } else {
            // The posted close runs, then the context runs out of work once every handler has
            // seen its socket closed.
            m_io->thread.join();
            TunnelThreads::Joined();
        }
    }
    error_code ignored;
    if (m_ssl) m_ssl->Disconnect(ignored, true);
    if (wasConnected) SendTunnelEvent(eTunnelEventDestroyed);
}

void OpenVPNComm::SendTunnelEvent(uint32_t code, const std::string& extra) {
    if (!m_context.delegate) return;
    util::AutoBuffer payload(static_cast<uint32_t>(4 + extra.size()));
    payload.Set32bitField(0, code, true);
    if (!extra.empty()) std::memcpy(payload.Data() + 4, extra.data(), extra.size());
    m_context.delegate->HandleCloudEvent(eCloudEventTunnel, payload);
}

}  // namespace veyra::openvpn
