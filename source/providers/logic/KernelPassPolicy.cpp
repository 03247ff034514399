/*
 * Turns the router's present policy into the networks and port ranges that the kernel may decide
 * on without asking a listener. The networks bound for the proxy are gathered first and checked
 * against the limit, because a policy that cannot name them all must pass nothing. Passed networks
 * and the TCP and UDP ports follow, and each list is merged before it is returned. Addresses
 * learned later are converted one at a time by a separate function.
 */
#include "providers/logic/KernelPassPolicy.h"

#include <algorithm>

#include "interception/KernelPassMerge.h"
#include "util/ip_us/IpAddr.h"

namespace veyra::provider {

namespace {

using config::EndpointRules;

std::string KeyText(const config::IpKey& key) { return key.ToAddr().address.to_string(); }

void AddList(const config::Router& router, EndpointRules::List list, std::vector<platform::PassNetwork>& into) {
    for (const auto& entry : router.Rules().Entries(list)) {
        if (entry.key.version != 4 && entry.key.version != 6) continue;
        // A prefix longer than the key's full length is cut to it, so such an entry covers a
        // single address.
        into.push_back({KeyText(entry.key), std::min<int>(entry.prefixLength, entry.key.FullLength())});
    }
}

// Every port but those of the set ranges.
std::vector<platform::PortRange> Complement(const std::vector<std::pair<uint16_t, uint16_t>>& ranges) {
    std::vector<platform::PortRange> result;
    // The ranges must come in ascending order, since next only moves forward. It is wider than a
    // port so that a range ending at 65535 moves it to 65536 and no tail is added, where 16 bits
    // would wrap to 0. Port 0 is not part of any result.
    uint32_t next = 1;
    for (const auto& [first, last] : ranges) {
        if (first > next) result.push_back({static_cast<uint16_t>(next), static_cast<uint16_t>(first - 1)});
        next = std::max<uint32_t>(next, static_cast<uint32_t>(last) + 1);
    }
    if (next <= 65535) result.push_back({static_cast<uint16_t>(next), 65535});
    return result;
}

}  // namespace

platform::KernelPass KernelPassFromPolicy(const config::Router& router) {
    platform::KernelPass pass;
    for (const auto list :
         {EndpointRules::eAlwaysTunnelList, EndpointRules::eMarkList, EndpointRules::eServiceInternalList,
          EndpointRules::eKnownProxyList, EndpointRules::eDiscoveredProxyList, EndpointRules::eInboundInterceptList})
        AddList(router, list, pass.toProxy);
    for (const uint32_t address : util::IP::ServiceAddrs())
        pass.toProxy.push_back({boost::asio::ip::address_v4(address).to_string(), 32});
    pass.toProxy.push_back({"192.0.2.0", 24});
    // The same test network in IPv4-mapped form: 96 bits of mapping prefix plus 24 make 120.
    pass.toProxy.push_back({"::ffff:192.0.2.0", 120});
    pass.toProxy = platform::MergedNetworks(std::move(pass.toProxy));
    // Cutting this list short would let the kernel pass addresses the proxy has to see, so the
    // whole pass is given up. The passed list below can be cut, as a missing entry there only
    // loses a shortcut.
    if (pass.toProxy.size() > kMaxKernelPassNetworks) return {};

    pass.passed = {{"127.0.0.0", 8},    {"10.0.0.0", 8},     {"172.16.0.0", 12},
                   {"169.254.0.0", 16}, {"192.168.0.0", 16}, {"255.255.255.255", 32},
                   {"::1", 128},        {"fc00::", 7},       {"fe80::", 18}};
    const bool full = router.GetInterceptMode() == config::eInterceptFull;
    if (full) AddList(router, EndpointRules::eNetBypassList, pass.passed);
    pass.passed = platform::MergedNetworks(std::move(pass.passed));
    if (pass.passed.size() > kMaxKernelPassNetworks) pass.passed.resize(kMaxKernelPassNetworks);
    pass.learnedPass = full;

    std::vector<platform::PortRange> bypass;
    for (const auto& [first, last] : router.BypassPortRanges()) bypass.push_back({first, last});
    pass.tcpPorts = bypass;
    pass.udpPorts = bypass;
    if (!router.IsSendAllTraffic()) {
        // No forward ports (a policy between the clear of its ports and their new ones, or one that
        // names none) passes no TCP port: the listeners decide each flow instead.
        const auto forward = router.ForwardPortRanges();
        if (!forward.empty())
            for (const auto& range : Complement(forward)) pass.tcpPorts.push_back(range);
        std::vector<std::pair<uint16_t, uint16_t>> udpKept;
        // With QUIC kept back, UDP 1-79, 81-442 and 444-65535 pass; with it allowed nothing is
        // kept and the complement is 1-65535.
        if (!router.IsAllowAllQUICTraffic()) udpKept = {{80, 80}, {443, 443}};
        for (const auto& range : Complement(udpKept)) pass.udpPorts.push_back(range);
    }
    // The bypass ports may overlap the complements added above, hence the merge.
    pass.tcpPorts = platform::MergedPorts(std::move(pass.tcpPorts));
    pass.udpPorts = platform::MergedPorts(std::move(pass.udpPorts));
    return pass;
}

bool ToLearnedAddress(const config::LearnedIp& learned, platform::LearnedAddress& address) {
    if (!learned.address.IsValid()) return false;
    address.address = learned.address.address.to_string();
    address.toProxy = !learned.bypass;
    // Only a bypassed address keeps its own learned lifetime; one for the proxy gets the longest
    // the rules take.
    address.seconds = learned.bypass ? learned.seconds : platform::InterceptionRules::kMaxLearnedSeconds;
    return true;
}

}  // namespace veyra::provider
