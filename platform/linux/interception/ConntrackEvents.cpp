/*
 * Listens for the kernel's reports of new tracked connections and returns the TCP and UDP ones
 * that carry a given mark. Open must succeed before Descriptor and Read give anything; Read then
 * drains the non-blocking socket, and libmnl passes each message to OnMessage, which filters it
 * and appends to the caller's list. Close may be called repeatedly, and the object can be opened
 * again afterwards.
 */
#include "linux/interception/ConntrackEvents.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace veyra::platform {

namespace {

// Handed through libmnl's untyped pointer to OnMessage; the list belongs to Read and must outlive
// the callback run.
struct Parse {
    uint32_t mark = 0;
    std::vector<NewConnection>* into = nullptr;
};

// Takes the original direction, as the opener sent it. The IPv4 attribute is in network order
// while address_v4 expects host order; the IPv6 bytes are copied as they are, and a missing
// attribute gives the address ::.
boost::asio::ip::address Address(const nf_conntrack* ct, bool v6, bool source) {
    if (!v6) {
        const uint32_t value = nfct_get_attr_u32(ct, source ? ATTR_ORIG_IPV4_SRC : ATTR_ORIG_IPV4_DST);
        return boost::asio::ip::address_v4(ntohl(value));
    }
    boost::asio::ip::address_v6::bytes_type bytes{};
    const void* data = nfct_get_attr(ct, source ? ATTR_ORIG_IPV6_SRC : ATTR_ORIG_IPV6_DST);
    if (data != nullptr) std::memcpy(bytes.data(), data, bytes.size());
    return boost::asio::ip::address_v6(bytes);
}

int OnMessage(const nlmsghdr* header, void* data) {
    auto* parse = static_cast<Parse*>(data);
    nf_conntrack* ct = nfct_new();
    // MNL_CB_OK also on a failure: the messages behind this one in the same datagram are still
    // handled.
    if (ct == nullptr) return MNL_CB_OK;
    if (nfct_nlmsg_parse(header, ct) == 0) {
        const uint32_t mark = nfct_attr_is_set(ct, ATTR_MARK) > 0 ? nfct_get_attr_u32(ct, ATTR_MARK) : 0;
        const uint8_t family = nfct_get_attr_u8(ct, ATTR_ORIG_L3PROTO);
        const uint8_t protocol = nfct_get_attr_u8(ct, ATTR_ORIG_L4PROTO);
        // All bits of the wanted mark must be set, others may be: with 0x100 wanted, 0x300 passes
        // and 0x200 does not. A wanted mark of 0 lets every mark pass.
        if ((mark & parse->mark) == parse->mark && (protocol == IPPROTO_TCP || protocol == IPPROTO_UDP) &&
            (family == AF_INET || family == AF_INET6)) {
            NewConnection connection;
            connection.protocol = protocol;
            connection.source = Address(ct, family == AF_INET6, true);
            connection.destination = Address(ct, family == AF_INET6, false);
            connection.sourcePort = ntohs(nfct_get_attr_u16(ct, ATTR_ORIG_PORT_SRC));
            connection.destinationPort = ntohs(nfct_get_attr_u16(ct, ATTR_ORIG_PORT_DST));
            parse->into->push_back(connection);
        }
    }
    nfct_destroy(ct);
    return MNL_CB_OK;
}

}  // namespace

ConntrackEvents::~ConntrackEvents() { Close(); }

boost::system::error_code ConntrackEvents::Open(uint32_t mark) {
    // Set before the check below, so a call on an open socket just changes the mark that Read
    // filters by.
    m_mark = mark;
    if (m_socket != nullptr) return {};
    mnl_socket* socket = mnl_socket_open2(NETLINK_NETFILTER, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (socket == nullptr) return {errno, boost::system::system_category()};
    if (mnl_socket_bind(socket, NF_NETLINK_CONNTRACK_NEW, MNL_SOCKET_AUTOPID) < 0) {
        // Saved before the close, which may change errno.
        const int error = errno;
        mnl_socket_close(socket);
        return {error, boost::system::system_category()};
    }
    // Room for a burst of new connections between two reads.
    const int buffer = 1 << 20;
    (void)::setsockopt(mnl_socket_get_fd(socket), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    // Stored only once bound, so a failed Open leaves the object closed and can be repeated.
    m_socket = socket;
    return {};
}

void ConntrackEvents::Close() {
    if (m_socket != nullptr) mnl_socket_close(m_socket);
    m_socket = nullptr;
}

int ConntrackEvents::Descriptor() const { return m_socket != nullptr ? mnl_socket_get_fd(m_socket) : -1; }

std::vector<NewConnection> ConntrackEvents::Read(std::size_t max, std::size_t& lost) {
    std::vector<NewConnection> connections;
    lost = 0;
    if (m_socket == nullptr) return connections;
    // One netlink datagram at most (libmnl's size: a page, at most 8 KiB).
    std::array<char, 8192> buffer{};
    Parse parse{m_mark, &connections};
    // The limit is checked between datagrams, never inside one; what is not fetched stays queued
    // for the next call.
    while (connections.size() < max) {
        const ssize_t got = mnl_socket_recvfrom(m_socket, buffer.data(), buffer.size());
        if (got < 0) {
            // The kernel dropped events because the receive buffer was full. This counts such
            // reports, not the connections missed, and reading goes on with what is still queued.
            if (errno == ENOBUFS) {
                ++lost;
                continue;
            }
            // An empty queue ends here too, as the socket does not block.
            break;
        }
        (void)mnl_cb_run(buffer.data(), static_cast<std::size_t>(got), 0, 0, OnMessage, &parse);
    }
    return connections;
}

// The object comes back closed; the caller has to call Open.
std::unique_ptr<ConnectionEvents> CreateMachineConnectionEvents() { return std::make_unique<ConntrackEvents>(); }

}  // namespace veyra::platform
