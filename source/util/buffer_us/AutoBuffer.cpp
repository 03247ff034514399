/*
 * Holds a run of bytes that it either owns on the heap or borrows from a caller, and reads and
 * writes fixed-width fields, strings and IP addresses at byte offsets in it. The pointer, size and
 * borrowed flag change together, and the size is 0 whenever the pointer is null. Methods that
 * replace the contents build the new block first and call Release afterwards, so the source may
 * overlap the old bytes. The field setters never grow the buffer: a write that does not fit is
 * dropped whole, so the size must be set beforehand.
 */
#include "util/buffer_us/AutoBuffer.h"

#include <algorithm>
#include <utility>

#include "logging/TraceLog.h"
#include "util/crypto_us/Random.h"

namespace veyra::util {

using veyra::logging::eLogAlert;
using veyra::logging::eLogCritical;

namespace {
// The caller passes its own __LINE__, since taken here it would always name this helper. The count
// is how far the write would pass the end: two bytes at offset 9 of a 10-byte buffer give 9 + 2 -
// 10 = 1.
void ReportOverrun(const char* function, int line, uint64_t bytes) {
    if (logging::TraceEnabled().load(std::memory_order_relaxed)) {
        logging::TraceLog(eLogCritical, VEYRA_TRACE_FILE, line, function, "AutoBuffer overrun %d: bytes",
                          static_cast<int>(bytes));
    }
}
}  // namespace

// Returns null for size 0 and for sizes above kMaxSize, so callers derive their size from the
// pointer. The bytes are left uninitialised.
uint8_t* AutoBuffer::Allocate(uint32_t size, const char* function) {
    if (size == 0) return nullptr;
    if (size > kMaxSize) {
        if (logging::TraceEnabled().load(std::memory_order_relaxed)) {
            logging::TraceLog(eLogAlert, VEYRA_TRACE_FILE, __LINE__, function,
                              "Bad allocation size: 0x%x, defaulting to 0", size);
        }
        return nullptr;
    }
    return new uint8_t[size];
}

// Borrowed bytes are only forgotten, not freed. Resetting the flag matters because the callers
// store an owned block next.
void AutoBuffer::Release() noexcept {
    if (!m_borrowed && m_data != nullptr && m_size != 0) delete[] m_data;
    m_data = nullptr;
    m_size = 0;
    m_borrowed = false;
}

AutoBuffer::AutoBuffer(uint32_t size) : m_data(Allocate(size, "AutoBuffer")) { m_size = m_data ? size : 0; }

AutoBuffer::AutoBuffer(const void* data, uint32_t length) { reset(data, length); }

AutoBuffer::AutoBuffer(const void* data, uint32_t length, bool borrow) {
    if (borrow) {
        // No copy is made, so the caller's bytes must outlive this use of them, and the setters
        // and Wipe change them in place. A later reset or Append switches to an owned block.
        m_data = static_cast<uint8_t*>(const_cast<void*>(data));
        m_size = data != nullptr ? length : 0;
        m_borrowed = true;
    } else {
        reset(data, length);
    }
}

// A copy owns its bytes even when the other buffer only borrows them.
AutoBuffer::AutoBuffer(const AutoBuffer& other) { reset(other.m_data, other.m_size); }

AutoBuffer::AutoBuffer(AutoBuffer&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)),
      m_size(std::exchange(other.m_size, 0)),
      m_borrowed(std::exchange(other.m_borrowed, false)) {}

AutoBuffer& AutoBuffer::operator=(const AutoBuffer& other) {
    if (this != &other) reset(other.m_data, other.m_size);
    return *this;
}

AutoBuffer& AutoBuffer::operator=(AutoBuffer&& other) noexcept {
    // Without this check, a self-move would release the bytes before taking them over.
    if (this != &other) {
        Release();
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_borrowed = std::exchange(other.m_borrowed, false);
    }
    return *this;
}

AutoBuffer::~AutoBuffer() { Release(); }

void AutoBuffer::reset(const void* data, uint32_t length) {
    // Copy before the old bytes go: the source may lie in this buffer.
    uint8_t* fresh = (data != nullptr) ? Allocate(length, "reset") : nullptr;
    if (fresh != nullptr) std::memcpy(fresh, data, length);
    Release();
    m_data = fresh;
    m_size = fresh ? length : 0;
}

