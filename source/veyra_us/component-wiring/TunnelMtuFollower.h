#pragma once
// The packet tunnel's device carries the traffic of every connected tunnel, so its MTU follows the
// smallest MTU among them: each tunnel reports its MTU when it has signed on and is forgotten when
// it closes; every change of the smallest is sent to the provider. With no tunnel left the device
// keeps its MTU until the next tunnel reports.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace veyra::wiring {

class TunnelMtuFollower {
public:
    using Send = std::function<void(uint16_t mtu)>;
    explicit TunnelMtuFollower(Send send) : m_send(std::move(send)) {}

    // mtu 0: the tunnel has no limit of its own and does not count.
    void TunnelUp(uint32_t tunnelId, uint16_t mtu);
    void TunnelDown(uint32_t tunnelId);
    // The MTU last sent; 0 before the first.
    uint16_t Sent();

private:
    void Update();

    Send m_send;
    std::mutex m_mutex;  // the fields below; held while sending, so that changes arrive in order
    std::map<uint32_t, uint16_t> m_mtus;
    uint16_t m_sent = 0;
};

}  // namespace veyra::wiring
