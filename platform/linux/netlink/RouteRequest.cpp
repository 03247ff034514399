/*
 * Builds the attributes of an rtnetlink change request and sends the finished message over a
 * Channel opened for that one request.
 */
#include "linux/netlink/RouteRequest.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>

#include "linux/netlink/NetlinkChannel.h"

namespace veyra::platform::netlink {

void AddRouteAttribute(std::vector<uint8_t>& message, uint16_t type, const void* data, std::size_t length) {
    rtattr attribute{};
    attribute.rta_type = type;
    attribute.rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
    const std::size_t at = message.size();
    // For 5 bytes of data rta_len is 9 but the message grows by 12: resize fills the 3 padding
    // bytes with zeros, and the next attribute starts aligned if this one did.
    message.resize(at + RTA_SPACE(length));
    std::memcpy(message.data() + at, &attribute, sizeof(attribute));
    std::memcpy(message.data() + at + RTA_LENGTH(0), data, length);
}

boost::system::error_code SendRouteRequest(std::vector<uint8_t>& message) {
    boost::system::error_code error;
    Channel channel = Channel::Open(NETLINK_ROUTE, 0, error);
    if (!channel.Valid()) return error;
    // Only the acknowledgement (or the error) answers a change request.
    return channel.Ask(message.data(), message.size(), After(kRouteRequestWait), [](const nlmsghdr&) { return false; });
}

}  // namespace veyra::platform::netlink
