// The data channel: sending IP packets into the tunnel, opening the data packets the datapod
// sends back, the keepalive message, dead-peer detection and the switch to a soft reset's keys.

#include <sys/socket.h>

#include <array>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "logging/DiagnosticLogUS.h"
#include "logging/LocalTime.h"
#include "logging/PacketTrace.h"
#include "logging/TraceLog.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/ip_us/IpAddr.h"
#include "util/packet_us/PacketHeaders.h"
#include "util/threading_us/BatchScope.h"
#include "veyra_us/openvpn-comm/OpenVPNComm.h"
#include "veyra_us/openvpn-comm/PacketNatter.h"
#include "veyra_us/openvpn-comm/PacketTooBig.h"
#include "veyra_us/openvpn-comm/SharedKeys.h"
#include "veyra_us/openvpn-comm/TunnelIo.h"

namespace veyra::openvpn {

using boost::system::error_code;
using logging::eLogError;
using logging::eLogInfo;
using logging::eLogNotice;
using logging::eLogWarning;
using util::AutoBuffer;

namespace {
constexpr uint64_t kMiB = 1u << 20;
constexpr uint32_t kLastDataPacketId = 0xFFFFFFFFu;

// Adds bytes to a running total; true (with the new threshold stored) when it passed the threshold.
bool PassedThreshold(std::atomic<uint64_t>& total, std::atomic<uint64_t>& threshold, uint64_t bytes,
                     uint64_t& newTotal) {
    newTotal = total.fetch_add(bytes) + bytes;
    uint64_t current = threshold.load();
    while (newTotal >= current) {
        if (threshold.compare_exchange_weak(current, (newTotal / kMiB) * kMiB + kMiB)) return true;
    }
    return false;
}
}  // namespace

void OpenVPNComm::SetSoftResetInProgressForTest(bool value) {
    std::lock_guard lock(m_softResetMutex);
    m_softResetInProgress = value;
    m_renegotiationStarted = std::chrono::steady_clock::now();
}

void OpenVPNComm::SetDeniedForTest(bool value) { m_denied.store(value); }

bool OpenVPNComm::CheckForMTU(const AutoBuffer& ipPacket) {
    const uint16_t mtu = m_tunMtu.load();
    if (mtu == 0 || ipPacket.Size() <= mtu) return true;
    VEYRA_TRACE(eLogWarning, "Dropping packet of %u bytes larger than the tun MTU %u (tunnelId:%u)", ipPacket.Size(),
                mtu, m_tunnelId);
    ++m_droppedPackets;
    // Not a silent drop: the sender is told the MTU, as a router on its path would tell it.
    auto answer = std::make_shared<AutoBuffer>();
    if (m_context.delegate && BuildPacketTooBig(ipPacket, mtu, *answer)) {
        ++m_packetTooBigSent;
        boost::asio::post(m_io->context, [this, answer] {
            if (m_context.delegate) m_context.delegate->HandleCloudEvent(eCloudEventInboundPacket, *answer);
        });
    }
    return false;
}

bool OpenVPNComm::BuildAndQueueData(const AutoBuffer& payload, const char* what, uint32_t sampleSize) {
    bool counted = sampleSize == 0;
    // Counted on every way out, as before the send was tried.
    struct CountOnExit {
        OpenVPNComm& self;
        uint32_t size;
        bool& counted;
        ~CountOnExit() {
            if (!counted) self.CountSentSample(size);
        }
    } countOnExit{*this, sampleSize, counted};
    std::shared_ptr<SharedKeys> keys;
    uint8_t keyId = 0;
    uint32_t packetId = 0;
    {
        // The key id, the keys and the packet id are taken together, so that a packet never
        // carries one generation's id with another's keys and ids stay in sending order.
        std::lock_guard lock(m_keysMutex);
        keys = m_currentKeys;
        keyId = m_dataKeyId;
        // The last id is never used: after it the peer would see the ids wrap and drop everything.
        if (keys && keys->KeysNegotiated() && m_nextDataPacketId.load() != kLastDataPacketId)
            packetId = m_nextDataPacketId.fetch_add(1);
    }
    if (packetId == 0 && keys && keys->KeysNegotiated()) {
        ++m_droppedPackets;
        VEYRA_TRACE(eLogError, "Data packet ids of key id %d are used up, closing the tunnel (tunnelId:%u)", keyId,
                    m_tunnelId);
        // Closed from the I/O thread: the sender may hold locks the close takes.
        std::weak_ptr<OpenVPNComm> weak = weak_from_this();
        boost::asio::post(m_io->context, [weak] {
            auto self = weak.lock();
            if (self && !self->GetStatus())
                self->CloseAndSetStatus(util::MakeErrorCode(util::eTunnelInvalidState), true, 1);
        });
        return false;
    }
    if (!keys || !keys->KeysNegotiated() || !IsSocketOpen()) {
        ++m_droppedPackets;
        return false;
    }
    if (!m_tcp) {
        const DirectSend sent = SendDatagramDirect(keyId, payload, packetId, keys, sampleSize, counted);
        if (sent == DirectSend::eSent) return true;
        if (sent == DirectSend::eFailed) {
            ++m_droppedPackets;
            return false;
        }
    }
    auto packet = std::make_shared<PacketContainer>(m_tcp ? kTcpPrefixLength : 0, keyId, payload, packetId, *keys,
                                                    static_cast<PacketOwner*>(this));
    if (packet->Status()) {
        // The id is not given back: another thread may already have taken the next one, and a
        // gap in the ids costs the peer nothing while a repeated id would be dropped as a replay.
        VEYRA_TRACE(eLogError, "Unable to create %s packet %d, not sent. (tunnelId:%u)", what, packetId, m_tunnelId);
        ++m_droppedPackets;
        return false;
    }
    if (!WriteSendBuffer(packet, true)) {
        ++m_droppedPackets;
        return false;
    }
    return true;
}

error_code OpenVPNComm::SealDatagram(uint8_t keyId, const AutoBuffer& payload, uint32_t packetId,
                                     const SharedKeys& keys, uint32_t sealedSize, uint8_t* frame, uint32_t& total) {
    uint32_t produced = 0;
    if (auto error = keys.EncryptDataPacket(packetId, payload.Data(), payload.Size(), frame + kDataIvOffset, sealedSize,
                                            produced))
        return error;
    frame[0] = static_cast<uint8_t>((eData << 3) | (keyId & 7));
    keys.ComputeHmac(frame + kDataIvOffset, produced, frame + 1);
    total = kDataIvOffset + produced;
    return {};
}

OpenVPNComm::DirectSend OpenVPNComm::SendDatagramDirect(uint8_t keyId, const AutoBuffer& payload, uint32_t packetId,
                                                        const std::shared_ptr<SharedKeys>& sharedKeys,
                                                        uint32_t sampleSize, bool& counted) {
    // A data datagram is sealed without allocation and sent from the calling thread: no
    // hand-over to the I/O thread. Datagrams need no ordering with the queued control packets.
    SharedKeys& keys = *sharedKeys;
    const uint32_t sealedSize = keys.EncryptedSize(payload.Size());
    if (!keys.KeysNegotiated() || kDataIvOffset + sealedSize > kDirectDatagramSize ||
        kDataIvOffset + sealedSize > TunnelIo::kSendSlot)
        return DirectSend::eQueue;
    if (util::BatchScope::Open() && !OnIoThread()) {
        // The sending thread handles a batch: the datagram waits for the batch's one sendmmsg.
        std::unique_lock batchLock(m_io->batchMutex);
        TunnelIo::DatagramSendBatch& batch = *m_io->sendBatch;
        if (util::BatchScope::Deferred(this) ||
            util::BatchScope::Defer(weak_from_this(), this, &OpenVPNComm::FlushSendBatch)) {
            PacketSampleSum full;
            if (sampleSize != 0 && m_statsQueue) {
                full = AddSentSampleLocked(sampleSize);
                counted = true;
            }
            // Datagrams are sealed together under one generation's keys: those laid out under
            // the keys before are sealed first.
            if (m_io->sealKeys != sharedKeys) (void)SealBatchedLocked();
            uint8_t* frame = batch.Slot(batch.count);
            uint32_t produced = 0;
            const error_code error = keys.Data().PreparePacketData(packetId, payload.Data(), payload.Size(),
                                                                   frame + kDataIvOffset, sealedSize, produced);
            bool flush = false;
            if (!error) {
                frame[0] = static_cast<uint8_t>((eData << 3) | (keyId & 7));
                batch.vectors[batch.count].iov_len = kDataIvOffset + produced;
                if (!m_io->sealKeys) m_io->sealKeys = sharedKeys;
                flush = ++batch.count == TunnelIo::kSendBatch;
                if (batch.count - m_io->sealedCount == TunnelIo::kSealTogether) (void)SealBatchedLocked();
            }
            batchLock.unlock();
            if (m_statsQueue) (void)full.PushTo(*m_statsQueue, 1, m_tunnelId);
            if (error) {
                VEYRA_TRACE(eLogError, "Unable to create tunnel packet %d, not sent. (tunnelId:%u)", packetId,
                            m_tunnelId);
                return DirectSend::eFailed;
            }
            // A full batch goes out now; the thread's batch goes on.
            if (flush) FlushSendBatch();
            return DirectSend::eSent;
        }
    }
    std::array<uint8_t, kDirectDatagramSize> frame;
    const auto start = std::chrono::steady_clock::now();
    uint32_t total = 0;
    if (auto error = SealDatagram(keyId, payload, packetId, keys, sealedSize, frame.data(), total)) {
        VEYRA_TRACE(eLogError, "Unable to create tunnel packet %d, not sent. (tunnelId:%u)", packetId, m_tunnelId);
        return DirectSend::eFailed;
    }
    int failure = 0;
    {
        std::shared_lock lock(m_socketMutex);
        if (!m_io->udp.is_open()) return DirectSend::eQueue;
        const ssize_t n = ::send(m_io->udp.native_handle(), frame.data(), total, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(total)) {
            AddUploadCounters(total, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                               std::chrono::steady_clock::now() - start)
                                                               .count()));
            return DirectSend::eSent;
        }
        failure = n < 0 ? errno : EMSGSIZE;
    }
    // A full socket buffer: the packet waits in the write queue like any other.
    if (failure == EAGAIN || failure == EWOULDBLOCK || failure == ENOBUFS) return DirectSend::eQueue;
    VEYRA_TRACE(eLogError, "HandleWrite: There was an error: %s\n", std::strerror(failure));
    CloseAfterWriteFailure(error_code(failure, boost::system::system_category()));
    return DirectSend::eFailed;
}

