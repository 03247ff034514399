#pragma once
// The action word (32 bits, host order) at the start of every rule record on the command channel.

#include <cstdint>

namespace veyra::config {

enum class RuleAction : int32_t {
    Bypass = 0,
    ForwardPort = 2,
    ForwardPortRange = 3,
    AlwaysTunnel = 4,
    MarkIp = 5,
    LocalSegment = 6,
    Intercept = 7,
};

}  // namespace veyra::config
