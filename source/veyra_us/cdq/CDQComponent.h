#pragma once
// ViDodado mode: per new TCP stream, lets the handshake pass on its initial path, holds the first
// data segment, reads the host it asks for, takes the direction from the go-direct cache or a
// query to the cloud, and either lets the stream continue or splices it onto the other path by
// translating sequence and acknowledgement numbers. Also keeps the synthetic endpoints in
// 192.0.2.0/24 of query connections.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "util/buffer_us/AutoBuffer.h"
#include "util/clock_us/Ticker.h"
#include "veyra_us/cdq/CdqProtocol.h"
#include "veyra_us/cdq/DirectionCache.h"
#include "veyra_us/cdq/StreamIds.h"

namespace veyra {

namespace cdq {
class CdqQuery;
}

// Commands of the core/provider channel the component sends.
enum CdqCommand : uint32_t {
    eInjectIntoOutbound = 100,
    eInjectIntoInbound = 101,
    eHookInbound = 109,
};

// The interceptor comm as the component needs it: one command with its payload to the provider.
class CdqInterceptorComm {
public:
    virtual ~CdqInterceptorComm() = default;
    virtual void SendCommandToInterceptor(uint32_t command, const util::AutoBuffer& payload) = 0;
};

// The connection manager as the component needs it: a packet into the tunnel that owns it.
class CdqConnectionManager {
public:
    virtual ~CdqConnectionManager() = default;
    virtual void SendPacket(util::AutoBuffer& packet) = 0;
};

// A tunnel as the component keeps it for a service stream; the connection manager owns it.
class CdqTunnel {
public:
    virtual ~CdqTunnel() = default;
    virtual uint32_t GetTunnelId() const = 0;
};

class CDQComponent {
public:
    enum State : int {
        eStart = 0,
        eWaitForCdqResponse = 1,
        eStraight = 2,
        eWaitForInboundHook = 3,
        eWaitForSynAck = 4,
        eSpliced = 5,
        eCdq = 6,
        eInTunnel = 7,
        eTimedOut = 8,
    };

    struct Options {
        bool viDodado = false;    // "viDodado"
        bool cloudFirst = false;  // "cloudFirst"
        std::shared_ptr<util::Ticker> ticker = util::GetDefaultTicker();
        // false: no threads; the owner drives RunPendingWork and PollIo (tests).
        bool startThreads = true;
        // Where a query socket connects for a synthetic endpoint (tests map it to loopback).
        std::function<boost::asio::ip::tcp::endpoint(const boost::asio::ip::tcp::endpoint&)> queryTarget;
        // Called with each query socket's descriptor once it is open, before it binds (the service
        // binds it to the tunnel interface); an error is handled like a failed open.
        std::function<boost::system::error_code(int socket)> prepareQuerySocket;
        std::size_t maxOutboundQueue = 4096;
        std::size_t maxStreamQueue = 256;
        std::size_t maxActiveQueries = 1024;
        std::size_t maxCacheEntries = cdq::DirectionCache::kDefaultMaxEntries;
        // Lifetime of a query stream whose end is never reported.
        uint32_t queryStreamLifetimeMs = 30000;
    };

    struct StreamCtrl {
        cdq::StreamEndpoint clientEndpoint;
        std::deque<std::shared_ptr<util::AutoBuffer>> queuedPackets;
        uint32_t streamId = 0;
        uint32_t timerGeneration = 0;
        util::IP::IpAddr_t serverAddress;
        uint16_t serverPort = 0;
        std::shared_ptr<cdq::CdqQuery> query;
        uint32_t firstDataSequence = 0;
        uint32_t firstDataAck = 0;
        int32_t sequenceDelta = 0;
        int32_t synRetriesLeft = 4;
        uint32_t synRetryIntervalMs = 125;
        uint8_t savedOptions[40] = {};
        uint32_t savedOptionsLength = 0;
        cdq::StreamEndpoint realSourceEndpoint;
        std::shared_ptr<cdq::CdqQueryState> request = std::make_shared<cdq::CdqQueryState>();
        bool cloudFirst = false;
        int state = eStart;
        // The tunnel of a service stream (IN_TUNNEL).
        std::weak_ptr<CdqTunnel> tunnel;
    };

    CDQComponent(std::shared_ptr<CdqInterceptorComm> interceptor, std::shared_ptr<CdqConnectionManager> connections,
                 Options options);
    ~CDQComponent();
    CDQComponent(const CDQComponent&) = delete;
    CDQComponent& operator=(const CDQComponent&) = delete;

