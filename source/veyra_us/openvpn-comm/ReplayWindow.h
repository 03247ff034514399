#pragma once
// Sliding window of received data packet ids: each id is accepted once, and ids older than the
// window are refused, like the data channel of an OpenVPN peer.

#include <bitset>
#include <cstdint>

namespace veyra::openvpn {

class ReplayWindow {
public:
    static constexpr uint32_t kSize = 128;

    // True when the id is new and inside the window; it is then marked as seen.
    bool Accept(uint32_t packetId) noexcept {
        if (packetId == 0) return false;
        if (!m_any || packetId > m_highest) {
            const uint32_t shift = m_any ? packetId - m_highest : kSize;
            m_seen = shift >= kSize ? std::bitset<kSize>() : (m_seen << shift);
            m_seen.set(0);
            m_highest = packetId;
            m_any = true;
            return true;
        }
        const uint32_t age = m_highest - packetId;
        if (age >= kSize || m_seen.test(age)) return false;
        m_seen.set(age);
        return true;
    }
    void Reset() noexcept { *this = ReplayWindow(); }

private:
    std::bitset<kSize> m_seen;  // bit n: id (highest - n) seen
    uint32_t m_highest = 0;
    bool m_any = false;
};

}  // namespace veyra::openvpn
