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
#include <optional>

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

// The bytes that the intercepted UDP flows hold queued for their copiers (a datagram counts its size
// and kDatagramOverhead), in all and per owning user (flows whose owner is unknown share one count).
// A datagram that would pass a limit is dropped, as the kernel drops one for a full socket. Used
// only on the provider's queue.
class QueuedDatagramBytes {
public:
    struct Limits {
        std::size_t perFlow = 512 * 1024;
        std::size_t perUser = 8 * 1024 * 1024;
        std::size_t total = 32 * 1024 * 1024;
    };
    // What a queued datagram costs beyond its bytes (its entry and the allocation's own).
    static constexpr std::size_t kDatagramOverhead = 64;

    explicit QueuedDatagramBytes(Limits limits) : m_limits(limits) {}
    const Limits& GetLimits() const { return m_limits; }
    // Counts bytes for uid; false (nothing counted) when the user's or the total limit would be passed.
    bool Take(std::optional<uint32_t> uid, std::size_t bytes);
    void Give(std::optional<uint32_t> uid, std::size_t bytes);
    std::size_t Queued() const { return m_total; }
    std::size_t Queued(std::optional<uint32_t> uid) const;
    uint64_t Dropped() const { return m_dropped; }
    void CountDropped() { ++m_dropped; }

private:
    static int64_t Key(std::optional<uint32_t> uid) { return uid ? static_cast<int64_t>(*uid) : -1; }
    Limits m_limits;
    std::size_t m_total = 0;
    std::map<int64_t, std::size_t> m_perUser;
    uint64_t m_dropped = 0;
};

class TproxyUdpFlow final : public UdpFlowCopierFlow, public std::enable_shared_from_this<TproxyUdpFlow> {
public:
    static constexpr std::size_t kMaxQueued = 256;

    // queued: the count the flow's queue takes part in, as the datagrams of owner (none: a count of
    // the flow's own with the default limits).
    TproxyUdpFlow(boost::asio::any_io_executor executor, const boost::asio::ip::udp::endpoint& application,
                  std::shared_ptr<ReplySockets> replySockets, std::function<void()> onClose,
                  std::shared_ptr<QueuedDatagramBytes> queued = nullptr, std::optional<uint32_t> owner = std::nullopt);
    ~TproxyUdpFlow() override;

    // A datagram the application sent to destination; dropped when too many datagrams or bytes
    // wait (of this flow, of its user or of all flows).
    void Push(Bytes data, const boost::asio::ip::udp::endpoint& destination);
    // The bytes the queue holds, as counted.
    std::size_t QueuedBytes() const { return m_queuedBytes; }
    bool IsClosed() const { return m_closed; }
    void SetOnClose(std::function<void()> onClose) { m_onClose = std::move(onClose); }

    void open(std::function<void(const boost::system::error_code&)> done) override;
    void readDatagrams(std::function<void(const boost::system::error_code&, std::vector<UdpDatagram>)> done) override;
    void writeDatagrams(Bytes data, const boost::asio::ip::udp::endpoint& sender,
                        std::function<void(const boost::system::error_code&)> done) override;
    void close(const boost::system::error_code& error) override;

private:
    // Empties the queue and gives its bytes back.
    std::deque<UdpDatagram> TakeQueue();

    boost::asio::any_io_executor m_executor;
    boost::asio::ip::udp::endpoint m_application;
    std::shared_ptr<ReplySockets> m_shared;
    std::function<void()> m_onClose;
    std::deque<UdpDatagram> m_queue;
    std::shared_ptr<QueuedDatagramBytes> m_queued;
    std::optional<uint32_t> m_owner;
    std::size_t m_queuedBytes = 0;
    std::function<void(const boost::system::error_code&, std::vector<UdpDatagram>)> m_pendingRead;
    std::map<boost::asio::ip::udp::endpoint, std::shared_ptr<boost::asio::ip::udp::socket>> m_replySockets;
    bool m_closed = false;
};

// Opens a socket of the interception: transparent (it may use addresses that are not the
// machine's) and carrying the agent's mark.
[[nodiscard]] boost::system::error_code MakeTransparent(int fd, bool ipv6, uint32_t agentMark);

}  // namespace veyra::provider
