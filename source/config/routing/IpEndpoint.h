#pragma once
// Keys and nodes of the routing engine's address tries. A node is at the same time the key it is
// stored under: an address with a prefix length and a port. Address bits are kept as four host-order
// words so that a look-up compares words, not address objects.

#include <cstdint>

#include "util/buffer_us/AutoBuffer.h"
#include "util/ip_us/IpAddr.h"

namespace veyra::config {

// An address reduced to what the tries compare: version 4 (word 0) or 6 (words 0-3), else 0.
struct IpKey {
    uint32_t w[4] = {0, 0, 0, 0};
    uint8_t version = 0;

    static IpKey From(const util::IP::IpAddr_t& address) noexcept;
    util::IP::IpAddr_t ToAddr() const;
    uint16_t FullLength() const noexcept { return version == 6 ? 128 : 32; }
    bool operator==(const IpKey& o) const noexcept {
        return version == o.version && w[0] == o.w[0] && w[1] == o.w[1] && w[2] == o.w[2] && w[3] == o.w[3];
    }
};

// True when the first `bits` bits of the two word arrays are equal.
inline bool PrefixBitsEqual(const uint32_t* a, const uint32_t* b, unsigned bits) noexcept {
    unsigned i = 0;
    for (; bits >= 32; bits -= 32, ++i) {
        if (a[i] != b[i]) return false;
    }
    if (bits == 0) return true;
    const uint32_t mask = ~0u << (32 - bits);
    return ((a[i] ^ b[i]) & mask) == 0;
}

void TraceUnsupportedBit(unsigned version, uint32_t bit);

class IpEndpoint {
public:
    // A prefix length of 0 means the full length; a longer one than the family allows is traced
    // and stored as 0, as is the prefix of an address of neither family.
    IpEndpoint(const util::IP::IpAddr_t& address, uint16_t port, uint16_t prefixLength);
    // Without checks: the caller passes a valid length (look-up keys).
    IpEndpoint(const IpKey& key, uint16_t port, uint16_t prefixLength) noexcept
        : m_key(key), m_prefixLength(prefixLength), m_port(port) {}
    IpEndpoint(const IpEndpoint&) = delete;
    IpEndpoint& operator=(const IpEndpoint&) = delete;
    virtual ~IpEndpoint() = default;

    // Same family, same port, and the first min(prefix, other prefix) bits equal.
    bool Match(const IpEndpoint& other) const noexcept {
        if (m_key.version != other.m_key.version || m_port != other.m_port || m_key.version == 0) return false;
        const unsigned bits = m_prefixLength < other.m_prefixLength ? m_prefixLength : other.m_prefixLength;
        return PrefixBitsEqual(m_key.w, other.m_key.w, bits);
    }
    // The same rule: same family, port and prefix length, and the same network bits.
    bool SameEntry(const IpEndpoint& other) const noexcept {
        return m_prefixLength == other.m_prefixLength && Match(other);
    }
    // Key bit n: address bits from the most significant, then the 16 port bits from the least.
    int Bit(uint32_t n) const noexcept {
        if (m_key.version == 4) {
            if (n < 32) return static_cast<int>((m_key.w[0] >> (31 - n)) & 1u);
            if (n < 48) return static_cast<int>((m_port >> (n - 32)) & 1u);
        } else if (m_key.version == 6) {
            if (n < 128) return static_cast<int>((m_key.w[n / 32] >> (31 - n % 32)) & 1u);
            if (n < 144) return static_cast<int>((m_port >> (n - 128)) & 1u);
        }
        TraceUnsupportedBit(m_key.version, n);
        return 0;
    }
    virtual bool IsExpired(uint32_t now) const { return now != 0 && tag <= now; }
    // IPv4 only: the mask with the prefix length's leading one bits.
    bool GetSubNetMask(util::IP::IpAddr_t& mask) const;

