// IP header fields, addresses, ports and TCP fields of a raw packet.
#include "util/packet_us/PacketHeaders.h"

#include <cstdio>

#include "logging/PacketTrace.h"
#include "logging/TraceLog.h"
#include "util/packet_us/PacketLayout.h"

namespace veyra::util::IP {

using veyra::logging::eLogError;
using namespace detail;

namespace {
// The version is the upper half of byte 0: 0x45 gives 4. An empty packet gives 0, which callers
// treat as an unknown version.
uint8_t VersionOf(const AutoBuffer& packet) { return packet.Empty() ? 0 : packet.Get4bitField(0, true); }

// TransportField turns the offset within the transport header into a position in the packet and
// checks the room: field 2 behind a 20-byte IP header is byte 22. A failure yields 0, which
// callers cannot tell from a field that holds 0.
uint16_t ReadTransport16(const AutoBuffer& packet, uint32_t relative, bool networkOrder, const char* function) {
    uint32_t position = 0;
    return TransportField(packet, relative, 2, position, function) ? packet.Get16bitField(position, networkOrder) : 0;
}

uint32_t ReadTransport32(const AutoBuffer& packet, uint32_t relative, bool networkOrder, const char* function) {
    uint32_t position = 0;
    return TransportField(packet, relative, 4, position, function) ? packet.Get32bitField(position, networkOrder) : 0;
}

// Takes the value as a host number and stores it in network order. If the field does not fit the
// packet, nothing is written and the caller is not told.
void WriteTransport16(AutoBuffer& packet, uint32_t relative, uint16_t value, const char* function) {
    uint32_t position = 0;
    if (TransportField(packet, relative, 2, position, function)) packet.Set16bitField(position, value, true);
}

void WriteTransport32(AutoBuffer& packet, uint32_t relative, uint32_t value, const char* function) {
    uint32_t position = 0;
    if (TransportField(packet, relative, 4, position, function)) packet.Set32bitField(position, value, true);
}

IpAddr_t ReadAddress(const AutoBuffer& packet, uint32_t v4Offset, uint32_t v6Offset, const char* function) {
    const uint8_t version = VersionOf(packet);
    if (version == 4 && packet.Size() >= kIpv4MinHeader) {
        // The conversion from network order is needed because address_v4 takes its integer in host
        // order; the IPv6 bytes below are already in the order that address_v6 expects.
        return IpAddr_t(boost::asio::ip::address_v4(packet.Get32bitField(v4Offset, true)));
    }
    if (version == 6 && packet.Size() >= kIpv6Header) {
        boost::asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), packet.Data() + v6Offset, bytes.size());
        return IpAddr_t(boost::asio::ip::address_v6(bytes));
    }
    if (version == 4 || version == 6) {
        TraceMalformed(packet, function, __LINE__);
    } else if (logging::TraceEnabled().load(std::memory_order_relaxed)) {
        // Called directly, so that the trace names the public accessor passed in and not this
        // helper.
        logging::TraceLog(eLogError, VEYRA_TRACE_FILE, __LINE__, function, "Invalid packet type");
    }
    return IpAddr_t();
}

// The layout follows the family of the address, not the version of the packet, so the two must
// match: an IPv4 source written into an IPv6 packet would land in bytes 12 to 15, in the middle of
// its source address. The transport checksum covers the addresses and has to be renewed
// afterwards.
void WriteAddress(AutoBuffer& packet, uint32_t v4Offset, uint32_t v6Offset, const IpAddr_t& address) {
    if (address.address.is_v4()) {
        packet.Set32bitField(v4Offset, address.address.to_v4().to_uint(), true);
    } else if (address.address.is_v6()) {
        const auto bytes = address.address.to_v6().to_bytes();
        packet.SetData(v6Offset, bytes.data(), static_cast<uint32_t>(bytes.size()));
    } else {
        VEYRA_TRACE(eLogError, "Attempt to set an IP address which is not V4 or V6");
    }
}

// Writes a byte at the v4 or v6 offset of the packet's version.
void WriteVersionedByte(AutoBuffer& packet, uint32_t v4Offset, uint32_t v6Offset, uint8_t value, const char* function) {
    const uint8_t version = VersionOf(packet);
    if (version == 4) {
        packet.Set8bitField(v4Offset, value);
    } else if (version == 6) {
        packet.Set8bitField(v6Offset, value);
    } else if (logging::TraceEnabled().load(std::memory_order_relaxed)) {
        logging::TraceLog(eLogError, VEYRA_TRACE_FILE, __LINE__, function, "Unrecognized protocol version %d", version);
    }
}
}  // namespace

