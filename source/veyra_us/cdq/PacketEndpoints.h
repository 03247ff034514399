#pragma once
// The endpoints and payload length of a TCP segment, as the component's files read them.

#include <string>

#include "util/packet_us/PacketHeaders.h"
#include "veyra_us/cdq/StreamIds.h"

namespace veyra::cdq {

inline StreamEndpoint SourceEndpoint(const util::AutoBuffer& packet) {
    return {util::IP::GetSourceIp(packet), util::IP::GetTcpSourcePort(packet, true)};
}
inline StreamEndpoint DestinationEndpoint(const util::AutoBuffer& packet) {
    return {util::IP::GetDestinationIp(packet), util::IP::GetTcpDestinationPort(packet, true)};
}
inline uint32_t PayloadLength(const util::AutoBuffer& packet) {
    const uint32_t offset = util::IP::GetTcpPayloadOffset(packet);
    return offset == 0 ? 0 : packet.Size() - offset;
}
inline std::string Text(const util::IP::IpAddr_t& address) { return util::IP::IpAddrToString(address); }

}  // namespace veyra::cdq
