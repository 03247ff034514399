// The data pump every bridge shares: connect, both directions with their queues, half-close and
// close.
#include "veyra_us/proxy-comm_dsk/Bridge.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include "logging/TraceLog.h"
#include "netbind/AgentSocketMark.h"
#include "veyra_us/proxy-comm_dsk/AcceptorState.h"

namespace veyra::proxycomm {

using boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

std::string EndpointText(const tcp::endpoint& endpoint) {
    const std::string address = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(endpoint.port());
}
}  // namespace

// Stores a pointer, not a copy, so the memory has to outlive the write; the chunk's `buffer`
// member sees to that. A range that starts where the last piece ends extends it: 20 bytes at
// offset 0 and then 30 at offset 20 give one piece of 50.
void WriteChunk::AddRange(const char* data, std::size_t length) {
    if (length == 0) return;
    if (!pieces.empty()) {
        auto& last = pieces.back();
        if (static_cast<const char*>(last.data()) + last.size() == data) {
            last = boost::asio::const_buffer(last.data(), last.size() + length);
            total += length;
            return;
        }
    }
    pieces.emplace_back(data, length);
    total += length;
}

// The piece points into the stored string, so the text is moved into `texts` first, and strings
// already there must not change address when more are added.
void WriteChunk::AddText(std::string text) {
    if (text.empty()) return;
    texts.push_back(std::move(text));
    pieces.emplace_back(texts.back().data(), texts.back().size());
    total += texts.back().size();
}

// Turns the scanner's findings into the pieces of the write being built.
class BaseBridge::Collector final : public HttpScanVisitor {
public:
    // `base` is the address the scanner's offsets count from, and must be the same pointer that
    // was given to Scan.
    Collector(BaseBridge& bridge, FlowIndex index, WriteChunk& chunk, const char* base)
        : m_bridge(bridge), m_index(index), m_chunk(chunk), m_base(base) {}

    void OnStartLine(const HttpLine& line) override {
        if (Stopped()) return;
        if (m_index == kToUpstream) {
            m_bridge.RequestStartLine(m_chunk, line, m_base);
        } else {
            m_bridge.m_har.ResponseHeadLine(line.text);
            m_chunk.AddRange(m_base + line.offset, line.length);
        }
    }
    // The line is not added here: the hook gets the chunk and decides what is written in the
    // line's place.
    void OnHeaderLine(const HttpLine& line, std::string_view name, std::string_view value) override {
        if (Stopped()) return;
        if (m_index == kToUpstream)
            m_bridge.RequestHeaderLine(m_chunk, line, name, value, m_base);
        else
            m_bridge.ResponseHeaderLine(m_chunk, line, name, value, m_base);
    }
    void OnHeadEnd(const HttpLine& line) override {
        if (Stopped()) return;
        if (m_index == kToUpstream) {
            m_bridge.RequestHeadEnd(m_chunk, line, m_base);
        } else {
            // The empty line tells the HAR record that the response head is complete.
            m_bridge.m_har.ResponseHeadLine({});
            m_chunk.AddRange(m_base + line.offset, line.length);
            m_bridge.m_bResponseHeaderSeen = true;
        }
    }
    void OnBytes(uint32_t offset, uint32_t length) override {
        if (Stopped()) return;
        if (m_index == kToUpstream)
            m_bridge.m_har.RequestBytes(m_base + offset, length);
        else
            m_bridge.m_har.ResponseBytes(m_base + offset, length);
        m_chunk.AddRange(m_base + offset, length);
    }

private:
    // Scan may report more findings after a hook has set stopAtHead; this check makes the
    // collector ignore them, so nothing from beyond the stopping point reaches the chunk.
    bool Stopped() const { return m_bridge.m_flows[m_index].stopAtHead; }

    BaseBridge& m_bridge;
    FlowIndex m_index;
    WriteChunk& m_chunk;
    const char* m_base;
};

