/*
 * Checks AutoBuffer as a byte container: size limit, owned and borrowed storage, field access in
 * both byte orders, address serialization, splitting, appending and wiping. Refused operations are
 * judged two ways: the buffer must keep its state or come out empty, and where a TraceCapture is
 * in place, the trace lines it recorded are counted. Counting supplies contents in which a
 * misplaced byte shows, and Hex turns the stored bytes into text, so byte order is checked without
 * relying on the getters.
 */
#include <gtest/gtest.h>

#include "support/TraceCapture.h"
#include "util/buffer_us/AutoBuffer.h"

namespace veyra::util {
namespace {

// Byte i holds i, cut to eight bits; at the sizes used here (up to 20) every byte is different, so
// a shifted or overwritten one is noticed.
AutoBuffer Counting(uint32_t size) {
    AutoBuffer buffer(size);
    for (uint32_t i = 0; i < size; ++i) buffer.Data()[i] = static_cast<uint8_t>(i);
    return buffer;
}

// Two digits per byte, high half first, in memory order: the bytes 0a 01 give "0a01" on any
// machine.
std::string Hex(const AutoBuffer& buffer) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint32_t i = 0; i < buffer.Size(); ++i) {
        text.push_back(digits[buffer.Data()[i] >> 4]);
        text.push_back(digits[buffer.Data()[i] & 15]);
    }
    return text;
}

TEST(AutoBufferTest, AllocationLimit) {
    test::TraceCapture trace;
    AutoBuffer largest(AutoBuffer::kMaxSize);
    EXPECT_EQ(largest.Size(), 0x3fffffffu);
    EXPECT_NE(largest.Data(), nullptr);
    largest.Clear();
    AutoBuffer tooLarge(0x40000000u);
    EXPECT_EQ(tooLarge.Size(), 0u);
    EXPECT_EQ(tooLarge.Data(), nullptr);
    EXPECT_EQ(trace.Count("Bad allocation size: 0x40000000, defaulting to 0"), 1u);
    AutoBuffer zero(0u);
    EXPECT_TRUE(zero.Empty());
    zero.reset(0xFFFFFFFFu);
    EXPECT_TRUE(zero.Empty());
    EXPECT_EQ(trace.Count("Bad allocation size: 0xffffffff"), 1u);
    // Two lines in all: neither the largest allowed size nor a size of 0 may be reported.
    EXPECT_EQ(trace.Lines().size(), 2u);
}

TEST(AutoBufferTest, OwningCopyBorrowAndAssignment) {
    const char bytes[] = "hello";
    AutoBuffer copy(bytes, 5);
    EXPECT_NE(copy.Data(), reinterpret_cast<const uint8_t*>(bytes));
    EXPECT_FALSE(copy.IsBorrowed());
    AutoBuffer view(bytes, 5, true);
    EXPECT_EQ(view.Data(), reinterpret_cast<const uint8_t*>(bytes));
    EXPECT_TRUE(view.IsBorrowed());
    EXPECT_TRUE(view == copy);
    // A null pointer gives an empty view whatever length is claimed, so nothing can read five
    // bytes through it.
    AutoBuffer nullView(nullptr, 5, true);
    EXPECT_EQ(nullView.Size(), 0u);
    AutoBuffer assigned;
    assigned = view;
    EXPECT_FALSE(assigned.IsBorrowed());
    EXPECT_NE(assigned.Data(), view.Data());
    EXPECT_TRUE(assigned == view);
    const AutoBuffer& itself = assigned;
    // Self-assignment must keep the bytes; freeing the old storage before copying would lose them.
    assigned = itself;
    EXPECT_EQ(assigned.ToString(), "hello");
    // reset from the buffer's own bytes.
    assigned.reset(assigned.Data() + 1, 3);
    // Bytes 1 to 3 of "hello". The source lies in the storage being replaced, so it has to be
    // copied before that storage is released.
    EXPECT_EQ(assigned.ToString(), "ell");
    // reset on a borrowed view leaves the caller's bytes alone and owns the new ones.
    view.reset("xy", 2);
    EXPECT_FALSE(view.IsBorrowed());
    EXPECT_STREQ(bytes, "hello");
    EXPECT_TRUE(AutoBuffer() == AutoBuffer());
    EXPECT_FALSE(AutoBuffer("ab", 2) == AutoBuffer("ac", 2));
}