void OpenVPNComm::FlushSendBatch(void* self) { static_cast<OpenVPNComm*>(self)->FlushSendBatch(); }

void OpenVPNComm::FlushSendBatch() {
    std::vector<std::shared_ptr<PacketContainer>> requeue;
    std::vector<std::shared_ptr<PacketContainer>> writes;
    int failure = 0;
    PacketSampleSum sent;
    {
        std::lock_guard batchLock(m_io->batchMutex);
        SendBatchedDatagrams(requeue, failure);
        writes.swap(m_io->pendingWrites);
        sent = std::exchange(m_io->sentSample, {});
    }
    if (m_statsQueue) (void)sent.PushTo(*m_statsQueue, 1, m_tunnelId);
    if (!writes.empty()) HandOverWrites(std::move(writes));
    if (failure != 0) {
        VEYRA_TRACE(eLogError, "HandleWrite: There was an error: %s\n", std::strerror(failure));
        CloseAfterWriteFailure(error_code(failure, boost::system::system_category()));
    }
    // What the full socket buffer refused waits in the write queue, in its order.
    for (const auto& packet : requeue) {
        if (!WriteSendBuffer(packet, true)) ++m_droppedPackets;
    }
}

bool OpenVPNComm::SealBatchedLocked() {
    TunnelIo::DatagramSendBatch& batch = *m_io->sendBatch;
    TunnelIo& io = *m_io;
    const std::shared_ptr<SharedKeys> keys = std::exchange(io.sealKeys, nullptr);
    const unsigned from = std::min(io.sealedCount, batch.count);
    io.sealedCount = batch.count;
    if (from == batch.count || !keys) return true;
    std::array<util::crypto::PacketCrypto::Prepared, TunnelIo::kSendBatch> packets;
    for (unsigned i = from; i < batch.count; ++i)
        packets[i - from] = {batch.Slot(i) + kDataIvOffset,
                             static_cast<uint32_t>(batch.vectors[i].iov_len - kDataIvOffset)};
    if (const error_code error = keys->Data().SealPrepared(packets.data(), batch.count - from)) {
        VEYRA_TRACE(eLogError, "Unable to seal %u tunnel packets, not sent: %s (tunnelId:%u)", batch.count - from,
                    error.message().c_str(), m_tunnelId);
        m_droppedPackets += batch.count - from;
        batch.count = io.sealedCount = from;
        return false;
    }
    for (unsigned i = from; i < batch.count; ++i)
        keys->ComputeHmac(packets[i - from].data, packets[i - from].length, batch.Slot(i) + 1);
    return true;
}

