#pragma once
// The check of a typed uninstall token against the hash and salt kept (obfuscated) in the
// preferences. Only root can read those preferences, so the check runs on the root side.

#include <string>

namespace veyra::config {

// True only when PBKDF2-HMAC-SHA256 of the token's bytes (salt = the stored salt's bytes, 20000
// iterations, 32 bytes) written as hexadecimal equals the stored hash, letter case ignored. Every
// failure (no preferences, an unreadable or empty value, a failed derivation) gives false.
bool ValidateUninstallToken(const std::string& token);

}  // namespace veyra::config
