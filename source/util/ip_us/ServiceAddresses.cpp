// The cloud service's own public addresses, which the routing engine always tunnels. The values
// are a build setting: VEYRA_SERVICE_ADDR_1, VEYRA_SERVICE_ADDR_2 and VEYRA_SERVICE_ADDR_RUN (the
// first of ten consecutive addresses), each a host-order IPv4 number; the defaults lie in the
// benchmarking range 198.18.0.0/15 so that an unconfigured build tunnels no real host.
#include "util/ip_us/IpAddr.h"

#ifndef VEYRA_SERVICE_ADDR_1
#define VEYRA_SERVICE_ADDR_1 0xC612000Au  // 198.18.0.10
#endif
#ifndef VEYRA_SERVICE_ADDR_2
#define VEYRA_SERVICE_ADDR_2 0xC6120014u  // 198.18.0.20
#endif
#ifndef VEYRA_SERVICE_ADDR_RUN
#define VEYRA_SERVICE_ADDR_RUN 0xC6120101u  // 198.18.1.1 .. 198.18.1.10
#endif

namespace veyra::util::IP {

namespace {
constexpr uint32_t kSingleAddresses[] = {VEYRA_SERVICE_ADDR_1, VEYRA_SERVICE_ADDR_2};
constexpr uint32_t kRunStart = VEYRA_SERVICE_ADDR_RUN;
constexpr uint32_t kRunLength = 10;
}  // namespace

bool IsServiceAddr(const IpAddr_t& address) {
    if (!address.address.is_v4()) return false;
    const uint32_t value = address.address.to_v4().to_uint();
    for (uint32_t single : kSingleAddresses) {
        if (value == single) return true;
    }
    return value - kRunStart < kRunLength;
}

std::vector<uint32_t> ServiceAddrs() {
    std::vector<uint32_t> addresses(std::begin(kSingleAddresses), std::end(kSingleAddresses));
    for (uint32_t i = 0; i < kRunLength; ++i) addresses.push_back(kRunStart + i);
    return addresses;
}

}  // namespace veyra::util::IP