// The old contents are not carried over. If the allocation throws, they are still intact, because
// Release comes after it.
void AutoBuffer::reset(uint32_t size) {
    uint8_t* fresh = Allocate(size, "reset");
    Release();
    m_data = fresh;
    m_size = fresh ? size : 0;
}

void AutoBuffer::Clear() noexcept { Release(); }

void AutoBuffer::SetString(const char* text) {
    if (text == nullptr) {
        Clear();
        return;
    }
    // The terminating zero is stored too, so "abc" takes 4 bytes and an empty string takes 1.
    reset(text, static_cast<uint32_t>(std::strlen(text) + 1));
}

void AutoBuffer::swap(AutoBuffer& other) noexcept {
    // Ownership travels with the bytes, so borrowed bytes are never freed and owned ones never lost.
    std::swap(m_data, other.m_data);
    std::swap(m_size, other.m_size);
    std::swap(m_borrowed, other.m_borrowed);
}

// Moves the first n bytes to the destination and keeps the rest. With 10 bytes, n = 4 leaves 6
// here, while n = 10 or more hands over the whole block without copying and leaves this buffer
// empty.
void AutoBuffer::SplitFront(uint32_t n, AutoBuffer& destination) {
    if (&destination == this) return;
    const uint32_t m = std::min(n, m_size);
    if (m == 0) {
        destination.Clear();
    } else if (n < m_size) {
        destination.reset(m_data, m);
        // The destination must have its copy by now, as this call frees or forgets the block
        // holding the front bytes.
        reset(m_data + m, m_size - m);
    } else {
        destination.Release();
        destination.swap(*this);
    }
}

bool AutoBuffer::Append(const void* data, uint32_t length) {
    if (data == nullptr || length == 0) return true;
    // Subtracting from the limit avoids the 32-bit wrap that m_size + length could suffer. On
    // refusal the contents stay unchanged.
    if (length > kMaxSize - std::min(m_size, kMaxSize)) {
        if (logging::TraceEnabled().load(std::memory_order_relaxed)) {
            logging::TraceLog(eLogAlert, VEYRA_TRACE_FILE, __LINE__, "reset",
                              "Bad allocation size: 0x%x, defaulting to 0",
                              static_cast<uint32_t>(uint64_t{m_size} + length));
        }
        return false;
    }
    const uint32_t total = m_size + length;
    uint8_t* fresh = Allocate(total, "reset");
    if (m_size != 0) std::memcpy(fresh, m_data, m_size);
    std::memcpy(fresh + m_size, data, length);
    // Released only after both copies, since data may point into this buffer.
    Release();
    m_data = fresh;
    m_size = total;
    return true;
}

// The size and ownership stay as they are. Release does not clear bytes, so wiping has to come
// before anything that frees them.
void AutoBuffer::Wipe() noexcept {
    if (m_data != nullptr && m_size != 0) crypto::SecureZero(m_data, static_cast<int>(m_size));
}

IP::IpAddr_t AutoBuffer::DeserializeIpAddr(uint32_t offset) const {
    // The tag byte matches SerializeIpAddr: nonzero means a four-byte v4 address follows, zero a
    // 16-byte v6 one.
    if (m_data[offset] != 0) {
        return IP::IpAddr_t(boost::asio::ip::address_v4(Get32bitField(offset + 1, false)));
    }
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), m_data + offset + 1, bytes.size());
    return IP::IpAddr_t(boost::asio::ip::address_v6(bytes));
}

std::string AutoBuffer::ToString(uint32_t length, bool raw) const {
    const uint32_t n = std::min(length, m_size);
    if (n == 0) return {};
    const char* text = reinterpret_cast<const char*>(m_data);
    // Raw keeps embedded zeros; otherwise the text ends at the first zero, or at n if there is
    // none.
    return raw ? std::string(text, n) : std::string(text, strnlen(text, n));
}

std::string AutoBuffer::ToString() const { return ToString(m_size, false); }