void OpenVPNComm::SendBatchedDatagrams(std::vector<std::shared_ptr<PacketContainer>>& requeue, int& failure) {
    TunnelIo::DatagramSendBatch& batch = *m_io->sendBatch;
    (void)SealBatchedLocked();
    if (batch.count == 0) return;
    const auto start = std::chrono::steady_clock::now();
    unsigned next = 0;
    // The upload, at any rate, goes out in paced messages of at most SendPacer::kBurst datagrams.
    // When the bucket has no room for the next one, this thread waits once for room for as many
    // of the next messages as the bucket holds (SendPacer::kBucketBursts), which then go one after
    // another: no burst exceeds what the bucket lets go at one moment, at one wake-up per bucket
    // rather than per message (the device it reads meanwhile holds what comes, and slows its
    // senders).
    while (next < batch.count) {
        const unsigned end = std::min(batch.count, next + SendPacer::kBurst);
        std::size_t bytes = 0;
        for (unsigned i = next; i < end; ++i) bytes += batch.vectors[i].iov_len;
        auto now = std::chrono::steady_clock::now();
        if (m_io->pacer.Delay(bytes, now) > std::chrono::steady_clock::duration::zero()) {
            std::size_t ahead = bytes;
            const unsigned last = std::min(batch.count, next + SendPacer::kBurst * SendPacer::kBucketBursts);
            for (unsigned i = end; i < last; ++i) ahead += batch.vectors[i].iov_len;
            std::this_thread::sleep_for(m_io->pacer.Delay(ahead, now));
            now = std::chrono::steady_clock::now();
        }
        const unsigned from = next;
        int error = 0;
        {
            std::shared_lock lock(m_socketMutex);
            if (!m_io->udp.is_open()) break;
            error = batch.SendFrom(m_io->udp.native_handle(), next, end);
        }
        bytes = 0;
        for (unsigned i = from; i < next; ++i) bytes += batch.vectors[i].iov_len;
        m_io->pacer.Sent(bytes, now);
        // A full socket buffer keeps the rest for the write queue; any other error ends the tunnel.
        if (error != 0) {
            if (error != EAGAIN && error != EWOULDBLOCK && error != ENOBUFS) failure = error;
            break;
        }
    }
    if (next > 0) {
        uint64_t bytes = 0;
        for (unsigned i = 0; i < next; ++i) bytes += batch.vectors[i].iov_len;
        AddUploadCounters(bytes, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                           std::chrono::steady_clock::now() - start)
                                                           .count()));
    }
    if (failure != 0) {
        m_droppedPackets += batch.count - next;
    } else {
        // With the socket closed every datagram is refused here and dropped by the write queue.
        for (unsigned i = next; i < batch.count; ++i)
            requeue.push_back(std::make_shared<PacketContainer>(
                batch.Slot(i), static_cast<uint16_t>(batch.vectors[i].iov_len), static_cast<PacketOwner*>(this)));
    }
    batch.count = 0;
    m_io->sealedCount = 0;
}