uint8_t GetIpVersion(const AutoBuffer& packet) { return VersionOf(packet); }

uint8_t GetProtocol(const AutoBuffer& packet) {
    const uint8_t version = VersionOf(packet);
    if (version == 4) {
        // IPv4 names the protocol in its fixed header, so that header is enough; IPv6 needs the
        // walk along its extension headers below.
        if (packet.Size() >= kIpv4MinHeader) return packet.Get8bitField(9);
        TraceMalformed(packet, __func__, __LINE__);
        return kUnknownProtocol;
    }
    if (version == 6) {
        Transport transport;
        return LocateTransport(packet, transport, __func__) ? transport.protocol : kUnknownProtocol;
    }
    VEYRA_TRACE(eLogError, "Unrecognized IP version %d", version);
    return kUnknownProtocol;
}

const char* ProtoToString(uint32_t protocol) {
    switch (protocol) {
        case kProtoICMP:
            return "ICMP";
        case kProtoTCP:
            return "TCP";
        case kProtoUDP:
            return "UDP";
        default:
            return "UNKNOWN";
    }
}

// Returns where the TCP or UDP header starts, not the payload: 20 for IPv4 without options. 0
// means failure, as an IP header always comes first.
uint32_t GetDataOffset(const AutoBuffer& packet) {
    const uint8_t version = VersionOf(packet);
    if (version != 4 && version != 6) {
        VEYRA_TRACE(eLogError, "Unrecognized protocol version %d", version);
        return 0;
    }
    Transport transport;
    if (!LocateTransport(packet, transport, __func__)) return 0;
    if (version == 6 && transport.protocol != kProtoTCP && transport.protocol != kProtoUDP) {
        // Only traced: the offset of the unrecognised header is still returned.
        VEYRA_TRACE(eLogError, "IPv6 Next Header not recognized: %d", transport.protocol);
    }
    return transport.offset;
}

// IPv4 counts its own header and IPv6 leaves out its fixed one: a 60-byte packet gets 60 or 20.
// The field has 16 bits, so the buffer must not be larger than it can express.
void SetLengthToBufferSize(AutoBuffer& packet) {
    const uint8_t version = VersionOf(packet);
    if (version == 4) {
        packet.Set16bitField(2, static_cast<uint16_t>(packet.Size()), true);
    } else if (version == 6) {
        // Without this check the subtraction below would wrap around to a huge length.
        if (packet.Size() < kIpv6Header) {
            TraceMalformed(packet, __func__, __LINE__);
            return;
        }
        packet.Set16bitField(4, static_cast<uint16_t>(packet.Size() - kIpv6Header), true);
    } else {
        VEYRA_TRACE(eLogError, "Unrecognized protocol version %d", version);
    }
}

// These bytes hold the total length only in IPv4, and the version is not checked here.
uint16_t GetTotalLength(const AutoBuffer& packet) { return packet.HasRoom(2, 2) ? packet.Get16bitField(2, true) : 0; }

void SetProtocol(AutoBuffer& packet, uint8_t protocol) {
    // The byte that names the transport, the one GetProtocol reads: for IPv6 the next header of the
    // last extension header. A packet still being built has no chain to walk: its fixed header's.
    Transport transport;
    const bool v6Chain = VersionOf(packet) == 6 && FindTransport(packet, transport);
    // With one extension header directly after the fixed IPv6 header, the byte written is number
    // 40, the first of that extension, and not byte 6.
    WriteVersionedByte(packet, 9, v6Chain ? transport.protocolField : 6, protocol, __func__);
}

// Byte 8 is the IPv4 time to live and byte 7 the IPv6 hop limit. In IPv4 the header checksum
// covers it and must be renewed.
void SetTTL(AutoBuffer& packet, uint8_t ttl) { WriteVersionedByte(packet, 8, 7, ttl, __func__); }

// When a packet is being built this comes first, because the setters for protocol, TTL and length
// choose their offsets by the version.
void SetVersion(AutoBuffer& packet, uint8_t version) { packet.Set4bitField(0, true, version); }

