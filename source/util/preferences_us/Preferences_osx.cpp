#include "util/preferences_us/Preferences_osx.h"

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "logging/DiagnosticLogUS.h"
#include "logging/TraceLog.h"
#include "util/preferences_us/PlistFile.h"
#include "util/sysinfo_us/SystemInfo.h"

namespace veyra::util {

using plistfile::FileState;
using plistfile::IsStorableText;

namespace {
// To the diagnostic log when the program keeps one (it echoes the line to the trace log), else to
// the trace log.
void WriteDiagnosticLine(const std::string& line) {
    try {
        logging::DiagnosticLogUS::Instance().Log(true, "%s", line.c_str());
        return;
    } catch (const std::logic_error&) {
    }
    VEYRA_TRACE(logging::eLogError, "%s", line.c_str());
}
}  // namespace

Preferences_osx::Preferences_osx(const std::string& appKey) : m_appKey(appKey) {
    const std::string directory = GetApplicationDataDirectory();
    std::error_code ec;
    if (!std::filesystem::exists(directory, ec)) {
        if (!std::filesystem::create_directories(directory, ec) && ec) {
            VEYRA_TRACE(logging::eLogError, "Prefs constructor create_directory failed: %s", ec.message().c_str());
        }
    }
    if (std::filesystem::is_directory(directory, ec)) {
        m_plistPath = directory;
        if (m_plistPath.empty() || m_plistPath.back() != '/') m_plistPath += '/';
        m_plistPath += appKey;
        plistfile::LoadResult loaded = plistfile::LoadDictionary(m_plistPath);
        if (loaded.state == FileState::eLoaded) m_dictRef = loaded.dictionary.release();
    }
    if (!m_dictRef) m_dictRef = plist_new_dict();
}

Preferences_osx::~Preferences_osx() {
    if (m_dictRef) plist_free(m_dictRef);
}

bool Preferences_osx::SameAppKey(const std::string& appKey) const {
    if (appKey == m_appKey) return true;
    VEYRA_TRACE(logging::eLogError, "A different appKey was provided(%s); Prefs were created with: %s", appKey.c_str(),
                m_appKey.c_str());
    return false;
}

bool Preferences_osx::PrefExists(const std::string& appKey, const std::string& key) {
    if (!SameAppKey(appKey)) return false;
    if (!IsStorableText(key)) return false;
    return plist_dict_get_item(m_dictRef, key.c_str()) != nullptr;
}

bool Preferences_osx::GetPref(const std::string& appKey, const std::string& key, std::string& value) {
    if (!SameAppKey(appKey)) return false;
    if (!IsStorableText(key)) return false;
    plist_t item = plist_dict_get_item(m_dictRef, key.c_str());
    if (!item || plist_get_node_type(item) != PLIST_STRING) return false;
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(item, &length);
    value.assign(text ? text : "", text ? static_cast<std::size_t>(length) : 0);
    return true;
}

bool Preferences_osx::SetPref(const std::string& appKey, const std::string& key, const std::string& value) {
    if (!SameAppKey(appKey)) return false;
    if (!IsStorableText(key) || !IsStorableText(value)) return false;
    plist_dict_set_item(m_dictRef, key.c_str(), plist_new_string(value.c_str()));
    m_changedKeys.insert(key);
    return true;
}

bool Preferences_osx::GetPref(const std::string& appKey, const std::string& key, boost::shared_array<uint8_t>& value,
                              uint32_t& length) {
    if (!SameAppKey(appKey)) return false;
    plist_t item = IsStorableText(key) ? plist_dict_get_item(m_dictRef, key.c_str()) : nullptr;
    if (!item) {
        VEYRA_TRACE(logging::eLogWarning, "CFDictionaryGetValue failed to retrieve the value");
        return false;
    }
    if (plist_get_node_type(item) != PLIST_DATA) return false;
    uint64_t size = 0;
    const char* bytes = plist_get_data_ptr(item, &size);
    if (size > UINT32_MAX) return false;
    length = static_cast<uint32_t>(size);
    if (length == 0) return false;
    value = boost::shared_array<uint8_t>(new uint8_t[length]);
    std::memcpy(value.get(), bytes, length);
    return true;
}

bool Preferences_osx::SetPref(const std::string& appKey, const std::string& key,
                              const boost::shared_array<uint8_t>& value, uint32_t length) {
    if (!SameAppKey(appKey)) return false;
    bool valid = true;
    if (key.empty()) {
        VEYRA_TRACE(logging::eLogWarning, "key empty");
        valid = false;
    }
    if (length == 0) {
        VEYRA_TRACE(logging::eLogWarning, "valueLen is 0");
        valid = false;
    }
    if (!valid) return false;
    if (!IsStorableText(key)) return false;
    if (!value) {
        VEYRA_TRACE(logging::eLogError, "dataWithBytes Failed");
        return false;
    }
    plist_dict_set_item(m_dictRef, key.c_str(), plist_new_data(reinterpret_cast<const char*>(value.get()), length));
    m_changedKeys.insert(key);
    return true;
}

bool Preferences_osx::RemovePref(const std::string& appKey, const std::string& key) {
    if (!SameAppKey(appKey)) return false;
    if (!IsStorableText(key)) {
        VEYRA_TRACE(logging::eLogWarning, "keyRef is NULL");
        return false;
    }
    if (plist_dict_get_item(m_dictRef, key.c_str())) plist_dict_remove_item(m_dictRef, key.c_str());
    m_changedKeys.insert(key);
    return true;
}

bool Preferences_osx::Commit(const std::string& appKey) {
    if (!SameAppKey(appKey)) return false;
    if (m_plistPath.empty()) {
        VEYRA_TRACE(logging::eLogError, "m_plistPath is empty");
        return false;
    }
    if (plist_dict_get_size(m_dictRef) == 0) {
        VEYRA_TRACE(logging::eLogWarning, "m_dictRef is empty");
        return false;
    }

    // Other programs commit to the same file: take the lock, start from what the file holds now
    // and apply only this instance's changes.
    const plistfile::FileLock lock(m_plistPath);
    if (lock.Error()) {
        VEYRA_TRACE(logging::eLogError, "Unable to lock %s.lock: %s", m_plistPath.c_str(),
                    lock.Error().message().c_str());
        VEYRA_TRACE(logging::eLogError, "writeToURL failed, Prefs not saved to file!");
        return false;
    }
    plistfile::LoadResult current = plistfile::LoadDictionary(m_plistPath);
    if (current.state == FileState::eUnreadable) {
        VEYRA_TRACE(logging::eLogError, "Prefs file %s cannot be read (%s); it is kept as it is", m_plistPath.c_str(),
                    current.problem.c_str());
        VEYRA_TRACE(logging::eLogError, "writeToURL failed, Prefs not saved to file!");
        return false;
    }
    if (current.state == FileState::eMalformed) {
        // Nothing of it can be used, and it must not block every later commit: keep it beside the
        // file for inspection and write a fresh one.
        std::string movedTo;
        if (const auto ec = plistfile::MoveAside(m_plistPath, movedTo)) {
            VEYRA_TRACE(logging::eLogError, "Prefs file %s cannot be read (%s) nor moved aside: %s",
                        m_plistPath.c_str(), current.problem.c_str(), ec.message().c_str());
            VEYRA_TRACE(logging::eLogError, "writeToURL failed, Prefs not saved to file!");
            return false;
        }
        WriteDiagnosticLine("Preferences file " + m_plistPath + " could not be read (" + current.problem +
                            "); it was moved to " + movedTo + " and a new file is written");
    }
    plistfile::PlistPtr merged(current.state == FileState::eLoaded ? current.dictionary.release() : plist_new_dict());
    for (const std::string& key : m_changedKeys) {
        plist_t mine = plist_dict_get_item(m_dictRef, key.c_str());
        if (mine) {
            plist_dict_set_item(merged.get(), key.c_str(), plist_copy(mine));
        } else if (plist_dict_get_item(merged.get(), key.c_str())) {
            plist_dict_remove_item(merged.get(), key.c_str());
        }
    }
    if (plist_dict_get_size(merged.get()) == 0) {
        VEYRA_TRACE(logging::eLogWarning, "m_dictRef is empty");
        return false;
    }
    if (const auto ec = plistfile::WriteXmlAtomically(m_plistPath, merged.get())) {
        VEYRA_TRACE(logging::eLogError, "writeToURL failed, Prefs not saved to file!");
        return false;
    }
    plist_free(m_dictRef);
    m_dictRef = merged.release();
    m_changedKeys.clear();
    return true;
}

}  // namespace veyra::util