    bool CheckViDodado(util::AutoBuffer& packet);
    bool CheckTcpSplice(util::AutoBuffer& packet);
    void HandleInboundIpPacket(util::AutoBuffer& packet);
    void HandleInboundHookReply(const util::AutoBuffer& payload);
    void StreamEnded(const util::IP::IpAddr_t& address, uint16_t port, uint64_t counter1, uint64_t counter2);

    // A service stream to the server through the tunnel: a local socket that connects to the
    // synthetic endpoint (mapped) reaches the server, and its packets find the tunnel through
    // GetStreamCtrl. False (nothing made) for an IPv6 server or without a free stream id.
    bool NewServiceStream(const util::IP::IpAddr_t& server, uint16_t port, const std::shared_ptr<CdqTunnel>& tunnel,
                          util::IP::IpAddr_t& mapped, uint16_t& mappedPort);
    // The tunnel of the stream of that endpoint (its synthetic or real source endpoint); empty when
    // there is no such stream or its tunnel is gone.
    std::shared_ptr<CdqTunnel> GetStreamCtrl(const util::IP::IpAddr_t& address, uint16_t port);

    // One round of the ViDodado thread's polls; true when one of them did work.
    bool RunPendingWork();
    // Runs the ready completions of the query sockets (only without threads).
    void PollIo();
    // The state of the stream keyed by the endpoint, or -1.
    int StateOf(const util::IP::IpAddr_t& address, uint16_t port);
    static const char* StateName(int state);

private:
    using StreamPtr = std::shared_ptr<StreamCtrl>;
    struct TimerEntry {
        StreamPtr stream;
        int64_t deadline = 0;
        uint32_t generation = 0;
        bool operator>(const TimerEntry& other) const { return deadline > other.deadline; }
    };

    StreamPtr NewClientStreamCtrl(const cdq::StreamEndpoint& client, const util::IP::IpAddr_t& server, uint16_t port);
    StreamPtr NewServiceStreamCtrl(const util::IP::IpAddr_t& server, uint16_t port,
                                   const std::shared_ptr<CdqTunnel>& tunnel = nullptr);
    StreamPtr FindStreamCtrl(const cdq::StreamEndpoint& endpoint, int line);
    void DeleteStreamCtrl(const StreamPtr& stream);
    void SetState(StreamCtrl& stream, int state);
    void StartTimer(const StreamPtr& stream, uint32_t ms, const char* label);
    void CancelTimer(StreamCtrl& stream);
    bool PollOutboundClientPackets();
    bool PollCdqResponses();
    bool PollTimers();
    void HandleClientPacket(const StreamPtr& stream, const std::shared_ptr<util::AutoBuffer>& packet);
    void ParseHostCheckCache(StreamCtrl& stream, const util::AutoBuffer& packet);
    void StartCdqRequest(const StreamPtr& stream);
    void FinishCdqRequest(const StreamPtr& stream, cdq::CdqVerdict verdict);
    void CdqCloseSocket(StreamCtrl& stream);
    void QueueDecision(uint32_t streamId, bool direct);
    void SendRst(StreamCtrl& stream);
    void SendSyn(StreamCtrl& stream);
    void SendAck(StreamCtrl& stream);
    void SendRstToDirect(const util::AutoBuffer& diverted);
    void SendOnPath(util::AutoBuffer& packet, bool direct);
    void SendOnInitialPath(const StreamCtrl& stream, util::AutoBuffer& packet) {
        SendOnPath(packet, !stream.cloudFirst);
    }
    void SendOnOtherPath(const StreamCtrl& stream, util::AutoBuffer& packet) { SendOnPath(packet, stream.cloudFirst); }
    void ViDodadoThreadFunc();
    void IoContextThreadFunc();

    std::shared_ptr<CdqInterceptorComm> m_interceptor;
    std::shared_ptr<CdqConnectionManager> m_connections;
    Options m_options;
    std::mutex m_lock;
    std::condition_variable m_work;
    bool m_stop = false;
    uint32_t m_streamIdCounter = 0;
    std::map<cdq::StreamEndpoint, StreamPtr, cdq::StreamEndpointLess> m_streams;
    std::map<uint32_t, cdq::StreamEndpoint> m_ids;
    std::priority_queue<TimerEntry, std::vector<TimerEntry>, std::greater<>> m_timers;
    std::deque<std::shared_ptr<util::AutoBuffer>> m_outbound;
    std::deque<std::pair<uint32_t, bool>> m_decisions;
    cdq::DirectionCache m_cache;
    boost::asio::io_context m_io;
    int m_activeQueries = 0;
    std::thread m_viDodadoThread;
    std::thread m_ioContextThread;
    std::mutex m_ioLock;
    std::condition_variable m_ioWork;
    bool m_ioStop = false;
    bool m_ioPending = false;
};

}  // namespace veyra
