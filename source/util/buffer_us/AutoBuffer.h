#pragma once
// A run of bytes with a size: packets, command payloads, cipher inputs and outputs, records of
// fixed layout. It owns its bytes, or (borrowing constructor) is a read-only view of the caller's.
// Writes test their bounds and trace an overrun instead of writing. Reads are direct loads: the
// caller keeps offset plus width within the size.

#include <cstdint>
#include <cstring>
#include <string>

#include "util/buffer_us/ByteSwap.h"
#include "util/ip_us/IpAddr.h"

namespace veyra::util {

class AutoBuffer {
public:
    // Largest owned buffer: one less than 2 to the 30th.
    static constexpr uint32_t kMaxSize = 0x3fffffffu;
    // Size of the serialised IP address: kind byte plus room for sixteen address bytes.
    static constexpr uint32_t kSerializedIpAddrSize = 17;

    AutoBuffer() noexcept = default;
    explicit AutoBuffer(uint32_t size);
    AutoBuffer(const void* data, uint32_t length);
    // With borrow set, refers to the caller's bytes without copying and never frees them.
    AutoBuffer(const void* data, uint32_t length, bool borrow);
    AutoBuffer(const AutoBuffer& other);
    AutoBuffer(AutoBuffer&& other) noexcept;
    AutoBuffer& operator=(const AutoBuffer& other);
    AutoBuffer& operator=(AutoBuffer&& other) noexcept;
    ~AutoBuffer();

    uint8_t* Data() noexcept { return m_data; }
    const uint8_t* Data() const noexcept { return m_data; }
    uint32_t Size() const noexcept { return m_size; }
    bool Empty() const noexcept { return m_size == 0; }
    bool IsBorrowed() const noexcept { return m_borrowed; }

    // Replaces the contents with a copy of the bytes (the source may lie in this buffer).
    void reset(const void* data, uint32_t length);
    // Replaces the contents with size new bytes of undefined content.
    void reset(uint32_t size);
    void Clear() noexcept;
    // A copy of the C string including its terminating NUL; null gives an empty buffer.
    void SetString(const char* text);
    void swap(AutoBuffer& other) noexcept;
    // Moves the first n bytes to the destination (see the type's documentation in the tests).
    void SplitFront(uint32_t n, AutoBuffer& destination);
    // Appends length bytes. Returns false, traces and leaves the buffer as it was when the result
    // would exceed kMaxSize.
    bool Append(const void* data, uint32_t length);
    // Zeroes every byte in a way the compiler keeps.
    void Wipe() noexcept;

    // Reads: no bounds test.
    uint8_t Get8bitField(uint32_t offset) const noexcept { return m_data[offset]; }
    uint8_t Get4bitField(uint32_t offset, bool high) const noexcept {
        return high ? static_cast<uint8_t>(m_data[offset] >> 4) : static_cast<uint8_t>(m_data[offset] & 0x0F);
    }
    uint16_t Get16bitField(uint32_t offset, bool networkOrder) const noexcept {
        uint16_t v;
        std::memcpy(&v, m_data + offset, sizeof v);
        return networkOrder ? ByteSwap16(v) : v;
    }
    uint32_t Get32bitField(uint32_t offset, bool networkOrder) const noexcept {
        uint32_t v;
        std::memcpy(&v, m_data + offset, sizeof v);
        return networkOrder ? ByteSwap32(v) : v;
    }
    uint64_t Get64bitField(uint32_t offset, bool networkOrder) const noexcept {
        uint64_t v;
        std::memcpy(&v, m_data + offset, sizeof v);
        return networkOrder ? ByteSwap64(v) : v;
    }
    IP::IpAddr_t DeserializeIpAddr(uint32_t offset) const;
    // At most min(length, size) bytes; in text mode up to the first NUL.
    std::string ToString(uint32_t length, bool raw) const;
    std::string ToString() const;
    bool operator==(const AutoBuffer& other) const noexcept;

    // Writes: bounds tested; on an overrun nothing is written and a CRITICAL line is traced.
    void Set8bitField(uint32_t offset, uint8_t value) noexcept;
    void Set4bitField(uint32_t offset, bool high, uint8_t value) noexcept;
    void Set16bitField(uint32_t offset, uint16_t value, bool networkOrder) noexcept;
    void Set32bitField(uint32_t offset, uint32_t value, bool networkOrder) noexcept;
    void Set64bitField(uint32_t offset, uint64_t value, bool networkOrder) noexcept;
    void SetData(uint32_t offset, const void* source, uint32_t length) noexcept;
    void SerializeIpAddr(uint32_t offset, const IP::IpAddr_t& address) noexcept;

    // True when offset + width lies within the size (computed without overflow).
    bool HasRoom(uint32_t offset, uint32_t width) const noexcept {
        return offset <= m_size && width <= m_size - offset;
    }

private:
    // Allocates size bytes for this buffer's new contents, or none (traced) above the limit.
    static uint8_t* Allocate(uint32_t size, const char* function);
    void Release() noexcept;

    uint8_t* m_data = nullptr;
    uint32_t m_size = 0;
    bool m_borrowed = false;
};

}  // namespace veyra::util
