/*
 * Joins the kernel's process events over a netlink connector socket and turns the raw messages
 * that follow into proc_event values. Joining sends a listen request and waits for the kernel's
 * answer, trying further network namespaces while no valid channel results. After that, a caller
 * drains the socket in batches and decodes each message it is handed with EventOf, the same check
 * the join uses to find its answer. No state is kept here: the channel and the buffer belong to
 * the caller.
 */
#include "linux/sockowner/ProcessEvents.h"

#include <linux/connector.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace veyra::platform {

// The process event a connector message carries (copied out: it lies 4-byte aligned in the message).
bool EventOf(const nlmsghdr& header, proc_event& event) {
    // The length is checked before anything behind the header is read, since the copy below takes
    // a whole proc_event.
    if (header.nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event))) return false;
    const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(&header));
    if (message->id.idx != CN_IDX_PROC || message->id.val != CN_VAL_PROC) return false;
    // The data starts 16 + 20 = 36 bytes into the message, which does not suit the event's 64-bit
    // timestamp, so it is not read in place.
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
    // One deadline covers the whole loop, so a steady stream of other events cannot prolong the
    // wait. Events read here before the answer are dropped; a caller that needs the state up to
    // now must read it after joining, as ProcessIndex does with its listing.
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
        // Checked first, because a refusal sets acknowledged too.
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

bool ReadProcessEventMessages(int fd, std::vector<char>& buffer, unsigned batch, bool oneBatch,
                              const std::function<void(const nlmsghdr&)>& take) {
    constexpr unsigned kMostBatch = 64;
    constexpr std::size_t kSlot = 256;  // an event's message is under 100 bytes
    // The arrays below hold kMostBatch entries, so a batch of 100 becomes 64, and 0 becomes 1.
    batch = std::clamp(batch, 1u, kMostBatch);
    buffer.resize(batch * kSlot);
    bool lost = false;
    for (;;) {
        // Set up anew each round, because recvmmsg overwrites the name lengths and flags.
        mmsghdr messages[kMostBatch] = {};
        iovec slots[kMostBatch];
        sockaddr_nl senders[kMostBatch];
        for (unsigned i = 0; i < batch; ++i) {
            slots[i] = {buffer.data() + i * kSlot, kSlot};
            messages[i].msg_hdr.msg_iov = &slots[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_name = &senders[i];
            messages[i].msg_hdr.msg_namelen = sizeof senders[i];
        }
        const int got = ::recvmmsg(fd, messages, batch, MSG_DONTWAIT, nullptr);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOBUFS) {
                // The error takes no message off the queue, so reading goes on with those still
                // waiting.
                lost = true;
                continue;
            }
            break;  // none left
        }
        for (int i = 0; i < got; ++i) {
            const msghdr& message = messages[i].msg_hdr;
            // Only the kernel's, and whole.
            if ((message.msg_flags & MSG_TRUNC) != 0 || message.msg_namelen < sizeof(sockaddr_nl) ||
                senders[i].nl_pid != 0)
                continue;
            netlink::ForEachMessage(static_cast<const char*>(slots[i].iov_base), messages[i].msg_len, take);
        }
        // With 130 messages waiting and a batch of 64, the calls return 64, 64 and 2, and the last
        // ends the loop.
        if (static_cast<unsigned>(got) < batch || oneBatch) break;
    }
    return lost;
}

}  // namespace veyra::platform