void OpenVPNComm::CountSentSample(uint32_t size) {
    if (!m_statsQueue) return;
    if (util::BatchScope::Open() && !OnIoThread()) {
        std::unique_lock batchLock(m_io->batchMutex);
        if (util::BatchScope::Deferred(this) ||
            util::BatchScope::Defer(weak_from_this(), this, &OpenVPNComm::FlushSendBatch)) {
            PacketSampleSum full = AddSentSampleLocked(size);
            batchLock.unlock();
            (void)full.PushTo(*m_statsQueue, 1, m_tunnelId);
            return;
        }
    }
    (void)m_statsQueue->Push(1, m_tunnelId, size, false);
}

PacketSampleSum OpenVPNComm::AddSentSampleLocked(uint32_t size) {
    PacketSampleSum& sum = m_io->sentSample;
    PacketSampleSum full;
    if (!sum.Fits(size)) full = std::exchange(sum, {});
    sum.Add(size);
    return full;
}

void OpenVPNComm::CountReceivedSample(uint32_t size) {
    if (!m_statsQueue) return;
    // The tunnel, held for the flush, holds the sum and its queue; the flush runs on the I/O thread.
    PendingPacketSample& pending = m_io->receivedSample;
    if (util::BatchScope::Open() && OnIoThread() &&
        (util::BatchScope::Deferred(&pending) ||
         util::BatchScope::Defer(weak_from_this(), &pending, &PendingPacketSample::Flush))) {
        pending.queue = m_statsQueue.get();
        pending.tunnelId = m_tunnelId;
        pending.direction = 0;
        if (!pending.sum.Fits(size)) (void)pending.sum.PushTo(*m_statsQueue, 0, m_tunnelId);
        pending.sum.Add(size);
        return;
    }
    (void)m_statsQueue->Push(0, m_tunnelId, size, false);
}

