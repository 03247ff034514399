// Transports of the tunnel: connect completions, the HTTP CONNECT exchange, the receive loops
// and the one write queue every outgoing packet goes through.

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <istream>
#include <optional>
#include <thread>

#include "logging/PacketTrace.h"
#include "logging/TraceLog.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/threading_us/BatchScope.h"
#include "veyra_us/openvpn-comm/OpenVPNComm.h"
#include "veyra_us/openvpn-comm/ProxyConnectReply.h"
#include "veyra_us/openvpn-comm/TunnelIo.h"

namespace veyra::openvpn {

using boost::system::error_code;
using logging::eLogError;
using logging::eLogInfo;
using logging::eLogNotice;
using logging::eLogWarning;
using util::MakeErrorCode;
namespace asio = boost::asio;

bool OpenVPNComm::IsSocketOpenLocked() const { return m_io->tcp.is_open() || m_io->udp.is_open(); }

bool OpenVPNComm::IsSocketOpen() {
    std::shared_lock lock(m_socketMutex);
    return IsSocketOpenLocked();
}

std::string OpenVPNComm::RemoteEndpointText(bool& ok) const {
    std::shared_lock lock(m_socketMutex);
    error_code error;
    std::string text;
    if (m_io->udp.is_open()) {
        const auto endpoint = m_io->udp.remote_endpoint(error);
        if (!error) text = endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
    } else {
        const auto endpoint = m_io->tcp.remote_endpoint(error);
        if (!error) text = endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
    }
    ok = !error && !text.empty();
    if (!ok) {
        VEYRA_TRACE(eLogNotice, "Failed to acquire remote endpoint for tunnel: %s, error: %s", m_tunnelName.c_str(),
                    error.message().c_str());
    }
    return text;
}

std::string OpenVPNComm::GetTunnelDstIpAddrText() const { return m_datapodAddress; }

void OpenVPNComm::StartLatencyTimer() {
    if (!m_latencyRunning.load() && m_roundTripMicros.load() >= 1000) return;
    m_latencyStartTicks = std::chrono::steady_clock::now().time_since_epoch().count();
    m_latencyRunning = true;
}

void OpenVPNComm::AddUploadCounters(uint64_t bytes, uint64_t microseconds) {
    m_bytesSent += bytes;
    m_microsSending += microseconds;
    m_lastSendTicks = std::chrono::steady_clock::now().time_since_epoch().count();
}

void OpenVPNComm::CloseAfterWriteFailure(const error_code& status) {
    // A write that completes after the tunnel was closed reports nothing new to the manager.
    if (GetStatus()) {
        VEYRA_TRACE(eLogInfo, "Write finished on a closed tunnel: %s", status.message().c_str());
        return;
    }
    CloseAndSetStatus(status, true, 1);
}

void OpenVPNComm::HandleUDPConnect(const error_code& error) {
    VEYRA_TRACE(eLogInfo, "FinalizeUDPConnect entered");
    {
        std::shared_lock lock(m_socketMutex);
        if (!m_io->udp.is_open() && !error) {
            VEYRA_TRACE(eLogError, "UDP socket is already closed for (tunnelId %u)", m_tunnelId);
            return;
        }
    }
    if (error) {
        VEYRA_TRACE(eLogError, "UDP Connect to Veyr failed (tunnelId:%u) with (%d) %s", m_tunnelId, error.value(),
                    error.message().c_str());
        CloseAndSetStatus(error, false, 0);
        return;
    }
    {
        // The upload is paced at every rate; from this rate on (Mbit/s) it counts as fast, and
        // its pace is held up while it is (0: always).
        const uint32_t fastAbove = m_context.settings->GetU32("udpPaceAboveMbps", 250);
        std::lock_guard batchLock(m_io->batchMutex);
        m_io->pacer = SendPacer(fastAbove * 125000.0);
    }
    {
        std::shared_lock lock(m_socketMutex);
        if (m_io->udp.is_open()) {
            SizeUdpReceiveBuffer();
            // Where the system has it, datagrams that arrive together come up as one message.
            if (!TunnelIo::DatagramBatch::Coalesce(m_io->udp.native_handle()))
                VEYRA_TRACE(eLogInfo, "UDP receive coalescing not available: %s", std::strerror(errno));
        }
    }
    bool ok = false;
    const std::string remote = RemoteEndpointText(ok);
    if (ok) VEYRA_TRACE(eLogNotice, "UDP Connection successfully connected to %s, pushing init client", remote.c_str());
    SendClientHardReset();
    {
        std::shared_lock lock(m_socketMutex);
        if (!m_io->udp.is_open()) return;
        StartUdpRead();
    }
    ScheduleTick();
}

void OpenVPNComm::SizeUdpReceiveBuffer() {
    const uint32_t wanted = m_context.settings->GetU32("udpRecvBufferSize", 2097152);
    if (wanted == 0) return;
    asio::socket_base::receive_buffer_size current;
    error_code error;
    m_io->udp.get_option(current, error);
    if (error) {
        VEYRA_TRACE(eLogError, "Unable to retrieve existing UDP receive buffer size: %s", error.message().c_str());
        return;
    }
    int target = static_cast<int>(std::min<uint32_t>(wanted, 4194304));
    if (current.value() >= target) return;
    while (target > current.value()) {
        VEYRA_TRACE(eLogInfo, "Setting receive buffer size to %d", target);
        m_io->udp.set_option(asio::socket_base::receive_buffer_size(target), error);
        if (!error) return;
        VEYRA_TRACE(eLogWarning, "Could not set receive buffer size to %d: %s", target, error.message().c_str());
        target /= 2;
    }
}

void OpenVPNComm::HandleConnect(const error_code& error) {
    VEYRA_TRACE(eLogInfo, "HandleConnect");
    {
        std::shared_lock lock(m_socketMutex);
        if (!m_io->tcp.is_open()) {
            VEYRA_TRACE(eLogError, "TCP socket is already closed for (tunnelId %u)", m_tunnelId);
            return;
        }
    }
    if (error) {
        VEYRA_TRACE(eLogError, "Connect to Veyr failed (tunnelId:%u) with (%d) %s", m_tunnelId, error.value(),
                    error.message().c_str());
        CloseAndSetStatus(error, false, 0);
        return;
    }
    error_code optionError;
    {
        std::shared_lock lock(m_socketMutex);
        m_io->tcp.set_option(asio::ip::tcp::no_delay(true), optionError);
    }
    if (optionError) VEYRA_TRACE(eLogError, "Unable to set TCP_NODELAY: %s", optionError.message().c_str());
    bool ok = false;
    const std::string remote = RemoteEndpointText(ok);
    if (ok) VEYRA_TRACE(eLogNotice, "TCP Connect successful connected to %s, pushing init client", remote.c_str());
    SendClientHardReset();
    {
        std::shared_lock lock(m_socketMutex);
        if (!m_io->tcp.is_open()) return;
        m_io->streamBegin = m_io->streamEnd = 0;
        StartTcpRead();
    }
    ScheduleTick();
}

void OpenVPNComm::HandleProxyConnect(const error_code& error) {
    VEYRA_TRACE(eLogInfo, "HandleProxyConnect");
    {
        std::shared_lock lock(m_socketMutex);
        if (!m_io->tcp.is_open()) {
            VEYRA_TRACE(eLogError, "TCP socket is already closed for (tunnelId %u)", m_tunnelId);
            return;
        }
    }
    if (error) {
        VEYRA_TRACE(eLogError, "Connect to PROXY failed (tunnelId:%u) with (%d) %s", m_tunnelId, error.value(),
                    error.message().c_str());
        CloseAndSetStatus(m_info.proxy ? MakeErrorCode(util::eHttpProxyDenied) : error, false, 0);
        return;
    }
    error_code optionError;
    {
        std::shared_lock lock(m_socketMutex);
        m_io->tcp.set_option(asio::ip::tcp::no_delay(true), optionError);
    }
    if (optionError) VEYRA_TRACE(eLogError, "Unable to set TCP_NODELAY: %s", optionError.message().c_str());
    VEYRA_TRACE(eLogNotice, "TCP (Proxy) Connect successful, pushing CONNECT command");
    SendTunnelEvent(eTunnelEventSocketConnected);
    if (!m_tcp || m_endpointIndex >= m_info.tcpEndpoints.size() ||
        !m_info.tcpEndpoints[m_endpointIndex].address.IsValid()) {
        VEYRA_TRACE(eLogError, "Failed to get datapod IP, could not create CONNECT request");
        CloseAndSetStatus(MakeErrorCode(util::eNotFound), false, 0);
        return;
    }
    std::ostream request(&m_io->request);
    request << "CONNECT " << util::IP::IpAddrToString(m_info.tcpEndpoints[m_endpointIndex].address) << ":"
            << m_context.settings->GetU32("dpPort", 443) << " HTTP/1.0\r\n\r\n";
    std::shared_lock lock(m_socketMutex);
    if (!m_io->tcp.is_open()) return;
    asio::async_write(m_io->tcp, m_io->request,
                      [this](const error_code& e, std::size_t) { HandleProxyWriteRequest(e); });
}

void OpenVPNComm::HandleProxyWriteRequest(const error_code& error) {
    StartLatencyTimer();
    std::lock_guard closeLock(m_closeMutex);
    VEYRA_TRACE(eLogInfo, "HandleProxyWriteRequest");
    {
        std::shared_lock lock(m_socketMutex);
        if (!m_io->tcp.is_open()) {
            VEYRA_TRACE(eLogError, "TCP socket is already closed for (tunnelId %u)", m_tunnelId);
            return;
        }
    }
    if (error) {
        VEYRA_TRACE(eLogError, "Writing request to PROXY failed (tunnelId:%u) with (%d) %s", m_tunnelId, error.value(),
                    error.message().c_str());
        CloseAndSetStatus(error, true, 0);
        return;
    }
    m_io->response.consume(m_io->response.size());
    std::shared_lock lock(m_socketMutex);
    if (!m_io->tcp.is_open()) return;
    asio::async_read_until(m_io->tcp, m_io->response, "\r\n\r\n",
                           [this](const error_code& e, std::size_t) { HandleProxyReadStatusLine(e); });
}

void OpenVPNComm::HandleProxyReadStatusLine(const error_code& error) {
    StopLatencyTimer();
    VEYRA_TRACE(eLogInfo, "HandleProxyReadStatusLine");
    {
        std::shared_lock lock(m_socketMutex);
        if (!m_io->tcp.is_open()) {
            VEYRA_TRACE(eLogError, "TCP socket is already closed for (tunnelId %u)", m_tunnelId);
            return;
        }
    }
    if (error == asio::error::not_found) {
        // The head did not end within the bound: not an HTTP proxy we can talk to.
        VEYRA_TRACE(eLogError, "The answer of the PROXY is longer than %zu bytes (tunnelId:%u)",
                    TunnelIo::kMaxProxyAnswerHead, m_tunnelId);
        CloseAndSetStatus(MakeErrorCode(util::eUnexpectedResponse), false, 0);
        return;
    }
    if (error) {
        VEYRA_TRACE(eLogError, "Reading status line from PROXY failed (tunnelId:%u) with (%d) %s", m_tunnelId,
                    error.value(), error.message().c_str());
        CloseAndSetStatus(error, true, 0);
        return;
    }
    std::istream response(&m_io->response);
    const ProxyConnectReply reply = ReadProxyConnectReply(response);
    if (reply.outcome == ProxyConnectReply::eEmpty) {
        VEYRA_TRACE(eLogError, "Response status line was empty");
        CloseAndSetStatus(MakeErrorCode(util::eUnexpectedResponse), false, 0);
        return;
    }
    if (reply.outcome == ProxyConnectReply::eNotHttp) {
        VEYRA_TRACE(eLogError, "Invalid HTTP response from PROXY: %s", reply.version.c_str());
        CloseAndSetStatus(MakeErrorCode(util::eUnexpectedResponse), false, 0);
        return;
    }
    if (reply.outcome == ProxyConnectReply::eRefused) {
        VEYRA_TRACE(eLogError, "Proxy responded with status: %u", reply.status);
        CloseAndSetStatus(MakeErrorCode(util::eHttpProxyDenied), false, 0);
        return;
    }
    // Bytes after the blank line would already belong to the tunnel; a CONNECT proxy sends none
    // before the client has spoken.
    m_io->response.consume(m_io->response.size());
    HandleConnect(error_code());
}

void OpenVPNComm::SendClientHardReset() {
    SendTunnelEvent(eTunnelEventSocketConnected);
    const error_code error = SendControl(eHardResetClient, m_keyId, util::AutoBuffer());
    if (error) return;
    m_state = eStateSentClientReset;
    VEYRA_TRACE(eLogInfo, "State: sent client reset");
}

void OpenVPNComm::StartUdpRead() {
    m_io->udp.async_wait(asio::socket_base::wait_read, [this](const error_code& e) { HandleUDPReadable(e); });
}

void OpenVPNComm::StopLatencyTimer() {
    if (!m_latencyRunning.load()) return;
    const std::chrono::steady_clock::time_point started{
        std::chrono::steady_clock::duration(m_latencyStartTicks.load())};
    m_roundTripMicros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
    m_latencyRunning = false;
}

void OpenVPNComm::HandleUDPReadable(const error_code& error) {
    // The work a batch puts off may hold the tunnel and be its last holder: the handler keeps it
    // until its own end, so that the tunnel never ends under it (it then ends here, after it).
    const auto self = weak_from_this().lock();
    if (!self) return;
    StopLatencyTimer();
    if (error) {
        (void)HandleReceivedPacket(error, 0, true);
        return;
    }
    std::size_t bulk = 0;  // bytes of the datagrams that carried bulk data (not acknowledgements)
    {
        // What the datagrams of one wake-up set off (packets handed on, acknowledgements) goes on
        // once, when the last is handled: the packets of a flow reach the device joined as far as
        // they came together, not cut where one receive call ended.
        util::BatchScope scope;
        if (!ReceiveDatagrams(bulk)) return;
        // A socket busy with bulk data is read again after a pause, as the stream is (see
        // TunnelIo), and what came meanwhile joins what was taken: a burst the datapod sends
        // datagram by datagram reaches the device in one write per flow, not cut where this
        // thread happened to wake.
        // While each pause brings more bulk data, a few more follow (the burst is still coming).
        for (int pause = 0; bulk > 0 && pause < TunnelIo::kBusyDatagramPauses; ++pause) {
            std::this_thread::sleep_for(TunnelIo::kBusyDatagramPause);
            bulk = 0;
            if (!ReceiveDatagrams(bulk)) return;
        }
    }
    std::shared_lock lock(m_socketMutex);
    if (m_io->udp.is_open()) StartUdpRead();
}

bool OpenVPNComm::ReceiveDatagrams(std::size_t& bulk) {
    TunnelIo::DatagramBatch& batch = *m_io->datagrams;
    // A bounded number of batches, so that a flood does not hold the I/O thread.
    for (int round = 0; round < 8; ++round) {
        int got = 0;
        int failure = 0;
        {
            std::shared_lock lock(m_socketMutex);
            if (!m_io->udp.is_open()) return false;
            got = batch.Receive(m_io->udp.native_handle());
            if (got < 0) failure = errno;
        }
        if (got < 0) {
            if (failure == EAGAIN || failure == EWOULDBLOCK || failure == EINTR) break;
            (void)HandleReceivedPacket(error_code(failure, boost::system::system_category()), 0, true);
            return false;
        }
        // One clock reading for the datagrams of this call (cleared again on every way out).
        struct RoundClock {
            OpenVPNComm& comm;
            explicit RoundClock(OpenVPNComm& c) : comm(c) {
                comm.m_roundReceiveTicks = std::chrono::steady_clock::now().time_since_epoch().count();
                comm.m_roundReceiveSeconds = static_cast<int64_t>(std::time(nullptr));
            }
            ~RoundClock() { comm.m_roundReceiveTicks = 0; }
            RoundClock(const RoundClock&) = delete;
            RoundClock& operator=(const RoundClock&) = delete;
        } roundClock(*this);
        for (unsigned i = 0; i < batch.received; ++i) {
            const unsigned datagrams = batch.Datagrams(i);
            if (datagrams > 1) ++m_coalescedReceives;
            for (unsigned d = 0; d < datagrams; ++d) {
                const auto [data, size] = batch.Datagram(i, d);
                const std::size_t length = std::min<std::size_t>(size, kReadBufferSize);
                std::memcpy(m_readBuffer.ReceiveData(), data, length);
                if (length >= TunnelIo::kBulkDatagram) bulk += length;
                if (!HandleReceivedPacket({}, length, true)) return false;
            }
        }
        if (got < static_cast<int>(TunnelIo::kDatagramBatch)) break;
    }
    return true;
}

void OpenVPNComm::CompactStream() {
    TunnelIo& io = *m_io;
    if (io.streamBegin == 0) return;
    std::memmove(io.stream.get(), io.stream.get() + io.streamBegin, io.streamEnd - io.streamBegin);
    io.streamEnd -= io.streamBegin;
    io.streamBegin = 0;
}

void OpenVPNComm::StartTcpRead() {
    // One read takes as much of the stream as there is room for, many frames at a time; a frame
    // not yet whole stays at the front of the buffer.
    TunnelIo& io = *m_io;
    CompactStream();
    io.tcp.async_read_some(asio::buffer(io.stream.get() + io.streamEnd, TunnelIo::kStreamBuffer - io.streamEnd),
                           [this](const error_code& e, std::size_t n) { HandleTcpData(e, n); });
}

bool OpenVPNComm::SetTcpLowWater(int mark) {
    std::shared_lock lock(m_socketMutex);
    if (!m_io->tcp.is_open()) return false;
    const int fd = m_io->tcp.native_handle();
    if (mark > 1) {
        // Unless the receive buffer holds the mark twice over, the kernel grows it and clamps
        // the window to the mark for the connection's life.
        int buffer = 0;
        socklen_t length = sizeof buffer;
        if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, &length) != 0 || buffer < 4 * mark) return false;
    }
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) == 0;
}

