/*
 * Turns the two ends of a flow into a socket table query, with the application as the local side,
 * and keeps the uid and inode of the entry found.
 */
#include "providers/transparent-proxy/SocketIdentity.h"

namespace veyra::provider {

std::optional<SocketIdentity> FindSocketIdentity(platform::SocketTable& diag, uint8_t protocol,
                                                 const boost::asio::ip::address& application, uint16_t applicationPort,
                                                 const boost::asio::ip::address& destination,
                                                 uint16_t destinationPort) {
    if (application.is_v4() != destination.is_v4()) return std::nullopt;
    platform::SocketPair pair;
    pair.protocol = protocol;
    pair.localAddress = application;
    pair.localPort = applicationPort;
    pair.remoteAddress = destination;
    pair.remotePort = destinationPort;
    platform::SocketEntry entry;
    // Find returns something true on failure, so a failed query and a missing socket both give
    // none.
    if (diag.Find(pair, entry)) return std::nullopt;
    return SocketIdentity{entry.uid, entry.inode};
}

}  // namespace veyra::provider