bool OpenVPNComm::SendPacket(const AutoBuffer& ipPacket) {
    AutoBuffer copy(ipPacket.Data(), ipPacket.Size(), true);
    return SendPacket(copy, util::IP::IpAddr_t());
}

bool OpenVPNComm::SendPacket(AutoBuffer& ipPacket, const util::IP::IpAddr_t& redirect) {
    // During a renegotiation packets keep going out under the current keys.
    if (IsDenied()) {
        VEYRA_TRACE(eLogWarning, "Dropping packet due to DENY - failing closed for this user");
        return false;
    }
    const auto hooks = PacketHooks();
    if (hooks && !hooks->CheckForSaml(ipPacket)) return false;
    if (!CheckForMTU(ipPacket)) return false;
    if (hooks) {
        hooks->CheckForSpeedtest(ipPacket);
        if (hooks->IsMarkIpAddress(ipPacket) && !SetMarkIpAddressBit(ipPacket)) return false;
    }
    ClampMss(ipPacket);
    if (m_natter) {
        if (auto error = m_natter->NatOutgoingPacket(ipPacket, redirect)) {
            VEYRA_TRACE_PACKET(eLogInfo, "Packet sent without NAT: %s", error.message().c_str());
        }
    }
    if (hooks) hooks->CapturePacket(ipPacket);
    if (!BuildAndQueueData(ipPacket, "tunnel", static_cast<uint32_t>(ipPacket.Size()))) return false;
    if (m_awaitingSinceTicks.load(std::memory_order_relaxed) == 0)
        m_awaitingSinceTicks.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                                   std::memory_order_relaxed);
    if (util::IP::GetProtocol(ipPacket) == 6) {
        VEYRA_TRACE_PACKET(eLogInfo, "<-* Seq: %u, ACK: %u, Flags: %d", util::IP::GetTcpSequenceNumber(ipPacket, true),
                           util::IP::GetTcpAckNumber(ipPacket, true), util::IP::GetTcpFlags(ipPacket));
    }
    uint64_t total = 0;
    if (PassedThreshold(m_dataBytesSent, m_sentLogThreshold, ipPacket.Size(), total)) {
        VEYRA_TRACE(eLogNotice, "%llu data bytes sent to cloud in tunnel %s(%d)",
                    static_cast<unsigned long long>(total), m_userName.c_str(), static_cast<int>(m_tunnelId));
    }
    return true;
}

