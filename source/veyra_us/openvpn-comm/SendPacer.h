#pragma once
// The pace of the tunnel's UDP upload. A device read hands the tunnel a whole offloaded segment
// (up to 64 KiB, some 45 datagrams) at once, and an application that writes in large blocks hands
// it two or more segments back to back; sent as they came, they reach the datapod as one burst,
// which overflows the receive buffer of a datapod that is not scheduled at that moment (and the
// shallow buffer of a real path) although the average rate, even a moderate one, would pass. The
// pacer bounds what one wake-up sends, at every rate: at most kBurst datagrams go to the socket in
// one message, at most kBucketBytes leave at any one moment, and the next message waits until the
// bucket (filled at the pace rate, holding at most kBucketBursts messages' worth) has room for it.
//
// The pace rate follows the upload itself, so that it smooths bursts without capping what the path
// carries: every kWindow it becomes kGain times the larger of the rates sent in the last two
// windows (never below kFloorRate). A flow that keeps the pacer busy may grow by kGain a window
// (15 %); the TCP flows inside the tunnel then find the path's own rate through its losses, not through
// the tunnel's bursts. A gain near one keeps a flow's own bursts (its probes above the rate it
// found) close to that rate, where a datapod that is the path's narrowest point drops least; a
// message of kBurst datagrams and a bucket of two leave the datapod's socket (a default buffer
// holds some 90 datagrams) room for the wake-ups its process misses. A kernel that paces by itself
// (SO_MAX_PACING_RATE, SO_TXTIME) needs the fq qdisc on the outgoing device, which is not the
// agent's to set.
//
// Pacing costs the sender a wake-up per bucket's worth beyond what the bucket holds (the tunnel
// waits once for room for the next kBucketBursts messages, which then go one after another); a
// flow whose wake-ups bring less than the bucket never waits. A fast flow, one whose mean rate over the
// last two windows reached fastAbove (by default kFastAbove, 250 Mbit/s), is never paced below
// kGain times fastAbove for kHoldWindows after it was last there, so that a sender that the
// machine's load wakes late (and that sends less in turn) does not lower its own rate; an idle
// spell ends it.
//
// Not thread-safe: the tunnel holds its batch lock around it. Times are passed in (tests use their
// own).

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace veyra::openvpn {

class SendPacer {
public:
    using Clock = std::chrono::steady_clock;
    // Datagrams one message to the socket carries at most.
    static constexpr unsigned kBurst = 12;
    // The bucket holds this many full messages: a sender that wakes late sends what the bucket held.
    static constexpr unsigned kBucketBursts = 2;
    // A full-size datagram, for the bucket's size.
    static constexpr std::size_t kDatagramBytes = 1500;
    static constexpr std::size_t kBucketBytes = kBucketBursts * kBurst * kDatagramBytes;
    static constexpr std::chrono::microseconds kWindow{2000};
    static constexpr double kGain = 1.15;
    // 100 Mbit/s: what a flow gets at once after an idle spell, before the rate follows it.
    static constexpr double kFloorRate = 12.5e6;   // bytes a second
    static constexpr double kFastAbove = 31.25e6;  // bytes a second (250 Mbit/s)
    static constexpr int kHoldWindows = 25;        // 50 ms

    explicit SendPacer(double fastAbove = kFastAbove) : m_fastAbove(fastAbove) {}

    // True while the upload counts as fast: its rate is then held up (see above).
    bool Fast() const { return m_held > 0 || m_average >= m_fastAbove; }

    // How long a message of `bytes` (of at most kBurst datagrams) must wait at `now` before it
    // may go; zero: at once.
    Clock::duration Delay(std::size_t bytes, Clock::time_point now) {
        Refill(now);
        const double wanted = static_cast<double>(std::min(bytes, kBucketBytes));
        if (m_tokens >= wanted) return Clock::duration::zero();
        const double seconds = (wanted - m_tokens) / m_rate;
        // Rounded up: after the wait the bucket holds the message.
        return std::max(Clock::duration(1), std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(seconds)));
    }
    // A message of `bytes` went to the socket at `now`.
    void Sent(std::size_t bytes, Clock::time_point now) {
        Refill(now);
        m_tokens = std::max(m_tokens - static_cast<double>(bytes), -static_cast<double>(kBucketBytes));
        m_windowBytes += bytes;
    }
    // The pace rate, in bytes a second.
    double Rate() const { return m_rate; }

private:
    void Refill(Clock::time_point now) {
        if (m_last == Clock::time_point()) {
            m_last = m_windowStart = now;
            return;
        }
        if (now > m_last) {
            m_tokens = std::min(static_cast<double>(kBucketBytes),
                                m_tokens + m_rate * std::chrono::duration<double>(now - m_last).count());
            m_last = now;
        }
        const auto elapsed = now - m_windowStart;
        if (elapsed < kWindow) return;
        // An idle spell of two windows or more leaves both windows empty.
        const bool idle = elapsed >= 2 * kWindow;
        const double sent =
            idle ? 0.0 : static_cast<double>(m_windowBytes) / std::chrono::duration<double>(elapsed).count();
        if (idle) m_previousRate = 0;
        if (idle) m_held = 0;
        // Whether the flow is fast goes by the mean of the two windows (a flow's bursts in one
        // window do not make it so); the rate by the larger.
        m_average = (sent + m_previousRate) / 2;
        // A fast flow stays so for kHoldWindows after the rate last reached fastAbove, so that the
        // dips of a fast flow (its TCP flows backing off after a loss) do not lower its floor.
        if (m_average >= m_fastAbove)
            m_held = kHoldWindows;
        else if (m_held > 0)
            --m_held;
        // A fast flow is never held below kGain times fastAbove: a sender that the machine's load
        // wakes late sends less, and that must not lower its own rate in turn.
        const double floor = Fast() ? std::max(kFloorRate, kGain * m_fastAbove) : kFloorRate;
        m_rate = std::max(floor, kGain * std::max(sent, m_previousRate));
        m_previousRate = sent;
        m_windowBytes = 0;
        m_windowStart = now;
    }

    double m_fastAbove;
    double m_average = 0;  // the mean of the last two windows' rates
    int m_held = 0;        // windows pacing still holds
    double m_rate = kFloorRate;
    double m_tokens = static_cast<double>(kBucketBytes);
    double m_previousRate = 0;
    uint64_t m_windowBytes = 0;
    Clock::time_point m_last{};
    Clock::time_point m_windowStart{};
};

}  // namespace veyra::openvpn