// m_har is built from m_env, so m_env has to be declared before it in the class: members are
// initialised in the order of declaration, not of this list.
BaseBridge::BaseBridge(BridgeHandoff&& handoff, std::shared_ptr<const BridgeEnvironment> environment)
    : m_ioContext(*handoff.ioContext),
      m_downstreamSocket(std::move(handoff.downstream)),
      m_upstreamSocket(*handoff.ioContext),
      m_upstreamEndpoint(handoff.upstream),
      m_pInitialRequest(std::move(handoff.request)),
      m_env(std::move(environment)),
      m_logTag(std::move(handoff.label)),
      m_har(m_env->harWriter && m_env->harWriter() != nullptr, m_env->harCaptureLimit),
      m_partialRequestTimer(*handoff.ioContext),
      m_connectTimer(*handoff.ioContext),
      m_idleTimer(*handoff.ioContext),
      m_pending(std::make_shared<PendingRequests>()),
      m_connectionSlot(std::move(handoff.connectionSlot)) {}

// The socket operations started here hold a shared pointer to the bridge, so it is not destroyed
// while one is pending. The timers hold weak pointers and do not keep it alive.
BaseBridge::~BaseBridge() { Close(); }

// Separate from the constructor because connecting uses shared_from_this, which works only once a
// shared_ptr owns the bridge.
void BaseBridge::Init() { StartConnect(); }

// The line brings its own CRLF and can stand between other header lines as it is. The token is
// inserted unchanged and must not contain a line break.
std::string BaseBridge::SessionHeaderLine(const std::string& token) {
    return "X-Ferrant-Authorization: " + token + "\r\n";
}

void BaseBridge::StartConnect() {
    m_upstreamText = EndpointText(m_upstreamEndpoint);
    VEYRA_TRACE(logging::eLogInfo, "%s Starting connection to %s for Accelerated Mode", m_logTag.c_str(),
                m_upstreamText.c_str());
    m_har.MarkStart();
    m_har.connectWatch.Start();
    auto& socket = GetUpstreamSocket();
    error_code error;
    // async_connect would open the socket itself, but then the mark could not be set before the
    // connection attempt begins.
    if (!socket.is_open()) {
        socket.open(m_upstreamEndpoint.protocol(), error);
        // The agent's own connections carry its mark, so the interception leaves them alone.
        if (!error) error = platform::ApplyAgentSocketMark(socket.native_handle());
    }
    if (error) {
        // Posted rather than called directly, so that the failure arrives from the io_context like
        // that of a real connect and not inside Init.
        boost::asio::post(m_ioContext, [self = shared_from_this(), error] { self->HandleUpstreamConnect(error); });
        return;
    }
    m_connectTimer.expires_after(m_env->connectTimeout);
    m_connectTimer.async_wait([weak = weak_from_this()](const error_code& timerError) {
        auto self = weak.lock();
        // Cancelling does not recall a handler that is already queued, so m_connected is checked
        // too; otherwise a connection made at the last moment would be closed.
        if (timerError || !self || self->m_connected) return;
        VEYRA_TRACE(logging::eLogError, "%s Client proxy connection to %s timed out", self->m_logTag.c_str(),
                    self->m_upstreamText.c_str());
        error_code ignored;
        self->GetUpstreamSocket().close(ignored);  // the pending connect or handshake ends aborted
    });
    socket.async_connect(m_upstreamEndpoint, [self = shared_from_this()](const error_code& connectError) {
        self->HandleUpstreamConnect(connectError);
    });
}

void BaseBridge::HandleUpstreamConnect(const error_code& error) {
    m_har.connectWatch.Stop();
    if (error) {
        VEYRA_TRACE(logging::eLogError,
                    "%s Client Proxy error creating connection bridge to concentrator at %s - (%d): %s",
                    m_logTag.c_str(), m_upstreamText.c_str(), error.value(), error.message().c_str());
        Close();
        return;
    }
    VEYRA_TRACE(logging::eLogInfo, "%s Connected to %s for Accelerated Mode", m_logTag.c_str(), m_upstreamText.c_str());
    error_code localError;
    // This can fail although the connect succeeded, for example when the socket has been closed in
    // the meantime.
    const auto local = GetUpstreamSocket().local_endpoint(localError);
    if (localError) {
        VEYRA_TRACE(logging::eLogError, "%s Error while getting local endpoint from upstream socket %s  - (%d): %s",
                    m_logTag.c_str(), m_upstreamText.c_str(), localError.value(), localError.message().c_str());
        Close();
        return;
    }
    m_connected = true;
    m_connectTimer.cancel();
    UpstreamConnected(local);
    // Both scanners get the same m_pending, so the two directions can share what they know about
    // open requests. Without acceleration the response side has no scanner, and Absorb passes its
    // bytes through unparsed.
    m_flows[kToUpstream].scanner = std::make_unique<HttpStreamScanner>(HttpStreamScanner::Side::eRequest, m_pending);
    if (IsAccelerated())
        m_flows[kToDownstream].scanner =
            std::make_unique<HttpStreamScanner>(HttpStreamScanner::Side::eResponse, m_pending);
    // Has to be set before ArmIdleTimer, which computes the expiry from it.
    m_lastActivity = std::chrono::steady_clock::now();
    ArmIdleTimer();
    ReadDownstream();
    ReadUpstream();
}