void OpenVPNComm::SendKeepalive() {
    // Also during a renegotiation: the current keys stay valid until the new ones take over.
    const AutoBuffer ping(kKeepaliveMagic, sizeof kKeepaliveMagic, true);
    VEYRA_TRACE(eLogInfo, "Sending PING to server");
    if (BuildAndQueueData(ping, "ping")) ++m_pingsSent;
}

void OpenVPNComm::ResetPingRestartTimer() {
    // The datagrams of one receive call share the time it returned (one clock reading for all).
    if (m_roundReceiveTicks != 0) {
        m_lastReceiveTicks = m_roundReceiveTicks;
        m_lastReceiveSeconds = m_roundReceiveSeconds;
    } else {
        m_lastReceiveTicks = std::chrono::steady_clock::now().time_since_epoch().count();
        m_lastReceiveSeconds = static_cast<int64_t>(std::time(nullptr));
    }
    // The datapod was heard: nothing waits for it any more.
    if (m_awaitingSinceTicks.load(std::memory_order_relaxed) != 0)
        m_awaitingSinceTicks.store(0, std::memory_order_relaxed);
}

void OpenVPNComm::ProbeUnansweredTraffic(std::chrono::steady_clock::time_point now) {
    if (m_tcp) return;  // a TCP peer that is gone resets the connection or ends the stream by itself
    const int64_t since = m_awaitingSinceTicks.load(std::memory_order_relaxed);
    if (since == 0) return;
    if (since != m_probedWait) {
        // A new wait: the datapod was heard since the last one began.
        m_probedWait = since;
        m_nextProbeAfter = kProbeAfter;
    }
    const auto waited = now - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since));
    if (waited < m_nextProbeAfter) return;
    m_nextProbeAfter = 2 * waited;
    ++m_probesSent;
    VEYRA_TRACE(eLogInfo, "Tunnelled traffic has waited %lld ms for the server, sending PING (tunnelId:%u)",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()),
                m_tunnelId);
    const AutoBuffer ping(kKeepaliveMagic, sizeof kKeepaliveMagic, true);
    (void)BuildAndQueueData(ping, "ping");
}

void OpenVPNComm::CheckDeadPeer(std::chrono::steady_clock::time_point now) {
    const uint32_t pingRestart = GetPushReplyConfig().GetPingRestart();
    if (m_lastReceiveTicks.load() == 0) return;
    const auto last =
        std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(m_lastReceiveTicks.load()));
    if (m_answerDue) {
        if (last >= m_answerFrom) {
            VEYRA_TRACE(eLogNotice, "%s: the server answered after the agent could not run", m_tunnelName.c_str());
            m_answerDue.reset();
        } else if (now >= *m_answerDue) {
            const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - m_answerFrom + kBacklogGrace);
            const std::string when = util::FormatUtcTime(
                std::chrono::system_clock::from_time_t(static_cast<std::time_t>(m_receiveSecondsAtTick)),
                "%Y-%m-%dT%H:%M:%SZ");
            char line[512];
            std::snprintf(line, sizeof line,
                          "Server has not answered %s within %d secs after the agent could not run for %lld secs "
                          "(last seen at %s). Closing dead tunnel.",
                          m_tunnelName.c_str(), static_cast<int>(waited.count()), static_cast<long long>(m_gapSeconds),
                          when.c_str());
            const auto silence = std::chrono::duration_cast<std::chrono::seconds>(
                m_silenceAtTick + std::chrono::seconds(m_gapSeconds) + (now - m_answerFrom + kBacklogGrace));
            m_answerDue.reset();
            CloseDeadTunnel(line, static_cast<uint32_t>(silence.count()));
            return;
        }
    }
    if (pingRestart == 0) return;
    if (now - last >= std::chrono::seconds(pingRestart)) HandleDeadPeer();
}

