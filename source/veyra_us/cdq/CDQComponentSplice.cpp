// Queries of the component, the segments it builds, splicing on SYN-ACK, inbound packets and
// stream ends.
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstring>
#include <thread>

#include "logging/TraceLog.h"
#include "util/packet_us/PacketHeaders.h"
#include "veyra_us/cdq/CDQComponent.h"
#include "veyra_us/cdq/CdqPackets.h"
#include "veyra_us/cdq/CdqQuery.h"
#include "veyra_us/cdq/PacketEndpoints.h"

namespace veyra {

namespace IP = util::IP;
using boost::asio::ip::tcp;
using cdq::StreamEndpoint;

using cdq::PayloadLength;
using cdq::Text;
constexpr auto Source = cdq::SourceEndpoint;
constexpr auto Destination = cdq::DestinationEndpoint;

// ---- queries -----------------------------------------------------------------------------------

void CDQComponent::StartCdqRequest(const StreamPtr& stream) {
    // Used for a waiting stream and for the report of an ended one. At the limit no verdict comes
    // from here, and a waiting stream relies on the timer that HandleClientPacket starts.
    if (static_cast<std::size_t>(m_activeQueries) >= m_options.maxActiveQueries) {
        VEYRA_TRACE(logging::eLogWarning, "Too many CDQ queries, none started for stream %u", stream->streamId);
        return;
    }
    const bool ipv6 = stream->clientEndpoint.address.version == 6;
    // The callback captures the StreamPtr, so the StreamCtrl stays alive for it even if the stream
    // ends before the answer comes.
    auto query = std::make_shared<cdq::CdqQuery>(
        m_io, stream->request, m_cache, m_lock,
        [this, stream](cdq::CdqQuery&, cdq::CdqVerdict verdict) { FinishCdqRequest(stream, verdict); });
    if (query->Open(ipv6, m_options.prepareQuerySocket)) return;
    const auto queryStream = NewServiceStreamCtrl(stream->serverAddress, stream->serverPort);
    if (!queryStream) {
        // The result is ignored because m_activeQueries has not been raised for this query yet.
        [[maybe_unused]] const bool closed = query->Close();
        return;
    }
    VEYRA_TRACE(logging::eLogInfo, "CDQ stream %u started to determine direction for data stream %u",
                queryStream->streamId, stream->streamId);
    // A query stream whose end is never reported is dropped after its lifetime.
    StartTimer(queryStream, m_options.queryStreamLifetimeMs, "CDQ stream lifetime");
    stream->query = query;
    // The query socket connects to the synthetic endpoint of its own stream, and CheckViDodado
    // translates that back to the server's address and port.
    const auto synthetic = *cdq::StreamIdConverter::ToEndpoint(queryStream->streamId, ipv6);
    tcp::endpoint target(synthetic.address.address, synthetic.Port());
    if (m_options.queryTarget) target = m_options.queryTarget(target);
    ++m_activeQueries;
    boost::asio::post(m_io, [query, target] { query->Start(target); });
    {
        std::lock_guard ioLock(m_ioLock);
        m_ioPending = true;
    }
    m_ioWork.notify_all();
}

// Turns a verdict into a queued decision, with everything but eDirect meaning the cloud. For the
// report that StreamEnded starts, cached is set and the direction already settled, so nothing is
// queued.
void CDQComponent::FinishCdqRequest(const StreamPtr& stream, cdq::CdqVerdict verdict) {
    if (!stream->request->cached) QueueDecision(stream->streamId, verdict == cdq::CdqVerdict::eDirect);
    CdqCloseSocket(*stream);
}

void CDQComponent::CdqCloseSocket(StreamCtrl& stream) {
    if (!stream.query) return;
    // Emptying stream.query first makes a second call return early, so the close is posted once
    // per query.
    auto query = std::move(stream.query);
    stream.query.reset();
    // Socket operations stay on the I/O thread.
    boost::asio::post(m_io, [this, query] {
        // Callers such as StreamEnded hold m_lock, which is not recursive. post does not run the
        // handler inside the call, so the lock is taken after the caller's own code has moved on.
        // The count drops only if Close reports true.
        std::lock_guard lock(m_lock);
        if (query->Close()) --m_activeQueries;
    });
    {
        std::lock_guard ioLock(m_ioLock);
        m_ioPending = true;
    }
    m_ioWork.notify_all();
}

// ---- segments ----------------------------------------------------------------------------------

void CDQComponent::SendRst(StreamCtrl& stream) {
    VEYRA_TRACE(logging::eLogInfo, "Sending RST to OCS");
    // The first data segment was held back, so its sequence number is the one the server on the
    // initial path expects next, which makes the reset acceptable to it.
    auto packet =
        cdq::BuildTcpSegment({stream.clientEndpoint.address, stream.clientEndpoint.Port(), stream.serverAddress,
                              stream.serverPort, stream.firstDataSequence, 0, cdq::kTcpRst, nullptr, 0});
    SendOnInitialPath(stream, packet);
}

// A SYN uses up one sequence number, so it starts one below the first data byte: for data at 1001
// the SYN has 1000, and the new server then expects 1001, just what the held segment carries.
void CDQComponent::SendSyn(StreamCtrl& stream) {
    VEYRA_TRACE(logging::eLogInfo, "Sending SYN to start a spliced connection");
    auto packet = cdq::BuildTcpSegment({stream.clientEndpoint.address, stream.clientEndpoint.Port(),
                                        stream.serverAddress, stream.serverPort, stream.firstDataSequence - 1, 0,
                                        cdq::kTcpSyn, stream.savedOptions, stream.savedOptionsLength});
    SendOnOtherPath(stream, packet);
}

void CDQComponent::SendAck(StreamCtrl& stream) {
    VEYRA_TRACE(logging::eLogInfo, "Sending splice ACK, stream %u, srcPort %u", stream.streamId,
                stream.clientEndpoint.Port());
    auto packet = cdq::BuildTcpSegment({stream.clientEndpoint.address, stream.clientEndpoint.Port(),
                                        stream.serverAddress, stream.serverPort, stream.firstDataSequence,
                                        stream.firstDataAck, cdq::kTcpAck, nullptr, 0});
    cdq::AdjustOutbound(packet, stream.sequenceDelta);
    SendOnOtherPath(stream, packet);
}

// Answers an inbound packet, so the endpoints are swapped. A packet with sequence 5000,
// acknowledgement 700 and 100 payload bytes gets a reset with sequence 700 and acknowledgement
// 5100.
void CDQComponent::SendRstToDirect(const util::AutoBuffer& diverted) {
    VEYRA_TRACE(logging::eLogInfo, "Sending RST to direct OCS");
    const StreamEndpoint from = Destination(diverted);
    const StreamEndpoint to = Source(diverted);
    auto packet = cdq::BuildTcpSegment(
        {from.address, from.Port(), to.address, to.Port(), IP::GetTcpAckNumber(diverted, true),
         IP::GetTcpSequenceNumber(diverted, true) + PayloadLength(diverted), cdq::kTcpRst, nullptr, 0});
    SendOnPath(packet, !m_options.cloudFirst);
}

// ---- inbound -----------------------------------------------------------------------------------

bool CDQComponent::CheckTcpSplice(util::AutoBuffer& packet) {
    // A true result means the packet is consumed, false that the caller goes on with it, possibly
    // rewritten in place.
    std::unique_lock lock(m_lock);
    if (IP::GetProtocol(packet) != IP::kProtoTCP || IP::GetTcpPayloadOffset(packet) == 0) return false;
    const StreamEndpoint destination = Destination(packet);
    const auto stream = FindStreamCtrl(destination, __LINE__);
    if (!stream) return false;
    if (stream->state == eCdq || stream->state == eInTunnel) {
        // Answers reach the local socket from the endpoint it connected to.
        if (IP::GetIpVersion(packet) != 4 || stream->clientEndpoint.address.version != 4) return false;
        const StreamEndpoint source = Source(packet);
        IP::SetSourceIp(packet, stream->clientEndpoint.address);
        IP::SetTcpSourcePort(packet, stream->clientEndpoint.Port());
        IP::UpdateIpHeaderChecksum(packet);
        IP::UpdateTcpChecksum(packet);
        VEYRA_TRACE(logging::eLogInfo, "Natting stream %u src %s:%u to src %s:%u, dst %s:%u", stream->streamId,
                    Text(source.address).c_str(), source.Port(), Text(stream->clientEndpoint.address).c_str(),
                    stream->clientEndpoint.Port(), Text(destination.address).c_str(), destination.Port());
        return false;
    }
    if (!m_options.viDodado) return false;
    const uint8_t flags = IP::GetTcpFlags(packet);
    if ((flags & (cdq::kTcpSyn | cdq::kTcpAck)) != (cdq::kTcpSyn | cdq::kTcpAck)) {
        if (stream->state == eSpliced) {
            cdq::AdjustInbound(packet, stream->sequenceDelta);
            // A cloud-first stream was spliced onto the direct path, so its translated packet goes
            // to the interceptor for injection; otherwise the caller carries on with it.
            if (stream->cloudFirst) {
                if (m_interceptor) m_interceptor->SendCommandToInterceptor(eInjectIntoInbound, packet);
                return true;
            }
            return false;
        }
        VEYRA_TRACE(logging::eLogInfo, "Checked packet on stream %u in state %s", stream->streamId,
                    StateName(stream->state));
        return false;
    }
    // This SYN-ACK belongs to the client's own handshake and has to reach it. In later states the
    // client is already sending data, so a further one is swallowed.
    if (stream->state == eStart) return false;
    if (stream->state != eWaitForSynAck) {
        VEYRA_TRACE(logging::eLogInfo, "Duplicate SYN-ACK on stream %u", stream->streamId);
        return true;
    }
    CancelTimer(*stream);
    // Maps the new server's numbering to the one the client knows. If the client expects 5001 next
    // and the SYN-ACK has sequence 9000 without payload, the delta is 5001 - 9000 - 1 = -4000, and
    // the server's first byte, 9001, becomes 5001. The unsigned arithmetic wraps, so this also
    // holds across a sequence overflow.
    stream->sequenceDelta =
        static_cast<int32_t>(stream->firstDataAck - IP::GetTcpSequenceNumber(packet, true) - 1 - PayloadLength(packet));
    SetState(*stream, eSpliced);
    // The state is already eSpliced when the lock is released, so a second SYN-ACK arriving now
    // counts as a duplicate. The ACK goes first because it completes the handshake before the
    // queued data follows.
    lock.unlock();
    SendAck(*stream);
    lock.lock();
    while (!stream->queuedPackets.empty()) {
        auto queued = stream->queuedPackets.front();
        stream->queuedPackets.pop_front();
        cdq::AdjustOutbound(*queued, stream->sequenceDelta);
        lock.unlock();
        SendOnOtherPath(*stream, *queued);
        lock.lock();
    }
    return true;
}

// What CheckTcpSplice does not consume is answered with a reset to its sender. A packet that is
// itself a reset is ignored, as TCP does not answer resets.
void CDQComponent::HandleInboundIpPacket(util::AutoBuffer& packet) {
    const uint8_t version = IP::GetIpVersion(packet);
    if (version != 4 && version != 6) {
        VEYRA_TRACE(logging::eLogInfo, "Unrecognized IP version %u", version);
        return;
    }
    if (IP::GetProtocol(packet) != IP::kProtoTCP || IP::GetTcpPayloadOffset(packet) == 0 ||
        (IP::GetTcpFlags(packet) & cdq::kTcpRst))
        return;
    // The check may translate its packet for the spliced connection; the reset answers the
    // diverted packet as it came from its sender.
    util::AutoBuffer checked(packet);
    if (CheckTcpSplice(checked)) return;
    // Taken only now because CheckTcpSplice locks m_lock itself.
    std::lock_guard lock(m_lock);
    SendRstToDirect(packet);
}

void CDQComponent::StreamEnded(const IP::IpAddr_t& address, uint16_t port, uint64_t counter1, uint64_t counter2) {
    std::lock_guard lock(m_lock);
    VEYRA_TRACE(logging::eLogInfo, "Stream ending, local %s:%u", Text(address).c_str(), port);
    const auto stream = FindStreamCtrl({address, port}, __LINE__);
    if (!stream) return;
    VEYRA_TRACE(logging::eLogInfo, "Stream %u ended", stream->streamId);
    const bool wentDirect = stream->cloudFirst ? stream->state == eSpliced : stream->state == eStraight;
    if (m_options.viDodado && wentDirect) {
        // Has to be set before the query starts: it marks the query as a report, whose verdict
        // FinishCdqRequest does not queue.
        stream->request->cached = true;
        stream->request->counter1 = counter1;
        stream->request->counter2 = counter2;
        StartCdqRequest(stream);
    }
    if (stream->state == eSpliced || stream->state == eInTunnel) {
        // The stream is kept for 5 s so that late packets are still translated; PollTimers deletes
        // it afterwards.
        StartTimer(stream, 5000, "TIME_WAIT");
    } else if (stream->state == eCdq) {
        CdqCloseSocket(*stream);
        DeleteStreamCtrl(stream);
    } else {
        DeleteStreamCtrl(stream);
    }
}

}  // namespace veyra
