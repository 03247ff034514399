/*
 * Checks the byte layout of tunnel packets from both ends: PacketContainer builds a packet from
 * its fields, and ReadBuffer takes raw bytes and gives the fields back. Building also changes the
 * caller's state, since the acknowledgement queue is drained and the packet counter moves on. The
 * size tests fix the layout as numbers, one test feeds built packets to the reader, and the rest
 * give the reader malformed bytes or the wrong packet type and expect an error code.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "util/error_us/ApplicationCategory.h"
#include "veyra_us/openvpn-comm/PacketContainer.h"
#include "veyra_us/openvpn-comm/ReadBuffer.h"
#include "veyra_us/openvpn-comm/SharedKeys.h"

namespace veyra::openvpn {
namespace {

using util::AutoBuffer;
using util::MakeErrorCode;

// The 14 bytes are opcode 1, session id 8, acknowledgement count 1 and packet id 4. Over TCP a
// two-byte length comes first, making 16.
TEST(PacketContainerTest, FirstHardResetIs14BytesAnd16OverTcp) {
    for (uint16_t prefix : {uint16_t{0}, kTcpPrefixLength}) {
        std::deque<uint32_t> acks;
        uint32_t counter = 0;
        PacketContainer packet(prefix, eHardResetClient, 0, 0x1122334455667788ULL, acks, 0, counter, AutoBuffer(),
                               nullptr);
        ASSERT_FALSE(packet.Status());
        EXPECT_EQ(packet.UsedLength(), 14 + prefix);
        EXPECT_EQ(counter, 1u);
        // The opcode sits in the upper five bits; the low three hold the key id, which is 0 here.
        EXPECT_EQ(packet.Data()[prefix], eHardResetClient << 3);
        if (prefix) {
            // The big-endian length does not count its own two bytes, so it reads 14 and not 16.
            EXPECT_EQ((packet.Data()[0] << 8) | packet.Data()[1], 14);
        }
    }
}

// An acknowledgement of one id takes 1 + 8 + 1 + 4 + 8 = 22 bytes, the last eight being the echoed
// session id. With no ids that session id is left out too, giving 10. A control packet adds its
// own four-byte id before the payload, hence 26 + 5.
TEST(PacketContainerTest, SizesOfAckAndControlPackets) {
    uint32_t counter = 5;
    std::deque<uint32_t> one{7};
    PacketContainer ack(0, eAck, 0, 1, one, 2, counter, AutoBuffer(), nullptr);
    EXPECT_EQ(ack.UsedLength(), 22);
    EXPECT_TRUE(one.empty());
    EXPECT_EQ(counter, 5u);  // acknowledgements take no id
    std::deque<uint32_t> none;
    PacketContainer emptyAck(0, eAck, 0, 1, none, 2, counter, AutoBuffer(), nullptr);
    EXPECT_EQ(emptyAck.UsedLength(), 10);
    std::deque<uint32_t> again{9};
    const std::string payload = "hello";
    PacketContainer control(0, eControl, 0, 1, again, 2, counter, AutoBuffer(payload.data(), 5), nullptr);
    EXPECT_EQ(control.UsedLength(), 26 + 5);
    // The packet takes the counter's value before the increment: 5 goes on the wire and 6 is kept
    // for the next one.
    EXPECT_EQ(control.ControlPacketId(), 5u);
    EXPECT_EQ(counter, 6u);
}

// The error is kept in Status(), so a caller has to ask for it before using the packet.
TEST(PacketContainerTest, DataOpcodeIsRefusedByTheControlConstructor) {
    std::deque<uint32_t> acks{1};
    uint32_t counter = 0;
    PacketContainer packet(0, eData, 0, 1, acks, 2, counter, AutoBuffer(), nullptr);
    EXPECT_EQ(packet.Status(), MakeErrorCode(util::eInvalidParameter));
}

TEST(PacketContainerTest, AtMostEightAcknowledgementsPerPacket) {
    std::deque<uint32_t> acks;
    for (uint32_t i = 0; i < 11; ++i) acks.push_back(i);
    uint32_t counter = 0;
    PacketContainer ack(0, eAck, 0, 1, acks, 2, counter, AutoBuffer(), nullptr);
    // Opcode, session id and count make 10 bytes, eight ids 32 and the echoed session id 8, so 50
    // in all.
    EXPECT_EQ(ack.UsedLength(), 10 + 4 * 8 + 8);
    EXPECT_EQ(acks.size(), 3u);
    // Ids leave from the front: 0 to 7 were sent, and 8, 9 and 10 wait for the next packet.
    EXPECT_EQ(acks.front(), 8u);
}

// A received control packet: fields as the container writes them are read back.
TEST(ReadBufferTest, ReadsBackTheFieldsOfAControlPacket) {
    for (uint16_t prefix : {uint16_t{0}, kTcpPrefixLength}) {
        std::deque<uint32_t> acks{3, 4};
        uint32_t counter = 9;
        const std::string tls = "records";
        PacketContainer packet(prefix, eControl, 2, 0xAABBCCDDEEFF0011ULL, acks, 0x0102030405060708ULL, counter,
                               AutoBuffer(tls.data(), 7), nullptr);
        ReadBuffer buffer(prefix, 16);
        // Load takes the packet without its TCP length, so the prefix is skipped in both the
        // pointer and the size.
        ASSERT_FALSE(buffer.Load(packet.Data() + prefix, packet.UsedLength() - prefix));
        uint64_t session = 0;
        ASSERT_FALSE(buffer.GetSessionId(session));
        EXPECT_EQ(session, 0xAABBCCDDEEFF0011ULL);
        std::deque<uint32_t> ids;
        uint64_t echoed = 0;
        ASSERT_FALSE(buffer.GetAckIds(ids, echoed));
        EXPECT_EQ(ids, (std::deque<uint32_t>{3, 4}));
        EXPECT_EQ(echoed, 0x0102030405060708ULL);
        uint32_t id = 0;
        ASSERT_FALSE(buffer.GetControlPacketId(id));
        EXPECT_EQ(id, 9u);
        AutoBuffer payload;
        ASSERT_FALSE(buffer.GetControlPayload(payload));
        EXPECT_EQ(payload.ToString(payload.Size(), true), "records");
    }
}

// Packets shorter than their fields are refused, never read past their end.
TEST(ReadBufferTest, RefusesPacketsShorterThanTheirFields) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool sessionOk, acksOk, idOk, payloadOk;
    };
    const uint8_t c = eControl << 3;
    // The fields lie at fixed places: session id at 1, count at 9, ids from 10. With count 0 the
    // packet id is at 10 to 13, so 14 bytes suffice and the payload may be empty. A count of 0
    // still makes GetAckIds fail, as there is nothing to read. A count of 255 would need 1020
    // bytes of ids, far more than the packet has.
    std::vector<Case> cases = {
        {"opcode only", {c}, false, false, false, false},
        {"short session", {c, 1, 2, 3}, false, false, false, false},
        {"no count", {c, 1, 2, 3, 4, 5, 6, 7, 8}, true, false, false, false},
        {"count 2 without ids", {c, 1, 2, 3, 4, 5, 6, 7, 8, 2, 0, 0}, true, false, false, false},
        {"count 0 no id", {c, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0}, true, false, false, false},
        {"count 0 with id", {c, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 1}, true, false, true, true},
        {"count 255", {c, 1, 2, 3, 4, 5, 6, 7, 8, 255, 0, 0, 0, 1}, true, false, false, false},
    };
    for (const auto& test : cases) {
        ReadBuffer buffer(0, 16);
        // Load accepts even a one-byte packet; the length checks are made by each getter.
        ASSERT_FALSE(buffer.Load(test.bytes.data(), static_cast<uint32_t>(test.bytes.size()))) << test.name;
        uint64_t session;
        std::deque<uint32_t> ids;
        uint32_t id;
        AutoBuffer payload;
        EXPECT_EQ(!buffer.GetSessionId(session), test.sessionOk) << test.name;
        EXPECT_EQ(!buffer.GetAckIds(ids, session), test.acksOk) << test.name;
        EXPECT_EQ(!buffer.GetControlPacketId(id), test.idOk) << test.name;
        EXPECT_EQ(!buffer.GetControlPayload(payload), test.payloadOk) << test.name;
    }
}

// With the two-byte prefix the largest frame is 65534, which makes 65536 bytes together. A small
// length is still accepted after a large one.
TEST(ReadBufferTest, FrameLengthsOfZeroOrAboveTheBufferAreRefused) {
    ReadBuffer tcp(kTcpPrefixLength, 16);
    EXPECT_EQ(tcp.SetFrameLength(0), MakeErrorCode(util::eInvalidParameter));
    EXPECT_EQ(tcp.SetFrameLength(65535), MakeErrorCode(util::eInvalidParameter));
    EXPECT_FALSE(tcp.SetFrameLength(65534));
    EXPECT_EQ(tcp.ReceiveCapacity(), 65534u);
    EXPECT_FALSE(tcp.SetFrameLength(1));
}

TEST(ReadBufferTest, DataPacketFieldRulesAndMessageTypes) {
    auto keys = std::make_shared<SharedKeys>(std::make_shared<util::AES128Cipher>());
    // An opcode byte followed by 20 zero bytes, which cannot match a hash made with the keys.
    std::vector<uint8_t> data(21, 0);
    data[0] = eData << 3;
    ReadBuffer buffer(0, 16);
    ASSERT_FALSE(buffer.Load(data.data(), 21));
    EXPECT_EQ(buffer.VerifyHmac(*keys), MakeErrorCode(util::eInvalidHash));
    std::deque<uint32_t> ids;
    uint64_t session;
    // A data packet carries neither acknowledgements nor a session id, and the two getters report
    // this with different codes.
    EXPECT_EQ(buffer.GetAckIds(ids, session), MakeErrorCode(util::eIncorrectMessageType));
    EXPECT_EQ(buffer.GetSessionId(session), MakeErrorCode(util::eNotFound));
}

}  // namespace
}  // namespace veyra::openvpn
