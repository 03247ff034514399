#pragma once
// The one way this program asks the kernel over netlink (libmnl): a socket of one netlink bus, a
// request sent and its answers read until the answer is complete or a deadline passes, and
// notifications read as they come.

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct mnl_socket;
struct nlmsghdr;

namespace veyra::platform::netlink {

using Deadline = std::chrono::steady_clock::time_point;

// A deadline that many milliseconds from now.
inline Deadline After(std::chrono::milliseconds wait) { return std::chrono::steady_clock::now() + wait; }

class Channel {
public:
    Channel() = default;
    ~Channel();
    Channel(Channel&& other) noexcept;
    Channel& operator=(Channel&& other) noexcept;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Opens a non-blocking socket of the bus (NETLINK_ROUTE, NETLINK_SOCK_DIAG, ...) bound to the
    // multicast groups (0: none). With a namespace path the socket is made inside that network
    // namespace (by a short-lived thread that enters it) and keeps asking there. An invalid channel
    // and the error when that fails.
    [[nodiscard]] static Channel Open(int bus, uint32_t groups, boost::system::error_code& error,
                                      const std::string& netnsPath = std::string());

    bool Valid() const { return m_socket != nullptr; }
    int Fd() const;
    uint32_t PortId() const;
    // Where requests go: the kernel (port 0, the default) or another netlink socket of the bus.
    void SetPeer(uint32_t portId) { m_peer = portId; }

    // Gets one answer message of the request; true when the answer is complete with it.
    using Handler = std::function<bool(const nlmsghdr& message)>;

    // Sends the request (a netlink message, its header first; the length, sequence and port are
    // filled in here) and hands each answer message of this request to the handler until the answer
    // is complete: the handler says so, the end of a dump, or the kernel's acknowledgement (no error)
    // or error (its errno). ETIMEDOUT when the deadline passes first. Answers to earlier requests
    // (one that timed out) are passed over.
    [[nodiscard]] boost::system::error_code Ask(void* request, std::size_t length, Deadline deadline,
                                                const Handler& handler);

    // Sends a message that no answer is waited for.
    [[nodiscard]] boost::system::error_code Send(void* request, std::size_t length);

    // One datagram that has arrived (notifications), without waiting: its bytes in buffer[0, length).
    // EAGAIN when none is there; ENOBUFS when the kernel dropped some for want of room.
    [[nodiscard]] boost::system::error_code Receive(std::vector<char>& buffer, std::size_t& length);

    // Waits until a datagram is there; ETIMEDOUT when the deadline passes first.
    [[nodiscard]] boost::system::error_code WaitReadable(Deadline deadline) const;

    // Asks the kernel for a larger receive buffer (notifications that come in bursts); best effort.
    void GrowReceiveBuffer(int bytes);

private:
    mnl_socket* m_socket = nullptr;
    uint32_t m_peer = 0;
    uint32_t m_sequence = 0;
    std::vector<char> m_buffer;
};

// Each netlink message of a datagram, in order.
void ForEachMessage(const char* data, std::size_t length, const std::function<void(const nlmsghdr&)>& each);

}  // namespace veyra::platform::netlink
