#pragma once
// Encryption of the tunnel's data-channel packets for one key generation: packet identifier and
// payload under AES-128-CBC with PKCS#7 padding and a fresh random IV per packet (output: IV, then
// the ciphertext), and the HMAC-SHA1 the tunnel puts over that output. The contexts are keyed
// once, when the keys are set; encrypting and decrypting write into buffers the caller owns and
// allocate nothing.

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "util/crypto_us/Cipher.h"

namespace veyra::util::crypto {

class PacketCrypto {
public:
    static constexpr uint32_t kIvSize = 16;
    static constexpr uint32_t kMacSize = 20;

    PacketCrypto();
    ~PacketCrypto();
    PacketCrypto(const PacketCrypto&) = delete;
    PacketCrypto& operator=(const PacketCrypto&) = delete;

    // Keys the contexts for the cipher description: only type 0 (AES-128-CBC, 16-byte keys) is
    // taken; another type is refused with 48 ("A Cipher has not been created"). A cipher that is
    // switched off (or none): data goes as packet identifier and payload in the clear. An empty
    // HMAC key (length 0) gives an all-zero MAC.
    [[nodiscard]] boost::system::error_code SetKeys(const std::shared_ptr<Cipher>& cipher, const uint8_t* outCipherKey,
                                                    const uint8_t* inCipherKey, const uint8_t* outHmacKey,
                                                    const uint8_t* inHmacKey, uint32_t hmacKeyLength);
    bool Keyed() const;

    // Bytes EncryptPacketData writes for a payload of n bytes: IV and ciphertext, the ciphertext
    // being 4 + n rounded up to the next multiple of 16 (a whole block more when 4 + n is one).
    uint32_t EncryptedSize(uint32_t payloadLength) const;

    // Writes IV (drawn at random) and the ciphertext of packet identifier (host order; stored
    // big-endian) and payload at out.
    [[nodiscard]] boost::system::error_code EncryptPacketData(uint32_t packetId, const uint8_t* payload,
                                                              uint32_t payloadLength, uint8_t* out, uint32_t capacity,
                                                              uint32_t& produced);
    // The ciphertext alone, under the given IV, at out. The identifier's 4 bytes are stored as they
    // lie in memory: the caller passes it in network order.
    [[nodiscard]] boost::system::error_code PerformPacketEncryption(const uint8_t* iv, uint32_t packetIdInMemory,
                                                                    const uint8_t* payload, uint32_t payloadLength,
                                                                    uint8_t* out, uint32_t capacity,
                                                                    uint32_t& produced);
    // Packets sealed together (a sending thread's batch): PreparePacketData lays a packet out where
    // it is to be sent, as EncryptPacketData would write it but with the plain block (packet
    // identifier, payload, padding) after the drawn IV, EncryptedSize(payloadLength) bytes in
    // produced; SealPrepared then encrypts such packets in place, their CBC chains side by side (a
    // block's cipher rounds wait for the block before it in its packet, never for another
    // packet's), which takes a fraction of the time of one packet after another. Each prepared
    // packet is sealed once. Without a cipher (switched off) the prepared packet is already what
    // goes out and sealing leaves it.
    [[nodiscard]] boost::system::error_code PreparePacketData(uint32_t packetId, const uint8_t* payload,
                                                              uint32_t payloadLength, uint8_t* out, uint32_t capacity,
                                                              uint32_t& produced);
    struct Prepared {
        uint8_t* data;    // where PreparePacketData wrote it
        uint32_t length;  // what it produced
    };
    [[nodiscard]] boost::system::error_code SealPrepared(const Prepared* packets, std::size_t count);
    // SealPrepared then goes through the cipher library's context, one packet after another (as
    // on a processor without AES instructions).
    void SealOneByOneForTest();

    // Decrypts IV and ciphertext in place: the first kIvSize bytes are the IV, the rest goes to
    // PerformPacketDecryption, so the plain block (packet identifier, payload) ends up at
    // bytes + kIvSize and is plainLength bytes long. An input shorter than the IV fails with 49
    // without a cipher call.
    [[nodiscard]] boost::system::error_code DecryptPacketData(uint8_t* bytes, uint32_t length, uint32_t& plainLength);
    // Decrypts the ciphertext in place under iv and checks its padding: plainLength bytes of plain
    // block stay at cipherText. A ciphertext that is no positive multiple of 16 bytes, or whose
    // padding is not valid (as a wrong key gives), fails with the cipher library's status.
    [[nodiscard]] boost::system::error_code PerformPacketDecryption(const uint8_t* iv, uint8_t* cipherText,
                                                                    uint32_t cipherLength, uint32_t& plainLength);

    // HMAC-SHA1 of bytes under the outgoing (incoming) HMAC key: kMacSize bytes at mac.
    void OutgoingMac(const uint8_t* bytes, uint32_t length, uint8_t* mac) const;
    void IncomingMac(const uint8_t* bytes, uint32_t length, uint8_t* mac) const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace veyra::util::crypto