void OpenVPNComm::HandleTcpData(const error_code& error, std::size_t bytes) {
    // As for a datagram: the tunnel never ends under its own handler.
    const auto self = weak_from_this().lock();
    if (!self) return;
    StopLatencyTimer();
    {
        std::unique_lock closeLock(m_closeMutex);
        std::shared_lock lock(m_socketMutex);
        if (!m_io->tcp.is_open()) {
            VEYRA_TRACE(eLogError, "TCP socket is already closed for (tunnelId %u)", m_tunnelId);
            return;
        }
    }
    if (error) {
        VEYRA_TRACE(eLogError, "Error on read length (tunnelId:%u): (%d) %s, data count = %d", m_tunnelId,
                    error.value(), error.message().c_str(), static_cast<int>(m_dataPacketsReceived.load()));
        CloseAndSetStatus(error, true, 1);
        return;
    }
    TunnelIo& io = *m_io;
    io.streamEnd += bytes;
    {
        // What the frames set off (packets handed on, acknowledgements) goes on once per read, and
        // for a busy stream once for the read and what came during the pauses after it; within
        // that, the packets go on after every few bulk frames (TunnelIo::kHandOverFrames).
        util::BatchScope scope;
        io.framesHeld = 0;
        std::size_t bulk = 0;  // bytes of the frames that carried bulk data (not acknowledgements)
        if (!HandleStreamFrames(bulk)) return;
        // A busy stream (a read that took bulk frames and left room in the buffer) is read again
        // after a pause (TunnelIo::kBusyPauses of them at most, while each brings more); what arrived
        // meanwhile joins this batch, so that the packets of a flow reach the device joined, not
        // cut where a read ended. Before each pause the stream is read to its end (what came while
        // the frames were handled), so that a pause never holds what had already arrived.
        for (int pause = 0; bulk > 0 && pause < TunnelIo::kBusyPauses && io.streamEnd < TunnelIo::kStreamBuffer;
             ++pause) {
            std::size_t got = 0;
            for (int read = 0; read < TunnelIo::kReadsBeforePause && io.streamEnd < TunnelIo::kStreamBuffer; ++read) {
                if (!ReadStreamNow(bulk, got)) return;
                if (got == 0) break;
            }
            // A read that filled the buffer ends the batch: the next read comes at once.
            if (io.streamEnd >= TunnelIo::kStreamBuffer) break;
            const bool marked = SetTcpLowWater(TunnelIo::kBusyLowWater);
            std::this_thread::sleep_for(TunnelIo::kBusyPause);
            if (marked && !SetTcpLowWater(1))
                VEYRA_TRACE(eLogError, "Unable to reset the receive low-water mark (tunnelId:%u)", m_tunnelId);
            bulk = 0;
            if (!ReadStreamNow(bulk, got)) return;
            // Nothing came (or the stream's end, left to the next read, which reports it): no more
            // pauses.
        }
    }
    std::shared_lock lock(m_socketMutex);
    if (m_io->tcp.is_open()) StartTcpRead();
}

