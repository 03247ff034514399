#pragma once
// Bounds-checked reads of the payloads that cloud events carry: every read says whether the field lies
// inside the buffer, so a short or absent buffer is never read past its end.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "util/buffer_us/AutoBuffer.h"

namespace veyra::detail {

class CloudEventPayload {
public:
    explicit CloudEventPayload(const util::AutoBuffer* buffer) noexcept
        : m_data(buffer ? buffer->Data() : nullptr), m_size(buffer ? buffer->Size() : 0) {}

    bool Present() const noexcept { return m_data != nullptr; }
    uint32_t Size() const noexcept { return m_size; }
    bool Holds(uint32_t offset, uint32_t width) const noexcept {
        return m_data != nullptr && offset <= m_size && width <= m_size - offset;
    }

    std::optional<uint8_t> Byte(uint32_t offset) const noexcept {
        if (!Holds(offset, 1)) return std::nullopt;
        return m_data[offset];
    }
    // A 32-bit field in network byte order.
    std::optional<uint32_t> NetworkU32(uint32_t offset) const noexcept {
        if (!Holds(offset, 4)) return std::nullopt;
        return (uint32_t{m_data[offset]} << 24) | (uint32_t{m_data[offset + 1]} << 16) |
               (uint32_t{m_data[offset + 2]} << 8) | uint32_t{m_data[offset + 3]};
    }
    // The text from the offset to its NUL, or to the end of the buffer when no NUL follows.
    std::optional<std::string> Text(uint32_t offset) const {
        if (!Holds(offset, 1)) return std::nullopt;
        const uint8_t* begin = m_data + offset;
        const uint32_t available = m_size - offset;
        const void* nul = std::memchr(begin, 0, available);
        const uint32_t length = nul ? static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - begin) : available;
        return std::string(reinterpret_cast<const char*>(begin), length);
    }

private:
    const uint8_t* m_data;
    uint32_t m_size;
};

}  // namespace veyra::detail