TEST(AutoBufferTest, FieldsWithAndWithoutNetworkOrder) {
    AutoBuffer buffer(16);
    buffer.Set32bitField(0, 0x0A000001u, true);
    EXPECT_EQ(Hex(AutoBuffer(buffer.Data(), 4)), "0a000001");
    EXPECT_EQ(buffer.Get32bitField(0, true), 0x0A000001u);
    buffer.Set32bitField(0, 0x0A000001u, false);
    // Without network order the value is stored as the machine holds it; the expected text is that
    // of a little-endian one, lowest byte first.
    EXPECT_EQ(Hex(AutoBuffer(buffer.Data(), 4)), "0100000a");
    EXPECT_EQ(buffer.Get32bitField(0, false), 0x0A000001u);
    buffer.Set16bitField(4, 0x1234, true);
    EXPECT_EQ(buffer.Get8bitField(4), 0x12);
    EXPECT_EQ(buffer.Get16bitField(4, true), 0x1234);
    EXPECT_EQ(buffer.Get16bitField(4, false), 0x3412);
    buffer.Set64bitField(8, 0x0102030405060708ull, true);
    EXPECT_EQ(Hex(AutoBuffer(buffer.Data() + 8, 8)), "0102030405060708");
    EXPECT_EQ(buffer.Get64bitField(8, true), 0x0102030405060708ull);
    EXPECT_EQ(buffer.Get64bitField(8, false), 0x0807060504030201ull);
    buffer.Set8bitField(6, 0xAB);
    // True selects the high half of the byte, and only the low four bits of the value count: 0x1F
    // puts F over the A of 0xAB and leaves the B.
    buffer.Set4bitField(6, true, 0x1F);
    EXPECT_EQ(buffer.Get8bitField(6), 0xFB);
    buffer.Set8bitField(6, 0xAB);
    buffer.Set4bitField(6, false, 0x1F);
    EXPECT_EQ(buffer.Get8bitField(6), 0xAF);
    EXPECT_EQ(buffer.Get4bitField(6, true), 0xA);
    EXPECT_EQ(buffer.Get4bitField(6, false), 0xF);
    EXPECT_EQ(ByteSwap16(0x1234), 0x3412);
    EXPECT_EQ(ByteSwap32(0x12345678u), 0x78563412u);
}

// The number in a report is how many bytes the write would pass the end: four bytes at offset 7 of
// 10 end at 11, so 1; one byte at offset 12 ends at 13, so 3. The far Set16 case uses an offset
// whose 32-bit sum with the width wraps to 1, which a plain comparison of that sum would let
// through.
TEST(AutoBufferTest, OverrunsWriteNothingAndReport) {
    struct Case {
        const char* name;
        void (*write)(AutoBuffer&);
        const char* line;
    };
    const Case cases[] = {
        {"Set32 at size-3", [](AutoBuffer& b) { b.Set32bitField(b.Size() - 3, 0xFFFFFFFFu, true); },
         "AutoBuffer overrun 1: bytes"},
        {"Set16 far", [](AutoBuffer& b) { b.Set16bitField(0xFFFFFFFFu, 1, true); }, "AutoBuffer overrun "},
        {"Set64 at size-7", [](AutoBuffer& b) { b.Set64bitField(b.Size() - 7, 1, false); }, "AutoBuffer overrun 1:"},
        {"Set8 at size", [](AutoBuffer& b) { b.Set8bitField(b.Size(), 1); }, "AutoBuffer overrun 1: bytes"},
        {"Set4 at size+2", [](AutoBuffer& b) { b.Set4bitField(b.Size() + 2, true, 1); }, "AutoBuffer overrun 3:"},
        {"SetData size-1 len 2", [](AutoBuffer& b) { b.SetData(b.Size() - 1, "ab", 2); }, "Buffer overrun 1: bytes"},
    };
    for (const auto& c : cases) {
        // One capture per case, so the count belongs to that case alone. It ends with the
        // iteration, before the capture below begins; a capture's destructor clears the sink, so
        // overlapping ones would lose lines.
        test::TraceCapture trace;
        AutoBuffer buffer = Counting(10);
        const AutoBuffer before = buffer;
        c.write(buffer);
        EXPECT_TRUE(buffer == before) << c.name;
        EXPECT_EQ(trace.Count(c.line), 1u) << c.name;
    }
    test::TraceCapture trace;
    AutoBuffer buffer = Counting(10);
    // The last offset that fits: 6 + 4 is exactly 10.
    buffer.Set32bitField(6, 0xFFFFFFFFu, true);
    EXPECT_EQ(buffer.Get32bitField(6, true), 0xFFFFFFFFu);
    buffer.SetData(10, "ab", 2);  // offset at the size: silently nothing
    buffer.SetData(0, nullptr, 2);
    EXPECT_TRUE(trace.Lines().empty());
}

TEST(AutoBufferTest, TraceLinesNameTheUnitsSource) {
    test::TraceCapture trace;
    AutoBuffer buffer = Counting(10);
    buffer.Set16bitField(9, 1, true);
    buffer.SetData(9, "ab", 2);
    AutoBuffer tooLarge(0x40000000u);
    const char byte = 'x';
    // The length is far more than the one byte behind the pointer, so the refusal has to come
    // before any byte is read.
    EXPECT_FALSE(buffer.Append(&byte, AutoBuffer::kMaxSize));
    const auto lines = trace.Lines();
    ASSERT_EQ(lines.size(), 4u);
    for (const auto& line : lines) EXPECT_NE(line.find(" (auto-buffer : "), std::string::npos) << line;
}