bool OpenVPNComm::ReadStreamNow(std::size_t& bulk, std::size_t& got) {
    TunnelIo& io = *m_io;
    got = 0;
    CompactStream();
    ssize_t read = -1;
    int failure = 0;
    {
        std::shared_lock lock(m_socketMutex);
        if (!m_io->tcp.is_open()) return false;
        read = ::recv(m_io->tcp.native_handle(), io.stream.get() + io.streamEnd, TunnelIo::kStreamBuffer - io.streamEnd,
                      MSG_DONTWAIT);
        if (read < 0) failure = errno;
    }
    if (read > 0) {
        got = static_cast<std::size_t>(read);
        io.streamEnd += got;
        return HandleStreamFrames(bulk);
    }
    if (read < 0 && failure != EAGAIN && failure != EWOULDBLOCK && failure != EINTR) {
        const error_code status(failure, boost::system::system_category());
        VEYRA_TRACE(eLogError, "Error on read length (tunnelId:%u): (%d) %s, data count = %d", m_tunnelId,
                    status.value(), status.message().c_str(), static_cast<int>(m_dataPacketsReceived.load()));
        CloseAndSetStatus(status, true, 1);
        return false;
    }
    return true;
}

bool OpenVPNComm::HandleStreamFrames(std::size_t& bulk) {
    TunnelIo& io = *m_io;
    while (io.streamEnd - io.streamBegin >= kTcpPrefixLength) {
        const uint8_t* frame = io.stream.get() + io.streamBegin;
        const uint16_t length = static_cast<uint16_t>(frame[0] << 8 | frame[1]);
        VEYRA_TRACE_PACKET(eLogInfo, "Handle read length %d bytes available", length);
        if (auto refused = m_readBuffer.SetFrameLength(length)) {
            // A frame of length 0 cannot hold a packet: the stream is out of step.
            VEYRA_TRACE(eLogError, "Invalid frame length %d (tunnelId:%u)", length, m_tunnelId);
            CloseAndSetStatus(refused, true, 1);
            return false;
        }
        const std::size_t whole = std::size_t{kTcpPrefixLength} + length;
        if (io.streamEnd - io.streamBegin < whole) break;
        std::memcpy(m_readBuffer.ReceiveData(), frame + kTcpPrefixLength, length);
        io.streamBegin += whole;
        const bool bulkFrame = length >= TunnelIo::kBulkDatagram;
        if (bulkFrame) bulk += length;
        if (!HandleReceivedPacket({}, m_readBuffer.UsedSize(), false)) return false;
        // The batch stays open, but what it gathered goes on now (see TunnelIo).
        if (bulkFrame && ++io.framesHeld >= TunnelIo::kHandOverFrames) {
            io.framesHeld = 0;
            util::BatchScope::FlushNow();
        }
    }
    return true;
}

