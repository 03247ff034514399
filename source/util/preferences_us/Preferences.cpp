#include "util/preferences_us/Preferences.h"

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "logging/TraceLog.h"
#include "text/AsciiText.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/obfuscation_us/Obfuscation.h"
#include "util/preferences_us/InMemoryPreferences.h"
#include "util/preferences_us/Preferences_osx.h"
#include "util/preferences_us/TraceFlag.h"

namespace veyra::util {

bool Preferences::s_useInMemory = false;

namespace {
// In-memory instances by app key; entries live until the process ends.
std::mutex g_registryMutex;
// Callers hold g_registryMutex while they use the returned map; the static is built on first use.
std::unordered_map<std::string, std::shared_ptr<InMemoryPreferences>>& Registry() {
    static std::unordered_map<std::string, std::shared_ptr<InMemoryPreferences>> registry;
    return registry;
}
}  // namespace

std::shared_ptr<Preferences> Preferences::Create(const std::string& appKey) {
    if (!s_useInMemory) return std::make_shared<Preferences_osx>(appKey);
    std::lock_guard lock(g_registryMutex);
    // operator[] inserts a null pointer for a new app key, and the next line fills it. Later calls
    // share that instance, uncommitted changes included.
    auto& entry = Registry()[appKey];
    if (!entry) entry = std::make_shared<InMemoryPreferences>();
    return entry;
}

bool Preferences::GetPref(const std::string& appKey, const std::string& key, uint32_t& value) {
    std::string text;
    if (!GetPref(appKey, key, text)) return false;
    // For example "42abc" gives 42, "abc" gives 0 and "-1" gives 4294967295.
    value = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
    return true;
}

bool Preferences::SetPref(const std::string& appKey, const std::string& key, uint32_t value) {
    return SetPref(appKey, key, std::to_string(value));
}

boost::system::error_code Preferences::GetObfuscatedPref(Preferences& prefs, const std::string& appKey,
                                                         const std::string& key, const std::string& obfuscationKey,
                                                         std::string& value) {
    std::string stored;
    // The file implementation also returns false for an entry that is not text, so that case gives
    // eNotFound too.
    if (!prefs.GetPref(appKey, key, stored)) return MakeErrorCode(eNotFound);
    return crypto::UnobfuscateString(obfuscationKey, key, stored, value);
}

boost::system::error_code Preferences::SetObfuscatedPref(Preferences& prefs, const std::string& appKey,
                                                         const std::string& key, const std::string& obfuscationKey,
                                                         const std::string& value) {
    // Without key material (no machine UUID) the key would be filler bytes known to everyone, and the
    // value as good as stored in the clear: refuse it, as the obfuscated files do.
    if (obfuscationKey.empty()) return MakeErrorCode(eNotFound);
    std::string obfuscated;
    // On failure nothing has been stored yet, so the previous value under key stays.
    if (const auto ec = crypto::ObfuscateString(obfuscationKey, key, value, obfuscated)) return ec;
    if (!prefs.SetPref(appKey, key, obfuscated)) return MakeErrorCode(eTunnelInvalidState);
    return {};
}

bool StringToBool(const std::string& text) {
    static const char* const kTrueTexts[] = {"TRUE", "T", "YES", "Y", "ON", "1", "ENABLE"};
    // The whole text must match: "Enable" becomes "ENABLE" and is true, while "enabled" is false.
    const std::string upper = ascii::ToUpper(text);
    for (const char* candidate : kTrueTexts) {
        if (upper == candidate) return true;
    }
    return false;
}

void SetTraceFlagFromPreferences() {
    std::shared_ptr<Preferences> prefs;
    // Create can throw; prefs then stays null and the trace flag keeps its value.
    try {
        prefs = Preferences::Create(kVeyraAppKey);
    } catch (const std::exception&) {
    }
    if (!prefs) {
        VEYRA_TRACE(logging::eLogError, "prefs instantiation failed, unable to check EnableTrace");
        return;
    }
    std::string value;
    // This only switches tracing on; an absent or false setting does not switch it off.
    if (prefs->GetPref(kVeyraAppKey, "EnableTrace", value) && StringToBool(value)) logging::TraceEnabled() = true;
}

}  // namespace veyra::util