// Traffic only updates m_lastActivity and leaves the running timer alone; when it fires, the idle
// time is checked and the timer set again if needed. With a timeout of 60 s and activity at 45 s,
// it fires at 60 s, finds 15 s idle and waits until 105 s.
void BaseBridge::ArmIdleTimer() {
    m_idleTimer.expires_at(m_lastActivity + m_env->idleTimeout);
    m_idleTimer.async_wait([weak = weak_from_this()](const error_code& error) {
        auto self = weak.lock();
        if (error || !self || self->m_closed) return;
        if (std::chrono::steady_clock::now() - self->m_lastActivity >= self->m_env->idleTimeout) {
            VEYRA_TRACE(logging::eLogInfo, "%s Client proxy connection idle, closing", self->m_logTag.c_str());
            self->Close();
            return;
        }
        self->ArmIdleTimer();
    });
}

// Buffer and chunk are replaced together, since the chunk's pieces point into the buffer and its
// shared pointer keeps that memory alive during the write.
void BaseBridge::NewBuffer(Flow& flow) {
    flow.buffer = std::make_shared<NetBuf>();
    flow.scanned = 0;
    flow.building = std::make_unique<WriteChunk>();
    flow.building->buffer = flow.buffer;
}

// ---- client to upstream

void BaseBridge::ReadDownstream() {
    auto& flow = m_flows[kToUpstream];
    // Allows one read at a time per direction, so this may be called whenever reading might go on.
    if (flow.reading || flow.readEnded || m_closed) return;
    // Limits the memory held when the upstream takes data more slowly than the client sends it.
    if (flow.queue.size() >= kMaxQueued) return;  // reading pauses
    if (!flow.buffer) NewBuffer(flow);
    if (m_pInitialRequest) {
        const auto [data, length] = m_pInitialRequest->GetData();
        // Masking builds a copy of the request, so it is done only while tracing is on.
        if (logging::TraceEnabled().load(std::memory_order_relaxed)) {
            const std::string masked = MaskCredentialHeaders(std::string_view(data, length));
            VEYRA_TRACE(logging::eLogInfo, "%s Start Processing Downstream Initial Request as %s", m_logTag.c_str(),
                        masked.c_str());
        }
        flow.buffer->Load(data, length);
        // Cleared before the handler runs, because the handler calls ReadDownstream again and
        // would otherwise load the same request over and over. The count is 0 because Load has
        // already put the bytes in the buffer.
        m_pInitialRequest.reset();
        HandleDownstreamRead({}, 0);
        return;
    }
    PrepareRead(flow);
    flow.reading = true;
    m_downstreamSocket.async_read_some(
        flow.readBuffers,
        [self = shared_from_this()](const error_code& error, std::size_t n) { self->HandleDownstreamRead(error, n); });
}