TEST(AutoBufferTest, SerializedIpAddresses) {
    AutoBuffer buffer = Counting(20);
    const IP::IpAddr_t v4(boost::asio::ip::make_address("10.0.0.1"));
    buffer.SerializeIpAddr(3, v4);
    // A leading 01 marks IPv4 (IPv6 writes 0 there), then the address follows with its last byte
    // first.
    EXPECT_EQ(Hex(AutoBuffer(buffer.Data() + 3, 5)), "010100000a");
    EXPECT_EQ(buffer.Get8bitField(8), 8);  // the other 12 bytes stay as they were
    EXPECT_TRUE(buffer.DeserializeIpAddr(3) == v4);
    EXPECT_EQ(buffer.DeserializeIpAddr(3).version, 4);

    const IP::IpAddr_t v6(boost::asio::ip::make_address("2001:db8::42:1"));
    buffer.SerializeIpAddr(3, v6);
    EXPECT_EQ(buffer.Get8bitField(3), 0);
    const IP::IpAddr_t back = buffer.DeserializeIpAddr(3);
    EXPECT_TRUE(back == v6);
    EXPECT_EQ(back.version, 6);

    test::TraceCapture trace;
    // The address field takes 17 bytes for either version, so 3 + 17 passes the end of 19 by one,
    // although IPv4 fills only five of them.
    AutoBuffer small = Counting(19);
    const AutoBuffer before = small;
    small.SerializeIpAddr(3, v4);
    EXPECT_TRUE(small == before);
    EXPECT_EQ(trace.Count("AutoBuffer overrun 1: bytes"), 1u);
}

TEST(AutoBufferTest, SplitFront) {
    AutoBuffer buffer = Counting(10);
    AutoBuffer front("old", 3);
    buffer.SplitFront(3, front);
    EXPECT_EQ(Hex(front), "000102");
    EXPECT_EQ(Hex(buffer), "03040506070809");
    const uint8_t* data = buffer.Data();
    // A count beyond the size takes all that is left, here seven bytes.
    buffer.SplitFront(100, front);
    EXPECT_EQ(front.Data(), data);  // handed over without a copy
    EXPECT_EQ(front.Size(), 7u);
    EXPECT_TRUE(buffer.Empty());
    front.SplitFront(0, buffer);
    EXPECT_TRUE(buffer.Empty());
    EXPECT_EQ(front.Size(), 7u);
    // The destination starts with content to show that a split of 0 bytes empties it instead of
    // leaving it alone.
    AutoBuffer dest("x", 1);
    front.SplitFront(0, dest);
    EXPECT_TRUE(dest.Empty());
}

TEST(AutoBufferTest, TextSetStringAndAppend) {
    const AutoBuffer bytes("ab\0c", 4);
    // False stops the text at the first zero byte; true keeps zeros up to the given length.
    EXPECT_EQ(bytes.ToString(4, false), "ab");
    EXPECT_EQ(bytes.ToString(4, true), std::string("ab\0c", 4));
    EXPECT_EQ(bytes.ToString(1, true), "a");
    EXPECT_EQ(bytes.ToString(), "ab");
    AutoBuffer text;
    text.SetString("abc");
    // The terminating zero is stored and counted.
    EXPECT_EQ(text.Size(), 4u);
    EXPECT_EQ(text.Get8bitField(3), 0);
    text.SetString(nullptr);
    EXPECT_TRUE(text.Empty());

    AutoBuffer buffer("ab", 2);
    EXPECT_TRUE(buffer.Append("cde", 3));
    EXPECT_EQ(buffer.ToString(), "abcde");
    // Growing may move the storage, so the source bytes must still be readable when they are
    // copied.
    EXPECT_TRUE(buffer.Append(buffer.Data(), 2));  // from its own bytes
    EXPECT_EQ(buffer.ToString(), "abcdeab");
}

TEST(AutoBufferTest, AppendPastTheLimitFailsAndKeepsTheBuffer) {
    test::TraceCapture trace;
    AutoBuffer buffer("ab", 2);
    const char byte = 'x';
    // 2 + 0x3ffffffe is 0x40000000, one past the limit.
    EXPECT_FALSE(buffer.Append(&byte, AutoBuffer::kMaxSize - 1));
    EXPECT_EQ(buffer.ToString(), "ab");
    EXPECT_EQ(trace.Count("Bad allocation size: 0x40000000, defaulting to 0"), 1u);
    // In 32 bits 2 + 0xffffffff wraps to 1, which would look like a small valid size.
    EXPECT_FALSE(buffer.Append(&byte, 0xFFFFFFFFu));
    EXPECT_EQ(buffer.ToString(), "ab");
}

TEST(AutoBufferTest, SwapAndWipe) {
    AutoBuffer a("abc", 3);
    const char bytes[] = "xy";
    AutoBuffer b(bytes, 2, true);
    a.swap(b);
    EXPECT_EQ(a.Data(), reinterpret_cast<const uint8_t*>(bytes));
    EXPECT_TRUE(a.IsBorrowed());  // ownership travels with the bytes
    EXPECT_FALSE(b.IsBorrowed());
    EXPECT_EQ(b.ToString(3, true), "abc");
    b.Wipe();
    // Wiping zeroes the bytes but keeps the size; on an empty buffer it must simply do nothing.
    EXPECT_EQ(Hex(b), "000000");
    AutoBuffer().Wipe();
}

}  // namespace
}  // namespace veyra::util
