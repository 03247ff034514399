#pragma once
// The fixed-layout rule records in which IP and forward-port rules travel to the router, and the
// bounds-checked readers of the command payloads that the router takes.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/routing/RouterTypes.h"
#include "util/buffer_us/AutoBuffer.h"
#include "util/ip_us/IpAddr.h"

namespace veyra::config {

class EndpointPolicy {
public:
    using Rules = std::vector<std::shared_ptr<util::AutoBuffer>>;
    static constexpr uint32_t kIpRuleSize = 22;
    static constexpr uint32_t kForwardRuleSize = 6;
    static constexpr uint32_t kForwardRangeSize = 8;

    // Appends the 22-byte IP rule; error 19 for a prefix longer than the family allows.
    [[nodiscard]] static boost::system::error_code AddIPRule(Rules& rules, const util::IP::IpAddr_t& address,
                                                             uint32_t numSubnetBits, RuleAction action);
    // Appends the 6-byte forward-port rule.
    [[nodiscard]] static boost::system::error_code AddForwardRule(Rules& rules, uint16_t port);
};

// One IP rule record read back.
struct IpRule {
    uint32_t action = 0;
    util::IP::IpAddr_t address;
    uint8_t prefixLength = 0;
};

// The routing engine's view of the command payloads, read by the channel's own payload readers
// (kcomm/CommandPayloads.h): each returns false when the payload is not exactly its layout.
[[nodiscard]] bool ReadIpRule(const util::AutoBuffer& payload, IpRule& rule);
// Action 2 (one port, 6 bytes) or 3 (range, 8 bytes); other actions yield the action and false.
[[nodiscard]] bool ReadForwardPortRule(const util::AutoBuffer& payload, uint32_t& action, uint16_t& first,
                                       uint16_t& last);
// u32 count (network order) then that many u16 ports (network order).
[[nodiscard]] bool ReadBypassPorts(const util::AutoBuffer& payload, std::vector<uint16_t>& ports);
// 17-byte address field then the domain up to its NUL (or the payload's end); more than 17 bytes.
[[nodiscard]] bool ReadSplitDnsPayload(const util::AutoBuffer& payload, util::IP::IpAddr_t& target,
                                       std::string& domain);
// u16 id (host order), then the bypass, always-tunnel and never-resolve bytes.
[[nodiscard]] bool ReadRoutingDecision(const util::AutoBuffer& payload, uint16_t& id, bool& bypass, bool& alwaysTunnel,
                                       bool& neverResolve);
// u32 count (network order) then that many 17-byte address fields.
[[nodiscard]] bool ReadRemoveDomainBypass(const util::AutoBuffer& payload, std::vector<util::IP::IpAddr_t>& addresses);
// 17-byte address field, u16 port (host order) at 17.
[[nodiscard]] bool ReadHookInbound(const util::AutoBuffer& payload, util::IP::IpAddr_t& address, uint16_t& port);

}  // namespace veyra::config
