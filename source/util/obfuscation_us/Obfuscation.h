#pragma once
// Values kept on disk that must not be readable at a glance: the UTF-8 text is encrypted with
// AES-256-CBC (PKCS#7 padding) under a caller's key and initialisation vector, and stored as
// standard Base64. The file functions use the machine's hardware UUID text as key and the file's
// name as initialisation vector, so a file reads back only on the machine that wrote it and under
// the name it was written with.

#include <boost/system/error_code.hpp>
#include <string>

namespace veyra::util::crypto {

// Bytes appended to key material and initialisation vectors shorter than 32 and 16 bytes. They
// must never change: values written with them are read back with them.
inline constexpr char kObfuscationKeyFiller = '#';
inline constexpr char kObfuscationIvFiller = '*';

// Plain text that is not UTF-8: ApplicationError 19. Cipher failure: its CryptoStatus (system
// category). The out value is unchanged on failure.
[[nodiscard]] boost::system::error_code ObfuscateString(const std::string& key, const std::string& iv,
                                                        const std::string& plainText, std::string& obfuscatedText);

// Text that is not Base64: generic 22. Cipher failure (wrong key, damaged or empty text): its
// CryptoStatus. Both leave the out value unchanged. Decrypted bytes that are not UTF-8:
// ApplicationError 48, with the bytes in the out value.
[[nodiscard]] boost::system::error_code UnobfuscateString(const std::string& key, const std::string& iv,
                                                          const std::string& obfuscatedText, std::string& plainText);

// Replaces the file with the obfuscated text: written to a temporary file beside it, flushed to
// disk and renamed over it, so that readers see the old or the new file, never a partial one.
// Failures: the obfuscation's error; generic code 5 when the temporary file cannot be created;
// otherwise the generic errno code of the write, flush, close or rename that failed. The existing
// file is then left as it was.
[[nodiscard]] boost::system::error_code WriteObfuscatedTextToFile(const std::string& path, const std::string& text);
// As above, then the MD5 digest text of the written file.
[[nodiscard]] boost::system::error_code WriteObfuscatedTextToFile(const std::string& path, const std::string& text,
                                                                  std::string& digest);

// Reads a file written by WriteObfuscatedTextToFile. A file that is missing or does not decrypt
// to UTF-8 under this machine and this name gives generic code 92.
[[nodiscard]] boost::system::error_code ReadObfuscatedFileContents(const std::string& path, std::string& text);
// As above, then the MD5 digest text of the file.
[[nodiscard]] boost::system::error_code ReadObfuscatedFileContents(const std::string& path, std::string& text,
                                                                   std::string& digest);

}  // namespace veyra::util::crypto
