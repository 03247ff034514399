/*
 * Finds where the transport header of a raw IPv4 or IPv6 packet begins, so that its fields can be
 * reached at tested positions. FindTransport does the work, with WalkIpv6Extensions for version 6;
 * LocateTransport adds a trace on failure, and TransportField and LocateTcpHeader build on that
 * with range tests of their own. The packet is only read and no state is kept, so a position holds
 * only while the headers before it keep their lengths.
 */
#include "util/packet_us/PacketLayout.h"

#include "logging/TraceLog.h"

namespace veyra::util::IP::detail {

namespace {
constexpr uint8_t kHopByHop = 0;
constexpr uint8_t kRouting = 43;
constexpr uint8_t kFragment = 44;
constexpr uint8_t kAuthentication = 51;
constexpr uint8_t kDestinationOptions = 60;
// More extension headers than any sane packet carries.
constexpr int kMaxExtensionHeaders = 8;

bool WalkIpv6Extensions(const AutoBuffer& packet, Transport& transport) {
    uint32_t offset = kIpv6Header;
    // Each extension header handled here starts with its own next-header byte, so field trails one
    // step behind offset: 6 in the fixed header, then the start of the latest extension.
    uint32_t field = 6;
    uint8_t next = packet.Get8bitField(field);
    // Eight extension headers can be stepped over; the ninth pass is there to recognise the
    // transport header behind them.
    for (int i = 0; i <= kMaxExtensionHeaders; ++i) {
        uint32_t length = 0;
        switch (next) {
            case kHopByHop:
            case kRouting:
            case kDestinationOptions:
                if (!packet.HasRoom(offset, 2)) return false;
                // The length byte counts 8-byte units after the first: 0 gives 8 bytes, so a
                // single header at 40 puts the transport at 48 and protocolField at 40.
                length = (uint32_t{packet.Get8bitField(offset + 1)} + 1) * 8;
                break;
            case kFragment:
                // The transport header of a fragment may lie in another packet (or, in the first
                // fragment, cover only part of the segment): a fragment is never read as TCP or UDP.
                if (!packet.HasRoom(offset, 8)) return false;
                transport.offset = offset;
                transport.protocol = next;
                transport.protocolField = field;
                return true;
            case kAuthentication:
                if (!packet.HasRoom(offset, 2)) return false;
                // This header counts 4-byte units less two: a length byte of 4 gives (4 + 2) * 4 =
                // 24 bytes.
                length = (uint32_t{packet.Get8bitField(offset + 1)} + 2) * 4;
                break;
            default:
                transport.offset = offset;
                transport.protocol = next;
                transport.protocolField = field;
                return true;
        }
        // The header must fit before offset moves past it. The final offset may still equal the
        // packet size, so users of transport.offset test their own range.
        if (!packet.HasRoom(offset, length)) return false;
        field = offset;
        next = packet.Get8bitField(field);
        offset += length;
    }
    return false;
}
}  // namespace

void TraceMalformed(const AutoBuffer& packet, const char* function, int line) {
    if (logging::TraceEnabled().load(std::memory_order_relaxed)) {
        logging::TraceLog(logging::eLogWarning, VEYRA_TRACE_FILE, line, function, "Malformed packet of %u bytes",
                          packet.Size());
    }
}

bool FindTransport(const AutoBuffer& packet, Transport& transport) {
    if (packet.Size() == 0) return false;
    transport.version = packet.Get4bitField(0, true);
    if (transport.version == 4) {
        // The low nibble counts 4-byte words: 5 gives the minimum of 20 bytes, and anything
        // smaller is refused below.
        const uint32_t headerLength = uint32_t{packet.Get4bitField(0, false)} * 4;
        if (packet.Size() >= kIpv4MinHeader && headerLength >= kIpv4MinHeader && headerLength <= packet.Size()) {
            transport.offset = headerLength;
            transport.protocol = packet.Get8bitField(9);
            transport.protocolField = 9;
            return true;
        }
    } else if (transport.version == 6) {
        return packet.Size() >= kIpv6Header && WalkIpv6Extensions(packet, transport);
    }
    return false;
}

bool LocateTransport(const AutoBuffer& packet, Transport& transport, const char* function) {
    if (FindTransport(packet, transport)) return true;
    TraceMalformed(packet, function, __LINE__);
    return false;
}

// Sets position only on success: relative 13 behind a 20-byte IPv4 header gives 33.
bool TransportField(const AutoBuffer& packet, uint32_t relative, uint32_t width, uint32_t& position,
                    const char* function) {
    Transport transport;
    if (!LocateTransport(packet, transport, function)) return false;
    if (!HasRoomAt(packet, transport.offset, relative, width)) {
        TraceMalformed(packet, function, __LINE__);
        return false;
    }
    position = transport.offset + relative;
    return true;
}

bool LocateTcpHeader(const AutoBuffer& packet, uint32_t& begin, uint32_t& end, const char* function) {
    Transport transport;
    if (!LocateTransport(packet, transport, function)) return false;
    if (!packet.HasRoom(transport.offset, kTcpMinHeader)) {
        TraceMalformed(packet, function, __LINE__);
        return false;
    }
    // The data offset is a 4-bit word count, so an accepted header spans 20 (5) to 60 (15) bytes.
    const uint32_t headerLength = uint32_t{packet.Get4bitField(transport.offset + 12, true)} * 4;
    if (headerLength < kTcpMinHeader || !packet.HasRoom(transport.offset, headerLength)) {
        TraceMalformed(packet, function, __LINE__);
        return false;
    }
    begin = transport.offset;
    end = transport.offset + headerLength;
    return true;
}

}  // namespace veyra::util::IP::detail
