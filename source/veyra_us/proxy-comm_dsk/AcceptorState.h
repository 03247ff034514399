#pragma once
// The acceptor's state shared with its pending accept and its pre-bridges, and the pre-bridge:
// one accepted connection until a bridge takes it over or it is closed. Internal to the library.

#include <optional>

#include "veyra_us/proxy-comm_dsk/Acceptor.h"

namespace veyra::proxycomm {

// The bounded connection places: in total and per connecting user.
class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
public:
    ConnectionSlots(std::size_t total, std::size_t perUser) : m_maxTotal(total), m_maxPerUser(perUser) {}
    // A place for one connection of the user, released when the result is dropped; null when
    // either bound is reached.
    std::shared_ptr<void> Take(uint32_t uid, AcceptorCounters& counters);
    bool Full() const;

private:
    void Release(uint32_t uid, AcceptorCounters& counters);

    const std::size_t m_maxTotal;
    const std::size_t m_maxPerUser;
    mutable std::mutex m_mutex;
    std::size_t m_total = 0;
    std::map<uint32_t, std::size_t> m_perUser;
};

struct ProxyConfiguration {
    std::vector<SystemProxyEntry> proxies;
    std::vector<std::string> exceptions;
    bool excludeSimpleHostnames = false;
};

struct Acceptor::Shared : std::enable_shared_from_this<Acceptor::Shared> {
    Shared(boost::asio::io_context& io, AcceptorOptions opts)
        : ioContext(io),
          acceptor(io),
          options(std::move(opts)),
          slots(std::make_shared<ConnectionSlots>(options.maxConnections, options.maxConnectionsPerUser)) {}

    void StartAccept();
    void HandleAccept(const boost::system::error_code& error, boost::asio::ip::tcp::socket socket);
    // Checks the connection's owner and the bounds, then starts its pre-bridge.
    void Admit(boost::asio::ip::tcp::socket socket);

    boost::asio::io_context& ioContext;
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::ip::tcp::endpoint localEndpoint;
    boost::asio::ip::tcp::endpoint upstreamEndpoint;
    std::shared_ptr<PacketStatsQueue> statsQueue;
    uint32_t tunnelId = 0;
    AcceptorOptions options;
    std::shared_ptr<ConnectionSlots> slots;
    AcceptorCounters counters;
    std::mutex configMutex;
    ProxyConfiguration config;
    int32_t connectionCount = 0;
    std::string connectionLabel;
};

class Acceptor::PreBridge : public std::enable_shared_from_this<Acceptor::PreBridge> {
public:
    PreBridge(std::shared_ptr<Acceptor::Shared> shared, boost::asio::ip::tcp::socket downstream,
              ProxyConfiguration config, std::string label, std::shared_ptr<void> slot);

    // Arms the header deadline and starts reading.
    void Start();
    void ReadDownstream();
    void HandleDownstreamRead(const boost::system::error_code& error, std::size_t n);
    void HandlePartialRequestTimeout(const boost::system::error_code& error);
    void WritePacResponse();
    void HandleDownstreamPacWriteRequest();
    std::string GetPacfileContents() const;
    // Writes a short HTTP answer (a refusal) and closes.
    void WriteRefusal(std::string statusLine);
    // The client the acceptor found, handed on to the bridge.
    void SetClient(const ClientOwner& client) { m_client = client; }

private:
    void ArmTimer(std::chrono::steady_clock::time_point expiry);
    void WriteAndClose(std::shared_ptr<std::string> response, bool pac);
    void Bridge();
    // Every process that holds the connection now belongs to the session user or to root.
    bool HeldByServedUsers();

    std::shared_ptr<Acceptor::Shared> m_shared;
    boost::asio::steady_timer m_partialRequestTimer;
    boost::asio::ip::tcp::socket m_downstream;
    std::shared_ptr<NetBuf> m_request;
    ProxyConfiguration m_config;
    std::string m_label;
    std::shared_ptr<void> m_slot;
    std::optional<ClientOwner> m_client;
    std::chrono::steady_clock::time_point m_headDeadline;
    bool m_writing = false;
};

// The header text for a log line, with the values of credential headers masked.
std::string MaskCredentialHeaders(std::string_view header);

}  // namespace veyra::proxycomm