// The field counts 32-bit words: 20 bytes are stored as 5. The length must be a multiple of 4,
// since a remainder is dropped.
void SetHeaderLength(AutoBuffer& packet, uint8_t lengthInBytes) {
    packet.Set4bitField(0, false, static_cast<uint8_t>(lengthInBytes / 4));
}

// The upper half of byte 6 holds the three IPv4 flag bits and the top bit of the fragment offset,
// so Don't Fragment is the value 4 here.
void SetFlags(AutoBuffer& packet, uint8_t flags) { packet.Set4bitField(6, true, flags); }

IpAddr_t GetSourceIp(const AutoBuffer& packet) { return ReadAddress(packet, 12, 8, __func__); }

IpAddr_t GetDestinationIp(const AutoBuffer& packet) { return ReadAddress(packet, 16, 24, __func__); }

void SetSourceIp(AutoBuffer& packet, const IpAddr_t& address) { WriteAddress(packet, 12, 8, address); }

void SetDestinationIp(AutoBuffer& packet, const IpAddr_t& address) { WriteAddress(packet, 16, 24, address); }

// The address is a host-order number: 0xC0A80001 becomes 192.168.0.1. Sixteen bytes hold the
// longest result; a smaller buffer gets a cut but terminated text.
void FormatIPv4(uint32_t address, char* buffer, std::size_t bufferSize) {
    if (buffer == nullptr || bufferSize == 0) return;
    std::snprintf(buffer, bufferSize, "%d.%d.%d.%d", static_cast<int>(address >> 24),
                  static_cast<int>((address >> 16) & 0xFF), static_cast<int>((address >> 8) & 0xFF),
                  static_cast<int>(address & 0xFF));
}

uint16_t GetDestinationPort(const AutoBuffer& packet, bool networkOrder) {
    Transport transport;
    if (!LocateTransport(packet, transport, __func__)) return 0;
    // Ports sit at these offsets in TCP and UDP; for another protocol such as ICMP the same bytes
    // mean something else.
    if (transport.protocol != kProtoTCP && transport.protocol != kProtoUDP) {
        VEYRA_TRACE(eLogError, "Unrecognized protocol %d", transport.protocol);
        return 0;
    }
    return ReadTransport16(packet, 2, networkOrder, __func__);
}

// Unlike GetDestinationPort, this does not check the protocol, so the caller must know it. With
// networkOrder true the bytes 01 BB give 443; with false they are taken as they lie in memory,
// which is 47873 on a little-endian machine.
uint16_t GetTcpDestinationPort(const AutoBuffer& packet, bool networkOrder) {
    return ReadTransport16(packet, 2, networkOrder, __func__);
}

uint16_t GetUdpDestinationPort(const AutoBuffer& packet, bool networkOrder) {
    return ReadTransport16(packet, 2, networkOrder, __func__);
}

uint16_t GetTcpSourcePort(const AutoBuffer& packet, bool networkOrder) {
    return ReadTransport16(packet, 0, networkOrder, __func__);
}

uint16_t GetUdpSourcePort(const AutoBuffer& packet, bool networkOrder) {
    return ReadTransport16(packet, 0, networkOrder, __func__);
}

void SetTcpSourcePort(AutoBuffer& packet, uint16_t port) { WriteTransport16(packet, 0, port, __func__); }

void SetTcpDestinationPort(AutoBuffer& packet, uint16_t port) { WriteTransport16(packet, 2, port, __func__); }

uint32_t GetTcpSequenceNumber(const AutoBuffer& packet, bool networkOrder) {
    return ReadTransport32(packet, 4, networkOrder, __func__);
}

void SetTcpSequenceNumber(AutoBuffer& packet, uint32_t sequence) { WriteTransport32(packet, 4, sequence, __func__); }

uint32_t GetTcpAckNumber(const AutoBuffer& packet, bool networkOrder) {
    return ReadTransport32(packet, 8, networkOrder, __func__);
}

void SetTcpAckNumber(AutoBuffer& packet, uint32_t ack) { WriteTransport32(packet, 8, ack, __func__); }

// The flags are byte 13 of the TCP header; SYN with ACK reads as 0x12. A result of 0 can also mean
// that the header was not found.
uint8_t GetTcpFlags(const AutoBuffer& packet) {
    uint32_t position = 0;
    return TransportField(packet, 13, 1, position, __func__) ? packet.Get8bitField(position) : 0;
}

