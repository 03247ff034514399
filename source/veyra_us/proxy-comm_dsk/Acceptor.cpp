/*
 * Listens on the loopback address, decides for each accepted connection whether its user is
 * served, and starts a pre-bridge for those that are. The constructor fills a shared state and
 * arms the first accept; HandleAccept passes the socket to Admit and then arms the next, so one
 * accept is pending at a time. Admit checks the total bound, asks for the socket's owner, and
 * takes a place in ConnectionSlots that the pre-bridge holds. The shared state outlives the
 * Acceptor while a handler or pre-bridge refers to it; the proxy configuration in it is guarded by
 * a mutex.
 */
#include "veyra_us/proxy-comm_dsk/Acceptor.h"

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "logging/DiagnosticLogMacros.h"
#include "logging/TraceLog.h"
#include "sockowner/SocketOwnerLookup.h"
#include "veyra_us/proxy-comm_dsk/AcceptorState.h"

namespace veyra::proxycomm {

using boost::asio::ip::tcp;

SocketOwnerUid KernelSocketOwnerUid() {
    // The lookup is created once, when the function is built, and reused by each call. On an error
    // uid keeps the value the caller gave it.
    return [owners = platform::CreateMachineSocketOwnerLookup()](const platform::SocketPair& pair, uint32_t& uid) {
        platform::SocketEntry entry;
        const auto error = owners->FindSocketEntry(pair, entry);
        if (!error) uid = entry.uid;
        return error;
    };
}

namespace {

ClientOwnerLookup KernelClientOwner(std::shared_ptr<platform::SocketOwnerLookup> owners) {
    return [owners](const platform::SocketPair& pair, ClientOwner& owner) {
        platform::SocketEntry entry;
        if (const auto error = owners->FindSocketEntry(pair, entry)) return error;
        owner.uid = entry.uid;
        owner.inode = entry.inode;
        // The process is optional: an old pid is cleared first, and if the inode's holder cannot
        // be found the look-up still succeeds with uid and inode alone.
        owner.pid.reset();
        uint32_t pid = 0;
        if (!owners->FindInodeOwner(entry.inode, entry.uid, pid)) owner.pid = pid;
        return boost::system::error_code();
    };
}

SocketHolderUids KernelSocketHolderUids(std::shared_ptr<platform::SocketOwnerLookup> owners) {
    return [owners](const ClientOwner& client, uint32_t sessionUid, std::vector<uint32_t>& uids) {
        uids.clear();
        std::vector<platform::SocketHolder> holders;
        if (client.uid == 0) {
            // A holder is reported when either of its uids is neither root nor the session user.
            // With sessionUid 1000, a process with real uid 1000 and effective uid 1001 is listed,
            // while one with 1000 and 0 is not.
            const auto served = [sessionUid](uint32_t uid) { return uid == 0 || uid == sessionUid; };
            const auto other = [&served](const platform::SocketHolder& holder) {
                return !served(holder.realUid) || !served(holder.effectiveUid);
            };
            if (const auto error = owners->FindInodeHolders(client.inode, other, holders)) return error;
        } else {
            uint32_t pid = 0;
            platform::SocketHolder holder;
            // Both calls return an error code, so the negation reads as success; ReadHolder runs
            // only once pid has been filled in.
            if (!owners->FindInodeOwner(client.inode, client.uid, pid) && !owners->ReadHolder(pid, holder))
                holders.push_back(holder);
        }
        // Each holder adds two entries, real uid first, so the list may contain the same uid more
        // than once.
        for (const auto& holder : holders) {
            uids.push_back(holder.realUid);
            uids.push_back(holder.effectiveUid);
        }
        return boost::system::error_code();
    };
}

}  // namespace

ClientOwnerLookup KernelClientOwner() {
    // One lookup per acceptor: it remembers the processes of recent connections, so that a
    // browser's next connection is found among its own descriptors.
    return KernelClientOwner(platform::CreateMachineSocketOwnerLookup());
}

SocketHolderUids KernelSocketHolderUids() { return KernelSocketHolderUids(platform::CreateMachineSocketOwnerLookup()); }

// Checks both bounds and counts the connection under one lock, so two callers cannot both get the
// last place. The result is an opaque handle whose destructor gives the place back.
std::shared_ptr<void> ConnectionSlots::Take(uint32_t uid, AcceptorCounters& counters) {
    {
        std::lock_guard lock(m_mutex);
        auto& mine = m_perUser[uid];
        if (m_total >= m_maxTotal || mine >= m_maxPerUser) {
            // The subscript above creates an entry of 0 for a new user; removing it on refusal
            // keeps users without connections out of the map.
            if (mine == 0) m_perUser.erase(uid);
            return nullptr;
        }
        ++m_total;
        ++mine;
    }
    counters.open.fetch_add(1, std::memory_order_relaxed);
    // The counters live in the acceptor's shared state, which every holder of a place keeps.
    struct Place {
        Place(std::shared_ptr<ConnectionSlots> s, uint32_t u, AcceptorCounters& c)
            : slots(std::move(s)), uid(u), counters(c) {}
        // Runs when the last copy of the handle is dropped, on whichever thread that happens. The
        // slots pointer held by the place keeps the mutex and the map alive until then.
        ~Place() { slots->Release(uid, counters); }
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        std::shared_ptr<ConnectionSlots> slots;
        uint32_t uid;
        AcceptorCounters& counters;
    };
    return std::make_shared<Place>(shared_from_this(), uid, counters);
}

void ConnectionSlots::Release(uint32_t uid, AcceptorCounters& counters) {
    counters.open.fetch_sub(1, std::memory_order_relaxed);
    std::lock_guard lock(m_mutex);
    --m_total;
    const auto it = m_perUser.find(uid);
    // The entry goes with the user's last connection: from a count of 2, the first release leaves
    // 1 and the second erases it.
    if (it != m_perUser.end() && --it->second == 0) m_perUser.erase(it);
}

// The answer is a snapshot that may be outdated once the lock is dropped; the binding check is the
// one in Take.
bool ConnectionSlots::Full() const {
    std::lock_guard lock(m_mutex);
    return m_total >= m_maxTotal;
}

Acceptor::Acceptor(boost::asio::io_context& ioContext, const tcp::endpoint& upstream, uint16_t port,
                   std::shared_ptr<PacketStatsQueue> statsQueue, uint32_t tunnelId, AcceptorOptions options)
    : m_shared(std::make_shared<Shared>(ioContext, std::move(options))) {
    auto& opts = m_shared->options;
    // A uid-only look-up is adapted to the fuller interface. It supplies neither process nor
    // inode, so the pid is cleared and the inode stays at the caller's value.
    if (!opts.clientOwner && opts.socketOwner) {
        opts.clientOwner = [uidOf = opts.socketOwner](const platform::SocketPair& pair, ClientOwner& client) {
            client.pid.reset();
            return uidOf(pair, client.uid);
        };
    }
    if (!opts.clientOwner) {
        // One lookup for both questions: the holder of a connection just accepted is found again
        // among the processes it remembers.
        auto owners = platform::CreateMachineSocketOwnerLookup();
        opts.clientOwner = KernelClientOwner(owners);
        // Holders supplied by the caller are kept. When the caller supplied its own owner look-up
        // this block is skipped, and an empty socketHolders stays empty.
        if (!opts.socketHolders) opts.socketHolders = KernelSocketHolderUids(owners);
    }
    auto& acceptor = m_shared->acceptor;
    const tcp::endpoint listening(boost::asio::ip::address_v4::loopback(), port);
    boost::system::error_code error;
    // Turns the error of the step just run into an exception carrying the step's name, so a port
    // already in use surfaces as "bind".
    const auto check = [&error](const char* step) {
        if (error) throw boost::system::system_error(error, step);
    };
    acceptor.open(listening.protocol(), error);
    check("open");
    // Has to precede bind to take effect; it lets a restarted proxy bind its port again while old
    // connections still linger in TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    check("set_option");
    acceptor.bind(listening, error);
    check("bind");
    acceptor.listen(128, error);
    check("listen");
    // Read back from the socket because port 0 lets the system choose; the endpoint then holds the
    // port really in use.
    m_localEndpoint = acceptor.local_endpoint(error);
    if (error) throw boost::system::system_error(error, "local_endpoint");
    m_shared->localEndpoint = m_localEndpoint;
    m_shared->upstreamEndpoint = upstream;
    m_shared->statsQueue = std::move(statsQueue);
    m_shared->tunnelId = tunnelId;
    VEYRA_TRACE(logging::eLogInfo, "Constructing an instance of Acceptor");
    // Comes last because the I/O thread may run the accept handler at once, and the handler relies
    // on the fields set above.
    m_shared->StartAccept();
}

Acceptor::~Acceptor() {
    // The posted close may run after this Acceptor is gone, so it holds its own reference to the
    // state instead of using this.
    auto shared = m_shared;
    auto close = [shared] {
        boost::system::error_code ignored;
        if (shared->acceptor.is_open()) shared->acceptor.close(ignored);
    };
    // A stopped context would not run a posted handler, so the socket is closed directly then, as
    // it is on the context's own thread. Otherwise the close is posted to keep the socket on that
    // thread. Closing ends the pending accept with operation_aborted.
    if (m_shared->ioContext.stopped() || m_shared->ioContext.get_executor().running_in_this_thread()) {
        close();
    } else {
        boost::asio::post(m_shared->ioContext, close);
    }
}

bool Acceptor::IsOpen() const { return m_shared->acceptor.is_open(); }

void Acceptor::SetProxyConfiguration(std::vector<SystemProxyEntry> proxies, std::vector<std::string> exceptions,
                                     bool excludeSimpleHostnames) {
    std::lock_guard lock(m_shared->configMutex);
    // Replaced as a whole under the lock. Admit copies it for each connection, so connections
    // already admitted keep the configuration they began with.
    m_shared->config = ProxyConfiguration{std::move(proxies), std::move(exceptions), excludeSimpleHostnames};
}

const AcceptorCounters& Acceptor::Counters() const { return m_shared->counters; }

void Acceptor::Shared::StartAccept() {
    // The handler keeps this state alive; on the abort path it touches nothing but the log.
    acceptor.async_accept([self = shared_from_this()](const boost::system::error_code& error, tcp::socket socket) {
        self->HandleAccept(error, std::move(socket));
    });
}

void Acceptor::Shared::HandleAccept(const boost::system::error_code& error, tcp::socket socket) {
    if (error == boost::asio::error::operation_aborted) {
        VEYRA_TRACE(logging::eLogInfo, "Client proxy acceptor shutting down");
        return;
    }
    if (error) {
        VEYRA_TRACE(logging::eLogError, "Client proxy acceptor error: %d - %s", error.value(), error.message().c_str());
        return;
    }
    counters.accepted.fetch_add(1, std::memory_order_relaxed);
    ++connectionCount;
    // Numbers connections for the log: the third one accepted is "(Ar3)". The label is shared
    // state that Admit reads, so the next accept is armed only after Admit has returned.
    connectionLabel = "(Ar" + std::to_string(connectionCount) + ")";
    Admit(std::move(socket));
    StartAccept();
}

void Acceptor::Shared::Admit(tcp::socket socket) {
    boost::system::error_code ignored;
    // Over the total bound nothing more is spent on the connection, not even the owner look-up.
    if (slots->Full()) {
        counters.refusedLimit.fetch_add(1, std::memory_order_relaxed);
        VEYRA_TRACE(logging::eLogWarning, "%s Client proxy connection limit reached, closing", connectionLabel.c_str());
        socket.close(ignored);
        return;
    }
    const auto remote = socket.remote_endpoint(ignored);
    const auto local = socket.local_endpoint(ignored);
    platform::SocketPair pair;
    // The pair is written from the client's side, so the acceptor's remote end becomes the local
    // one. For a client at port 50000 connected to a proxy at port 8080, localPort is 50000 and
    // remotePort 8080; the other way round would describe the proxy's own socket.
    pair.localAddress = remote.address();
    pair.localPort = remote.port();
    pair.remoteAddress = local.address();
    pair.remotePort = local.port();
    ClientOwner client;
    const auto lookup = options.clientOwner(pair, client);
    const uint32_t uid = client.uid;
    if (lookup) {
        counters.refusedUser.fetch_add(1, std::memory_order_relaxed);
        VEYRA_TRACE(logging::eLogWarning, "%s Client proxy cannot find the owner of the connection: %d - %s",
                    connectionLabel.c_str(), lookup.value(), lookup.message().c_str());
        socket.close(ignored);
        return;
    }
    // With sessionUid 1000, uids 1000 and 0 go on, while 1001 is answered with 403.
    if (uid != options.sessionUid && uid != 0) {
        counters.refusedUser.fetch_add(1, std::memory_order_relaxed);
        VEYRA_TRACE(logging::eLogWarning, "%s Client proxy refused a connection of user %u (serving user %u)",
                    connectionLabel.c_str(), uid, options.sessionUid);
        VEYRA_DIAG_ONCE("client-proxy-refused-" + std::to_string(uid),
                        "Client proxy refused connections of user %u: the proxy serves user %u", uid,
                        options.sessionUid);
        // The refusal is written like any answer, within the connection bounds of that user.
        auto slot = slots->Take(uid, counters);
        // Without a free place the connection is closed unanswered; it has already been counted in
        // refusedUser and is not counted again as a limit refusal.
        if (!slot) {
            socket.close(ignored);
            return;
        }
        std::make_shared<PreBridge>(shared_from_this(), std::move(socket), ProxyConfiguration{}, connectionLabel,
                                    std::move(slot))
            ->WriteRefusal("403 Forbidden");
        return;
    }
    // The place is taken only now because the per-user bound needs the uid. The total is checked
    // again here, as Full reserved nothing.
    auto slot = slots->Take(uid, counters);
    if (!slot) {
        counters.refusedLimit.fetch_add(1, std::memory_order_relaxed);
        VEYRA_TRACE(logging::eLogWarning, "%s Client proxy connection limit of user %u reached, closing",
                    connectionLabel.c_str(), uid);
        socket.close(ignored);
        return;
    }
    ProxyConfiguration copy;
    {
        // The lock is held just for the copy, so SetProxyConfiguration on another thread does not
        // wait for the pre-bridge to be built.
        std::lock_guard lock(configMutex);
        copy = config;
    }
    VEYRA_TRACE(logging::eLogInfo, "Constructing a shared pointer to PreBridge");
    auto preBridge = std::make_shared<PreBridge>(shared_from_this(), std::move(socket), std::move(copy),
                                                 connectionLabel, std::move(slot));
    // Set before Start, so that the client is known by the time the first request has been read
    // and is handed to a bridge.
    preBridge->SetClient(client);
    preBridge->Start();
}

}  // namespace veyra::proxycomm
