#pragma once
// Relays one intercepted TCP flow over a connection of the agent's own, in both directions. A side
// that ends its writing (half-close) has that end carried to the other side while the opposite
// direction goes on for a while; the copier stops when both directions have ended, one fails, or
// the flow stays idle past its time-out. Each chunk the application sends passes the outbound
// hook first; answers of a DNS server pass the DNS hook one whole message at a time. A busy
// direction whose bytes nothing looks at any more moves in the kernel (splice(2) through a pipe of
// its own), without a copy to the process and back.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "providers/flow-copier/FlowCopier.h"
#include "providers/flow-copier/OutboundSocket.h"

namespace veyra::provider {

class TcpFlowCopier;

class TcpFlowCopierDelegate {
public:
    virtual ~TcpFlowCopierDelegate() = default;
    virtual void didStop(TcpFlowCopier& copier, const boost::system::error_code& error) = 0;
};

// What the copier asks of the agent core on the way; either may be empty.
struct TcpFlowHooks {
    // A chunk from the application (firstData on the first read) with the connection's local and
    // remote endpoints; true ends the flow.
    std::function<bool(const Bytes& data, bool firstData, const boost::asio::ip::tcp::endpoint& local,
                       const boost::asio::ip::tcp::endpoint& remote)>
        checkOutbound;
    // Whether checkOutbound looks at every chunk (false: only at the first one, so the rest of
    // the flow may move in the kernel).
    bool checkEveryChunk = true;
    // Whether the hooks look at the connection's local endpoint (false: they are given the
    // unspecified one, and the copier need not ask the kernel for it).
    bool localEndpoint = true;
    // One DNS message from the server (with its two-byte length) and the endpoints as above;
    // deliver, called once on any thread, gets the bytes to write to the application. deliver
    // holds no reference to the copier: kept past the copier's end, it does nothing.
    std::function<void(Bytes message, const boost::asio::ip::tcp::endpoint& local,
                       const boost::asio::ip::tcp::endpoint& remote, std::function<void(Bytes)> deliver)>
        inboundDns;
};

struct TcpFlowLimits {
    std::chrono::milliseconds idleTimeout{std::chrono::minutes(30)};        // no byte either way
    std::chrono::milliseconds halfClosedTimeout{std::chrono::seconds(15)};  // one side ended, other idle
    std::size_t maxChunk = 128 * 1024;  // largest read; buffers grow to what is in flight
    // A direction that nothing looks at moves through a pipe once one read brings this much.
    std::size_t spliceAfter = 64 * 1024;
    bool splice = true;
    // The connection's keepalive: the first probe after idleness of keepAliveIdle plus a share of
    // keepAliveSpread (whole seconds, spread over the connections), then keepAliveProbes probes
    // keepAliveInterval apart before the connection counts as dead.
    std::chrono::milliseconds keepAliveIdle{std::chrono::seconds(60)};
    std::chrono::milliseconds keepAliveSpread{std::chrono::seconds(60)};
    std::chrono::milliseconds keepAliveInterval{std::chrono::seconds(10)};
    int keepAliveProbes = 3;
    // How long the connection has been open before its keepalive is set (0: at once). Most flows
    // end within it and never need one; for the rest, the first probe comes that much later.
    std::chrono::milliseconds keepAliveAfter{std::chrono::seconds(2)};
    // Whether the application's socket is given no-delay (false: it has it already, from the
    // listener that accepted it).
    bool flowNoDelay = true;
};

class TcpFlowCopier : public std::enable_shared_from_this<TcpFlowCopier> {
public:
    enum class State { eInitialised, eOpeningConnection, eCopying, eStopped };
    using Limits = TcpFlowLimits;

    // flow is the application's connection (accepted by the listener); target the address to
    // connect to. All work runs on the flow socket's executor, which must be serial.
    static std::shared_ptr<TcpFlowCopier> Create(boost::asio::ip::tcp::socket flow,
                                                 const boost::asio::ip::tcp::endpoint& target,
                                                 const OutboundBinding& binding, int32_t pid, TcpFlowHooks hooks = {},
                                                 Limits limits = {});

    uint64_t identifier() const { return m_identifier; }
    // Where the copier runs (its application socket's executor).
    boost::asio::any_io_executor Executor() { return m_flow.get_executor(); }
    const std::string& logID() const { return m_logID; }
    void SetDelegate(std::weak_ptr<TcpFlowCopierDelegate> delegate) { m_delegate = std::move(delegate); }
    // A tunnelled connection registers its local endpoint with the flow's pid before it connects
    // (the registry outlives the copier).
    // uid: the user of the application's socket, when the kernel named it.
    void SetFlowSocketRegistry(FlowSocketRegistry* registry, std::optional<uint32_t> uid = std::nullopt) {
        m_registry = registry;
        m_uid = uid;
    }
    // On the executor.
    void Start();
    void Stop(const boost::system::error_code& error, bool shouldNotify);
    // Ends the flow at once with a reset on both sides (the tunnel that carried it is gone, or
    // goes next): the application sees its connection reset, and the far end gets the reset
    // while a tunnel may still carry it, instead of a FIN that would be retransmitted into a
    // device that no longer leads anywhere. On the executor.
    void Reset(const boost::system::error_code& error, bool shouldNotify);
    // Whether the copier's own connection is bound to the tunnel device, and the user of the
    // application's socket (none when the kernel did not name it). Fixed before the copier starts.
    bool IsTunnelled() const { return !m_binding.device.empty(); }
    std::optional<uint32_t> Uid() const { return m_uid; }
    // Held while the copier runs, released when it stops (the flow's place in the proxy's budget).
    void SetBudget(std::shared_ptr<void> token) { m_budget = std::move(token); }
    State GetState() const { return m_state; }
    // The bytes copied from the application to the connection, and back.
    uint64_t BytesOut() const { return m_bytesOut; }
    uint64_t BytesIn() const { return m_bytesIn; }
    // The idle time before the connection's first keepalive probe, as the kernel holds it; none
    // without keepalive (before copying starts, after the copier stopped). On the executor.
    std::optional<std::chrono::seconds> KeepAliveIdle();