bool OpenVPNComm::HandleReceivedPacket(const error_code& error, std::size_t bytes, bool udp) {
    std::unique_lock closeLock(m_closeMutex);
    {
        std::shared_lock lock(m_socketMutex);
        if (!(udp ? m_io->udp.is_open() : m_io->tcp.is_open())) {
            VEYRA_TRACE(eLogError, "%s socket is already closed for (tunnelId %u)", udp ? "UDP" : "TCP", m_tunnelId);
            return false;
        }
    }
    if (error) {
        VEYRA_TRACE(eLogError, "Reading packet failed (tunnelId %u) with %s", m_tunnelId, error.message().c_str());
        closeLock.unlock();
        CloseAndSetStatus(error, true, 1);
        return false;
    }
    VEYRA_TRACE_PACKET(eLogInfo, "Handle %s message: Packet size %llu bytes", udp ? "udp" : "tcp",
                       static_cast<unsigned long long>(bytes));
    m_bytesReceived += bytes;
    uint8_t first = 0;
    bool keepReading = true;
    // A datagram too short to hold an opcode is skipped; a TCP frame already has its length.
    const bool stored = udp ? !m_readBuffer.SetDatagramLength(static_cast<uint32_t>(bytes)) : true;
    if (stored && !m_readBuffer.GetOpCodeByte(first)) {
        VEYRA_TRACE_PACKET(eLogInfo, "OC: %d, KeyID: %d", first >> 3, first & 7);
        closeLock.unlock();
        keepReading = ActOnOpCode(static_cast<uint8_t>(first >> 3), static_cast<uint8_t>(first & 7));
    }
    return keepReading;
}

