#pragma once
// The action word (32 bits, host order) at the start of every rule record on the command channel.
// The one definition: the command payloads and the routing engine's rule intake both use it.

#include <cstdint>

namespace veyra::config {

enum RuleAction : uint32_t {
    Bypass = 0,
    ForwardPort = 2,
    ForwardPortRange = 3,
    AlwaysTunnel = 4,
    MarkIp = 5,
    LocalSegment = 6,
    Intercept = 7,
};

}  // namespace veyra::config
