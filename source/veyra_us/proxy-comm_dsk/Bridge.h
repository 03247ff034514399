#pragma once
// A bridge carries one client connection of the local proxy after its first request was read:
// it connects to an upstream (the service's concentrator, or the origin server for exempt
// applications) and pumps bytes both ways in 8192-byte buffers, at most four waiting per
// direction, until both directions have ended. Request heads toward the concentrator carry the
// session header; the concentrator's answer to it is taken out of the response heads.

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "veyra_us/proxy-comm_dsk/BridgeEnvironment.h"
#include "veyra_us/proxy-comm_dsk/HarCapture.h"
#include "veyra_us/proxy-comm_dsk/HttpStreamScanner.h"
#include "veyra_us/proxy-comm_dsk/NetBuf.h"

namespace veyra {
class PacketStatsQueue;
}

namespace veyra::proxycomm {

// One write of a direction: ranges of a received buffer and texts put between them, sent as one
// gather write.
struct WriteChunk {
    std::shared_ptr<NetBuf> buffer;
    std::vector<boost::asio::const_buffer> pieces;
    std::deque<std::string> texts;  // stable addresses for the pieces that point into them
    std::size_t total = 0;
    void AddRange(const char* data, std::size_t length);
    void AddText(std::string text);
};

class Bridge {
public:
    virtual ~Bridge() = default;
    virtual void Init() = 0;
};

class BaseBridge : public Bridge, public std::enable_shared_from_this<BaseBridge> {
public:
    // Chooses and makes the bridge for the connection (direct for the agent itself and exempt
    // applications, otherwise accelerated, TLS unless "sslAcceleratedMode" is false). The caller
    // calls Init on the result; the bridge then keeps itself alive through its pending operations.
    static std::shared_ptr<BaseBridge> CreateInstance(BridgeHandoff&& handoff,
                                                      std::shared_ptr<const BridgeEnvironment> environment);
    ~BaseBridge() override;

    void Init() override;

    // The session header line inserted before the blank line of a request head (CR LF included).
    static std::string SessionHeaderLine(const std::string& token);

protected:
    // Buffers that may wait in one direction's queue; reading pauses while they do.
    static constexpr std::size_t kMaxQueued = 4;
    enum FlowIndex { kToUpstream = 0, kToDownstream = 1 };
    struct Flow {
        std::shared_ptr<NetBuf> buffer;  // the buffer reads fill
        uint32_t scanned = 0;            // its bytes already taken into `building`
        std::unique_ptr<WriteChunk> building;
        std::deque<std::unique_ptr<WriteChunk>> queue;         // the front ones are being written
        std::vector<boost::asio::const_buffer> gather;         // the pieces of the write in progress
        std::size_t inFlight = 0;                              // queued chunks that write carries
        std::vector<boost::asio::mutable_buffer> readBuffers;  // what the read in progress may fill
        std::vector<std::shared_ptr<NetBuf>> spare;            // its buffers after the first
        std::unique_ptr<HttpStreamScanner> scanner;            // null: bytes pass unexamined
        bool reading = false;
        bool writing = false;
        bool readEnded = false;  // no more reads; the sink is shut once the queue is written
        bool sinkShut = false;
        bool stopAtHead = false;  // a head was found that must not pass: end the direction there
        bool dropHeld = false;    // and drop what this buffer holds before it
    };

    BaseBridge(BridgeHandoff&& handoff, std::shared_ptr<const BridgeEnvironment> environment);

    // The operations the kinds of bridge change.
    virtual void HandleUpstreamConnect(const boost::system::error_code& error);
    virtual void StartUpstream();
    virtual void StartUpstreamWrite(const std::vector<boost::asio::const_buffer>& pieces, std::size_t total);
    virtual boost::asio::ip::tcp::socket& GetUpstreamSocket() { return m_upstreamSocket; }
    virtual bool IsAccelerated() const = 0;
    virtual void RecordAcceleratedTraffic(int /*direction*/, uint32_t /*bytes*/) {}
    // Called once the upstream connection is made, before the pumps start.
    virtual void UpstreamConnected(const boost::asio::ip::tcp::endpoint& /*local*/) {}
    // Request heads: what is sent for the start line, for a header line and at the blank line.
    virtual void RequestStartLine(WriteChunk& chunk, const HttpLine& line, const char* base);
    virtual void RequestHeaderLine(WriteChunk& chunk, const HttpLine& line, std::string_view name,
                                   std::string_view value, const char* base);
    virtual void RequestHeadEnd(WriteChunk& chunk, const HttpLine& line, const char* base);

    void StartConnect();
    void ReadDownstream();
    void HandleDownstreamRead(const boost::system::error_code& error, std::size_t n);
    void HandlePartialRequestTimeout(const boost::system::error_code& error);
    void WriteUpstream();
    void HandleUpstreamWriteRequest(const boost::system::error_code& error);
    void ReadUpstream();
    void HandleUpstreamRead(const boost::system::error_code& error, std::size_t n);
    void WriteDownstream();
    void HandleDownstreamWriteRequest(const boost::system::error_code& error);
    void ShutdownDownstreamToUpstream(bool drain = true);
    void ShutdownUpstreamToDownstream(bool drain = true);
    void Close();
    // Puts a chunk of its own (an answer the bridge makes) into the client's queue.
    void QueueToDownstream(std::string text);