bool OpenVPNComm::WriteSendBuffer(const std::shared_ptr<PacketContainer>& packet, bool bounded) {
    {
        std::unique_lock lock(m_socketMutex);
        if (!IsSocketOpenLocked()) {
            VEYRA_TRACE(eLogInfo, "Dropping packet with %d bytes as sockets are closed", packet->UsedLength());
            return false;
        }
        const uint64_t size = packet->UsedLength();
        if (bounded && m_queuedBytes.load() + size > kMaxQueuedBytes) {
            // The datapod (or the path to it) takes less than we send: the packet is dropped here
            // rather than held; the sender's own congestion control slows down.
            ++m_queueFullDrops;
            VEYRA_TRACE(eLogWarning, "Send queue full (%llu bytes waiting), dropping packet of %d bytes (tunnelId:%u)",
                        static_cast<unsigned long long>(m_queuedBytes.load()), packet->UsedLength(), m_tunnelId);
            return false;
        }
        m_queuedBytes += size;
        VEYRA_TRACE_PACKET(eLogInfo, "Attempting to send %d bytes (%s)", packet->UsedLength(),
                           m_io->udp.is_open() ? "UDP" : "TCP");
    }
    if (util::BatchScope::Open() && !OnIoThread()) {
        // The sending thread handles a batch: its packets reach the I/O thread together, and over
        // TCP leave in one gathered write.
        std::unique_lock batchLock(m_io->batchMutex);
        if (util::BatchScope::Defer(weak_from_this(), this, &OpenVPNComm::FlushSendBatch)) {
            m_io->pendingWrites.push_back(packet);
            if (m_io->pendingWrites.size() < TunnelIo::kHandOverWrites) return true;
            std::vector<std::shared_ptr<PacketContainer>> writes;
            writes.swap(m_io->pendingWrites);
            batchLock.unlock();
            HandOverWrites(std::move(writes));
            return true;
        }
    }
    HandOverWrites({packet});
    return true;
}

