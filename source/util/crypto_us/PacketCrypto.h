#pragma once
// Encryption of the tunnel's data-channel packets: identifier + payload under AES-CBC with a
// fresh random IV per packet. Output layout: IV, then the ciphertext.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>

#include "util/buffer_us/AutoBuffer.h"
#include "util/crypto_us/Cipher.h"

namespace veyra::util::crypto {

// packetId is written as it lies in memory (the caller passes network order).
[[nodiscard]] boost::system::error_code PerformPacketEncryption(const std::shared_ptr<Cipher>& cipher,
                                                                const uint8_t* key, const uint8_t* iv,
                                                                uint32_t packetId, const AutoBuffer& payload,
                                                                AutoBuffer& ciphertext);
// plainBlock receives identifier and payload.
[[nodiscard]] boost::system::error_code PerformPacketDecryption(const std::shared_ptr<Cipher>& cipher,
                                                                const uint8_t* key, const AutoBuffer& iv,
                                                                const AutoBuffer& ciphertext, AutoBuffer& plainBlock);
// packetId in host order.
[[nodiscard]] boost::system::error_code EncryptPacketData(const AutoBuffer& payload,
                                                          const std::shared_ptr<Cipher>& cipher, const uint8_t* key,
                                                          uint32_t packetId, AutoBuffer& encrypted);
[[nodiscard]] boost::system::error_code DecryptPacketData(const std::shared_ptr<Cipher>& cipher, const uint8_t* key,
                                                          const uint8_t* input, uint32_t inputLength,
                                                          AutoBuffer& plainBlock);

}  // namespace veyra::util::crypto
