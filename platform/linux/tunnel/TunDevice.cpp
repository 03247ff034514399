#include "linux/tunnel/TunDevice.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "linux/netlink/RouteRequest.h"

namespace veyra::platform {
namespace {

boost::system::error_code LastError() { return {errno, boost::system::system_category()}; }

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return m_fd; }
    int Release() { return std::exchange(m_fd, -1); }
    void Reset() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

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

class TunDevice final : public PacketTunnelDevice {
public:
    TunDevice(int fd, int wake, std::string name, int index)
        : m_fd(fd), m_wake(wake), m_name(std::move(name)), m_index(index) {}
    const std::string& InterfaceName() const override { return m_name; }

    boost::system::error_code ReadPackets(PacketBatch& packets) override {
        for (;;) {
            pollfd fds[2] = {{m_fd.Get(), POLLIN, 0}, {m_wake.Get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return LastError();
            }
            if (fds[1].revents != 0)
                return boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
            if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
                return boost::system::errc::make_error_code(boost::system::errc::io_error);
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
        const ssize_t wrote = ::write(m_fd.Get(), data, length);
        if (wrote < 0) return LastError();
        return {};
    }

    boost::system::error_code SetMtu(uint16_t mtu) override { return SetLinkMtu(m_index, mtu); }

    void Shutdown() override {
        const uint64_t one = 1;
        [[maybe_unused]] const auto ignored = ::write(m_wake.Get(), &one, sizeof(one));
    }

private:
    Fd m_fd;
    Fd m_wake;
    std::string m_name;
    int m_index;
};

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
    Fd tun(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (tun.Get() < 0) {
        error = LastError();
        return nullptr;
    }
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::memcpy(request.ifr_name, settings.interfaceName.c_str(), settings.interfaceName.size());
    if (::ioctl(tun.Get(), TUNSETIFF, &request) < 0) {
        error = LastError();
        return nullptr;
    }
    const std::string name(request.ifr_name);
    Fd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (probe.Get() < 0 || ::ioctl(probe.Get(), SIOCGIFINDEX, &request) < 0) {
        error = LastError();
        return nullptr;
    }
    const int index = request.ifr_ifindex;
    if (settings.mtu != 0 && (error = SetLinkMtu(index, settings.mtu))) return nullptr;
    if ((error = AddAddress(index, address, prefix))) return nullptr;
    if ((error = SetLinkUp(index))) return nullptr;
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.Get() < 0) {
        error = LastError();
        return nullptr;
    }
    return std::make_unique<TunDevice>(tun.Release(), wake.Release(), name, index);
}

namespace {
std::mutex g_mutex;
std::shared_ptr<PacketTunnelPlatform> g_platform;
}  // namespace

std::shared_ptr<PacketTunnelPlatform> GetPacketTunnelPlatform() {
    static const auto system = std::make_shared<LinuxPacketTunnelPlatform>();
    std::lock_guard lock(g_mutex);
    return g_platform ? g_platform : system;
}

void SetPacketTunnelPlatform(std::shared_ptr<PacketTunnelPlatform> platform) {
    std::lock_guard lock(g_mutex);
    g_platform = std::move(platform);
}

}  // namespace veyra::platform
