#pragma once
// The UDP checksum of a datagram held from its UDP header on, without its IP header: the
// pseudo-header is built from the addresses the caller knows.

#include "util/buffer_us/AutoBuffer.h"
#include "util/ip_us/IpAddr.h"

namespace veyra::config {

// Writes the checksum at offset 6; false when the buffer holds no whole UDP header or the two
// addresses are not of one family.
bool UpdateBareUdpChecksum(util::AutoBuffer& datagram, const util::IP::IpAddr_t& source,
                           const util::IP::IpAddr_t& destination);

}  // namespace veyra::config
