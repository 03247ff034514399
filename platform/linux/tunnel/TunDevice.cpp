#include "linux/tunnel/TunDevice.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "fd/UniqueFd.h"
#include "linux/netlink/RouteRequest.h"
#include "linux/tunnel/TunOffload.h"

namespace veyra::platform {
namespace {

using tunoffload::virtio_net_hdr;
using tunoffload::VIRTIO_NET_HDR_F_NEEDS_CSUM;
using tunoffload::VIRTIO_NET_HDR_GSO_ECN;
using tunoffload::VIRTIO_NET_HDR_GSO_NONE;

boost::system::error_code LastError() { return {errno, boost::system::system_category()}; }

boost::system::error_code AddAddress(int index, const in_addr& address, int prefix) {
    std::vector<uint8_t> message(NLMSG_SPACE(sizeof(ifaddrmsg)));
    auto* header = reinterpret_cast<nlmsghdr*>(message.data());
    header->nlmsg_type = RTM_NEWADDR;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE;
    auto* info = static_cast<ifaddrmsg*>(NLMSG_DATA(header));
    info->ifa_family = AF_INET;
    info->ifa_prefixlen = static_cast<unsigned char>(prefix);
    info->ifa_index = static_cast<unsigned int>(index);
    info->ifa_scope = RT_SCOPE_UNIVERSE;
    netlink::AddRouteAttribute(message, IFA_LOCAL, &address, sizeof(address));
    netlink::AddRouteAttribute(message, IFA_ADDRESS, &address, sizeof(address));
    return netlink::SendRouteRequest(message);
}

// A link change request for the interface; the caller fills in the change.
std::vector<uint8_t> LinkRequest(int index, ifinfomsg*& info) {
    std::vector<uint8_t> message(NLMSG_SPACE(sizeof(ifinfomsg)));
    auto* header = reinterpret_cast<nlmsghdr*>(message.data());
    header->nlmsg_type = RTM_NEWLINK;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    info = static_cast<ifinfomsg*>(NLMSG_DATA(header));
    info->ifi_family = AF_UNSPEC;
    info->ifi_index = index;
    return message;
}

boost::system::error_code SetLinkUp(int index) {
    ifinfomsg* info = nullptr;
    std::vector<uint8_t> message = LinkRequest(index, info);
    info->ifi_flags = IFF_UP;
    info->ifi_change = IFF_UP;
    return netlink::SendRouteRequest(message);
}

boost::system::error_code SetLinkMtu(int index, uint32_t mtu) {
    ifinfomsg* info = nullptr;
    std::vector<uint8_t> message = LinkRequest(index, info);
    netlink::AddRouteAttribute(message, IFLA_MTU, &mtu, sizeof(mtu));
    return netlink::SendRouteRequest(message);
}

// The packets the kernel queues for the agent to read (the device's transmit queue; beyond it they
// are dropped). Enough for a burst of the agent's own connections, such as the keepalive probes of
// the connections of one second of their spread window, while the reader is busy elsewhere.
constexpr uint32_t kTxQueueLength = 4096;

boost::system::error_code SetLinkTxQueueLength(int index, uint32_t length) {
    ifinfomsg* info = nullptr;
    std::vector<uint8_t> message = LinkRequest(index, info);
    netlink::AddRouteAttribute(message, IFLA_TXQLEN, &length, sizeof(length));
    return netlink::SendRouteRequest(message);
}

class TunDevice final : public PacketTunnelDevice {
public:
    TunDevice(int fd, int wake, int readiness, std::string name, int index, bool offload)
        : m_fd(fd), m_wake(wake), m_readiness(readiness), m_name(std::move(name)), m_index(index), m_offload(offload) {
        if (!m_offload) return;
        m_large.reset(new uint8_t[PacketBatch::kSlotSize]);
        m_coalescer = std::make_unique<tunoffload::TcpCoalescer>(
            [this](const virtio_net_hdr& header, const uint8_t* packet, std::size_t length) {
                WriteWithHeader(header, packet, length);
            });
    }
    const std::string& InterfaceName() const override { return m_name; }
    bool Offloaded() const override { return m_offload; }
    PacketTunnelDeviceCounters Counters() const override {
        return {m_readsDropped.load(std::memory_order_relaxed), m_packetsWritten.load(std::memory_order_relaxed),
                m_writes.load(std::memory_order_relaxed)};
    }

    boost::system::error_code ReadPackets(PacketBatch& packets) override {
        if (m_offload) return ReadOffloaded(packets);
        for (;;) {
            if (const auto error = WaitReadable()) return error;
            // Everything that is there now, as far as the batch reaches, into its reused slots.
            while (!packets.Full()) {
                const ssize_t got = ::read(m_fd.Get(), packets.NextSlot(), PacketBatch::kSlotSize);
                if (got < 0) {
                    if (errno == EAGAIN || errno == EINTR) break;
                    return LastError();
                }
                packets.Commit(static_cast<std::size_t>(got));
            }
            if (!packets.Empty()) return {};
        }
    }