bool OpenVPNComm::CheckAfterRunGap(const util::RunGapDetector::Gap& gap, std::chrono::steady_clock::time_point now) {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    m_gapSeconds = duration_cast<seconds>(gap.length).count();
    const long long suspended = duration_cast<seconds>(gap.suspended).count();
    VEYRA_TRACE(eLogNotice, "%s: the agent could not run for %lld secs (%lld of them suspended), checking the tunnel",
                m_tunnelName.c_str(), static_cast<long long>(m_gapSeconds), suspended);
    try {
        logging::DiagnosticLogUS::Instance().Log(
            true, "%s: the agent could not run for %lld secs (%lld of them suspended), checking the tunnel",
            m_tunnelName.c_str(), static_cast<long long>(m_gapSeconds), suspended);
    } catch (const std::logic_error&) {
    }
    if (m_lastReceiveTicks.load() == 0) return false;
    const PushReplyConfig config = GetPushReplyConfig();
    const uint32_t ping = config.GetPing();
    const uint32_t pingRestart = config.GetPingRestart();
    // The datapod's silence before the gap, and all of the gap.
    const auto silence = m_silenceAtTick + gap.length;
    if (pingRestart > 0 && silence >= seconds(pingRestart)) {
        m_lastReceiveSeconds = m_receiveSecondsAtTick;
        HandleDeadPeer();
        return true;
    }
    if (ping == 0 && pingRestart == 0) return false;
    // The datapod keeps the session and its keepalives come again within its ping period; our
    // keepalive, at once, tells it that we are back.
    SendKeepalive();
    auto wait = ping > 0 ? seconds(ping) + kAnswerMargin : seconds(pingRestart);
    if (pingRestart > 0 && wait > seconds(pingRestart)) wait = seconds(pingRestart);
    m_answerFrom = now + kBacklogGrace;
    m_answerDue = now + wait;
    return false;
}

void OpenVPNComm::HandleDeadPeer() {
    const uint32_t pingRestart = GetPushReplyConfig().GetPingRestart();
    const std::string when = util::FormatUtcTime(
        std::chrono::system_clock::from_time_t(static_cast<std::time_t>(m_lastReceiveSeconds.load())),
        "%Y-%m-%dT%H:%M:%SZ");
    char line[512];
    std::snprintf(line, sizeof line,
                  "Server has not sent a packet to %s for %d secs (last seen at %s). Closing dead tunnel.",
                  m_tunnelName.c_str(), static_cast<int>(pingRestart), when.c_str());
    CloseDeadTunnel(line, pingRestart);
}

void OpenVPNComm::CloseDeadTunnel(const std::string& line, uint32_t lastSeenSeconds) {
    const error_code failure = util::MakeErrorCode(util::eTimeout);
    if (IsSocketOpen()) {
        VEYRA_TRACE(eLogNotice, "%s", line.c_str());
        try {
            logging::DiagnosticLogUS::Instance().Log(true, "%s", line.c_str());
        } catch (const std::logic_error&) {
        }
        CloseAndSetStatus(failure, true, 1);
        PostDisconnectEvent("Dead peer (Last seen " + std::to_string(lastSeenSeconds) + " seconds ago)", "",
                            "Dead peer", "", false);
    } else {
        CloseAndSetStatus(failure, false, 0);
    }
    m_lastReceiveTicks = 0;
}

