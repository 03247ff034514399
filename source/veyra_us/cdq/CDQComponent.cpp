/*
 * Keeps the table of TCP streams that go either direct or over the cloud connection, and runs the
 * threads that serve them. A stream is filed under its client endpoint, or under a synthetic one
 * derived from its id for service streams, and a second map leads from the id back to that
 * endpoint. One thread polls packets, decisions and timers under m_lock and sleeps on m_work; the
 * other runs the io context's handlers when woken through m_ioLock. Without threads,
 * RunPendingWork and PollIo drive the same work from outside. The helpers that create, find,
 * delete or time streams take no lock themselves, so their callers must hold m_lock.
 */
#include "veyra_us/cdq/CDQComponent.h"

#include <cstring>

#include "logging/TraceLog.h"
#include "util/packet_us/PacketHeaders.h"
#include "veyra_us/cdq/CdqPackets.h"
#include "veyra_us/cdq/CdqQuery.h"
#include "veyra_us/cdq/HostExtraction.h"
#include "veyra_us/cdq/PacketEndpoints.h"

namespace veyra {

namespace IP = util::IP;
using cdq::StreamEndpoint;

namespace {
constexpr int64_t kNanosPerMs = 1'000'000;

}  // namespace
using cdq::Text;

const char* CDQComponent::StateName(int state) {
    static const char* const kNames[] = {"START",
                                         "WAIT_FOR_CDQ_RESPONSE",
                                         "STRAIGHT",
                                         "WAIT_FOR_INBOUND_HOOK",
                                         "WAIT_FOR_SYN_ACK",
                                         "SPLICED",
                                         "CDQ",
                                         "IN_TUNNEL",
                                         "TIMED_OU"};
    // The state number indexes the table, so the names must stay in the order of the state values.
    // The range test also covers the -1 that StateOf returns for an unknown stream.
    return state >= 0 && state <= eTimedOut ? kNames[state] : "Unknown state";
}

CDQComponent::CDQComponent(std::shared_ptr<CdqInterceptorComm> interceptor,
                           std::shared_ptr<CdqConnectionManager> connections, Options options)
    : m_interceptor(std::move(interceptor)),
      m_connections(std::move(connections)),
      m_options(std::move(options)),
      m_cache(m_options.ticker, m_options.maxCacheEntries) {
    // The decision thread begins by taking this lock, so it does no work until the constructor has
    // finished and both thread members are set.
    std::unique_lock lock(m_lock);
    if (m_options.viDodado) VEYRA_TRACE(logging::eLogInfo, "ViDodado mode enabled");
    if (m_options.cloudFirst) VEYRA_TRACE(logging::eLogInfo, "ViDodado CloudFirst mode enabled");
    if (m_options.startThreads) {
        m_viDodadoThread = std::thread([this] { ViDodadoThreadFunc(); });
        m_ioContextThread = std::thread([this] { IoContextThreadFunc(); });
    }
}

CDQComponent::~CDQComponent() {
    {
        // Set under the lock, so that the thread cannot test the flag, miss the notification and
        // then sleep for good.
        std::lock_guard lock(m_lock);
        m_stop = true;
    }
    m_work.notify_all();
    if (m_viDodadoThread.joinable()) {
        m_viDodadoThread.join();
        VEYRA_TRACE(logging::eLogInfo, "m_viDodadoThread exited");
    } else {
        VEYRA_TRACE(logging::eLogWarning, "ViDodadoThread was not joinable");
    }
    {
        // The decision thread is gone by now, but the io thread may still be running handlers, so
        // the tables are cleared under the lock.
        std::lock_guard lock(m_lock);
        for (auto& [endpoint, stream] : m_streams) CdqCloseSocket(*stream);
        m_streams.clear();
        m_ids.clear();
        m_timers = {};
    }
    // Aborted completions run their failure paths; in the threadless form they run here.
    if (!m_ioContextThread.joinable()) {
        m_io.restart();
        m_io.poll();
    }
    VEYRA_TRACE(logging::eLogInfo, "Stopping the ioContext");
    {
        std::lock_guard lock(m_ioLock);
        // The io thread leaves only when no work is pending, so a round already asked for still
        // runs before the join below returns.
        m_ioStop = true;
    }
    m_ioWork.notify_all();
    if (m_ioContextThread.joinable()) {
        m_ioContextThread.join();
        VEYRA_TRACE(logging::eLogInfo, "m_ioContextThread joined");
    } else {
        VEYRA_TRACE(logging::eLogWarning, "ioContextThread was not joinable");
    }
    m_io.stop();
}

// ---- bookkeeping -------------------------------------------------------------------------------

CDQComponent::StreamPtr CDQComponent::NewClientStreamCtrl(const StreamEndpoint& client, const IP::IpAddr_t& server,
                                                          uint16_t port) {
    auto stream = std::make_shared<StreamCtrl>();
    m_streamIdCounter = cdq::NextStreamId(m_streamIdCounter);
    stream->streamId = m_streamIdCounter;
    stream->clientEndpoint = client;
    stream->serverAddress = server;
    stream->serverPort = port;
    stream->cloudFirst = m_options.cloudFirst;
    // The request carries its own copy of the id and the server address, next to those in the
    // stream.
    stream->request->streamId = stream->streamId;
    stream->request->serverAddress = server;
    stream->request->serverPort = port;
    // Assignment replaces a stream already filed under this endpoint, as when a client reuses its
    // port. DeleteStreamCtrl allows for that by comparing the pointers.
    m_streams[client] = stream;
    m_ids[stream->streamId] = client;
    VEYRA_TRACE(logging::eLogInfo, "Creating stream %u from %s:%u to %s:%u", stream->streamId,
                Text(client.address).c_str(), client.Port(), Text(server).c_str(), port);
    return stream;
}

CDQComponent::StreamPtr CDQComponent::NewServiceStreamCtrl(const IP::IpAddr_t& server, uint16_t port,
                                                           const std::shared_ptr<CdqTunnel>& tunnel) {
    m_streamIdCounter = cdq::NextStreamId(m_streamIdCounter);
    // The endpoint stands for the stream id in the form of an address and port of the server's IP
    // version. When the id cannot be expressed that way nothing is filed, and the id is simply
    // skipped.
    const auto synthetic = cdq::StreamIdConverter::ToEndpoint(m_streamIdCounter, server.version == 6);
    if (!synthetic) return nullptr;
    auto stream = std::make_shared<StreamCtrl>();
    stream->streamId = m_streamIdCounter;
    stream->clientEndpoint = *synthetic;
    stream->serverAddress = server;
    stream->serverPort = port;
    stream->cloudFirst = m_options.cloudFirst;
    stream->state = eCdq;
    // A stream given a tunnel starts out as in the tunnel; one without starts in the CDQ state.
    if (tunnel) {
        stream->state = eInTunnel;
        stream->tunnel = tunnel;
        VEYRA_TRACE(logging::eLogInfo, "New Service Stream %u via tunnelId %u", stream->streamId,
                    tunnel->GetTunnelId());
    }
    m_streams[*synthetic] = stream;
    m_ids[stream->streamId] = *synthetic;
    VEYRA_TRACE(logging::eLogInfo, "Creating CDQ stream %u from %s:%u to %s:%u", stream->streamId,
                Text(synthetic->address).c_str(), synthetic->Port(), Text(server).c_str(), port);
    return stream;
}

bool CDQComponent::NewServiceStream(const IP::IpAddr_t& server, uint16_t port, const std::shared_ptr<CdqTunnel>& tunnel,
                                    IP::IpAddr_t& mapped, uint16_t& mappedPort) {
    // Synthetic endpoints are translated for IPv4 only: an IPv6 service stream would never connect.
    if (server.version != 4) return false;
    std::lock_guard lock(m_lock);
    const auto stream = NewServiceStreamCtrl(server, port, tunnel);
    if (!stream) return false;
    // The caller gets the synthetic endpoint, under which GetStreamCtrl later finds the stream and
    // its tunnel. On failure both outputs are left untouched.
    mapped = stream->clientEndpoint.address;
    mappedPort = stream->clientEndpoint.Port();
    return true;
}

std::shared_ptr<CdqTunnel> CDQComponent::GetStreamCtrl(const IP::IpAddr_t& address, uint16_t port) {
    std::lock_guard lock(m_lock);
    const auto found = m_streams.find(cdq::StreamEndpoint{address, port});
    if (found == m_streams.end()) return nullptr;
    // The stream refers to its tunnel weakly and does not keep it alive. Null therefore means an
    // unknown stream, one that has no tunnel, or one whose tunnel has ended.
    return found->second->tunnel.lock();
}

CDQComponent::StreamPtr CDQComponent::FindStreamCtrl(const StreamEndpoint& endpoint, int line) {
    const auto found = m_streams.find(endpoint);
    if (found == m_streams.end()) return nullptr;
    const auto& stream = found->second;
    const std::string text = Text(endpoint.address);
    // The branches differ only in what they log; the stream is returned in every case. A stream
    // can also be found under a key other than its client endpoint, and its state then tells
    // whether that is expected.
    if (stream->clientEndpoint == endpoint)
        VEYRA_TRACE(logging::eLogInfo, "Look up stream for %s:%u on line %u, found stream %u", text.c_str(),
                    endpoint.Port(), static_cast<unsigned>(line), stream->streamId);
    else if (stream->state == eCdq)
        VEYRA_TRACE(logging::eLogInfo, "Look up stream for %s:%u on line %u, found CDQ stream %u", text.c_str(),
                    endpoint.Port(), static_cast<unsigned>(line), stream->streamId);
    else if (stream->state == eInTunnel)
        VEYRA_TRACE(logging::eLogInfo, "Look up stream for %s:%u on line %u, found IN_TUNNEL stream %u", text.c_str(),
                    endpoint.Port(), static_cast<unsigned>(line), stream->streamId);
    else
        VEYRA_TRACE(logging::eLogWarning, "Unexpected StreamCtrl found for %s:%u, line %u", text.c_str(),
                    endpoint.Port(), static_cast<unsigned>(line));
    return stream;
}

void CDQComponent::DeleteStreamCtrl(const StreamPtr& stream) {
    CancelTimer(*stream);
    m_ids.erase(stream->streamId);
    auto found = m_streams.find(stream->clientEndpoint);
    // Erased only if the entry still holds this very stream: the endpoint may have passed to a
    // newer one, which must stay.
    if (found != m_streams.end() && found->second == stream) m_streams.erase(found);
    // Port 0 means that no real source endpoint was recorded, so there is no second entry to
    // remove.
    if (stream->realSourceEndpoint.Port() != 0) {
        found = m_streams.find(stream->realSourceEndpoint);
        if (found != m_streams.end() && found->second == stream) m_streams.erase(found);
    }
    VEYRA_TRACE(logging::eLogDebug, "Delete StreamCtrl for stream %u", stream->streamId);
}

void CDQComponent::SetState(StreamCtrl& stream, int state) {
    VEYRA_TRACE(logging::eLogInfo, "Changing stream %u state from %s to %s", stream.streamId, StateName(stream.state),
                StateName(state));
    stream.state = state;
}

void CDQComponent::StartTimer(const StreamPtr& stream, uint32_t ms, const char* label) {
    // Starting a timer makes the stream's earlier ones out of date. If the generation goes from 4
    // to 5, the new queue entry carries 5, and entries with 4 no longer match.
    ++stream->timerGeneration;
    // Widened to 64 bits before multiplying: 5000 ms is 5,000,000,000 ns, more than 32 bits hold.
    m_timers.push({stream, m_options.ticker->Now() + static_cast<int64_t>(ms) * kNanosPerMs, stream->timerGeneration});
    VEYRA_TRACE(logging::eLogInfo, "Stream %u starting %s timer of %u milliseconds", stream->streamId, label, ms);
    // Wakes the thread even when it is already waiting for a timer, because the new deadline may
    // be the earlier one.
    m_work.notify_all();
}

void CDQComponent::CancelTimer(StreamCtrl& stream) {
    // The queue gives access only to its top, so the entry stays in it and is merely outdated by
    // the new generation.
    ++stream.timerGeneration;
    VEYRA_TRACE(logging::eLogInfo, "Cancelling last timer for stream %u", stream.streamId);
}

void CDQComponent::QueueDecision(uint32_t streamId, bool direct) {
    // Queued and not acted on here, so that the decision is handled in the polling loop along with
    // packets and timers.
    m_decisions.emplace_back(streamId, direct);
    m_work.notify_all();
}

int CDQComponent::StateOf(const IP::IpAddr_t& address, uint16_t port) {
    std::lock_guard lock(m_lock);
    const auto found = m_streams.find({address, port});
    return found == m_streams.end() ? -1 : found->second->state;
}

// ---- threads -----------------------------------------------------------------------------------

bool CDQComponent::RunPendingWork() {
    std::lock_guard lock(m_lock);
    // Stops at the first source that had work, so responses wait for packets and timers wait for
    // both. True means there may be more; a caller repeats until it gets false.
    return PollOutboundClientPackets() || PollCdqResponses() || PollTimers();
}

void CDQComponent::PollIo() {
    // An io context that has run out of work counts as stopped, and poll would return at once
    // without this.
    m_io.restart();
    m_io.poll();
}

void CDQComponent::ViDodadoThreadFunc() {
    std::unique_lock lock(m_lock);
    while (!m_stop) {
        // Starts over after each piece of work, which lets m_stop be noticed between two pieces
        // and keeps packets first.
        if (PollOutboundClientPackets() || PollCdqResponses() || PollTimers()) continue;
        if (m_timers.empty()) {
            // Waiting releases m_lock so that other threads can add work. No condition is
            // attached: a spurious wake-up only costs one more round of polling.
            m_work.wait(lock);
        } else {
            const int64_t wait = m_timers.top().deadline - m_options.ticker->Now();
            // A deadline already passed gives a zero or negative wait; the loop then polls again
            // at once.
            if (wait > 0) m_work.wait_for(lock, std::chrono::nanoseconds(wait));
        }
        VEYRA_TRACE(logging::eLogDebug, "Waking to poll for work");
    }
}

void CDQComponent::IoContextThreadFunc() {
    std::unique_lock lock(m_ioLock);
    while (true) {
        m_ioWork.wait(lock, [this] { return m_ioStop || m_ioPending; });
        if (m_ioStop && !m_ioPending) break;
        // Cleared before the handlers run, so that a request made meanwhile sets it again and gets
        // a round of its own.
        m_ioPending = false;
        // Released while handlers run, which may take long, so that m_ioLock stays free for
        // setting the flags.
        lock.unlock();
        m_io.restart();
        m_io.run();
        lock.lock();
    }
    VEYRA_TRACE(logging::eLogInfo, "ViDodado ioContext thread is exiting");
}

// ---- paths -------------------------------------------------------------------------------------

void CDQComponent::SendOnPath(util::AutoBuffer& packet, bool direct) {
    // Done before the path is chosen, so either route gets a packet whose checksum fits its
    // present contents.
    IP::UpdateTcpChecksum(packet);
    if (direct) {
        // Without an interceptor, or without a connection manager on the other path, the packet is
        // dropped silently.
        if (m_interceptor) m_interceptor->SendCommandToInterceptor(eInjectIntoOutbound, packet);
    } else if (m_connections) {
        m_connections->SendPacket(packet);
    }
}

}  // namespace veyra