void OpenVPNComm::HandOverWrites(std::vector<std::shared_ptr<PacketContainer>> packets) {
    // One write at a time, in the order packets reach the queue, so that TCP frames never
    // interleave. Over TCP, with no write under way, the frames go straight to the socket from
    // this thread; what it does not take now waits for the I/O thread, the first frame with the
    // part already written.
    std::vector<std::shared_ptr<PacketContainer>> written;
    int failure = 0;
    bool start = false;
    {
        std::lock_guard writeLock(m_io->writeMutex);
        std::size_t first = 0;
        if (m_tcp && !m_io->writing && m_io->writeQueue.empty()) first = WriteFramesDirect(packets, written, failure);
        for (std::size_t i = first; i < packets.size(); ++i) m_io->writeQueue.push_back(std::move(packets[i]));
        if (!m_io->writeQueue.empty() && !m_io->writing) {
            m_io->writing = true;
            start = true;
        }
    }
    for (const auto& packet : written) {
        ReleaseQueued(*packet);
        packet->HandleWrite({}, packet->UsedLength());
    }
    if (failure != 0) {
        VEYRA_TRACE(eLogError, "HandleWrite: There was an error: %s\n", std::strerror(failure));
        CloseAfterWriteFailure(error_code(failure, boost::system::system_category()));
    }
    if (start) {
        asio::post(m_io->context, [this] {
            if (m_tcp) {
                WriteStreamQueue({});
                return;
            }
            std::lock_guard writeLock(m_io->writeMutex);
            StartNextWriteLocked();
        });
    }
}

