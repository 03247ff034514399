// The bridges' flow control: which buffers a read may fill, the gather writes of a queue, the
// half-close of each direction and the close.
#include <boost/asio/ssl/error.hpp>

#include "logging/TraceLog.h"
#include "veyra_us/proxy-comm_dsk/Bridge.h"

namespace veyra::proxycomm {

using boost::asio::ip::tcp;
using boost::system::error_code;

// Everything waiting in the queue goes in one gather write.
std::size_t BaseBridge::Gather(Flow& flow) {
    flow.gather.clear();
    std::size_t total = 0;
    for (const auto& chunk : flow.queue) {
        flow.gather.insert(flow.gather.end(), chunk->pieces.begin(), chunk->pieces.end());
        total += chunk->total;
    }
    flow.inFlight = flow.queue.size();
    return total;
}

void BaseBridge::WriteDone(Flow& flow, FlowIndex index) {
    const bool wasFull = flow.queue.size() >= kMaxQueued;
    for (std::size_t i = 0; i < flow.inFlight && !flow.queue.empty(); ++i) flow.queue.pop_front();
    flow.inFlight = 0;
    if (!wasFull) return;
    if (index == kToUpstream)
        ReadDownstream();  // reading resumes
    else
        ReadUpstream();
}

// The buffers the next read may fill: the current one, and while the bytes to come are unframed or
// a body of known length, fresh buffers up to the queue's bound, never beyond the body's end: a
// request or response head therefore always lands in a buffer of its own reading.
void BaseBridge::PrepareRead(Flow& flow) {
    flow.readBuffers.clear();
    flow.spare.clear();
    const auto [data, free] = flow.buffer->GetFreeSpace();
    uint64_t left = UINT64_MAX;
    bool more = flow.buffer->GetData().second == 0 && flow.queue.size() + 1 < kMaxQueued;
    if (more && flow.scanner) {
        const auto mode = flow.scanner->CurrentMode();
        if (mode == HttpStreamScanner::Mode::eFixedBody)
            left = flow.scanner->Remaining();
        else
            more = mode == HttpStreamScanner::Mode::eOpaque;
    }
    const std::size_t first = more ? static_cast<std::size_t>(std::min<uint64_t>(free, left)) : free;
    flow.readBuffers.emplace_back(data, first);
    if (!more) return;
    left -= first;
    for (std::size_t slot = flow.queue.size() + 1; slot < kMaxQueued && left > 0; ++slot) {
        auto buffer = std::make_shared<NetBuf>();
        const auto [spareData, spareFree] = buffer->GetFreeSpace();
        const auto take = static_cast<std::size_t>(std::min<uint64_t>(spareFree, left));
        flow.readBuffers.emplace_back(spareData, take);
        flow.spare.push_back(std::move(buffer));
        left -= take;
    }
}

// Counts the n bytes a read brought into its buffers, one buffer after the other.
BaseBridge::Absorbed BaseBridge::TakeRead(Flow& flow, FlowIndex index, std::size_t n) {
    std::size_t inFirst = std::min(n, flow.readBuffers.empty() ? n : flow.readBuffers.front().size());
    flow.buffer->AddLengthAndZeroTerminate(static_cast<uint32_t>(inFirst));
    Absorbed result = Absorb(flow, index);
    n -= inFirst;
    for (std::size_t i = 0; i < flow.spare.size() && n > 0 && result == Absorbed::eQueued && !flow.buffer; ++i) {
        const std::size_t here = std::min(n, flow.readBuffers[i + 1].size());
        flow.buffer = flow.spare[i];
        flow.scanned = 0;
        flow.building = std::make_unique<WriteChunk>();
        flow.building->buffer = flow.buffer;
        flow.buffer->AddLengthAndZeroTerminate(static_cast<uint32_t>(here));
        result = Absorb(flow, index);
        n -= here;
    }
    flow.spare.clear();
    flow.readBuffers.clear();
    return result;
}

void BaseBridge::ShutdownDownstreamToUpstream(bool drain) {
    auto& flow = m_flows[kToUpstream];
    if (!flow.readEnded) VEYRA_TRACE(logging::eLogInfo, "%s Shutdown from Downstream to Upstream", m_logTag.c_str());
    flow.readEnded = true;
    error_code ignored;
    m_downstreamSocket.shutdown(tcp::socket::shutdown_receive, ignored);
    // What the client sent before its end still reaches the upstream; after an error it does not.
    if (drain)
        FlushRest(flow, kToUpstream);
    else
        DropQueued(flow);
    if (flow.reading) m_downstreamSocket.cancel(ignored);
    if (!flow.writing) WriteUpstream();
}

void BaseBridge::ShutdownUpstreamToDownstream(bool drain) {
    if (!m_harEntryMade) {
        m_harEntryMade = true;
        m_har.MakeEntry(m_logTag, m_env->harWriter ? m_env->harWriter() : nullptr);
    }
    auto& flow = m_flows[kToDownstream];
    if (!flow.readEnded) VEYRA_TRACE(logging::eLogInfo, "%s Shutdown from Upstream to Downstream", m_logTag.c_str());
    flow.readEnded = true;
    error_code ignored;
    GetUpstreamSocket().shutdown(tcp::socket::shutdown_receive, ignored);
    if (drain)
        FlushRest(flow, kToDownstream);
    else
        DropQueued(flow);
    if (!flow.writing) WriteDownstream();
}

// Drops what waits in the queue; the write in progress keeps its buffers until it completes.
void BaseBridge::DropQueued(Flow& flow) {
    while (flow.queue.size() > (flow.writing ? flow.inFlight : 0u)) flow.queue.pop_back();
    flow.buffer.reset();
    flow.building.reset();
    flow.scanned = 0;
}

// A direction whose reading ended and whose queue is written shuts its sink's sending side; when
// both directions are done the bridge closes.
void BaseBridge::FinishFlow(FlowIndex index) {
    auto& flow = m_flows[index];
    if (!flow.readEnded || flow.writing || !flow.queue.empty() || flow.sinkShut) return;
    flow.sinkShut = true;
    error_code ignored;
    if (index == kToUpstream)
        GetUpstreamSocket().shutdown(tcp::socket::shutdown_send, ignored);
    else
        m_downstreamSocket.shutdown(tcp::socket::shutdown_send, ignored);
    if (m_flows[kToUpstream].sinkShut && m_flows[kToDownstream].sinkShut) Close();
}

void BaseBridge::Close() {
    if (m_closed) return;
    m_closed = true;
    VEYRA_TRACE(logging::eLogInfo, "%s Close in Accelerated Mode", m_logTag.c_str());
    m_partialRequestTimer.cancel();
    m_connectTimer.cancel();
    m_idleTimer.cancel();
    error_code error;
    if (m_downstreamSocket.is_open()) {
        m_downstreamSocket.close(error);
        if (error)
            VEYRA_TRACE(logging::eLogWarning, "%s Downstream close failed with error: %d: %s", m_logTag.c_str(),
                        error.value(), error.message().c_str());
    }
    auto& upstream = GetUpstreamSocket();
    if (upstream.is_open()) {
        upstream.close(error);
        if (error)
            VEYRA_TRACE(logging::eLogWarning, "%s Upstream close failed with error: %d: %s", m_logTag.c_str(),
                        error.value(), error.message().c_str());
    }
}

}  // namespace veyra::proxycomm
