#pragma once
// The answer to an IP packet too large for the tunnel: ICMP "fragmentation needed" (type 3, code
// 4) for IPv4 and ICMPv6 "packet too big" for IPv6, from the packet's destination back to its
// sender, carrying the tunnel's MTU and the start of the packet. The sender's path-MTU discovery
// learns the MTU from it instead of seeing its packets vanish.

#include <cstdint>

#include "util/buffer_us/AutoBuffer.h"

namespace veyra::openvpn {

// False (no answer) for a packet that must not be answered: unreadable, an ICMP error itself, or
// an IPv4 fragment other than the first.
bool BuildPacketTooBig(const util::AutoBuffer& packet, uint16_t mtu, util::AutoBuffer& answer);

}  // namespace veyra::openvpn
