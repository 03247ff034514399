#pragma once
// The kernel pass's normal form, shared by the implementations and their callers: port ranges
// sorted and joined where they touch, networks sorted without those that another one covers, and
// the check of an address text.

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "interception/InterceptionRules.h"

namespace veyra::platform {

inline std::vector<PortRange> MergedPorts(std::vector<PortRange> ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const PortRange& a, const PortRange& b) {
        return a.first < b.first || (a.first == b.first && a.last < b.last);
    });
    std::vector<PortRange> merged;
    for (const PortRange& range : ranges) {
        if (range.last < range.first) continue;
        if (!merged.empty() && static_cast<uint32_t>(range.first) <= static_cast<uint32_t>(merged.back().last) + 1) {
            merged.back().last = std::max(merged.back().last, range.last);
        } else {
            merged.push_back(range);
        }
    }
    return merged;
}

// The network's address as 16 bytes (IPv4 in the first four) and its family; false when it is none.
inline bool NetworkBytes(const std::string& network, std::array<uint8_t, 16>& bytes, bool& v6) {
    bytes.fill(0);
    v6 = network.find(':') != std::string::npos;
    return ::inet_pton(v6 ? AF_INET6 : AF_INET, network.c_str(), bytes.data()) == 1;
}

// Whether the network's prefix lies within its family's length and its address is one.
inline bool IsValidNetwork(const PassNetwork& network) {
    std::array<uint8_t, 16> bytes{};
    bool v6 = false;
    return NetworkBytes(network.network, bytes, v6) && network.prefix >= 0 && network.prefix <= (v6 ? 128 : 32);
}

// "1.2.3.4" or "1.2.3.4/24" (and IPv6 likewise).
inline bool IsAddressText(const std::string& text) {
    const auto slash = text.find('/');
    PassNetwork network{text.substr(0, slash), 0};
    if (slash != std::string::npos) {
        const std::string prefix = text.substr(slash + 1);
        if (prefix.empty() || prefix.size() > 3 || prefix.find_first_not_of("0123456789") != std::string::npos)
            return false;
        network.prefix = std::stoi(prefix);
    }
    return IsValidNetwork(network);
}

// Whether outer covers inner (same family, wider or equal prefix, same leading bits).
inline bool Covers(const PassNetwork& outer, const PassNetwork& inner) {
    std::array<uint8_t, 16> a{};
    std::array<uint8_t, 16> b{};
    bool av6 = false;
    bool bv6 = false;
    if (!NetworkBytes(outer.network, a, av6) || !NetworkBytes(inner.network, b, bv6) || av6 != bv6) return false;
    if (outer.prefix > inner.prefix) return false;
    int bits = outer.prefix;
    for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
        const uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
        if ((a[i] & mask) != (b[i] & mask)) return false;
    }
    return true;
}

// The network with the host bits cleared, in the family's own text form.
inline PassNetwork CanonicalNetwork(const PassNetwork& network) {
    std::array<uint8_t, 16> bytes{};
    bool v6 = false;
    if (!NetworkBytes(network.network, bytes, v6)) return network;
    int bits = network.prefix;
    for (std::size_t i = 0; i < 16; ++i, bits -= 8) {
        if (bits >= 8) continue;
        bytes[i] = bits <= 0 ? 0 : static_cast<uint8_t>(bytes[i] & (0xFF << (8 - bits)));
    }
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof(text));
    return {text, network.prefix};
}

inline std::vector<PassNetwork> MergedNetworks(std::vector<PassNetwork> networks) {
    std::vector<PassNetwork> valid;
    for (const auto& network : networks)
        if (IsValidNetwork(network)) valid.push_back(CanonicalNetwork(network));
    // Widest first, so that a covered network meets its cover among those already kept.
    std::sort(valid.begin(), valid.end(),
              [](const PassNetwork& a, const PassNetwork& b) { return a.prefix < b.prefix; });
    std::vector<PassNetwork> kept;
    for (const auto& network : valid) {
        const bool covered =
            std::any_of(kept.begin(), kept.end(), [&](const PassNetwork& outer) { return Covers(outer, network); });
        if (!covered) kept.push_back(network);
    }
    std::sort(kept.begin(), kept.end(), [](const PassNetwork& a, const PassNetwork& b) {
        std::array<uint8_t, 16> x{};
        std::array<uint8_t, 16> y{};
        bool xv6 = false;
        bool yv6 = false;
        NetworkBytes(a.network, x, xv6);
        NetworkBytes(b.network, y, yv6);
        if (xv6 != yv6) return !xv6;
        return x < y || (x == y && a.prefix < b.prefix);
    });
    return kept;
}

// The kernel pass in its normal form.
inline KernelPass MergedKernelPass(KernelPass pass) {
    pass.toProxy = MergedNetworks(std::move(pass.toProxy));
    pass.passed = MergedNetworks(std::move(pass.passed));
    pass.tcpPorts = MergedPorts(std::move(pass.tcpPorts));
    pass.udpPorts = MergedPorts(std::move(pass.udpPorts));
    return pass;
}

}  // namespace veyra::platform
