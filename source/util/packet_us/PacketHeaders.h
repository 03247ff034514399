#pragma once
// Reading and rewriting the headers of one raw IP packet held in an AutoBuffer (first byte = first
// byte of the IP header, size = packet length). Every read is tested against the buffer: a
// truncated packet, a header length or TCP data offset pointing past the end, or an IPv6 extension
// chain running off the end makes the function fail (0, 99, false or the empty address, traced)
// and leaves the packet unchanged. Nothing here allocates except GetTcpPayload.

#include <cstddef>
#include <cstdint>

#include "util/buffer_us/AutoBuffer.h"
#include "util/ip_us/IpAddr.h"

namespace veyra::util::IP {

constexpr uint8_t kProtoICMP = 1;
constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kProtoUDP = 17;
constexpr uint8_t kTcpOptionEnd = 0;
constexpr uint8_t kTcpOptionNop = 1;
constexpr uint8_t kTcpOptionSack = 5;
// What GetProtocol answers for a packet it cannot read.
constexpr uint8_t kUnknownProtocol = 99;

// The SACK blocks of one segment, edges in host order.
struct SackBlocks {
    uint8_t count = 0;
    struct Block {
        uint32_t left = 0;
        uint32_t right = 0;
    } blocks[4];
};

// Version, protocol, lengths.
uint8_t GetIpVersion(const AutoBuffer& packet);
// The transport protocol: IPv4 protocol, or the next header that ends the IPv6 extension chain.
uint8_t GetProtocol(const AutoBuffer& packet);
const char* ProtoToString(uint32_t protocol);
// Offset of the transport header: IPv4 header length, or 40 plus the IPv6 extension headers; 0
// when the packet cannot hold it.
uint32_t GetDataOffset(const AutoBuffer& packet);
void SetLengthToBufferSize(AutoBuffer& packet);
uint16_t GetTotalLength(const AutoBuffer& packet);
void SetProtocol(AutoBuffer& packet, uint8_t protocol);
void SetTTL(AutoBuffer& packet, uint8_t ttl);
void SetVersion(AutoBuffer& packet, uint8_t version);
void SetHeaderLength(AutoBuffer& packet, uint8_t lengthInBytes);
void SetFlags(AutoBuffer& packet, uint8_t flags);

// Addresses.
IpAddr_t GetSourceIp(const AutoBuffer& packet);
IpAddr_t GetDestinationIp(const AutoBuffer& packet);
void SetSourceIp(AutoBuffer& packet, const IpAddr_t& address);
void SetDestinationIp(AutoBuffer& packet, const IpAddr_t& address);
// "%d.%d.%d.%d" of a host-order address.
void FormatIPv4(uint32_t address, char* buffer, std::size_t bufferSize);

// Ports and TCP fields; reads give host order when networkOrder is set, writes store network order.
uint16_t GetDestinationPort(const AutoBuffer& packet, bool networkOrder);
uint16_t GetTcpDestinationPort(const AutoBuffer& packet, bool networkOrder);
uint16_t GetUdpDestinationPort(const AutoBuffer& packet, bool networkOrder);
uint16_t GetTcpSourcePort(const AutoBuffer& packet, bool networkOrder);
uint16_t GetUdpSourcePort(const AutoBuffer& packet, bool networkOrder);
void SetTcpSourcePort(AutoBuffer& packet, uint16_t port);
void SetTcpDestinationPort(AutoBuffer& packet, uint16_t port);
uint32_t GetTcpSequenceNumber(const AutoBuffer& packet, bool networkOrder);
void SetTcpSequenceNumber(AutoBuffer& packet, uint32_t sequence);
uint32_t GetTcpAckNumber(const AutoBuffer& packet, bool networkOrder);
void SetTcpAckNumber(AutoBuffer& packet, uint32_t ack);
uint8_t GetTcpFlags(const AutoBuffer& packet);
void SetTcpFlags(AutoBuffer& packet, uint8_t flags);
void SetTcpHeaderLength(AutoBuffer& packet, uint8_t lengthInBytes);
void SetTcpReserved(AutoBuffer& packet, uint8_t reserved);
void SetTcpWindow(AutoBuffer& packet, uint16_t window);
void SetTcpUrgentPointer(AutoBuffer& packet, uint16_t urgentPointer);
// Stores payloadLength + 8.
void SetUdpLength(AutoBuffer& packet, uint16_t payloadLength);
// Transport offset + TCP data offset x 4; 0 when that lies past the packet.
uint32_t GetTcpPayloadOffset(const AutoBuffer& packet);
// A copy of the TCP payload (empty for none); false, with payload emptied, for a bad packet.
bool GetTcpPayload(const AutoBuffer& packet, AutoBuffer& payload);

// Checksums; each returns false (packet unchanged) when the packet cannot be summed.
bool UpdateIpHeaderChecksum(AutoBuffer& packet);
bool CalcProtocolChecksum(AutoBuffer& packet);
bool UpdateTcpChecksum(AutoBuffer& packet);
bool UpdateUdpChecksum(AutoBuffer& packet);
bool UpdateChecksumAtOffset(AutoBuffer& packet, uint32_t checksumOffset);

// TCP options: offsets are from the start of the packet; 0 means none (or a malformed walk).
uint32_t GetNextOptionOffset(const AutoBuffer& packet, uint32_t currentOffset);
uint32_t FindTcpOption(const AutoBuffer& packet, uint8_t kind);
bool GetSack(const AutoBuffer& packet, SackBlocks& sack);
bool ReplaceSack(AutoBuffer& packet, const SackBlocks& sack);

// DEBUG line with the TCP sequence/ack/flags or the UDP packet's identification (IPv4 only).
void TracePacket(const AutoBuffer& packet, const char* label);

}  // namespace veyra::util::IP
