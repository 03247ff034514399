/*
 * Builds the agent's half of the key exchange and turns the server's half into the four
 * data-channel keys. The constructor draws the random material once; BuildKeyMethod2Message sends
 * it and PopulateKeys later feeds the same bytes to PseudoRandom, so one object has to serve both
 * steps. Until PopulateKeys has keyed m_dataCrypto, packets are refused; afterwards the packet
 * methods only forward to it.
 */
#include "veyra_us/openvpn-comm/SharedKeys.h"

#include <cstring>

#include "logging/TraceLog.h"
#include "util/crypto_us/Hashing.h"
#include "util/crypto_us/PacketCrypto.h"
#include "util/crypto_us/Random.h"
#include "util/error_us/ApplicationCategory.h"

namespace veyra::openvpn {

using boost::system::error_code;
using logging::eLogError;
using util::AutoBuffer;
using util::MakeErrorCode;

namespace {
constexpr uint32_t kPreMasterSize = 48;
constexpr uint32_t kRandomSize = 32;
constexpr uint32_t kKeyBlockSize = 256;
constexpr uint32_t kHmacKeySize = 20;
}  // namespace

SharedKeys::SharedKeys(std::shared_ptr<util::Cipher> cipher)
    : m_cipher(std::move(cipher)), m_dataCrypto(std::make_unique<util::crypto::PacketCrypto>()) {
    GenerateKeyMaterial();
}

// Overwrites the secrets before their storage is released, so that they do not linger in freed
// memory.
SharedKeys::~SharedKeys() {
    util::crypto::SecureZero(m_keyMaterial.data(), static_cast<int>(m_keyMaterial.size()));
    m_outHmacKey.Wipe();
    m_outCipherKey.Wipe();
    m_inHmacKey.Wipe();
    m_inCipherKey.Wipe();
}

// Fills the 112 bytes as pre-master secret at 0, random 1 at 48 and random 2 at 80. PopulateKeys
// reads them back at these offsets, so the two must change together.
void SharedKeys::GenerateKeyMaterial() {
    (void)util::crypto::RandomBytes(m_keyMaterial.data(), kPreMasterSize);
    (void)util::crypto::RandomBytes(m_keyMaterial.data() + kPreMasterSize, kRandomSize);
    (void)util::crypto::RandomBytes(m_keyMaterial.data() + kPreMasterSize + kRandomSize, kRandomSize);
}

std::string SharedKeys::BuildOptionsString(bool overTcp, uint16_t& tunMtu) const {
    tunMtu = overTcp ? 1441 : 1443;
    // The options text gives the key size in bits: a 16-byte key is announced as 128. Without a
    // cipher the size is 0 and both names stay empty.
    const uint32_t keyBits = m_cipher ? m_cipher->GetKeyLength() * 8 : 0;
    std::string text = "V4,dev-type tun,link-mtu " + std::to_string(1500);
    text += ",tun-mtu " + std::to_string(tunMtu);
    text += std::string(",proto ") + (overTcp ? "TCPv4_CLIENT" : "UDPv4");
    text += ",cipher " + (m_cipher ? m_cipher->GetName() : std::string());
    text += ",auth " + (m_cipher ? m_cipher->GetDigestName() : std::string());
    text += ",keysize " + std::to_string(keyBits);
    text += ",key-method 2,tls-client";
    return text;
}

void SharedKeys::BuildKeyMethod2Message(AutoBuffer& message, bool overTcp, uint16_t& tunMtu,
                                        const std::string& credential) const {
    const std::string options = BuildOptionsString(overTcp, tunMtu);
    // Both lengths count a terminating NUL, which the memset below supplies. With 100 characters
    // of options and 8 of credential, l is 101, w is 9 and the message has 123 + 101 + 18 = 242
    // bytes.
    const uint32_t l = static_cast<uint32_t>(options.size()) + 1;
    const uint32_t w = static_cast<uint32_t>(credential.size()) + 1;
    message.reset(123 + l + w + w);
    std::memset(message.Data(), 0, message.Size());
    message.Set8bitField(4, 2);
    std::memcpy(message.Data() + 5, m_keyMaterial.data(), m_keyMaterial.size());
    message.Set16bitField(117, static_cast<uint16_t>(l), true);
    std::memcpy(message.Data() + 119, options.data(), options.size());
    // The same credential fills both the user name and the password field. In the example above,
    // their lengths stand at 220 and 231 and their texts at 222 and 233.
    message.Set16bitField(119 + l, static_cast<uint16_t>(w), true);
    std::memcpy(message.Data() + 121 + l, credential.data(), credential.size());
    message.Set16bitField(121 + l + w, static_cast<uint16_t>(w), true);
    std::memcpy(message.Data() + 123 + l + w, credential.data(), credential.size());
}

error_code SharedKeys::PseudoRandom(const uint8_t* secret, const uint8_t* clientRandom, const uint8_t* serverRandom,
                                    const std::string& label, const uint64_t* ownSessionId,
                                    const uint64_t* serverSessionId, AutoBuffer& output) {
    // The caller sizes output to the number of bytes it wants, so an empty buffer is an error.
    if (output.Size() == 0) return MakeErrorCode(util::eInvalidParameter);
    std::memset(output.Data(), 0, output.Size());
    // The seed is label, client random, server random, then the session ids that are given. A
    // 21-character label makes 85 bytes without ids and 101 with both.
    const uint32_t seedSize =
        static_cast<uint32_t>(label.size()) + 2 * kRandomSize + (ownSessionId ? 8 : 0) + (serverSessionId ? 8 : 0);
    AutoBuffer seed(seedSize);
    uint32_t cursor = 0;
    std::memcpy(seed.Data(), label.data(), label.size());
    cursor += static_cast<uint32_t>(label.size());
    std::memcpy(seed.Data() + cursor, clientRandom, kRandomSize);
    cursor += kRandomSize;
    std::memcpy(seed.Data() + cursor, serverRandom, kRandomSize);
    cursor += kRandomSize;
    if (ownSessionId) {
        // The id enters the seed as it lies in memory, so the caller's byte order affects the
        // derived keys.
        std::memcpy(seed.Data() + cursor, ownSessionId, 8);
        cursor += 8;
    }
    if (serverSessionId) std::memcpy(seed.Data() + cursor, serverSessionId, 8);
    const error_code error = util::crypto::Tls1PRF(seed, secret, kPreMasterSize, output);
    seed.Wipe();
    return error;
}

error_code SharedKeys::PopulateKeys(const AutoBuffer& serverMessage, uint64_t ownSessionId, uint64_t serverSessionId) {
    // This check has to come first: the options length is read from bytes 69 and 70. The second
    // check then covers the text that starts at 71.
    if (serverMessage.Size() < kServerKeyMessageMinimum) return MakeErrorCode(util::eInvalidParameter);
    const uint32_t optionsLength = serverMessage.Get16bitField(69, true);
    if (serverMessage.Size() < kServerKeyMessageMinimum + optionsLength) return MakeErrorCode(util::eInvalidParameter);
    const uint8_t* serverRandom1 = serverMessage.Data() + 5;
    const uint8_t* serverRandom2 = serverMessage.Data() + 37;
    std::string options(reinterpret_cast<const char*>(serverMessage.Data() + 71), optionsLength);
    // The announced length may include the terminator and padding; the stored text ends before the
    // first NUL.
    const auto nul = options.find('\0');
    if (nul != std::string::npos) options.resize(nul);
    m_serverOptions = options;

    const uint8_t* preMaster = m_keyMaterial.data();
    const uint8_t* random1 = m_keyMaterial.data() + kPreMasterSize;
    const uint8_t* random2 = random1 + kRandomSize;
    AutoBuffer master(kPreMasterSize);
    // First of two rounds: the pre-master secret and both sides' random 1 give the 48-byte master
    // secret, without session ids. The second round expands that with random 2 and both ids.
    if (auto error =
            PseudoRandom(preMaster, random1, serverRandom1, "OpenVPN master secret", nullptr, nullptr, master)) {
        VEYRA_TRACE(eLogError, "PseudoRandom 1 failed: %s", error.message().c_str());
        master.Wipe();
        return error;
    }
    AutoBuffer block(kKeyBlockSize);
    if (auto error = PseudoRandom(master.Data(), random2, serverRandom2, "OpenVPN key expansion", &ownSessionId,
                                  &serverSessionId, block)) {
        VEYRA_TRACE(eLogError, "PseudoRandom 2 failed: %s", error.message().c_str());
        master.Wipe();
        block.Wipe();
        return error;
    }
    master.Wipe();
    // The block is four 64-byte slots, of which only the start is used. With a 16-byte cipher key,
    // bytes 0-15 and 64-83 protect outgoing packets, 128-143 and 192-211 incoming ones.
    const uint32_t keySize = m_cipher ? m_cipher->GetKeyLength() : 16;
    m_outCipherKey.reset(block.Data(), keySize);
    m_outHmacKey.reset(block.Data() + 64, kHmacKeySize);
    m_inCipherKey.reset(block.Data() + 128, keySize);
    m_inHmacKey.reset(block.Data() + 192, kHmacKeySize);
    block.Wipe();
    if (auto error = m_dataCrypto->SetKeys(m_cipher, m_outCipherKey.Data(), m_inCipherKey.Data(), m_outHmacKey.Data(),
                                           m_inHmacKey.Data(), kHmacKeySize)) {
        VEYRA_TRACE(eLogError, "Unable to key the data channel: %s", error.message().c_str());
        return error;
    }
    // Reached only once the packet protection has accepted the keys, so a failed derivation never
    // sets the flag.
    m_keysNegotiated = true;
    return {};
}

void SharedKeys::ComputeHmac(const uint8_t* bytes, uint32_t length, uint8_t* mac) const {
    m_dataCrypto->OutgoingMac(bytes, length, mac);
}

void SharedKeys::ComputeIncomingHmac(const uint8_t* bytes, uint32_t length, uint8_t* mac) const {
    m_dataCrypto->IncomingMac(bytes, length, mac);
}

error_code SharedKeys::EncryptDataPacket(uint32_t packetId, const uint8_t* ipPacket, uint32_t length, uint8_t* out,
                                         uint32_t capacity, uint32_t& produced) const {
    produced = 0;
    // Asks the packet protection itself, not m_keysNegotiated. produced is already 0, so a refused
    // call reports no output.
    if (!m_dataCrypto->Keyed()) {
        VEYRA_TRACE(eLogError, "Can't encrypt data packet because KEY has not been negotiated");
        return MakeErrorCode(util::eCipherNotCreated);
    }
    return m_dataCrypto->EncryptPacketData(packetId, ipPacket, length, out, capacity, produced);
}

error_code SharedKeys::DecryptDataPacket(uint8_t* bytes, uint32_t length, uint32_t& plainLength) const {
    plainLength = 0;
    if (!m_dataCrypto->Keyed()) {
        VEYRA_TRACE(eLogError, "Can't decrypt data packet because KEY has not been negotiated");
        return MakeErrorCode(util::eCipherNotCreated);
    }
    return m_dataCrypto->DecryptPacketData(bytes, length, plainLength);
}

}  // namespace veyra::openvpn
