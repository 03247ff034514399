// The free functions: host resolution and the local address used towards an endpoint.

#include <boost/asio/ip/address_v4.hpp>
#include <exception>

#include "logging/TraceLog.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/netstate_us/NetworkState.h"
#include "util/outbound_us/OutboundAddressSignaler.h"

namespace veyra::util {

using namespace veyra::logging;
namespace asio = boost::asio;

namespace {

// Resolution is synchronous: the calling thread blocks until the system's resolver answers, and
// the context need not be run. The overloads with an error code report a failed look-up without
// throwing, and the vector then stays as it was.
boost::system::error_code Resolve(const std::string& host, const std::string& service,
                                  std::vector<OutboundEndpoint>& endpoints, bool ipv4Only, asio::io_context& context) {
    asio::ip::udp::resolver resolver(context);
    boost::system::error_code error;
    const auto results =
        ipv4Only ? resolver.resolve(asio::ip::udp::v4(), host, service, error) : resolver.resolve(host, service, error);
    if (!error)
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    return error;
}

std::string EndpointText(const OutboundEndpoint& endpoint) {
    char buffer[IP::kIpStringBufferSize] = {};
    IP::IpEndpointToString(buffer, IP::IpAddr_t(endpoint.address()), endpoint.port());
    return buffer;
}

}  // namespace

boost::system::error_code ResolveHostName(const std::string host, const std::string service,
                                          std::vector<OutboundEndpoint>& endpoints, bool ipv4Only) {
    try {
        // Creating the context can throw, so it stands inside the try block; callers then get that
        // failure as a returned code, like a failed look-up.
        asio::io_context context;
        return Resolve(host, service, endpoints, ipv4Only, context);
    } catch (const boost::system::system_error& failure) {
        // Without a descriptor for the reactor the look-up fails; nothing else does.
        return failure.code();
    }
}

OutboundEndpoint GetResolvedOutboundEndpoint(const std::string host, boost::system::error_code& error,
                                             asio::io_context& context) {
    OutboundEndpoint result(asio::ip::address_v4::any(), 0);
    std::vector<OutboundEndpoint> endpoints;
    // The service "80" only supplies a port number, which a UDP connect needs. Only IPv4 is asked
    // for, so a host with IPv6 addresses alone counts as unresolved.
    error = Resolve(host, "80", endpoints, true, context);
    // An empty list without an error also leaves the unspecified endpoint, which is why
    // EvaluateOutbound tests the address as well as the error.
    if (!error && !endpoints.empty()) result = endpoints.front();
    if (error || endpoints.empty())
        VEYRA_TRACE(eLogInfo, "Could not resolve %s to endpoint", host.c_str());
    else
        VEYRA_TRACE(eLogInfo, "Resolved %s to %s", host.c_str(), EndpointText(result).c_str());
    return result;
}

IP::IpAddr_t GetOutboundAddressForEndpoint(const OutboundEndpoint& endpoint, boost::system::error_code& error,
                                           asio::io_context& context) {
    const NetworkState state = GetNetworkState();
    if (state != NetworkState::Connected) {
        // The caller's error is left untouched here, so an empty address with a clear error can
        // mean that the network is not connected.
        VEYRA_TRACE(eLogInfo, "Cannot find outbound address when network is %s", NetworkStateName(state));
        return {};
    }
    try {
        asio::ip::udp::socket socket(context);
        // Each socket call runs only if the one before it succeeded, and the first failure is
        // copied to error. Success does not clear error, so it should be clear on entry.
        boost::system::error_code step;
        socket.open(endpoint.protocol(), step);
        // Connecting makes the system choose a route and bind the socket to the matching local
        // address, which local_endpoint then reads.
        if (!step) socket.connect(endpoint, step);  // a UDP connect sends nothing
        OutboundEndpoint local;
        if (!step) local = socket.local_endpoint(step);
        if (step) {
            error = step;
            return {};
        }
        VEYRA_TRACE(eLogInfo, "Outbound address used for connection to %s is %s", EndpointText(endpoint).c_str(),
                    EndpointText(local).c_str());
        return IP::IpAddr_t(local.address());
    } catch (const std::exception& e) {
        VEYRA_TRACE(eLogError, "Got exception while creating raw socket: %s", e.what());
        // The exception's text goes to the trace only; callers see this one code for every
        // exception caught here.
        error = MakeErrorCode(eObjectNotInitialized);
        return {};
    }
}

IP::IpAddr_t GetOutboundAddressForHost(const std::string host, boost::system::error_code& error) {
    try {
        asio::io_context context;
        // Resolution assigns error in either case, so it is clear when the evaluation below
        // starts.
        const OutboundEndpoint endpoint = GetResolvedOutboundEndpoint(host, error, context);
        if (error) return {};
        return GetOutboundAddressForEndpoint(endpoint, error, context);
    } catch (const boost::system::system_error& failure) {
        // Without a descriptor for the reactor the look-up fails; nothing else does.
        error = failure.code();
        return {};
    }
}

}  // namespace veyra::util
