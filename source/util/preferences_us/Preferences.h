#pragma once
// The agent's local settings: one property-list file per app key in the data directory (all
// programs use "com.orvalle.veyra.plist"). An instance is a snapshot of the file taken when it is
// created; changes stay in the instance until Commit. Use an instance briefly: create, read or
// write, commit, drop.

#include <boost/shared_array.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <string>

namespace veyra::util {

// The app key of every program of the agent, also the file's name in the data directory.
inline constexpr const char* kVeyraAppKey = "com.orvalle.veyra.plist";

class Preferences {
public:
    // A new file-backed instance per call; with s_useInMemory set, the one in-memory instance of
    // the app key (created empty on first request). Lets the data directory's error pass.
    static std::shared_ptr<Preferences> Create(const std::string& appKey);

    // Set, if at all, before the first Create of the process.
    static bool s_useInMemory;

    // Every operation takes the app key first; the file implementation refuses any other app key
    // than the one it was created with.
    virtual bool PrefExists(const std::string& appKey, const std::string& key) = 0;
    virtual bool GetPref(const std::string& appKey, const std::string& key, std::string& value) = 0;
    virtual bool SetPref(const std::string& appKey, const std::string& key, const std::string& value) = 0;
    virtual bool GetPref(const std::string& appKey, const std::string& key, boost::shared_array<uint8_t>& value,
                         uint32_t& length) = 0;
    virtual bool SetPref(const std::string& appKey, const std::string& key, const boost::shared_array<uint8_t>& value,
                         uint32_t length) = 0;
    // Unsigned numbers are kept as decimal text. Reading succeeds whenever the key holds text: the
    // leading decimal digits (after blanks and a sign) are taken, cut to 32 bits; no digits give 0.
    virtual bool GetPref(const std::string& appKey, const std::string& key, uint32_t& value);
    virtual bool SetPref(const std::string& appKey, const std::string& key, uint32_t value);
    virtual bool RemovePref(const std::string& appKey, const std::string& key) = 0;
    // Makes this instance's changes durable.
    virtual bool Commit(const std::string& appKey) = 0;
    virtual ~Preferences() = default;

    // Reads the text of key and reverses its obfuscation under obfuscationKey (key material) with
    // the preference key as initialisation vector. An absent key gives ApplicationError 14.
    [[nodiscard]] static boost::system::error_code GetObfuscatedPref(Preferences& prefs, const std::string& appKey,
                                                                     const std::string& key,
                                                                     const std::string& obfuscationKey,
                                                                     std::string& value);
    // Obfuscates the text and stores it under key (no commit). A failed store gives
    // ApplicationError 28.
    [[nodiscard]] static boost::system::error_code SetObfuscatedPref(Preferences& prefs, const std::string& appKey,
                                                                     const std::string& key,
                                                                     const std::string& obfuscationKey,
                                                                     const std::string& value);
};

// While the agent runs on default settings because its preferences file was damaged and no last
// good copy of it existed: the notice for users ("Settings file damaged - running on default
// settings"); empty otherwise.
std::string RunningOnDefaultsNotice();

// The one rule by which the agent reads a text as a boolean (settings, policies, cloud values and
// requests alike, so that a permission check and the action it guards never read a text
// differently): true for "true", "t", "yes", "y", "on", "1" and "enable" in any letter case; false
// for every other text, the empty one and texts with blanks included.
bool StringToBool(const std::string& text);

}  // namespace veyra::util