error_code OpenVPNComm::ParseDataMessage(uint8_t keyId) {
    ResetPingRestartTimer();
    std::shared_ptr<SharedKeys> keys;
    ReplayWindow* replay = nullptr;
    {
        std::lock_guard lock(m_keysMutex);
        if (keyId == m_dataKeyId) {
            keys = m_currentKeys;
            replay = &m_currentReplay;
        } else if (keyId == m_keyId && m_nextKeys != m_currentKeys && m_nextKeys->KeysNegotiated()) {
            // The server sends under the soft reset's keys: switch to them.
            VEYRA_TRACE(eLogNotice, "Switching server key");
            m_previousKeys = m_currentKeys;
            m_previousKeyId = m_dataKeyId;
            m_currentKeys = m_nextKeys;
            m_dataKeyId = keyId;
            m_previousReplay = m_currentReplay;
            m_currentReplay.Reset();
            m_nextDataPacketId = 1;  // ids count per key generation
            keys = m_currentKeys;
            replay = &m_currentReplay;
            std::string extra(1, static_cast<char>(keyId));
            SendTunnelEvent(eTunnelEventKeysSwitched, extra);
        } else if (m_previousKeys && keyId == m_previousKeyId) {
            keys = m_previousKeys;
            replay = &m_previousReplay;
        }
    }
    if (!keys || !keys->KeysNegotiated()) {
        VEYRA_TRACE(eLogWarning, "Data packet with key id %d dropped: no keys (tunnelId:%u)", keyId, m_tunnelId);
        ++m_droppedPackets;
        return {};
    }
    // A packet that fails its checks is dropped; it does not end the tunnel.
    if (auto error = m_readBuffer.VerifyHmac(*keys)) {
        VEYRA_TRACE(eLogError, "Received data has failed validation, discarding: %s", error.message().c_str());
        ++m_droppedPackets;
        return {};
    }
    if (auto error = m_readBuffer.DecryptInPlace(*keys)) {
        VEYRA_TRACE(eLogError, "Unable to decrypt the read buffer");
        ++m_droppedPackets;
        return {};
    }
    uint32_t packetId = 0;
    AutoBuffer payload;
    if (m_readBuffer.GetDataPacketId(packetId) || m_readBuffer.GetDataPayload(payload)) {
        ++m_droppedPackets;
        return {};
    }
    if (!replay->Accept(packetId)) {
        VEYRA_TRACE(eLogWarning, "Replayed or too old data packet %u dropped (tunnelId:%u)", packetId, m_tunnelId);
        ++m_replayedPackets;
        ++m_droppedPackets;
        return {};
    }
    ++m_dataPacketsReceived;
    if (payload.Size() == sizeof kKeepaliveMagic && std::memcmp(payload.Data(), kKeepaliveMagic, 16) == 0) {
        VEYRA_TRACE(eLogInfo, "Received PING from server (%d), tunnel = %d", static_cast<int>(packetId),
                    static_cast<int>(m_tunnelId));
        SendTunnelEvent(eTunnelEventPingReceived);
        return {};
    }
    if (payload.Size() >= sizeof kOccMagic && std::memcmp(payload.Data(), kOccMagic, 16) == 0) return {};
    const auto hooks = PacketHooks();
    if (hooks) hooks->CapturePacket(payload);
    CountReceivedSample(static_cast<uint32_t>(payload.Size()));
    if (m_natter) {
        if (auto error = m_natter->NatIncomingPacket(payload)) {
            VEYRA_TRACE_PACKET(eLogInfo, "Packet delivered without NAT: %s", error.message().c_str());
        }
    }
    ClampMss(payload);
    if (hooks && hooks->OnInboundPacket(payload)) return {};
    if (m_context.delegate) m_context.delegate->HandleCloudEvent(eCloudEventInboundPacket, payload);
    uint64_t total = 0;
    if (PassedThreshold(m_dataBytesReceived, m_receivedLogThreshold, payload.Size(), total)) {
        VEYRA_TRACE(eLogNotice, "%llu data bytes received from the cloud via tunnel %s",
                    static_cast<unsigned long long>(total), m_userName.c_str());
    }
    return {};
}

void OpenVPNComm::LogBandwidth() const {
    VEYRA_TRACE(eLogNotice, "Tunnel %s: sent %llu data bytes, received %llu data bytes, dropped %llu packets",
                m_tunnelName.c_str(), static_cast<unsigned long long>(m_dataBytesSent.load()),
                static_cast<unsigned long long>(m_dataBytesReceived.load()),
                static_cast<unsigned long long>(m_droppedPackets.load()));
}

}  // namespace veyra::openvpn
