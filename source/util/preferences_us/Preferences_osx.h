#pragma once
// Preferences backed by an XML property-list file in the data directory (the file's name is the
// app key). Text and unsigned values are string entries, byte arrays data entries; entries of
// other types written by other tools are kept as they are.
//
// Commit merges instead of overwriting: under an advisory lock on "<file>.lock" it reads the file
// again, applies only the keys this instance set or removed, and replaces the file atomically, so
// that programs committing at the same time never drop each other's keys. A file that cannot be read
// (permissions, input/output error) is never replaced: Commit then fails. A file that is read but is
// not an XML property list with a dictionary at its root (an empty, binary or damaged one) is moved
// aside for inspection ("<file>.unreadable-<time stamp>", mode 0600) and replaced by its last good
// copy ("<file>.last-good", written at each successful replacement), when loaded or committed; a
// diagnostic line says so. Without a last good copy the agent runs on defaults, which is said in
// the diagnostic log, on standard error and to users (RunningOnDefaultsNotice).
//
// When the file system has no room for the new copy, Commit rewrites the file in place within the
// room reserved beyond its end (reported once, until a replacement succeeds again).

#include <plist/plist.h>

#include <memory>
#include <set>

#include "util/preferences_us/Preferences.h"

namespace veyra::util {

class Preferences_osx final : public Preferences {
public:
    explicit Preferences_osx(const std::string& appKey);
    ~Preferences_osx() override;
    Preferences_osx(const Preferences_osx&) = delete;
    Preferences_osx& operator=(const Preferences_osx&) = delete;

    bool PrefExists(const std::string& appKey, const std::string& key) override;
    bool GetPref(const std::string& appKey, const std::string& key, std::string& value) override;
    bool SetPref(const std::string& appKey, const std::string& key, const std::string& value) override;
    bool GetPref(const std::string& appKey, const std::string& key, boost::shared_array<uint8_t>& value,
                 uint32_t& length) override;
    bool SetPref(const std::string& appKey, const std::string& key, const boost::shared_array<uint8_t>& value,
                 uint32_t length) override;
    using Preferences::GetPref;
    using Preferences::SetPref;
    bool RemovePref(const std::string& appKey, const std::string& key) override;
    bool Commit(const std::string& appKey) override;

    // The file's full path; empty when the data directory was missing and could not be created.
    const std::string& PlistPath() const { return m_plistPath; }

private:
    bool SameAppKey(const std::string& appKey) const;

    plist_t m_dictRef = nullptr;
    std::string m_plistPath;
    std::string m_appKey;
    std::set<std::string> m_changedKeys;  // set or removed since the file was read
};

}  // namespace veyra::util
