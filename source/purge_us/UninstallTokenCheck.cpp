/*
 * Checks a typed token by deriving a key from it with the stored salt and comparing the key's
 * hexadecimal form with the stored hash. Salt and hash are read from the preferences with the
 * machine's UUID as key, and the derivation runs only once both are present. The derived key and
 * its digits are wiped before the function returns.
 */
#include "purge_us/UninstallTokenCheck.h"

#include <openssl/crypto.h>

#include <boost/algorithm/string/case_conv.hpp>

#include "logging/TraceLog.h"
#include "util/crypto_us/Encoding.h"
#include "util/crypto_us/Hashing.h"
#include "util/preferences_us/Preferences.h"
#include "util/sysinfo_us/SystemInfo.h"

namespace veyra::config {

namespace {

constexpr const char* kTokenHashKey = "wdvut";
constexpr const char* kTokenSaltKey = "wdvuts";
// Iterations and key length must equal those used when the hash was stored, or no token would
// match.
constexpr uint32_t kIterations = 20000;
constexpr int kKeyLength = 32;

// Overwrites a text that held key material before it is released.
void Wipe(std::string& text) {
    // OPENSSL_cleanse is not optimised away, and clear alone would leave the bytes in the buffer.
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

}  // namespace

bool ValidateUninstallToken(const std::string& token) {
    std::shared_ptr<util::Preferences> prefs;
    try {
        prefs = util::Preferences::Create(util::kVeyraAppKey);
    } catch (const std::exception&) {
        prefs.reset();
    }
    if (!prefs) {
        VEYRA_TRACE(logging::eLogError, "Failed to create prefs");
        return false;
    }
    const std::string& machineKey = util::GetMachineUUID();
    std::string salt;
    // A true result means the read failed.
    if (util::Preferences::GetObfuscatedPref(*prefs, util::kVeyraAppKey, kTokenSaltKey, machineKey, salt)) {
        VEYRA_TRACE(logging::eLogError, "get from prefs failed");
        return false;
    }
    std::string stored;
    if (util::Preferences::GetObfuscatedPref(*prefs, util::kVeyraAppKey, kTokenHashKey, machineKey, stored)) {
        VEYRA_TRACE(logging::eLogError, "get from prefs failed(2)");
        return false;
    }
    if (salt.empty() || stored.empty()) {
        VEYRA_TRACE(logging::eLogError, "empty string");
        return false;
    }
    std::string derived;
    if (util::crypto::PBKDF2(token, salt, kIterations, kKeyLength, derived) || derived.size() != kKeyLength) {
        VEYRA_TRACE(logging::eLogError, "Getting hash for token failed");
        Wipe(derived);
        return false;
    }
    // Straight into the text that is wiped: no copy of the derived key's digits is left behind.
    std::string digits = util::crypto::BytesToHex(reinterpret_cast<const uint8_t*>(derived.data()), derived.size());
    boost::algorithm::to_lower(stored);
    // Sizes are compared first because CRYPTO_memcmp reads the same length from both; 32 bytes
    // give 64 digits. Its running time does not reveal where they differ.
    const bool match =
        digits.size() == stored.size() && CRYPTO_memcmp(digits.data(), stored.data(), digits.size()) == 0;
    Wipe(derived);
    Wipe(digits);
    return match;
}

}  // namespace veyra::config
