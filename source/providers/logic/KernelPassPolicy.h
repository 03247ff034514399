#pragma once
// What the routing engine passes whatever process asks, as the kernel pass of the interception:
// the flows it would leave to the system without the process (application and process bypass),
// the payload (direct-or-cloud), the DNS snooper or the tunnel.

#include <cstddef>

#include "config/routing/Router.h"
#include "interception/InterceptionRules.h"

namespace veyra::provider {

// Networks of either list at most; a policy whose networks to the proxy do not fit passes nothing
// by the kernel, one whose passed networks do not fit passes the first of them.
constexpr std::size_t kMaxKernelPassNetworks = 65536;

// The kernel pass of the router's present policy:
// - to the proxy: always-tunnelled, zero-trust (mark), service-internal, known and discovered
//   proxies', inbound-intercept addresses, the service's own addresses and the test network
//   192.0.2.0/24 (direct-or-cloud streams);
// - passed: loopback and private networks; in full intercept mode also the bypassed networks and
//   the bypassed domains' learned addresses;
// - ports: TCP outside the forward ports unless send-all-traffic is on or there are none (nothing
//   of TCP is passed by its port then), UDP except QUIC (443 and 80)
//   unless it is allowed and except everything with send-all-traffic, and the bypass ports.
platform::KernelPass KernelPassFromPolicy(const config::Router& router);

// The learned address as the kernel pass takes it (a bypassed domain's is passed, any other goes to
// the proxy); false for an address of neither family.
bool ToLearnedAddress(const config::LearnedIp& learned, platform::LearnedAddress& address);

}  // namespace veyra::provider
