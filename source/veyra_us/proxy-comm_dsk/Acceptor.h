#pragma once
// The listening side of the local proxy on 127.0.0.1: accepts browser connections of the user the
// proxy serves, reads each connection's first request, answers PAC requests and hands every other
// request to a bridge. Everything runs on the thread that runs the I/O context.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sockowner/SocketOwnerLookup.h"
#include "veyra_us/proxy-comm_dsk/NetBuf.h"
#include "veyra_us/proxy-comm_dsk/PacFile.h"

namespace veyra {
class PacketStatsQueue;
}

namespace veyra::proxycomm {

// The client of a connection as the kernel knows it: the owner of the client's socket, and the
// process holding it (nullopt when none could be found, for example because it has ended).
struct ClientOwner {
    uint32_t uid = 0;
    std::optional<uint32_t> pid;
    // The client socket's inode; 0 when not known.
    uint32_t inode = 0;
};

// What a bridge takes over from the acceptor: the client connection with its first request, its
// client, and the connection's place among the acceptor's bounded connections (released when
// dropped).
struct BridgeHandoff {
    boost::asio::io_context* ioContext = nullptr;
    boost::asio::ip::tcp::socket downstream;
    boost::asio::ip::tcp::endpoint upstream;
    std::shared_ptr<NetBuf> request;
    std::shared_ptr<PacketStatsQueue> statsQueue;
    uint32_t tunnelId = 0;
    std::string label;
    std::shared_ptr<void> connectionSlot;
    // The client the acceptor found; nullopt when it did not look (the bridge then asks itself).
    std::optional<ClientOwner> client;
};

// Builds and starts the bridge for one connection; false when none could be built (the
// connection is then closed). Without a factory no connection is bridged.
using BridgeFactory = std::function<bool(BridgeHandoff&&)>;

// The owner (uid) of the client's end of a loopback connection.
using SocketOwnerUid = std::function<boost::system::error_code(const platform::SocketPair&, uint32_t& uid)>;
// The kernel's answer (sock_diag).
SocketOwnerUid KernelSocketOwnerUid();
// The client (owner uid and process) of the client's end of a loopback connection.
using ClientOwnerLookup = std::function<boost::system::error_code(const platform::SocketPair&, ClientOwner&)>;
// The kernel's answer: sock_diag for the socket's owner and inode, then the process holding that
// inode. The client's socket is seen as the client made it: the transparent proxy leaves the
// proxy's own port alone, so no relay stands between the client and the acceptor.
ClientOwnerLookup KernelClientOwner();
// The users (the real and the effective uid of each) of the processes that hold the client's socket
// now, which are not always the user who made it: a socket can be handed to a process of another
// user over a Unix socket. Processes of root and of the session user (the second argument) need not
// be listed; an empty list when no other holder is found.
using SocketHolderUids =
    std::function<boost::system::error_code(const ClientOwner&, uint32_t sessionUid, std::vector<uint32_t>& uids)>;
// The kernel's answer: for a socket that root made, every process of another user that holds it
// (the descriptor tables of all other users' processes are read: such sockets are few); for one the
// session user made, the process the owner look-up finds.
SocketHolderUids KernelSocketHolderUids();

struct AcceptorOptions {
    // The user whose tunnel and session the proxy acts for; only that user and root are served, and
    // a request is bridged only while every process holding the connection belongs to one of them.
    uint32_t sessionUid = 0;
    // Open connections in total and per connecting user; more are closed at once.
    std::size_t maxConnections = 1024;
    std::size_t maxConnectionsPerUser = 256;
    // The longest pause between two parts of a request header, and the longest time a whole
    // header may take; a connection that exceeds either is closed.
    std::chrono::milliseconds partialRequestTimeout{1000};
    std::chrono::milliseconds requestHeadDeadline{10000};
    // The longest time an answer (PAC script, refusal) may take to be written.
    std::chrono::milliseconds writeTimeout{10000};
    // Who the client is. clientOwner, when set, is asked; else socketOwner, when set (the process
    // is then not known); else KernelClientOwner.
    ClientOwnerLookup clientOwner;
    SocketOwnerUid socketOwner;
    // Who holds the client's socket when its request is to be bridged (the session is carried only
    // for the processes of the session user and of root). The kernel's when clientOwner is the
    // kernel's too; not asked when empty or when the socket's inode is not known.
    SocketHolderUids socketHolders;
    PacSources pacSources;
    BridgeFactory bridgeFactory;
};

// Counts since the acceptor started; readable from any thread.
struct AcceptorCounters {
    std::atomic<uint64_t> accepted{0};
    std::atomic<uint64_t> refusedUser{0};   // another user's connection
    std::atomic<uint64_t> refusedLimit{0};  // over the total or per-user bound
    std::atomic<uint64_t> pacAnswered{0};
    std::atomic<uint64_t> bridged{0};
    std::atomic<uint64_t> notBridged{0};  // a complete request no bridge took
    std::atomic<uint64_t> invalid{0};
    std::atomic<uint64_t> oversized{0};
    std::atomic<uint64_t> timedOut{0};
    std::atomic<uint64_t> open{0};  // connections held now (before a bridge takes them)
};

class Acceptor {
public:
    class PreBridge;
    struct Shared;

    // Listens on 127.0.0.1:port (0: a free port) and starts accepting. Throws
    // boost::system::system_error naming the failed step ("open", "set_option", "bind", "listen",
    // "local_endpoint").
    Acceptor(boost::asio::io_context& ioContext, const boost::asio::ip::tcp::endpoint& upstream, uint16_t port,
             std::shared_ptr<PacketStatsQueue> statsQueue, uint32_t tunnelId, AcceptorOptions options = {});
    // Closes the listening socket; connections already accepted go on. Call it on the proxy
    // thread or once the I/O context stopped.
    ~Acceptor();
    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;

    bool IsOpen() const;
    const boost::asio::ip::tcp::endpoint& LocalEndpoint() const { return m_localEndpoint; }
    // The system's manual proxies, exception list and exclude switch, used by connections
    // accepted from now on. Safe from any thread.
    void SetProxyConfiguration(std::vector<SystemProxyEntry> proxies, std::vector<std::string> exceptions,
                               bool excludeSimpleHostnames);
    const AcceptorCounters& Counters() const;

private:
    std::shared_ptr<Shared> m_shared;
    boost::asio::ip::tcp::endpoint m_localEndpoint;
};

}  // namespace veyra::proxycomm
