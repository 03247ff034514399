#pragma once
// The cloud service's own public IPv4 addresses, defined once. The routing engine always tunnels
// twelve of them (IsServiceAddr: two single addresses and a run of ten consecutive ones); the PAC
// script sends thirteen to the cloud: the same twelve and one more single address that only the
// PAC file names. The values lie in the benchmarking range 198.18.0.0/15, so that this build
// tunnels no real host.

#include <cstdint>
#include <string>
#include <vector>

namespace veyra::util::IP {

// Host-order IPv4 numbers.
inline constexpr uint32_t kServiceSingleAddresses[] = {0xC612000Au, 0xC6120014u};  // 198.18.0.10, 198.18.0.20
inline constexpr uint32_t kServicePacOnlyAddress = 0xC612001Eu;                    // 198.18.0.30
inline constexpr uint32_t kServiceRunStart = 0xC6120101u;                          // 198.18.1.1 .. 198.18.1.10
inline constexpr uint32_t kServiceRunLength = 10;

// The PAC script's thirteen addresses as dotted text: the two single addresses, the PAC's own,
// then the run.
std::vector<std::string> PacServiceAddressTexts();

}  // namespace veyra::util::IP
