#pragma once
// Locating the transport header of a packet with every read tested against the buffer.

#include <cstdint>

#include "util/buffer_us/AutoBuffer.h"

namespace veyra::util::IP::detail {

constexpr uint32_t kIpv4MinHeader = 20;
constexpr uint32_t kIpv6Header = 40;
constexpr uint32_t kTcpMinHeader = 20;
constexpr uint32_t kUdpHeader = 8;

struct Transport {
    uint32_t offset = 0;   // T: start of the transport header
    uint8_t protocol = 0;  // IPv4 protocol or the last IPv6 next header
    uint8_t version = 0;
    // The byte that holds protocol: 9 (IPv4), 6 or the next-header byte of the last IPv6 extension header.
    uint32_t protocolField = 0;
};

// As LocateTransport, without a trace on failure.
bool FindTransport(const AutoBuffer& packet, Transport& transport);

// True when width bytes at base + relative lie within the packet (computed without overflow).
inline bool HasRoomAt(const AutoBuffer& packet, uint32_t base, uint32_t relative, uint32_t width) {
    return base <= packet.Size() && relative <= packet.Size() - base && packet.HasRoom(base + relative, width);
}

// Fills transport for an IPv4 or IPv6 packet whose headers lie within the buffer; false (traced
// under the caller's function name) otherwise.
bool LocateTransport(const AutoBuffer& packet, Transport& transport, const char* function);

// Position of a transport field of the given width at T + relative; false when it lies past the end.
bool TransportField(const AutoBuffer& packet, uint32_t relative, uint32_t width, uint32_t& position,
                    const char* function);

// TCP header bounds: T and E = T + data offset x 4, with 20 <= E - T and E <= size.
bool LocateTcpHeader(const AutoBuffer& packet, uint32_t& begin, uint32_t& end, const char* function);

void TraceMalformed(const AutoBuffer& packet, const char* function, int line);

}  // namespace veyra::util::IP::detail
