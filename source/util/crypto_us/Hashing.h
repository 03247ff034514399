#pragma once
// Key derivation, digests and HMACs. Digests are returned as lower-case hexadecimal text.
// Failures are error codes (generic category, or the system category with a CryptoStatus value)
// with a trace line; out values are left unchanged unless said otherwise.

#include <openssl/types.h>

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "util/buffer_us/AutoBuffer.h"

namespace veyra::util::crypto {

// PBKDF2-HMAC-SHA256; derivedKey receives exactly keyLength raw bytes.
[[nodiscard]] boost::system::error_code PBKDF2(const std::string& password, const std::string& salt, uint32_t rounds,
                                               int keyLength, std::string& derivedKey);

// File digests, read in 4096-byte blocks.
[[nodiscard]] boost::system::error_code GetMD5ForFile(const std::string& path, std::string& digest);
[[nodiscard]] boost::system::error_code GetSHA256ForFile(const std::string& path, std::string& digest);

[[nodiscard]] boost::system::error_code GetSHA256ForBuffer(const std::vector<uint8_t>& bytes, std::string& digest);
[[nodiscard]] boost::system::error_code GetSHA256ForString(const std::string& text, std::string& digest);

// Finish a running digest (initialised with EVP_sha256() / EVP_md5()) into its hexadecimal text.
// The out text is cleared first and stays empty on failure.
[[nodiscard]] boost::system::error_code GetSHA256String(EVP_MD_CTX* digestContext, std::string& digest);
[[nodiscard]] boost::system::error_code GetMD5String(EVP_MD_CTX* digestContext, std::string& digest);

// HMAC-SHA1 of the data under the key; mac receives the first min(20, wantedLength) bytes.
boost::system::error_code HmacSha1(const AutoBuffer& key, const uint8_t* data, uint32_t dataLength,
                                   uint32_t wantedLength, AutoBuffer& mac);

// Hash kinds of TlsPHash.
enum TlsHashKind : int {
    eTlsHashMD5 = 0,
    eTlsHashSHA1 = 1,
};

// P_hash of the TLS 1.0 PRF: fills the whole output buffer (its current size).
boost::system::error_code TlsPHash(int hashKind, const AutoBuffer& secret, const AutoBuffer& seed, AutoBuffer& output);
// PRF(secret, seed) of TLS 1.0: fills the whole output buffer. The label is already in front of
// the seed.
boost::system::error_code Tls1PRF(const AutoBuffer& seed, const uint8_t* secret, int secretLength, AutoBuffer& output);

}  // namespace veyra::util::crypto
