#pragma once
// Byte reversal of 16-, 32- and 64-bit values, used for network-order fields.

#include <cstdint>

namespace veyra::util {

constexpr uint16_t ByteSwap16(uint16_t value) noexcept { return __builtin_bswap16(value); }
constexpr uint32_t ByteSwap32(uint32_t value) noexcept { return __builtin_bswap32(value); }
constexpr uint64_t ByteSwap64(uint64_t value) noexcept { return __builtin_bswap64(value); }

}  // namespace veyra::util