    boost::system::error_code WritePacket(const uint8_t* data, std::size_t length) override {
        m_packetsWritten.fetch_add(1, std::memory_order_relaxed);
        if (m_offload) {
            std::lock_guard lock(m_writeMutex);
            // After what is held, so that a flow's packets keep their order.
            m_coalescer->Flush();
            const virtio_net_hdr none{};
            WriteWithHeader(none, data, length);
            return TakeWriteError();
        }
        m_writes.fetch_add(1, std::memory_order_relaxed);
        const ssize_t wrote = ::write(m_fd.Get(), data, length);
        if (wrote < 0) return LastError();
        return {};
    }

    boost::system::error_code QueuePacket(const uint8_t* data, std::size_t length) override {
        if (!m_offload) return WritePacket(data, length);
        m_packetsWritten.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard lock(m_writeMutex);
        m_coalescer->Add(data, length);
        return TakeWriteError();
    }

    boost::system::error_code FlushPackets() override {
        if (!m_offload) return {};
        std::lock_guard lock(m_writeMutex);
        m_coalescer->Flush();
        return TakeWriteError();
    }

    boost::system::error_code SetMtu(uint16_t mtu) override { return SetLinkMtu(m_index, mtu); }

    void Shutdown() override {
        const uint64_t one = 1;
        [[maybe_unused]] const auto ignored = ::write(m_wake.Get(), &one, sizeof(one));
    }

private:
    // Waits until the device has a packet to read; fails when the reader is woken to stop or the
    // device failed. The device and the wake-up stay registered with the readiness set between
    // waits: a wait costs no registration of its own (as a poll of the two would, each time).
    boost::system::error_code WaitReadable() {
        for (;;) {
            epoll_event events[2] = {};
            const int ready = ::epoll_wait(m_readiness.Get(), events, 2, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return LastError();
            }
            bool readable = false;
            for (int i = 0; i < ready; ++i) {
                if (events[i].data.fd == m_wake.Get())
                    return boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
            }
            for (int i = 0; i < ready; ++i) {
                if ((events[i].events & (EPOLLERR | EPOLLHUP)) != 0)
                    return boost::system::errc::make_error_code(boost::system::errc::io_error);
                readable = readable || (events[i].events & EPOLLIN) != 0;
            }
            if (readable) return {};
        }
    }

    // Hands the packets of the cut segment on, as many as the batch takes.
    void TakeCut(PacketBatch& packets) {
        while (!m_cutter.Done() && !packets.Full()) packets.Commit(m_cutter.Next(packets.NextSlot()));
    }

    boost::system::error_code ReadOffloaded(PacketBatch& packets) {
        // What is left of a segment cut in an earlier read comes first, without waiting.
        if (!m_cutter.Done()) {
            TakeCut(packets);
            return {};
        }
        for (;;) {
            if (const auto error = WaitReadable()) return error;
            while (!packets.Full()) {
                // Read aside: a large segment is cut from there into the slots (its packets go
                // where it would have been read), a packet of its own is copied to its slot.
                virtio_net_hdr header{};
                iovec parts[2] = {{&header, sizeof(header)}, {m_large.get(), PacketBatch::kSlotSize}};
                const ssize_t got = ::readv(m_fd.Get(), parts, 2);
                if (got < 0) {
                    if (errno == EAGAIN || errno == EINTR) break;
                    return LastError();
                }
                if (static_cast<std::size_t>(got) <= sizeof(header)) {
                    m_readsDropped.fetch_add(1, std::memory_order_relaxed);
                    continue;
                }
                const std::size_t length = static_cast<std::size_t>(got) - sizeof(header);
                if ((header.gso_type & ~unsigned{VIRTIO_NET_HDR_GSO_ECN}) == VIRTIO_NET_HDR_GSO_NONE) {
                    // A packet of its own: only its checksum may be left to do.
                    if ((header.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) != 0 &&
                        !tunoffload::CompleteChecksum(m_large.get(), length, header)) {
                        m_readsDropped.fetch_add(1, std::memory_order_relaxed);
                        continue;
                    }
                    std::memcpy(packets.NextSlot(), m_large.get(), length);
                    packets.Commit(length);
                    continue;
                }
                if (!m_cutter.Start(header, m_large.get(), length)) {
                    m_readsDropped.fetch_add(1, std::memory_order_relaxed);
                    continue;
                }
                TakeCut(packets);
            }
            if (!packets.Empty()) return {};
        }
    }

    // Under m_writeMutex. A segment the kernel refuses goes again as the packets it was made of.
    void WriteWithHeader(const virtio_net_hdr& header, const uint8_t* packet, std::size_t length) {
        iovec parts[2] = {{const_cast<virtio_net_hdr*>(&header), sizeof(header)},
                          {const_cast<uint8_t*>(packet), length}};
        m_writes.fetch_add(1, std::memory_order_relaxed);
        if (::writev(m_fd.Get(), parts, 2) >= 0) return;
        const int failure = errno;
        if (header.gso_type != VIRTIO_NET_HDR_GSO_NONE && m_writeCutter.Start(header, packet, length)) {
            const virtio_net_hdr none{};
            uint8_t one[PacketBatch::kSlotSize];
            while (!m_writeCutter.Done()) {
                const std::size_t size = m_writeCutter.Next(one);
                iovec single[2] = {{const_cast<virtio_net_hdr*>(&none), sizeof(none)}, {one, size}};
                m_writes.fetch_add(1, std::memory_order_relaxed);
                if (::writev(m_fd.Get(), single, 2) < 0 && !m_writeError) m_writeError = LastError();
            }
            return;
        }
        if (!m_writeError) m_writeError.assign(failure, boost::system::system_category());
    }

