#pragma once
// The TCP MSS clamp of the tunnel. The tunnel's MTU is what the datapod announces, but a full-size
// packet of that MTU, sealed into one data datagram, can be larger than the link under the tunnel,
// so that the kernel would fragment every such datagram. The MSS option of each TCP SYN (and
// SYN-ACK) that crosses the tunnel is lowered so that a full segment seals into a datagram that
// fits the link, as a router that clamps the MSS would do.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace veyra::openvpn {

// The largest inner IP packet whose sealed datagram (frameSize: the data frame's bytes for an inner
// packet of that many bytes), under an outer IP header of outerIpHeader bytes and a UDP header, fits
// linkMtu; 0 when none does.
uint32_t LargestInnerPacketForLink(uint32_t linkMtu, uint32_t outerIpHeader,
                                   const std::function<uint32_t(uint32_t)>& frameSize);

// Lowers the MSS option of a TCP SYN in an IPv4 or IPv6 packet so that a full segment with the
// packet's own IP and TCP headers (without options) is at most maxInnerPacket bytes, and fixes the
// TCP checksum. True when the option was lowered; any other packet is left as it is.
bool ClampTcpMss(uint8_t* packet, std::size_t length, uint32_t maxInnerPacket);

}  // namespace veyra::openvpn