    const IpKey& Key() const noexcept { return m_key; }
    uint8_t Version() const noexcept { return m_key.version; }
    util::IP::IpAddr_t Address() const { return m_key.ToAddr(); }
    uint16_t PrefixLength() const noexcept { return m_prefixLength; }
    uint16_t Port() const noexcept { return m_port; }
    // "address/prefix" or "address:port" for trace lines.
    std::string ToString() const;

    IpEndpoint* left = nullptr;
    IpEndpoint* right = nullptr;
    uint32_t tag = 0;

private:
    IpKey m_key;
    uint16_t m_prefixLength = 0;
    uint16_t m_port = 0;
};

// A process endpoint with its bypass decision.
class PidIpEndPoint : public IpEndpoint {
public:
    PidIpEndPoint(const util::IP::IpAddr_t& address, uint16_t port, bool bypass)
        : IpEndpoint(address, port, 0), bypass(bypass) {}
    uint8_t bypass = 0;
};

// Byte counts of one connection.
class TrafficCounter : public IpEndpoint {
public:
    TrafficCounter(const util::IP::IpAddr_t& address, uint16_t port) : IpEndpoint(address, port, 0) {}
    uint64_t outbound = 0;
    uint64_t inbound = 0;
};

// The DNS-over-TCP bytes received so far on one connection.
class AutoBufferIpEndPoint : public IpEndpoint {
public:
    AutoBufferIpEndPoint(const util::IP::IpAddr_t& address, uint16_t port) : IpEndpoint(address, port, 0) {}
    util::AutoBuffer data;
};

// One redirected DNS request: the server the client addressed and the split-DNS target.
class SplitDnsIpEndPoint : public IpEndpoint {
public:
    SplitDnsIpEndPoint(const util::IP::IpAddr_t& address, uint16_t identifier) : IpEndpoint(address, identifier, 0) {}
    bool IsExpired(uint32_t now) const override;
    util::IP::IpAddr_t clientDnsServer;
    util::IP::IpAddr_t targetDnsServer;
};

// Node of the time-bound address tries of the DNS snooper: one answer address.
class DnsBypassIp {
public:
    explicit DnsBypassIp(const util::IP::IpAddr_t& address, uint32_t answerOffset = 0, uint32_t kind = 0)
        : answerOffset(answerOffset), kind(kind), m_key(IpKey::From(address)) {}
    explicit DnsBypassIp(const IpKey& key) noexcept : m_key(key) {}
    DnsBypassIp(const DnsBypassIp&) = delete;
    DnsBypassIp& operator=(const DnsBypassIp&) = delete;
    virtual ~DnsBypassIp() = default;

    bool Match(const DnsBypassIp& other) const noexcept { return m_key.version != 0 && m_key == other.m_key; }
    bool SameEntry(const DnsBypassIp& other) const noexcept { return Match(other); }
    int Bit(uint32_t n) const noexcept {
        const uint32_t bits = m_key.FullLength();
        if (m_key.version == 0 || n >= bits) {
            TraceUnsupportedBit(m_key.version, n);
            return 0;
        }
        return static_cast<int>((m_key.w[n / 32] >> (31 - n % 32)) & 1u);
    }
    bool IsExpired(uint32_t now) const;

    const IpKey& Key() const noexcept { return m_key; }
    uint8_t Version() const noexcept { return m_key.version; }
    util::IP::IpAddr_t Address() const { return m_key.ToAddr(); }
    uint16_t PrefixLength() const noexcept { return m_key.FullLength(); }

    DnsBypassIp* left = nullptr;
    DnsBypassIp* right = nullptr;
    uint32_t tag = 0;
    DnsBypassIp* next = nullptr;
    uint32_t answerOffset = 0;
    uint32_t kind = 0;
    // The domain whose answer taught it last (empty: learned otherwise), and its neighbours in the
    // order of learning, kept by the trie that holds it.
    std::string domain;
    // Taken back from an earlier run and not yet confirmed by the policy's domains.
    bool restored = false;
    DnsBypassIp* older = nullptr;
    DnsBypassIp* newer = nullptr;

private:
    IpKey m_key;
};

}  // namespace veyra::config