bool AutoBuffer::operator==(const AutoBuffer& other) const noexcept {
    // The size test keeps null pointers away from memcmp when both are empty.
    return m_size == other.m_size && (m_size == 0 || std::memcmp(m_data, other.m_data, m_size) == 0);
}

void AutoBuffer::Set8bitField(uint32_t offset, uint8_t value) noexcept {
    if (offset >= m_size) {
        ReportOverrun("Set8bitField", __LINE__, uint64_t{offset} - m_size + 1);
        return;
    }
    m_data[offset] = value;
}

void AutoBuffer::Set4bitField(uint32_t offset, bool high, uint8_t value) noexcept {
    if (offset >= m_size) {
        ReportOverrun("Set4bitField", __LINE__, uint64_t{offset} - m_size + 1);
        return;
    }
    uint8_t& byte = m_data[offset];
    // The other half of the byte is kept. Writing 5 into 0xAB gives 0x5B for the high half and
    // 0xA5 for the low half.
    byte = high ? static_cast<uint8_t>((byte & 0x0F) | (value << 4))
                : static_cast<uint8_t>((byte & 0xF0) | (value & 0x0F));
}

void AutoBuffer::Set16bitField(uint32_t offset, uint16_t value, bool networkOrder) noexcept {
    if (!HasRoom(offset, 2)) {
        ReportOverrun("Set16bitField", __LINE__, uint64_t{offset} + 2 - m_size);
        return;
    }
    if (networkOrder) value = ByteSwap16(value);
    // memcpy is used because the offset need not be aligned for the type.
    std::memcpy(m_data + offset, &value, sizeof value);
}

void AutoBuffer::Set32bitField(uint32_t offset, uint32_t value, bool networkOrder) noexcept {
    if (!HasRoom(offset, 4)) {
        ReportOverrun("Set32bitField", __LINE__, uint64_t{offset} + 4 - m_size);
        return;
    }
    if (networkOrder) value = ByteSwap32(value);
    std::memcpy(m_data + offset, &value, sizeof value);
}

void AutoBuffer::Set64bitField(uint32_t offset, uint64_t value, bool networkOrder) noexcept {
    if (!HasRoom(offset, 8)) {
        ReportOverrun("Set64bitField", __LINE__, uint64_t{offset} + 8 - m_size);
        return;
    }
    if (networkOrder) value = ByteSwap64(value);
    std::memcpy(m_data + offset, &value, sizeof value);
}

void AutoBuffer::SetData(uint32_t offset, const void* source, uint32_t length) noexcept {
    // A start at or past the end is ignored without a trace; only a write that begins inside and
    // runs over is reported.
    if (source == nullptr || length == 0 || offset >= m_size) return;
    if (!HasRoom(offset, length)) {
        if (logging::TraceEnabled().load(std::memory_order_relaxed)) {
            logging::TraceLog(eLogCritical, VEYRA_TRACE_FILE, __LINE__, "SetData", "Buffer overrun %i: bytes",
                              static_cast<int>(uint64_t{offset} + length - m_size));
        }
        return;
    }
    // memmove allows the source to overlap this buffer.
    std::memmove(m_data + offset, source, length);
}

void AutoBuffer::SerializeIpAddr(uint32_t offset, const IP::IpAddr_t& address) noexcept {
    // The full serialized size is required for v4 too, although v4 fills only the tag and four
    // bytes and leaves those after them untouched.
    if (!HasRoom(offset, kSerializedIpAddrSize)) {
        ReportOverrun("SerializeIpAddr", __LINE__, uint64_t{offset} + kSerializedIpAddrSize - m_size);
        return;
    }
    if (address.address.is_v4()) {
        m_data[offset] = 1;
        // Stored without the network-order swap, which DeserializeIpAddr mirrors by also passing
        // false.
        Set32bitField(offset + 1, address.address.to_v4().to_uint(), false);
    } else {
        m_data[offset] = 0;
        const auto bytes = address.address.to_v6().to_bytes();
        for (std::size_t i = 0; i < bytes.size(); ++i) m_data[offset + 1 + i] = bytes[i];
    }
}

}  // namespace veyra::util
