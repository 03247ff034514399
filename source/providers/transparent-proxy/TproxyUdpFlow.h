#pragma once
// One application UDP socket as the interception sees it: the datagrams the listener received
// from it, and answers sent back to it from the address it sent to (a transparent socket bound
// to that address). Used only on the provider's queue.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <deque>
#include <functional>
#include <map>
#include <memory>

#include "providers/flow-copier/UdpFlowCopier.h"

namespace veyra::provider {

// The transparent sockets that answers are sent from, one per remote endpoint, shared by every
// flow that talks to that endpoint (many DNS lookups to one server cost one socket). A socket is
// closed when its last flow lets it go. Used only on the provider's queue.
class ReplySockets : public std::enable_shared_from_this<ReplySockets> {
public:
    ReplySockets(boost::asio::any_io_executor executor, uint32_t agentMark)
        : m_executor(std::move(executor)), m_agentMark(agentMark) {}
    std::shared_ptr<boost::asio::ip::udp::socket> For(const boost::asio::ip::udp::endpoint& sender,
                                                      boost::system::error_code& error);
    std::size_t Count() const { return m_sockets.size(); }

private:
    boost::asio::any_io_executor m_executor;
    uint32_t m_agentMark;
    std::map<boost::asio::ip::udp::endpoint, std::weak_ptr<boost::asio::ip::udp::socket>> m_sockets;
};

class TproxyUdpFlow final : public UdpFlowCopierFlow, public std::enable_shared_from_this<TproxyUdpFlow> {
public:
    static constexpr std::size_t kMaxQueued = 256;

    TproxyUdpFlow(boost::asio::any_io_executor executor, const boost::asio::ip::udp::endpoint& application,
                  std::shared_ptr<ReplySockets> replySockets, std::function<void()> onClose);
    ~TproxyUdpFlow() override;

    // A datagram the application sent to destination; dropped when too many wait.
    void Push(Bytes data, const boost::asio::ip::udp::endpoint& destination);
    bool IsClosed() const { return m_closed; }
    void SetOnClose(std::function<void()> onClose) { m_onClose = std::move(onClose); }

    void open(std::function<void(const boost::system::error_code&)> done) override;
    void readDatagrams(std::function<void(const boost::system::error_code&, std::vector<UdpDatagram>)> done) override;
    void writeDatagrams(Bytes data, const boost::asio::ip::udp::endpoint& sender,
                        std::function<void(const boost::system::error_code&)> done) override;
    void close(const boost::system::error_code& error) override;

private:
    boost::asio::any_io_executor m_executor;
    boost::asio::ip::udp::endpoint m_application;
    std::shared_ptr<ReplySockets> m_shared;
    std::function<void()> m_onClose;
    std::deque<UdpDatagram> m_queue;
    std::function<void(const boost::system::error_code&, std::vector<UdpDatagram>)> m_pendingRead;
    std::map<boost::asio::ip::udp::endpoint, std::shared_ptr<boost::asio::ip::udp::socket>> m_replySockets;
    bool m_closed = false;
};

// Opens a socket of the interception: transparent (it may use addresses that are not the
// machine's) and carrying the agent's mark.
[[nodiscard]] boost::system::error_code MakeTransparent(int fd, bool ipv6, uint32_t agentMark);

}  // namespace veyra::provider
