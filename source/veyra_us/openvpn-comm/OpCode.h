#pragma once
// Opcodes of the tunnel's packets (top five bits of the first byte; the low three hold the key id).

#include <cstdint>

namespace veyra::openvpn {

enum OpCode : uint8_t {
    eSoftReset = 3,        // P_CONTROL_SOFT_RESET_V1
    eControl = 4,          // P_CONTROL_V1
    eAck = 5,              // P_ACK_V1
    eData = 6,             // P_DATA_V1
    eHardResetClient = 7,  // P_CONTROL_HARD_RESET_CLIENT_V2
    eHardResetServer = 8,  // P_CONTROL_HARD_RESET_SERVER_V2
};

// Prefix of a frame: 2 length bytes over TCP, none over UDP.
constexpr uint16_t kTcpPrefixLength = 2;
// Size of the receive buffer, and so the largest frame.
constexpr uint32_t kReadBufferSize = 65536;
// Largest TCP frame body that fits the receive buffer after its prefix.
constexpr uint32_t kMaxTcpFrameLength = kReadBufferSize - kTcpPrefixLength;
// Length of an HMAC-SHA1.
constexpr uint32_t kHmacLength = 20;
// Offset of the IV in a data packet (opcode byte and HMAC before it).
constexpr uint32_t kDataIvOffset = 1 + kHmacLength;
// The peer drops control packets that acknowledge more ids than this.
constexpr uint32_t kMaxAcksPerPacket = 8;

}  // namespace veyra::openvpn
