#pragma once
// One direction query on the component's I/O context: open and bind a socket, connect to the
// stream's synthetic endpoint, send the request once, read at most 100 bytes once, and hand the
// verdict to the owner. Completions run on the I/O thread and take the owner's lock for their
// whole run; every failure ends in the cloud verdict.

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <mutex>

#include "veyra_us/cdq/CdqProtocol.h"

namespace veyra::cdq {

class DirectionCache;

class CdqQuery : public std::enable_shared_from_this<CdqQuery> {
public:
    // Called with the owner's lock held, once per query that got past Open.
    using FinishFn = std::function<void(CdqQuery& query, CdqVerdict verdict)>;

    CdqQuery(boost::asio::io_context& io, std::shared_ptr<CdqQueryState> state, DirectionCache& cache,
             std::mutex& ownerLock, FinishFn finish);

    // Opens the socket (IPv6 or IPv4) and binds it to the wildcard address with port 0; on failure
    // WARNING "Error opening a CDQ socket for stream ..." and the error.
    [[nodiscard]] boost::system::error_code Open(
        bool ipv6, const std::function<boost::system::error_code(int socket)>& prepare = {});
    // Starts the asynchronous connect; the exchange then runs on the I/O thread.
    void Start(const boost::asio::ip::tcp::endpoint& target);
    // Closes the socket; false when it was not open. A close error is traced as WARNING.
    bool Close();
    bool IsOpen() const { return m_socket.is_open(); }
    CdqQueryState& State() { return *m_state; }

private:
    void OnConnect(const boost::system::error_code& error);
    void OnWrite(const boost::system::error_code& error);
    void OnReceive(const boost::system::error_code& error, std::size_t received);
    void Finish(CdqVerdict verdict);

    boost::asio::ip::tcp::socket m_socket;
    std::shared_ptr<CdqQueryState> m_state;
    DirectionCache& m_cache;
    std::mutex& m_ownerLock;
    FinishFn m_finish;
    std::array<char, kCdqTransmitBufferSize> m_transmit{};
    std::array<char, kCdqReceiveBufferSize> m_receive{};
    std::size_t m_requestLength = 0;
    bool m_finished = false;
};

}  // namespace veyra::cdq