namespace {
// Writes frames to the stream socket fd without waiting, the first from `offset` on, as far as
// the socket takes them now: returns how many were written whole, with `offset` then what was
// written of the next. failure: the errno that stopped the write (0 when the socket was full).
template <typename Frames>
std::size_t SendFramesNow(int fd, const Frames& frames, std::size_t& offset, int& failure) {
    std::size_t index = 0;
    while (index < frames.size()) {
        std::array<iovec, 64> vectors;
        std::size_t count = 0;
        for (std::size_t i = index; i < frames.size() && count < vectors.size(); ++i, ++count) {
            const std::size_t skip = i == index ? offset : 0;
            vectors[count] = {const_cast<uint8_t*>(frames[i]->Data()) + skip, frames[i]->UsedLength() - skip};
        }
        msghdr message{};
        message.msg_iov = vectors.data();
        message.msg_iovlen = count;
        const ssize_t sent = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) failure = errno;
            break;
        }
        for (std::size_t left = static_cast<std::size_t>(sent); left > 0;) {
            const std::size_t rest = frames[index]->UsedLength() - offset;
            if (left < rest) {
                offset += left;
                break;
            }
            left -= rest;
            offset = 0;
            ++index;
        }
    }
    return index;
}
}  // namespace

std::size_t OpenVPNComm::WriteFramesDirect(const std::vector<std::shared_ptr<PacketContainer>>& packets,
                                           std::vector<std::shared_ptr<PacketContainer>>& written, int& failure) {
    std::shared_lock lock(m_socketMutex);
    if (!m_io->tcp.is_open()) return 0;
    std::size_t offset = 0;
    const std::size_t index = SendFramesNow(m_io->tcp.native_handle(), packets, offset, failure);
    written.insert(written.end(), packets.begin(), packets.begin() + static_cast<std::ptrdiff_t>(index));
    m_io->headSent = index < packets.size() ? offset : 0;
    return index;
}

bool OpenVPNComm::WriteQueueLocked(std::vector<std::shared_ptr<PacketContainer>>& written, int& failure) {
    std::shared_lock lock(m_socketMutex);
    if (!m_io->tcp.is_open()) return false;
    std::size_t offset = m_io->headSent;
    const std::size_t whole = SendFramesNow(m_io->tcp.native_handle(), m_io->writeQueue, offset, failure);
    for (std::size_t i = 0; i < whole; ++i) {
        written.push_back(std::move(m_io->writeQueue.front()));
        m_io->writeQueue.pop_front();
    }
    m_io->headSent = m_io->writeQueue.empty() ? 0 : offset;
    return true;
}

