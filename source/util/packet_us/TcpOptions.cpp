// Walking TCP options and reading or replacing the SACK blocks.
#include "logging/TraceLog.h"
#include "util/packet_us/PacketHeaders.h"
#include "util/packet_us/PacketLayout.h"

namespace veyra::util::IP {

using veyra::logging::eLogError;
using veyra::logging::eLogInfo;
using veyra::logging::eLogWarning;
using namespace detail;

// Works as a stateless iterator: 0 asks for the first option, and an offset returned earlier asks
// for the one after it. The packet's headers are located again on each call. The result 0 ends the
// walk, whether the options ran out or were malformed.
uint32_t GetNextOptionOffset(const AutoBuffer& packet, uint32_t currentOffset) {
    Transport transport;
    if (!LocateTransport(packet, transport, __func__)) return 0;
    if (!packet.HasRoom(transport.offset, kTcpMinHeader)) {
        TraceMalformed(packet, __func__, __LINE__);
        return 0;
    }
    const uint32_t dataOffset = packet.Get4bitField(transport.offset + 12, true);
    if (dataOffset <= 4) {
        VEYRA_TRACE(eLogError, "Invalid TCP packet");
        return 0;
    }
    const uint32_t optionsBegin = transport.offset + kTcpMinHeader;
    const uint32_t end = transport.offset + dataOffset * 4;
    if (end > packet.Size()) {
        TraceMalformed(packet, __func__, __LINE__);
        return 0;
    }
    // A data offset of 5 means a bare 20-byte header; optionsBegin would then equal end and point
    // at the payload.
    if (currentOffset == 0) return dataOffset == 5 ? 0 : optionsBegin;
    if (currentOffset < optionsBegin || currentOffset >= end) {
        VEYRA_TRACE(eLogWarning, "Invalid TCP option offset");
        return 0;
    }
    const uint8_t kind = packet.Get8bitField(currentOffset);
    if (kind == kTcpOptionEnd) return 0;
    uint32_t next = currentOffset + 1;
    // NOP is a single byte without a length. With options at 40 to 52, NOPs at 40 and 41 lead to a
    // SACK at 42; its length 10 gives 52, which is end, so the walk stops.
    if (kind != kTcpOptionNop) {
        // The length byte must lie within the header and cover at least kind and length.
        const uint32_t length = currentOffset + 1 < end ? packet.Get8bitField(currentOffset + 1) : 0;
        // A length of 0 would return the same offset again and the walk would not finish.
        if (length < 2) {
            VEYRA_TRACE(eLogWarning, "Invalid TCP option length %u", length);
            return 0;
        }
        next = currentOffset + length;
    }
    // Only the start of the next option is checked here, so whoever uses an option's body must
    // check that it fits.
    return next < end ? next : 0;
}

uint32_t FindTcpOption(const AutoBuffer& packet, uint8_t kind) {
    // Each step advances by at least one byte, so the walk ends within the 40 option bytes.
    for (uint32_t offset = GetNextOptionOffset(packet, 0); offset != 0; offset = GetNextOptionOffset(packet, offset)) {
        if (packet.Get8bitField(offset) == kind) return offset;
    }
    return 0;
}

namespace {
// The SACK option's offset, its length byte and the end of the TCP header.
bool LocateSack(const AutoBuffer& packet, uint32_t& offset, uint8_t& length, uint32_t& end, const char* function) {
    offset = FindTcpOption(packet, kTcpOptionSack);
    if (offset == 0) return false;
    uint32_t begin = 0;
    // The kind may sit in the last header byte, in which case the length byte would fall outside
    // the header.
    if (!LocateTcpHeader(packet, begin, end, function) || offset + 1 >= end) return false;
    length = packet.Get8bitField(offset + 1);
    return true;
}

// The whole option must lie inside the TCP header before its blocks are touched.
bool SackFits(const AutoBuffer& packet, uint32_t offset, uint8_t length, uint32_t end, const char* function) {
    if (offset + length <= end) return true;
    TraceMalformed(packet, function, __LINE__);
    return false;
}
}  // namespace

bool GetSack(const AutoBuffer& packet, SackBlocks& sack) {
    uint32_t offset = 0;
    uint8_t length = 0;
    uint32_t end = 0;
    if (!LocateSack(packet, offset, length, end, __func__)) return false;
    // Lengths 0 and 1 wrap to 254 and 255, which the test for a multiple of 8 refuses. A length of
    // 18 gives n = 16 and two blocks.
    const uint8_t n = static_cast<uint8_t>(length - 2);
    const uint8_t count = n / 8;
    if (n == 0) return false;
    if (n % 8 != 0 || count < 1 || count > 4) {
        VEYRA_TRACE(eLogInfo, "Invalid SACK option block count");
        return false;
    }
    if (!SackFits(packet, offset, length, end, __func__)) return false;
    // sack is written only after all checks have passed; blocks beyond count keep their former
    // contents.
    sack.count = count;
    for (uint32_t i = 0; i < count; ++i) {
        sack.blocks[i].left = packet.Get32bitField(offset + 2 + 8 * i, true);
        sack.blocks[i].right = packet.Get32bitField(offset + 6 + 8 * i, true);
    }
    return true;
}

// Overwrites the edges in place, so the new count must match the option's size: two blocks need a
// length byte of 18. UpdateTcpChecksum is not called here, although the TCP checksum covers these
// bytes.
bool ReplaceSack(AutoBuffer& packet, const SackBlocks& sack) {
    uint32_t offset = 0;
    uint8_t length = 0;
    uint32_t end = 0;
    // The count is tested first, which keeps the loop below within the four blocks.
    if (sack.count > 4 || !LocateSack(packet, offset, length, end, __func__) || length != sack.count * 8 + 2) {
        VEYRA_TRACE(eLogError, "Mismatch SACK block count");
        return false;
    }
    if (!SackFits(packet, offset, length, end, __func__)) return false;
    for (uint32_t i = 0; i < sack.count; ++i) {
        packet.Set32bitField(offset + 2 + 8 * i, sack.blocks[i].left, true);
        packet.Set32bitField(offset + 6 + 8 * i, sack.blocks[i].right, true);
    }
    return true;
}

}  // namespace veyra::util::IP
