// The packet flow of the component: outbound intake, the three polls, splicing and inbound.
#include <cstring>

#include "logging/TraceLog.h"
#include "util/packet_us/PacketHeaders.h"
#include "veyra_us/cdq/CDQComponent.h"
#include "veyra_us/cdq/CdqPackets.h"
#include "veyra_us/cdq/CdqQuery.h"
#include "veyra_us/cdq/HostExtraction.h"
#include "veyra_us/cdq/PacketEndpoints.h"

namespace veyra {

namespace IP = util::IP;
using cdq::StreamEndpoint;

using cdq::PayloadLength;
using cdq::Text;
constexpr auto Source = cdq::SourceEndpoint;
constexpr auto Destination = cdq::DestinationEndpoint;

// Takes outbound packets under m_lock. True means the component has queued or dropped the packet;
// false means the caller sends it on, possibly rewritten in place. Packets to a synthetic endpoint
// are translated here at once, while client packets that need a decision go to m_outbound for
// PollOutboundClientPackets.
bool CDQComponent::CheckViDodado(util::AutoBuffer& packet) {
    std::lock_guard lock(m_lock);
    if (m_stop) {
        VEYRA_TRACE(logging::eLogInfo, "Dropping packet because of immanent shutdown");
        return true;
    }
    const uint8_t version = IP::GetIpVersion(packet);
    if (version != 4 && version != 6) {
        VEYRA_TRACE(logging::eLogInfo, "Unrecognized IP version %u", version);
        return false;
    }
    if (IP::GetProtocol(packet) != IP::kProtoTCP || IP::GetTcpPayloadOffset(packet) == 0) return false;
    const StreamEndpoint source = Source(packet);
    const StreamEndpoint destination = Destination(packet);
    if (const auto id = cdq::StreamIdConverter::ToStreamId(destination.address, destination.Port())) {
        const auto endpoint = m_ids.find(*id);
        const auto stream = endpoint == m_ids.end() ? nullptr : FindStreamCtrl(endpoint->second, __LINE__);
        if (!stream) {
            VEYRA_TRACE(logging::eLogError, "Couldn't find StreamCtrl for CDQ packet");
            return false;
        }
        if (stream->serverAddress.version != 4 || version != 4) {
            VEYRA_TRACE(logging::eLogError, "StreamCtrl %u is not an IPv4 stream: Version %d", stream->streamId,
                        stream->serverAddress.version);
            return false;
        }
        // A synthetic endpoint serves the one local socket that connected to it first.
        if (stream->realSourceEndpoint.Port() != 0 && !(stream->realSourceEndpoint == source)) {
            VEYRA_TRACE(logging::eLogWarning, "Dropping packet from %s:%u to the endpoint of stream %u",
                        Text(source.address).c_str(), source.Port(), stream->streamId);
            return true;
        }
        // The checksums come after the address and port because the TCP checksum also covers the
        // IP addresses through its pseudo-header.
        IP::SetDestinationIp(packet, stream->serverAddress);
        IP::SetTcpDestinationPort(packet, stream->serverPort);
        IP::UpdateIpHeaderChecksum(packet);
        IP::UpdateTcpChecksum(packet);
        VEYRA_TRACE(logging::eLogInfo, "Natted CDQ stream %u outbound, src %s:%u, dst %s:%u to dst %s:%u",
                    stream->streamId, Text(source.address).c_str(), source.Port(), Text(destination.address).c_str(),
                    destination.Port(), Text(stream->serverAddress).c_str(), stream->serverPort);
        // The same StreamCtrl gets a second key, the local socket's own endpoint. CheckTcpSplice
        // looks streams up by the destination of an answer, so without this entry it could not
        // find the stream and restore the synthetic source.
        if (m_streams.find(source) == m_streams.end()) {
            m_streams[source] = stream;
            stream->realSourceEndpoint = source;
            VEYRA_TRACE(logging::eLogInfo, "Adding mapping for real source address and port for stream %u",
                        stream->streamId);
        }
        return false;
    }
    // IPv6 client streams are not hooked: their synthetic endpoints are never translated.
    if (!m_options.viDodado || version != 4) return false;
    VEYRA_TRACE(logging::eLogInfo, "Checking non-CDQ address %s:%u for ViDodado", Text(source.address).c_str(),
                source.Port());
    const auto found = m_streams.find(source);
    if (found != m_streams.end()) {
        // The other path of a stream that is not cloud-first is the tunnel, where the caller sends
        // the packet anyway, so translating it in place is enough. Spliced cloud-first packets are
        // queued, because they have to leave on the direct path.
        if (!found->second->cloudFirst && found->second->state == eSpliced) {
            cdq::AdjustOutbound(packet, found->second->sequenceDelta);
            return false;
        }
        VEYRA_TRACE(logging::eLogInfo, "Queueing packet on stream %u", found->second->streamId);
    } else if (IP::GetTcpFlags(packet) & cdq::kTcpSyn) {
        VEYRA_TRACE(logging::eLogInfo, "Queueing packet that doesn't have a stream yet");
    } else {
        VEYRA_TRACE(logging::eLogInfo, "Ignoring packet from unknown stream");
        return false;
    }
    if (m_outbound.size() >= m_options.maxOutboundQueue) {
        // Overloaded: the packet takes the tunnel as it would without ViDodado.
        VEYRA_TRACE(logging::eLogWarning, "ViDodado queue full, passing packet on");
        return false;
    }
    m_outbound.push_back(std::make_shared<util::AutoBuffer>(packet));
    m_work.notify_all();
    return true;
}

// Handles one queued client packet per call. The result is true even when the packet is discarded,
// since the queue did get shorter.
bool CDQComponent::PollOutboundClientPackets() {
    if (m_outbound.empty()) return false;
    const auto packet = m_outbound.front();
    m_outbound.pop_front();
    const StreamEndpoint source = Source(*packet);
    auto stream = FindStreamCtrl(source, __LINE__);
    if (!stream) {
        // A packet queued for a known stream can outlive it, as StreamEnded may delete the stream
        // before the poll gets here. Only a SYN may open a new one.
        if (!(IP::GetTcpFlags(*packet) & cdq::kTcpSyn)) {
            VEYRA_TRACE(logging::eLogInfo, "Stray packet got to ViDodado check");
            return true;
        }
        const StreamEndpoint destination = Destination(*packet);
        stream = NewClientStreamCtrl(source, destination.address, destination.Port());
        const uint32_t begin = IP::GetDataOffset(*packet);
        const uint32_t end = IP::GetTcpPayloadOffset(*packet);
        if (begin == 0 || end < begin + 20) return true;
        // The TCP header without its 20 fixed bytes. With begin 20 and end 60, 20 bytes of options
        // are copied from offset 40. A TCP header has at most 60 bytes, which is why savedOptions
        // holds 40.
        const uint32_t optionLength = end - begin - 20;
        if (optionLength > sizeof stream->savedOptions) {
            VEYRA_TRACE(logging::eLogWarning, "TCP options too long (%u bytes), ignoring packet", optionLength);
            return true;
        }
        // SendSyn offers these options again on the other path, so the second connection is
        // negotiated from what the client itself proposed.
        std::memcpy(stream->savedOptions, packet->Data() + begin + 20, optionLength);
        stream->savedOptionsLength = optionLength;
        // Covers the time until the first data segment. HandleClientPacket cancels it there, and
        // PollTimers deletes the stream if it expires in eStart.
        StartTimer(stream, 10000, "Syn, Syn/Ack, Ack, Data");
    }
    HandleClientPacket(stream, packet);
    return true;
}

void CDQComponent::HandleClientPacket(const StreamPtr& stream, const std::shared_ptr<util::AutoBuffer>& packet) {
    switch (stream->state) {
        case eStart:
            if (PayloadLength(*packet) == 0) {
                SendOnInitialPath(*stream, *packet);
                return;
            }
            CancelTimer(*stream);
            stream->queuedPackets.push_back(packet);
            // These two numbers anchor a later splice: the sequence number is where the client's
            // data starts on the new connection, and the acknowledgement number is the next server
            // byte the client expects.
            stream->firstDataSequence = IP::GetTcpSequenceNumber(*packet, true);
            stream->firstDataAck = IP::GetTcpAckNumber(*packet, true);
            ParseHostCheckCache(*stream, *packet);
            // The state has to change before a verdict is queued, since PollCdqResponses ignores
            // verdicts for streams in other states.
            SetState(*stream, eWaitForCdqResponse);
            if (stream->request->cached) {
                VEYRA_TRACE(logging::eLogInfo, "Stream %u is cached to go %s", stream->streamId,
                            stream->request->cachedDirect ? "direct" : "to cloud");
                QueueDecision(stream->streamId, stream->request->cachedDirect);
            } else {
                StartCdqRequest(stream);
                // Started even though StartCdqRequest may return without a query. On expiry
                // PollTimers queues a cloud verdict, so the held segment does not depend on an
                // answer arriving.
                StartTimer(stream, 10000, "CDQ response");
            }
            return;
        case eWaitForCdqResponse:
        case eWaitForInboundHook:
        case eWaitForSynAck:
            if (stream->queuedPackets.size() < m_options.maxStreamQueue)
                stream->queuedPackets.push_back(packet);
            else
                VEYRA_TRACE(logging::eLogWarning, "Stream %u queue full, dropping packet", stream->streamId);
            return;
        case eStraight:
            SendOnInitialPath(*stream, *packet);
            return;
        case eSpliced:
            // Reached by cloud-first streams, and by packets of other streams that were already in
            // m_outbound when the splice began; CheckViDodado translates later ones itself.
            cdq::AdjustOutbound(*packet, stream->sequenceDelta);
            SendOnOtherPath(*stream, *packet);
            return;
        case eTimedOut:
            VEYRA_TRACE(logging::eLogInfo, "Client sent packet on a timed-out OCS connection through the cloud");
            return;
        default:
            VEYRA_TRACE(logging::eLogError, "Unhandled case");
            return;
    }
}

// Fills the request that a CdqQuery later shares. The flags are cleared first, so cached stays
// false when no host is found or the cache has no entry, and the caller then asks the cloud.
void CDQComponent::ParseHostCheckCache(StreamCtrl& stream, const util::AutoBuffer& packet) {
    auto& request = *stream.request;
    request.cached = request.cachedDirect = false;
    const uint32_t offset = IP::GetTcpPayloadOffset(packet);
    cdq::RequestedHost found;
    const bool haveHost = cdq::ExtractRequestedHost(stream.streamId, packet.Data() + offset,
                                                    offset == 0 ? 0 : packet.Size() - offset, found);
    request.host = found.host;
    request.path = found.path;
    request.tls = found.tls;
    if (haveHost) {
        if (const auto direct = m_cache.Lookup(request.host, stream.serverAddress)) {
            request.cached = true;
            request.cachedDirect = *direct;
        }
    }
}

// Applies one queued verdict. Entries carry the stream id, not a pointer, so a stream deleted in
// the meantime is simply not found.
bool CDQComponent::PollCdqResponses() {
    if (m_decisions.empty()) return false;
    const auto [id, direct] = m_decisions.front();
    m_decisions.pop_front();
    const auto endpoint = m_ids.find(id);
    const auto stream = endpoint == m_ids.end() ? nullptr : FindStreamCtrl(endpoint->second, __LINE__);
    if (!stream) {
        VEYRA_TRACE(logging::eLogWarning, "Couldn't find StreamCtl for streamId %u", id);
        return true;
    }
    // Only a stream still waiting takes a verdict: a late answer after the substitute verdict, or
    // the verdict of a report, changes nothing.
    if (stream->state != eWaitForCdqResponse) {
        VEYRA_TRACE(logging::eLogInfo, "Ignoring verdict for stream %u in state %s", id, StateName(stream->state));
        return true;
    }
    VEYRA_TRACE(logging::eLogInfo, direct ? "Going direct for stream %u" : "Going to cloud for stream %u", id);
    // The initial path is direct unless the stream is cloud-first. With cloudFirst false, a direct
    // verdict keeps the path and a cloud verdict splices; with cloudFirst true it is the other way
    // round.
    if (direct == !stream->cloudFirst) {
        SetState(*stream, eStraight);
        while (!stream->queuedPackets.empty()) {
            auto packet = stream->queuedPackets.front();
            stream->queuedPackets.pop_front();
            SendOnInitialPath(*stream, *packet);
        }
        return true;
    }
    // Set before the hook is requested, because HandleInboundHookReply heeds a reply only in this
    // state. The SYN follows later, from PollTimers.
    SetState(*stream, eWaitForInboundHook);
    SendRst(*stream);
    util::AutoBuffer payload(19);
    std::memset(payload.Data(), 0, 19);
    payload.SerializeIpAddr(0, stream->clientEndpoint.address);
    const uint16_t port = stream->clientEndpoint.Port();
    // The first 17 bytes are for the address and the last two are the raw bytes of the port;
    // HandleInboundHookReply reads the same layout back.
    std::memcpy(payload.Data() + 17, &port, sizeof port);
    if (m_interceptor) m_interceptor->SendCommandToInterceptor(eHookInbound, payload);
    return true;
}

// Does not send the SYN itself: a timer of 0 ms leaves the transition to PollTimers, and a
// repeated reply after that is ignored because of the state.
void CDQComponent::HandleInboundHookReply(const util::AutoBuffer& payload) {
    if (payload.Size() < 19) return;
    std::lock_guard lock(m_lock);
    uint16_t port = 0;
    std::memcpy(&port, payload.Data() + 17, sizeof port);
    const auto stream = FindStreamCtrl({payload.DeserializeIpAddr(0), port}, __LINE__);
    if (stream && stream->state == eWaitForInboundHook) StartTimer(stream, 0, "inbound hook active");
}

// Runs at most one live timer per call. The earliest deadline is on top, so the loop can stop at
// the first one still in the future.
bool CDQComponent::PollTimers() {
    if (m_timers.empty()) return false;
    VEYRA_TRACE(logging::eLogDebug, "Polling timers, %u are in the queue", static_cast<unsigned>(m_timers.size()));
    const int64_t now = m_options.ticker->Now();
    while (!m_timers.empty() && m_timers.top().deadline <= now) {
        const TimerEntry entry = m_timers.top();
        m_timers.pop();
        const auto& stream = entry.stream;
        // A priority queue cannot drop an entry from its middle, so cancelled or replaced timers
        // stay in it and are recognised here by an outdated generation.
        if (entry.generation != stream->timerGeneration) continue;
        switch (stream->state) {
            case eStart:
                DeleteStreamCtrl(stream);
                break;
            case eWaitForCdqResponse:
                QueueDecision(stream->streamId, false);
                StartTimer(stream, 5000, "CDQ response");
                break;
            case eStraight:
                VEYRA_TRACE(logging::eLogWarning, "Unexpected timeout in %s state", "STRAIGHT");
                break;
            case eWaitForInboundHook:
                SetState(*stream, eWaitForSynAck);
                SendSyn(*stream);
                StartTimer(stream, stream->synRetryIntervalMs, "Initial cloud SYN retry");
                break;
            case eWaitForSynAck:
                // With 4 retries and 125 ms to start with, SYNs go out at about 0, 125, 250, 500
                // and 1000 ms, since the first retry still waits the undoubled interval. At about
                // 2000 ms the count is 0 and the stream times out.
                if (stream->synRetriesLeft-- != 0) {
                    SendSyn(*stream);
                    StartTimer(stream, stream->synRetryIntervalMs, "Additional cloud SYN retry");
                    stream->synRetryIntervalMs *= 2;
                } else {
                    SetState(*stream, eTimedOut);
                    VEYRA_TRACE(logging::eLogInfo, "Stream %u timed out", stream->streamId);
                }
                break;
            case eSpliced:
                DeleteStreamCtrl(stream);
                break;
            case eCdq:
            case eInTunnel:
                // Does nothing for a stream without a query, so service streams can share this
                // branch with query streams.
                CdqCloseSocket(*stream);
                DeleteStreamCtrl(stream);
                break;
            default:
                VEYRA_TRACE(logging::eLogError, "unhandled case");
                break;
        }
        return true;
    }
    return false;
}

}  // namespace veyra