void BaseBridge::HandleDownstreamRead(const error_code& error, std::size_t n) {
    auto& flow = m_flows[kToUpstream];
    flow.reading = false;
    if (m_closed) return;
    // An aborted read has two causes, and m_partialFlush tells them apart: set, the partial
    // request timer cancelled the read and the bridge carries on; not set, the abort is handled as
    // an error below.
    if (error == boost::asio::error::operation_aborted && m_partialFlush) {
        // The rest of a request head is late: what is complete goes on, the bridge reads on.
        m_partialFlush = false;
        // With no complete line there is nothing to send, and the bytes stay buffered. The timer
        // is not running now; it starts again only when another read leaves the head unfinished.
        if (flow.scanned > 0) {
            const auto [data, length] = flow.buffer->GetData();
            VEYRA_TRACE(logging::eLogInfo,
                        "%s Client Proxy partial request received but then timed out before receiving the rest.  "
                        "Sending it upstream: \n%s",
                        m_logTag.c_str(), MaskCredentialHeaders(std::string_view(data, flow.scanned)).c_str());
            Enqueue(flow, kToUpstream);
        }
        ReadDownstream();
        return;
    }
    if (error) {
        if (error != boost::asio::error::connection_aborted)
            VEYRA_TRACE(logging::eLogInfo, "%s Client Proxy ReadDownstream error: %d - %s", m_logTag.c_str(),
                        error.value(), error.message().c_str());
        m_partialRequestTimer.cancel();
        // True marks an orderly end: the client has finished sending, but may still be waiting for
        // its response.
        ShutdownDownstreamToUpstream(error == boost::asio::error::eof);
        return;
    }
    m_lastActivity = std::chrono::steady_clock::now();
    switch (TakeRead(flow, kToUpstream, n)) {
        case Absorbed::eLineTooLong:
            m_partialRequestTimer.cancel();
            VEYRA_TRACE(logging::eLogError, "%s Client proxy error: request size exceeds buffer size",
                        m_logTag.c_str());
            ShutdownDownstreamToUpstream(false);
            return;
        case Absorbed::eStopped:
            m_partialRequestTimer.cancel();
            ShutdownDownstreamToUpstream(true);
            return;
        case Absorbed::eWaitingForHead:
            // Each read that leaves the head unfinished starts the full time again, so the limit
            // applies to the gap between two pieces and not to the whole head.
            m_partialRequestTimer.expires_after(m_env->partialRequestTimeout);  // ends a wait pending
            m_partialRequestTimer.async_wait([weak = weak_from_this()](const error_code& timerError) {
                if (auto self = weak.lock()) self->HandlePartialRequestTimeout(timerError);
            });
            break;
        case Absorbed::eQueued:
            m_partialRequestTimer.cancel();
            break;
    }
    ReadDownstream();
}

void BaseBridge::HandlePartialRequestTimeout(const error_code& error) {
    // Without a pending read there is nothing to cancel, and m_partialFlush would stay set and be
    // taken for the cause of a later abort.
    if (error || m_closed || !m_flows[kToUpstream].reading) return;
    VEYRA_TRACE(logging::eLogWarning, "%s Partial Request Timedout in Accelerated Mode", m_logTag.c_str());
    m_partialFlush = true;
    error_code cancelError;
    m_downstreamSocket.cancel(cancelError);
    if (cancelError) {
        VEYRA_TRACE(logging::eLogInfo, "%s Cancel exception, %d, %s, %s", m_logTag.c_str(), cancelError.value(),
                    cancelError.category().name(), cancelError.message().c_str());
        // No aborted read will follow, so the flag must not stay set.
        m_partialFlush = false;
    }
}

// Scans the bytes not yet scanned and decides whether the chunk can be written. With 300 bytes
// buffered of which 280 form complete header lines, `scanned` becomes 280 and the result is
// eWaitingForHead; the next read adds behind byte 300 and scanning resumes at 280.
BaseBridge::Absorbed BaseBridge::Absorb(Flow& flow, FlowIndex index) {
    const auto [data, length] = flow.buffer->GetData();
    if (flow.scanner) {
        Collector collector(*this, index, *flow.building, data + flow.scanned);
        flow.scanned += flow.scanner->Scan(data + flow.scanned, length - flow.scanned, collector);
    } else {
        // Without a scanner everything is passed on as raw bytes. The base is the start of the
        // buffer here, because the offset given already includes `scanned`.
        Collector collector(*this, index, *flow.building, data);
        collector.OnBytes(flow.scanned, length - flow.scanned);
        flow.scanned = length;
    }
    if (flow.stopAtHead) {
        // What came before the stopping head goes on, unless the head's buffer is to be dropped.
        auto chunk = std::move(flow.building);
        flow.buffer.reset();
        flow.scanned = 0;
        if (!flow.dropHeld && chunk && chunk->total > 0) {
            flow.queue.push_back(std::move(chunk));
            if (!flow.writing) index == kToUpstream ? WriteUpstream() : WriteDownstream();
        }
        return Absorbed::eStopped;
    }
    // True when an incomplete line is left over or when the lines are complete but the head has
    // not ended. Holding the chunk back until then lets the head go out together.
    const bool midHead = flow.scanned < length || (flow.scanner && flow.scanner->InHead());
    if (!midHead) {
        Enqueue(flow, index);
        return Absorbed::eQueued;
    }
    // A head that is not finished can wait only while the buffer has room. If it is full and not
    // one line is complete, that line can never fit.
    if (length < NetBuf::kCapacity) return Absorbed::eWaitingForHead;
    if (flow.scanned == 0) return Absorbed::eLineTooLong;
    Enqueue(flow, index);  // the complete lines go on, the incomplete one moves to the next buffer
    return Absorbed::eQueued;
}

