#pragma once
// The per-packet protection of the data channel with contexts keyed once per key generation:
// AES-128-CBC over packet id and IP packet under a fresh random IV, HMAC-SHA1 over IV and
// ciphertext. Sealing and opening write into buffers the caller owns and allocate nothing.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>

namespace veyra::openvpn {

class DataCrypto {
public:
    static constexpr uint32_t kIvSize = 16;
    static constexpr uint32_t kMacSize = 20;

    DataCrypto();
    ~DataCrypto();
    DataCrypto(const DataCrypto&) = delete;
    DataCrypto& operator=(const DataCrypto&) = delete;

    // Keys the contexts. encrypt false: data goes as packet id and IP packet in the clear (the
    // cipher is switched off); an empty HMAC key (length 0) gives an all-zero MAC.
    [[nodiscard]] boost::system::error_code SetKeys(bool encrypt, const uint8_t* outCipherKey,
                                                    const uint8_t* inCipherKey, uint32_t cipherKeyLength,
                                                    const uint8_t* outHmacKey, const uint8_t* inHmacKey,
                                                    uint32_t hmacKeyLength);
    bool Keyed() const;

    // Bytes Seal writes for an IP packet of ipLength bytes.
    uint32_t SealedSize(uint32_t ipLength) const;
    // Writes IV and ciphertext of packet id (big-endian) and IP packet at out.
    [[nodiscard]] boost::system::error_code Seal(uint32_t packetId, const uint8_t* ipPacket, uint32_t ipLength,
                                                 uint8_t* out, uint32_t capacity, uint32_t& produced);
    // Decrypts IV and ciphertext in place: the plain block (packet id, IP packet) ends up at
    // bytes + kIvSize and is plainLength bytes long. A bad length or padding is a decryption failure.
    [[nodiscard]] boost::system::error_code OpenInPlace(uint8_t* bytes, uint32_t length, uint32_t& plainLength);

    void OutgoingMac(const uint8_t* bytes, uint32_t length, uint8_t* mac) const;
    // Constant-time comparison of the incoming MAC of bytes with mac.
    bool IncomingMacMatches(const uint8_t* bytes, uint32_t length, const uint8_t* mac) const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace veyra::openvpn
