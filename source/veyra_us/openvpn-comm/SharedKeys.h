#pragma once
// One generation of a tunnel's data-channel keys: the agent's key-method-2 message, the keys
// derived from the server's answer with the OpenVPN pseudo-random function, and the protection
// of data packets (HMAC-SHA1 over IV and ciphertext, AES-128-CBC over packet id and IP packet).

#include <array>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "util/buffer_us/AutoBuffer.h"
#include "util/crypto_us/Cipher.h"
#include "util/crypto_us/PacketCrypto.h"

namespace veyra::openvpn {

// Default of the setting keyExchangeCredential: user name and password of the key exchange.
inline constexpr const char* kDefaultKeyExchangeCredential = "tamrivex";

// The server's key-method-2 message is at least this long (header, two randoms, options length).
constexpr uint32_t kServerKeyMessageMinimum = 71;

class SharedKeys {
public:
    explicit SharedKeys(std::shared_ptr<util::Cipher> cipher);
    ~SharedKeys();
    SharedKeys(const SharedKeys&) = delete;
    SharedKeys& operator=(const SharedKeys&) = delete;

    // Writes the agent's key-method-2 message; tunMtu receives the tun MTU it announces.
    void BuildKeyMethod2Message(util::AutoBuffer& message, bool overTcp, uint16_t& tunMtu,
                                const std::string& credential = kDefaultKeyExchangeCredential) const;
    std::string BuildOptionsString(bool overTcp, uint16_t& tunMtu) const;

    // Derives the keys from the server's key-method-2 message. A message shorter than its fixed
    // fields or than its announced options text is refused with error 19 before it is read.
    [[nodiscard]] boost::system::error_code PopulateKeys(const util::AutoBuffer& serverMessage, uint64_t ownSessionId,
                                                         uint64_t serverSessionId);
    [[nodiscard]] static boost::system::error_code PseudoRandom(const uint8_t* secret, const uint8_t* clientRandom,
                                                                const uint8_t* serverRandom, const std::string& label,
                                                                const uint64_t* ownSessionId,
                                                                const uint64_t* serverSessionId,
                                                                util::AutoBuffer& output);

    // The data packets under these keys, written where the caller's frame holds them, so that no
    // packet allocates. ComputeHmac (outgoing key) and ComputeIncomingHmac write the 20-byte
    // HMAC-SHA1 of bytes at mac; all zeros for no bytes or before the keys are derived.
    void ComputeHmac(const uint8_t* bytes, uint32_t length, uint8_t* mac) const;
    void ComputeIncomingHmac(const uint8_t* bytes, uint32_t length, uint8_t* mac) const;
    // Bytes EncryptDataPacket writes for an IP packet of length bytes.
    uint32_t EncryptedSize(uint32_t length) const { return m_dataCrypto->EncryptedSize(length); }
    // Writes IV and ciphertext of packet id and IP packet at out (packet id and IP packet in the
    // clear when the cipher is switched off). Before the keys are derived: 48.
    [[nodiscard]] boost::system::error_code EncryptDataPacket(uint32_t packetId, const uint8_t* ipPacket,
                                                              uint32_t length, uint8_t* out, uint32_t capacity,
                                                              uint32_t& produced) const;
    // Decrypts IV and ciphertext in place: plainLength bytes of plain block (packet id, IP packet)
    // follow the IV. Before the keys are derived: 48.
    [[nodiscard]] boost::system::error_code DecryptDataPacket(uint8_t* bytes, uint32_t length,
                                                              uint32_t& plainLength) const;

    // The per-packet protection under these keys (keyed once the keys are derived).
    util::crypto::PacketCrypto& Data() const { return *m_dataCrypto; }

    bool KeysNegotiated() const { return m_keysNegotiated; }
    bool EncryptionEnabled() const { return m_cipher && m_cipher->IsEnabled(); }
    const std::string& ServerOptions() const { return m_serverOptions; }

    // Test access to the key material (pre-master secret, random 1, random 2).
    const std::array<uint8_t, 112>& KeyMaterial() const { return m_keyMaterial; }
    const util::AutoBuffer& OutgoingCipherKey() const { return m_outCipherKey; }
    const util::AutoBuffer& OutgoingHmacKey() const { return m_outHmacKey; }
    const util::AutoBuffer& IncomingCipherKey() const { return m_inCipherKey; }
    const util::AutoBuffer& IncomingHmacKey() const { return m_inHmacKey; }

private:
    void GenerateKeyMaterial();

    std::shared_ptr<util::Cipher> m_cipher;
    std::array<uint8_t, 112> m_keyMaterial{};
    bool m_keysNegotiated = false;
    util::AutoBuffer m_outHmacKey;
    util::AutoBuffer m_outCipherKey;
    util::AutoBuffer m_inHmacKey;
    util::AutoBuffer m_inCipherKey;
    std::string m_serverOptions;
    std::unique_ptr<util::crypto::PacketCrypto> m_dataCrypto;
};

}  // namespace veyra::openvpn