// Hands the chunk to the writer and carries unscanned bytes into a new buffer, because the old one
// now belongs to the pending write. With 280 of 300 bytes scanned, the last 20 move to the front
// of the new buffer and `scanned` returns to 0.
void BaseBridge::Enqueue(Flow& flow, FlowIndex index) {
    auto chunk = std::move(flow.building);
    const auto [data, length] = flow.buffer->GetData();
    if (flow.scanned < length) {
        auto next = std::make_shared<NetBuf>();
        next->Load(data + flow.scanned, length - flow.scanned);
        flow.buffer = next;
        flow.scanned = 0;
        flow.building = std::make_unique<WriteChunk>();
        flow.building->buffer = next;
    } else {
        // Gives up only the flow's share; the queued chunk still holds the buffer until it is
        // written.
        flow.buffer.reset();
        flow.scanned = 0;
    }
    // Nothing is queued if no piece came out of the scan, which avoids a write of zero bytes.
    if (!chunk || chunk->total == 0) return;
    if (index == kToUpstream) m_har.sendWatch.Start();
    flow.queue.push_back(std::move(chunk));
    if (!flow.writing) {
        if (index == kToUpstream)
            WriteUpstream();
        else
            WriteDownstream();
    }
}

void BaseBridge::WriteUpstream() {
    auto& flow = m_flows[kToUpstream];
    // A second async_write on the same socket must not start before the first has finished, or
    // their bytes could mix.
    if (flow.writing || m_closed) return;
    if (flow.queue.empty()) {
        FinishFlow(kToUpstream);
        return;
    }
    flow.writing = true;
    const std::size_t total = Gather(flow);
    StartUpstreamWrite(flow.gather, total);
}

void BaseBridge::StartUpstreamWrite(const std::vector<boost::asio::const_buffer>& pieces, std::size_t total) {
    VEYRA_TRACE(logging::eLogInfo, "%s Start writing to upstream %s in Accelerated Mode", m_logTag.c_str(),
                m_upstreamText.c_str());
    // Counted when the write starts, so a write that fails later is included. The first argument
    // is 1 towards the upstream and 0 towards the client.
    RecordAcceleratedTraffic(1, static_cast<uint32_t>(total));
    boost::asio::async_write(
        m_upstreamSocket, pieces,
        [self = shared_from_this()](const error_code& error, std::size_t) { self->HandleUpstreamWriteRequest(error); });
}

void BaseBridge::HandleUpstreamWriteRequest(const error_code& error) {
    auto& flow = m_flows[kToUpstream];
    // The flag and the stopwatches are updated before the check for a closed bridge, so the timing
    // is complete even if the bridge closed during the write.
    flow.writing = false;
    m_har.sendWatch.Stop();
    m_har.waitWatch.Start();
    if (m_closed) return;
    if (error) {
        if (error != boost::asio::error::connection_aborted)
            VEYRA_TRACE(logging::eLogInfo, "%s Client Proxy WriteUpstream error: %i - %s", m_logTag.c_str(),
                        error.value(), error.message().c_str());
        ShutdownDownstreamToUpstream(false);
        return;
    }
    m_lastActivity = std::chrono::steady_clock::now();
    WriteDone(flow, kToUpstream);
    // Called even when the queue may be empty, since it is the empty queue that leads to
    // FinishFlow.
    WriteUpstream();
}

// ---- upstream to client

void BaseBridge::ReadUpstream() {
    auto& flow = m_flows[kToDownstream];
    if (flow.reading || flow.readEnded || m_closed) return;
    if (flow.queue.size() >= kMaxQueued) return;
    if (!flow.buffer) NewBuffer(flow);
    PrepareRead(flow);
    flow.reading = true;
    StartUpstream();
}

// Only issues the read. ReadUpstream has already prepared the buffers and set `reading`, so it
// must not be called on its own.
void BaseBridge::StartUpstream() {
    auto& flow = m_flows[kToDownstream];
    m_upstreamSocket.async_read_some(
        flow.readBuffers,
        [self = shared_from_this()](const error_code& error, std::size_t n) { self->HandleUpstreamRead(error, n); });
}

