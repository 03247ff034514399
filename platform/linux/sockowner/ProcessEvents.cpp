#include "linux/sockowner/ProcessEvents.h"

#include <linux/connector.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace veyra::platform {

// The process event a connector message carries (copied out: it lies 4-byte aligned in the message).
bool EventOf(const nlmsghdr& header, proc_event& event) {
    if (header.nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event))) return false;
    const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(&header));
    if (message->id.idx != CN_IDX_PROC || message->id.val != CN_VAL_PROC) return false;
    std::memcpy(&event, message->data, sizeof event);
    return true;
}

namespace {

netlink::Channel JoinProcessEventsIn(const std::string& netnsPath, int receiveBuffer) {
    boost::system::error_code error;
    netlink::Channel channel = netlink::Channel::Open(NETLINK_CONNECTOR, CN_IDX_PROC, error, netnsPath);
    if (!channel.Valid()) return channel;
    channel.GrowReceiveBuffer(receiveBuffer);
    // The header, the connector's message and its operation, one after the other.
    constexpr std::size_t kLength = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(uint32_t));
    alignas(nlmsghdr) char request[NLMSG_ALIGN(kLength)] = {};
    auto* header = reinterpret_cast<nlmsghdr*>(request);
    header->nlmsg_type = NLMSG_DONE;
    auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
    message->id.idx = CN_IDX_PROC;
    message->id.val = CN_VAL_PROC;
    message->len = sizeof(uint32_t);
    const uint32_t operation = PROC_CN_MCAST_LISTEN;
    std::memcpy(message->data, &operation, sizeof operation);
    if (channel.Send(request, kLength)) return {};
    // The kernel acknowledges with an event of no kind carrying its error; events of other
    // processes may come first.
    const auto deadline = netlink::After(std::chrono::milliseconds(500));
    std::vector<char> buffer;
    for (;;) {
        if (channel.WaitReadable(deadline)) return {};
        std::size_t got = 0;
        const auto received = channel.Receive(buffer, got);
        if (received && received != boost::system::errc::no_buffer_space &&
            received != boost::system::errc::resource_unavailable_try_again)
            return {};
        bool acknowledged = false, refused = false;
        netlink::ForEachMessage(buffer.data(), got, [&](const nlmsghdr& header) {
            proc_event event;
            if (!EventOf(header, event) || event.what != proc_event::PROC_EVENT_NONE) return;
            acknowledged = true;
            refused = event.event_data.ack.err != 0;
        });
        if (refused) return {};
        if (acknowledged) return channel;
    }
}

}  // namespace

netlink::Channel JoinProcessEvents(int receiveBuffer) {
    netlink::Channel channel = JoinProcessEventsIn(std::string(), receiveBuffer);
    if (!channel.Valid()) channel = JoinProcessEventsIn("/proc/1/ns/net", receiveBuffer);
    if (!channel.Valid()) channel = JoinProcessEventsIn("/proc/2/ns/net", receiveBuffer);
    return channel;
}

}  // namespace veyra::platform