void OpenVPNComm::WriteStreamQueue(const error_code& waitError) {
    std::vector<std::shared_ptr<PacketContainer>>& done = m_io->completed;
    int failure = 0;
    {
        std::lock_guard writeLock(m_io->writeMutex);
        bool open = false;
        if (!waitError)
            open = WriteQueueLocked(done, failure);
        else if (waitError != asio::error::operation_aborted)
            failure = waitError.value();
        if (open && failure == 0 && !m_io->writeQueue.empty()) {
            // The socket is full: the rest goes once it takes more (a close ends the wait).
            std::shared_lock lock(m_socketMutex);
            m_io->tcp.async_wait(asio::socket_base::wait_write, [this](const error_code& e) { WriteStreamQueue(e); });
        } else {
            // All written, or the socket failed or closed: what still waits is dropped.
            if (!m_io->writeQueue.empty())
                VEYRA_TRACE(eLogInfo, "Dropping %d packets that waited for the socket (tunnelId:%u)",
                            static_cast<int>(m_io->writeQueue.size()), m_tunnelId);
            for (const auto& packet : m_io->writeQueue) ReleaseQueued(*packet);
            m_io->writeQueue.clear();
            m_io->headSent = 0;
            m_io->writing = false;
        }
    }
    for (const auto& packet : done) {
        ReleaseQueued(*packet);
        packet->HandleWrite({}, packet->UsedLength());
    }
    done.clear();
    if (failure != 0) {
        VEYRA_TRACE(eLogError, "HandleWrite: There was an error: %s\n", std::strerror(failure));
        CloseAfterWriteFailure(error_code(failure, boost::system::system_category()));
    }
}

void OpenVPNComm::DropUnstartedWrites() {
    std::lock_guard writeLock(m_io->writeMutex);
    const std::size_t keep = m_io->headSent > 0 ? 1 : 0;
    while (m_io->writeQueue.size() > keep) {
        ReleaseQueued(*m_io->writeQueue.back());
        m_io->writeQueue.pop_back();
    }
}

void OpenVPNComm::FlushStreamBeforeClose(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::vector<std::shared_ptr<PacketContainer>> written;
    for (;;) {
        int failure = 0;
        int fd = -1;
        bool waiting = false;  // frames still wait for the socket
        int unacknowledged = 0;
        {
            std::lock_guard writeLock(m_io->writeMutex);
            if (!WriteQueueLocked(written, failure)) return;  // closed
            waiting = !m_io->writeQueue.empty();
            std::shared_lock lock(m_socketMutex);
            if (!m_io->tcp.is_open()) return;
            fd = m_io->tcp.native_handle();
            if (!waiting && ::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0) unacknowledged = 0;
        }
        for (const auto& packet : written) {
            ReleaseQueued(*packet);
            packet->HandleWrite({}, packet->UsedLength());
        }
        written.clear();
        // A failed socket takes nothing more; the datapod has acknowledged every byte: done.
        if (failure != 0 || (!waiting && unacknowledged == 0)) return;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            VEYRA_TRACE(eLogWarning, "The datapod did not take the tunnel's last %s within %lld ms (tunnelId:%u)",
                        waiting ? "frames" : "bytes", static_cast<long long>(bound.count()), m_tunnelId);
            return;
        }
        // Until the socket takes more, or (all written) for the datapod's acknowledgement.
        pollfd out{fd, POLLOUT, 0};
        if (waiting)
            ::poll(&out, 1, static_cast<int>(left.count()));
        else
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(1)));
    }
}

void OpenVPNComm::StartNextWriteLocked() {
    std::shared_lock lock(m_socketMutex);
    if (m_io->writeQueue.empty() || !m_io->udp.is_open()) {
        for (const auto& packet : m_io->writeQueue) ReleaseQueued(*packet);
        m_io->writeQueue.clear();
        m_io->headSent = 0;
        m_io->writing = false;
        return;
    }
    m_io->writing = true;
    auto packet = m_io->writeQueue.front();
    m_io->udp.async_send(asio::buffer(packet->Data(), packet->UsedLength()),
                         [this, weak = weak_from_this(), packet](const error_code& e, std::size_t n) {
                             // A failed write closes the tunnel and tells the manager, whose release
                             // may end the tunnel here: it lives until the handler is done.
                             const auto self = weak.lock();
                             {
                                 std::lock_guard writeLock(m_io->writeMutex);
                                 m_io->writeQueue.pop_front();
                             }
                             ReleaseQueued(*packet);
                             packet->HandleWrite(e, n);
                             std::lock_guard writeLock(m_io->writeMutex);
                             if (!e)
                                 StartNextWriteLocked();
                             else
                                 m_io->writing = false;
                         });
}

}  // namespace veyra::openvpn