    boost::system::error_code TakeWriteError() { return std::exchange(m_writeError, {}); }

    UniqueFd m_fd;
    UniqueFd m_wake;
    UniqueFd m_readiness;  // epoll set of m_fd and m_wake (level-triggered)
    std::string m_name;
    int m_index;
    const bool m_offload;
    // Reading (one thread): what was read last, the large segment being cut.
    std::unique_ptr<uint8_t[]> m_large;
    tunoffload::GsoCutter m_cutter;
    // Writing: the packets held to be joined, and the first failure since the last call.
    std::mutex m_writeMutex;
    std::unique_ptr<tunoffload::TcpCoalescer> m_coalescer;
    tunoffload::GsoCutter m_writeCutter;
    boost::system::error_code m_writeError;
    std::atomic<uint64_t> m_readsDropped{0}, m_packetsWritten{0}, m_writes{0};
};

// Makes the device on the open descriptor with a virtio-net header on every read and write and
// with checksum and TCP segmentation offload; false (the descriptor to be discarded) when the
// kernel refuses any of it.
bool OpenOffloaded(UniqueFd& tun, ifreq& request) {
    request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    if (::ioctl(tun.Get(), TUNSETIFF, &request) < 0) return false;
    int size = sizeof(virtio_net_hdr);
    if (::ioctl(tun.Get(), TUNSETVNETHDRSZ, &size) < 0) return false;
    const unsigned long offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    return ::ioctl(tun.Get(), TUNSETOFFLOAD, offloads) == 0;
}

}  // namespace

std::unique_ptr<PacketTunnelDevice> LinuxPacketTunnelPlatform::ApplySettings(const TunnelNetworkSettings& settings,
                                                                             boost::system::error_code& error) {
    error.clear();
    in_addr address{};
    in_addr mask{};
    if (settings.interfaceName.empty() || settings.interfaceName.size() >= IFNAMSIZ ||
        ::inet_pton(AF_INET, settings.ipv4Address.c_str(), &address) != 1 ||
        ::inet_pton(AF_INET, settings.ipv4SubnetMask.c_str(), &mask) != 1) {
        error = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
        return nullptr;
    }
    const uint32_t maskBits = ntohl(mask.s_addr);
    const int prefix = std::popcount(maskBits);
    if (maskBits != (prefix == 0 ? 0u : ~0u << (32 - prefix))) {
        error = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
        return nullptr;
    }
    UniqueFd tun(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (tun.Get() < 0) {
        error = LastError();
        return nullptr;
    }
    ifreq request{};
    std::memcpy(request.ifr_name, settings.interfaceName.c_str(), settings.interfaceName.size());
    const bool offload = settings.offload && OpenOffloaded(tun, request);
    if (!offload) {
        // The plain device: a packet per read and per write.
        if (settings.offload) {
            tun.Reset(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
            if (tun.Get() < 0) {
                error = LastError();
                return nullptr;
            }
        }
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        if (::ioctl(tun.Get(), TUNSETIFF, &request) < 0) {
            error = LastError();
            return nullptr;
        }
    }
    const std::string name(request.ifr_name);
    UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (probe.Get() < 0 || ::ioctl(probe.Get(), SIOCGIFINDEX, &request) < 0) {
        error = LastError();
        return nullptr;
    }
    const int index = request.ifr_ifindex;
    if (settings.mtu != 0 && (error = SetLinkMtu(index, settings.mtu))) return nullptr;
    if ((error = SetLinkTxQueueLength(index, kTxQueueLength))) return nullptr;
    if ((error = AddAddress(index, address, prefix))) return nullptr;
    if ((error = SetLinkUp(index))) return nullptr;
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.Get() < 0) {
        error = LastError();
        return nullptr;
    }
    // The reader waits on both at once, registered once for the device's life.
    UniqueFd readiness(::epoll_create1(EPOLL_CLOEXEC));
    if (readiness.Get() < 0) {
        error = LastError();
        return nullptr;
    }
    for (const int fd : {tun.Get(), wake.Get()}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (::epoll_ctl(readiness.Get(), EPOLL_CTL_ADD, fd, &event) != 0) {
            error = LastError();
            return nullptr;
        }
    }
    return std::make_unique<TunDevice>(tun.Release(), wake.Release(), readiness.Release(), name, index, offload);
}

std::shared_ptr<PacketTunnelPlatform> GetPacketTunnelPlatform() {
    static const auto system = std::make_shared<LinuxPacketTunnelPlatform>();
    return system;
}

}  // namespace veyra::platform