void BaseBridge::HandleUpstreamRead(const error_code& error, std::size_t n) {
    auto& flow = m_flows[kToDownstream];
    flow.reading = false;
    m_har.waitWatch.Stop();
    m_har.receiveWatch.Start();
    if (m_closed) return;
    if (error) {
        if (error != boost::asio::error::connection_aborted)
            VEYRA_TRACE(logging::eLogInfo, "%s Client Proxy ReadUpstream error: %d - %s", m_logTag.c_str(),
                        error.value(), error.message().c_str());
        // stream_truncated means that the peer closed the connection without the TLS closing
        // message. Many servers do this, so it counts as a normal end.
        const bool end = error == boost::asio::error::eof || error == boost::asio::ssl::error::stream_truncated;
        ShutdownUpstreamToDownstream(end);
        return;
    }
    m_lastActivity = std::chrono::steady_clock::now();
    switch (TakeRead(flow, kToDownstream, n)) {
        case Absorbed::eLineTooLong:
            VEYRA_TRACE(logging::eLogError, "%s Client proxy error: response header line exceeds buffer size",
                        m_logTag.c_str());
            ShutdownUpstreamToDownstream(false);
            return;
        case Absorbed::eStopped:
            // No further read is started here; how the bridge goes on is left to SessionRejected.
            SessionRejected();
            return;
        // Unlike a request, a late response head has no timer of its own; only the idle timer
        // limits the wait.
        case Absorbed::eWaitingForHead:
        case Absorbed::eQueued:
            break;
    }
    ReadUpstream();
}

// For text the agent makes itself: the chunk owns it and needs no network buffer, and it passes
// neither the scanner nor the HAR record. The queue limit is not checked, as that only pauses
// reading.
void BaseBridge::QueueToDownstream(std::string text) {
    auto chunk = std::make_unique<WriteChunk>();
    chunk->AddText(std::move(text));
    auto& flow = m_flows[kToDownstream];
    flow.queue.push_back(std::move(chunk));
    if (!flow.writing) WriteDownstream();
}

void BaseBridge::WriteDownstream() {
    auto& flow = m_flows[kToDownstream];
    if (flow.writing || m_closed) return;
    if (flow.queue.empty()) {
        FinishFlow(kToDownstream);
        return;
    }
    flow.writing = true;
    const std::size_t total = Gather(flow);
    VEYRA_TRACE(logging::eLogInfo, "%s Start writing to downstream in Accelerated Mode", m_logTag.c_str());
    RecordAcceleratedTraffic(0, static_cast<uint32_t>(total));
    boost::asio::async_write(m_downstreamSocket, flow.gather,
                             [self = shared_from_this()](const error_code& error, std::size_t) {
                                 self->HandleDownstreamWriteRequest(error);
                             });
}

void BaseBridge::HandleDownstreamWriteRequest(const error_code& error) {
    auto& flow = m_flows[kToDownstream];
    flow.writing = false;
    if (m_closed) return;
    if (error) {
        if (error != boost::asio::error::connection_aborted)
            VEYRA_TRACE(logging::eLogInfo, "%s Client Proxy WriteDownstream error: %d - %s", m_logTag.c_str(),
                        error.value(), error.message().c_str());
        // The client no longer takes data, so this direction ends as a failure and not as an
        // orderly end.
        ShutdownUpstreamToDownstream(false);
        return;
    }
    m_lastActivity = std::chrono::steady_clock::now();
    WriteDone(flow, kToDownstream);
    WriteDownstream();
}

// Bytes still held for a head that will never be completed go on as they are.
void BaseBridge::FlushRest(Flow& flow, FlowIndex index) {
    // There is no buffer when all bytes read so far have been handed on, and then nothing is left
    // to flush.
    if (!flow.buffer) return;
    const auto [data, length] = flow.buffer->GetData();
    if (flow.scanned < length) {
        Collector collector(*this, index, *flow.building, data);
        collector.OnBytes(flow.scanned, length - flow.scanned);
        flow.scanned = length;
    }
    auto chunk = std::move(flow.building);
    flow.buffer.reset();
    flow.scanned = 0;
    // Only queues the chunk; starting the write is left to the caller.
    if (chunk && chunk->total > 0) flow.queue.push_back(std::move(chunk));
}

}  // namespace veyra::proxycomm