    // Whether a direction (outbound: from the application) moves through a pipe now.
    bool IsSplicing(bool outbound) const { return m_splice[outbound ? 0 : 1].pipe[0] >= 0; }
    // Directions moving through a pipe, in the whole process, and the most there may be (each
    // holds two descriptors and up to kSplicePipeSize bytes in the kernel; beyond it, copies).
    static std::size_t SplicingDirections();
    // The calling thread's watcher of its bulk work: called on that thread with true when a
    // direction of one of its copiers starts moving through a pipe while none of its copiers'
    // directions did, and with false when the last such direction stops. Empty: none.
    static void WatchSplicingOnThisThread(std::function<void(bool busy)> watcher);
    static constexpr std::size_t kMaxSplicing = 512;
    static constexpr std::size_t kSplicePipeSize = 256 * 1024;

    static uint64_t NextIdentifier();
    ~TcpFlowCopier();

private:
    TcpFlowCopier(boost::asio::ip::tcp::socket flow, const boost::asio::ip::tcp::endpoint& target,
                  const OutboundBinding& binding, int32_t pid, TcpFlowHooks hooks, Limits limits);
    void DidOpenConnection(const boost::system::error_code& error);
    std::shared_ptr<FlowCopier> MakePump(boost::asio::ip::tcp::socket& from, boost::asio::ip::tcp::socket& to,
                                         uint64_t& counter, const char* name, bool outbound);
    // The DNS hook over whole messages of data; done gets what to write (possibly empty).
    void FilterDns(Bytes data, std::function<void(Bytes)> done);
    // The hook's answer to the message FilterDns handed it, on the executor.
    void DnsAnswered(Bytes answer);
    void ArmIdleTimer();
    // The direction's next chunk, in a buffer of wanted bytes (at least the smallest read).
    void ReadWhenReady(boost::asio::ip::tcp::socket& from, std::shared_ptr<Bytes> slot, std::size_t wanted,
                       std::size_t maxChunk, bool outbound, FlowCopier::ReadDone done);
    // The n bytes a read of a size-byte buffer took, to done (after the outbound check); sizes the
    // direction's next read.
    void Deliver(std::shared_ptr<Bytes> slot, std::size_t n, std::size_t size, std::size_t maxChunk, bool outbound,
                 FlowCopier::ReadDone done);
    // The outcome of a connect that was under way.
    boost::system::error_code ConnectResult();
    void DirectionDone(boost::asio::ip::tcp::socket& to, const boost::system::error_code& error, const char* name);
    // Whether the direction's bytes may move in the kernel from now on.
    bool MaySplice(bool outbound) const;
    // Opens the direction's pipe and moves it there; false (copying goes on) when no pipe is had.
    bool StartSplice(bool outbound);
    // Moves what the pipe holds to the sink, then what the source has to the pipe, until one of
    // them would block.
    void SpliceStep(bool outbound);
    void CloseSplice();

    struct SplicePipe {
        int pipe[2] = {-1, -1};
        std::size_t held = 0;          // bytes in the pipe
        std::size_t capacity = 65536;  // what the pipe holds
        bool wanted = false;           // the last read was a bulk one: the next moves through the pipe
        std::thread::id thread;        // where the pipe was opened (its thread's count holds it)
    };

    boost::asio::ip::tcp::socket m_flow;
    boost::asio::ip::tcp::socket m_connection;
    boost::asio::ip::tcp::endpoint m_target;
    OutboundBinding m_binding;
    int32_t m_pid;  // the owning process, kept with the flow
    FlowSocketRegistry* m_registry = nullptr;
    std::optional<uint32_t> m_uid;  // the user of the application's socket
    std::optional<boost::asio::ip::tcp::endpoint> m_registered;
    uint64_t m_identifier;
    std::string m_logID;
    TcpFlowHooks m_hooks;
    Limits m_limits;
    bool m_firstData = true;
    // The size of each direction's next read (outbound, inbound); 0: ask the socket what waits
    // (a read that waits then takes the smallest size, and what else waits after it).
    std::size_t m_nextRead[2] = {0, 0};
    // An error a read found after the bytes it took, for the direction's next read.
    boost::system::error_code m_readError[2];
    bool m_dnsStream = false;  // the server is a DNS server: answers go through the DNS hook
    Bytes m_dnsPartial;        // the start of an answer not yet whole
    // While a message is with the DNS hook: what to do with its answer, and what came after it.
    std::function<void(Bytes)> m_dnsDone;
    Bytes m_dnsRest;
    boost::asio::ip::tcp::endpoint m_connectionLocal;
    boost::asio::steady_timer m_idle;
    std::chrono::steady_clock::time_point m_lastActivity;
    // When the connection's keepalive is due (none: set, or not wanted yet).
    std::optional<std::chrono::steady_clock::time_point> m_keepAliveAt;
    State m_state = State::eInitialised;
    bool m_resetConnection = false;  // the stop resets the copier's own connection as well
    std::shared_ptr<void> m_budget;
    std::shared_ptr<FlowCopier> m_outbound;
    std::shared_ptr<FlowCopier> m_inbound;
    SplicePipe m_splice[2];  // outbound, inbound
    int m_directionsOpen = 0;
    uint64_t m_bytesOut = 0;
    uint64_t m_bytesIn = 0;
    std::weak_ptr<TcpFlowCopierDelegate> m_delegate;
};

}  // namespace veyra::provider