void SetTcpFlags(AutoBuffer& packet, uint8_t flags) {
    uint32_t position = 0;
    if (TransportField(packet, 13, 1, position, __func__)) packet.Set8bitField(position, flags);
}

// Stored in words in the upper half of byte 12, so 20 bytes become 5; the lower half belongs to
// SetTcpReserved.
void SetTcpHeaderLength(AutoBuffer& packet, uint8_t lengthInBytes) {
    uint32_t position = 0;
    if (TransportField(packet, 12, 1, position, __func__)) {
        packet.Set4bitField(position, true, static_cast<uint8_t>(lengthInBytes / 4));
    }
}

void SetTcpReserved(AutoBuffer& packet, uint8_t reserved) {
    uint32_t position = 0;
    if (TransportField(packet, 12, 1, position, __func__)) packet.Set4bitField(position, false, reserved);
}

void SetTcpWindow(AutoBuffer& packet, uint16_t window) { WriteTransport16(packet, 14, window, __func__); }

void SetTcpUrgentPointer(AutoBuffer& packet, uint16_t urgentPointer) {
    WriteTransport16(packet, 18, urgentPointer, __func__);
}

// The UDP length includes the 8-byte header: a payload of 100 bytes is stored as 108. Payloads
// above 65527 do not fit the field.
void SetUdpLength(AutoBuffer& packet, uint16_t payloadLength) {
    WriteTransport16(packet, 4, static_cast<uint16_t>(payloadLength + kUdpHeader), __func__);
}

uint32_t GetTcpPayloadOffset(const AutoBuffer& packet) {
    uint32_t begin = 0;
    uint32_t end = 0;
    return LocateTcpHeader(packet, begin, end, __func__) ? end : 0;
}

// A segment without data is a success with an empty payload; false means that no TCP header could
// be located.
bool GetTcpPayload(const AutoBuffer& packet, AutoBuffer& payload) {
    const uint32_t offset = GetTcpPayloadOffset(packet);
    if (offset == 0) {
        payload.Clear();
        return false;
    }
    // The subtraction relies on LocateTcpHeader accepting only a header that ends within the
    // packet.
    payload.reset(packet.Size() - offset);
    if (!payload.Empty()) std::memcpy(payload.Data(), packet.Data() + offset, payload.Size());
    return true;
}

void TracePacket(const AutoBuffer& packet, const char* label) {
    // Tested first, so that a disabled trace costs almost nothing on the packet path.
    if (!logging::TraceEnabled().load(std::memory_order_relaxed) || VersionOf(packet) != 4) return;
    const char* text = label != nullptr ? label : "";
    // Every packet passes several of these points: each label has its own line budget.
    static logging::TraceRateLimit limits[32];
    std::size_t bucket = 0;
    // The label is hashed into one of 32 slots. "A" is 65 and falls into slot 1; "AB" is 65 * 31 +
    // 66 = 2081 and falls there too, so such labels share one budget.
    for (const char* c = text; *c != '\0'; ++c) bucket = bucket * 31 + static_cast<unsigned char>(*c);
    unsigned long long skipped = 0;
    if (!limits[bucket % 32].Admit(skipped)) return;
    if (skipped != 0) VEYRA_TRACE(logging::eLogDebug, "PacketTrace (%s): %llu lines held back", text, skipped);
    Transport transport;
    if (!LocateTransport(packet, transport, __func__)) return;
    if (transport.protocol == kProtoTCP) {
        uint32_t position = 0;
        // One check for the whole minimal header covers the three reads below: sequence number,
        // acknowledgement number and flags.
        if (!TransportField(packet, 0, kTcpMinHeader, position, __func__)) return;
        VEYRA_TRACE(logging::eLogDebug, "PacketTrace (%s): %08x-%08x-%04x", text,
                    packet.Get32bitField(position + 4, true), packet.Get32bitField(position + 8, true),
                    packet.Get8bitField(position + 13));
    } else if (transport.protocol == kProtoUDP) {
        // UDP has no sequence number, so the IPv4 identification in bytes 4 and 5 of the packet is
        // traced to tell packets apart.
        VEYRA_TRACE(logging::eLogDebug, "PacketTrace (%s): %04x", text, packet.Get16bitField(4, true));
    }
}

}  // namespace veyra::util::IP
