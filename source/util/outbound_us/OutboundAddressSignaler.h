#pragma once
// Watches which local address the routing table picks towards one host, and the machine's local IPv4
// segments; re-evaluates both after network changes (once, one consolidation delay after the last
// change of a burst) and periodically, and signals changes to its subscribers.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "util/ip_us/IpAddr.h"
#include "util/netchange_us/NetworkChangeSignaler.h"
#include "util/threading_us/AutoMonitor.h"
#include "util/threading_us/Scheduler.h"
#include "util/threading_us/Signaler.h"
#include "util/threading_us/ThreadPool.h"

namespace veyra::util {

using OutboundEndpoint = boost::asio::ip::udp::endpoint;

struct OutboundAddressEvent {
    bool initial = false;             // true for the event sent by Start
    std::string host;                 // the watched host name
    IP::IpAddr_t address;             // the outbound address; empty when none was found
    IP::IpAddr_t gateway;             // always empty
    boost::system::error_code error;  // the error of the evaluation that produced the address
};

class OutboundAddressHandler {
public:
    using EventType = OutboundAddressEvent;
    virtual ~OutboundAddressHandler() = default;
    virtual void Handle(const OutboundAddressEvent& event) = 0;
};

// Receives the complete current set of local IPv4 segments ("address/prefix").
class LocalSegmentHandler_dsk {
public:
    using EventType = std::set<std::string>;
    virtual ~LocalSegmentHandler_dsk() = default;
    virtual void Handle(const std::set<std::string>& segments) = 0;
};

class OutboundAddressSignaler : public AutoMonitor,
                                public Signaler<OutboundAddressHandler>,
                                public Signaler<LocalSegmentHandler_dsk> {
public:
    // What a test may replace; the defaults are the process's real services.
    struct Options {
        std::shared_ptr<NetworkChangeSignaler> networkChangeSignaler;  // null: NetworkChangeSignaler::Create()
        std::chrono::milliseconds delayUnit{1000};                     // the length of one delay second
        std::chrono::milliseconds periodUnit{1000};                    // the length of one period second
    };

    // pool may be empty: the signaler then makes "OutboundAddrThreadPool" with one thread.
    OutboundAddressSignaler(const std::string host, int periodSeconds, int32_t consolidationDelaySeconds,
                            std::shared_ptr<ThreadPool> pool);
    OutboundAddressSignaler(const std::string host, int periodSeconds, int32_t consolidationDelaySeconds,
                            std::shared_ptr<ThreadPool> pool, Options options);
    ~OutboundAddressSignaler() override;

    // Subscribes to network changes, evaluates once, posts the two initial events, starts the monitor.
    void Start();
    // Stops the monitor and the network-change signaler and ends the subscription.
    void Stop();

    using Signaler<OutboundAddressHandler>::Connect;
    using Signaler<LocalSegmentHandler_dsk>::Connect;

protected:
    bool RunMonitor(bool periodic) override;

private:
    class NetChangeHandler;
    // Emissions of the initial events on the pool check this first, so that none runs after destruction.
    struct Lifetime {
        std::mutex mutex;
        bool alive = true;
    };

    IP::IpAddr_t EvaluateOutbound(boost::system::error_code& error);
    void EvaluateNetworkTopography();
    void EmitAddress(const OutboundAddressEvent& event) { Signaler<OutboundAddressHandler>::Emit(event); }
    void EmitSegments(const std::set<std::string>& segments) { Signaler<LocalSegmentHandler_dsk>::Emit(segments); }

    const std::string m_host;
    const int32_t m_delay;
    const std::chrono::milliseconds m_delayUnit;
    mutable std::mutex m_lock;  // the endpoint, the current address, error and segments
    OutboundEndpoint m_endpoint;
    IP::IpAddr_t m_address;
    boost::system::error_code m_error;
    std::set<std::string> m_segments;
    Scheduler m_scheduler;
    std::shared_ptr<std::function<void()>> m_pending;  // monitor thread only
    std::shared_ptr<NetworkChangeSignaler> m_networkChangeSignaler;
    std::shared_ptr<NetworkChangeHandler> m_netChangeHandler;
    std::shared_ptr<ThreadPool> m_pool;
    std::shared_ptr<Lifetime> m_lifetime;
};

// One-shot outbound address for a host: resolve, then evaluate, on a private I/O context.
IP::IpAddr_t GetOutboundAddressForHost(const std::string host, boost::system::error_code& error);
// The first IPv4 endpoint of the host with service "80"; 0.0.0.0 port 0 when it does not resolve.
OutboundEndpoint GetResolvedOutboundEndpoint(const std::string host, boost::system::error_code& error,
                                             boost::asio::io_context& context);
// The local address of a UDP socket connected to the endpoint (nothing is sent); empty unless the
// network is Connected.
IP::IpAddr_t GetOutboundAddressForEndpoint(const OutboundEndpoint& endpoint, boost::system::error_code& error,
                                           boost::asio::io_context& context);
// Appends every endpoint of the host and service (IPv4 only when asked) in the resolver's order.
boost::system::error_code ResolveHostName(const std::string host, const std::string service,
                                          std::vector<OutboundEndpoint>& endpoints, bool ipv4Only = false);

}  // namespace veyra::util