    boost::asio::io_context& m_ioContext;
    boost::asio::ip::tcp::socket m_downstreamSocket;
    boost::asio::ip::tcp::socket m_upstreamSocket;
    boost::asio::ip::tcp::endpoint m_upstreamEndpoint;
    std::string m_upstreamText;
    std::shared_ptr<NetBuf> m_pInitialRequest;
    std::shared_ptr<const BridgeEnvironment> m_env;
    std::string m_logTag;
    HarCapture m_har;
    boost::asio::steady_timer m_partialRequestTimer;
    boost::asio::steady_timer m_connectTimer;
    boost::asio::steady_timer m_idleTimer;
    bool m_connected = false;
    bool m_closed = false;
    bool m_partialFlush = false;
    bool m_harEntryMade = false;
    bool m_bResponseHeaderSeen = false;
    bool m_sessionInvalid = false;  // the response head being read rejects the session
    std::chrono::steady_clock::time_point m_lastActivity;
    std::shared_ptr<PendingRequests> m_pending;
    Flow m_flows[2];

private:
    class Collector;
    enum class Absorbed { eQueued, eWaitingForHead, eLineTooLong, eStopped };
    Absorbed Absorb(Flow& flow, FlowIndex index);
    void Enqueue(Flow& flow, FlowIndex index);
    void NewBuffer(Flow& flow);
    std::size_t Gather(Flow& flow);
    void PrepareRead(Flow& flow);
    Absorbed TakeRead(Flow& flow, FlowIndex index, std::size_t n);
    void WriteDone(Flow& flow, FlowIndex index);
    void FinishFlow(FlowIndex index);
    void FlushRest(Flow& flow, FlowIndex index);
    void DropQueued(Flow& flow);
    void ArmIdleTimer();
    void ResponseHeaderLine(WriteChunk& chunk, const HttpLine& line, std::string_view name, std::string_view value,
                            const char* base);
    void SessionRejected();

    std::shared_ptr<void> m_connectionSlot;
};

// Accelerated, plain TCP to the concentrator.
class PlainTcpBridge : public BaseBridge {
public:
    PlainTcpBridge(BridgeHandoff&& handoff, std::shared_ptr<const BridgeEnvironment> environment);

protected:
    bool IsAccelerated() const override { return true; }
    void RecordAcceleratedTraffic(int direction, uint32_t bytes) override;
    void UpstreamConnected(const boost::asio::ip::tcp::endpoint& local) override;
    void RequestHeaderLine(WriteChunk& chunk, const HttpLine& line, std::string_view name, std::string_view value,
                           const char* base) override;
    void RequestHeadEnd(WriteChunk& chunk, const HttpLine& line, const char* base) override;
    // The session header line for the next request head; empty when none is sent. False when
    // the header cannot be built (the direction is then shut).
    bool AddAuthHeaderToHeaderData(std::string& headerLine);
    // The connection is encrypted (TLS) or goes through the tunnel.
    virtual bool UpstreamProtected() const { return m_inTunnel; }

    std::shared_ptr<PacketStatsQueue> m_pPacketStatsQueue;
    uint32_t m_tunnelId = 0;
    bool m_inTunnel = false;
};

// Direct, plain HTTP to the origin named in the request.
class HttpBridge : public BaseBridge {
public:
    HttpBridge(BridgeHandoff&& handoff, std::shared_ptr<const BridgeEnvironment> environment);
    void Init() override;

protected:
    bool IsAccelerated() const override { return false; }
    void RequestStartLine(WriteChunk& chunk, const HttpLine& line, const char* base) override;
    void RequestHeaderLine(WriteChunk& chunk, const HttpLine& line, std::string_view name, std::string_view value,
                           const char* base) override;
    // The initial request's target (its second word); false, logged, when it has none.
    bool RequestTarget(std::string& target) const;
    // Resolves the target and connects; logged when it cannot.
    void ResolveAndConnect(const std::string& host, uint16_t port, bool ipv4Only, const std::string& target);

    std::string m_originHost;
    uint16_t m_originPort = 0;
};

// Direct CONNECT to the origin: the bridge answers the CONNECT itself.
class HttpsBridge : public HttpBridge {
public:
    HttpsBridge(BridgeHandoff&& handoff, std::shared_ptr<const BridgeEnvironment> environment);
    void Init() override;

protected:
    void RequestStartLine(WriteChunk& chunk, const HttpLine& line, const char* base) override;
    void RequestHeaderLine(WriteChunk& chunk, const HttpLine& line, std::string_view name, std::string_view value,
                           const char* base) override;
    void RequestHeadEnd(WriteChunk& chunk, const HttpLine& line, const char* base) override;

    bool m_inConnectHead = false;
};

}  // namespace veyra::proxycomm
