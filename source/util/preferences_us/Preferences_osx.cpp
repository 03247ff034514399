#include "util/preferences_us/Preferences_osx.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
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

// A line that must be seen even where the diagnostic log cannot be written (a full disk): also on
// standard error, which reaches the system journal.
void WriteLoudLine(const std::string& line) {
    WriteDiagnosticLine(line);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

std::mutex g_noticeMutex;
std::string g_defaultsNotice;                     // set while the agent runs on default settings
std::atomic<bool> g_writeFailureReported{false};  // until the next successful replacement

constexpr const char* kDefaultsNotice = "Settings file damaged - running on default settings";

// The file at the path is damaged (read, but no usable property list). Called with the file's lock
// held: moves it aside and puts its last good copy in its place. The dictionary to go on from: the
// last good one, or none (the agent then runs on defaults, which is said loudly).
plistfile::PlistPtr RecoverDamagedFile(const std::string& path, const std::string& problem) {
    plistfile::LoadResult good = plistfile::LoadDictionary(plistfile::LastGoodPath(path));
    std::string movedTo;
    const auto movedError = plistfile::MoveAside(path, movedTo);
    const std::string moved =
        movedError ? "it could not be moved aside (" + movedError.message() + ")" : "it was moved to " + movedTo;
    if (good.state != FileState::eLoaded) {
        {
            std::lock_guard lock(g_noticeMutex);
            g_defaultsNotice = kDefaultsNotice;
        }
        WriteLoudLine("Preferences file " + path + " could not be read (" + problem + "); " + moved +
                      ". No last good copy exists: the agent runs on default settings");
        return nullptr;
    }
    std::string text;
    boost::system::error_code restoreError = plistfile::ToXml(good.dictionary.get(), text);
    if (!restoreError && !movedError) restoreError = plistfile::WriteTextAtomically(path, text);
    WriteLoudLine("Preferences file " + path + " could not be read (" + problem + "); " + moved +
                  ". The last good preferences were restored" +
                  (restoreError ? " in memory only (" + restoreError.message() + ")" : std::string()));
    return std::move(good.dictionary);
}
}  // namespace

std::string RunningOnDefaultsNotice() {
    std::lock_guard lock(g_noticeMutex);
    return g_defaultsNotice;
}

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
        if (loaded.state == FileState::eMalformed) {
            // Looked at again under the lock: another program may have recovered it meanwhile.
            const plistfile::FileLock lock(m_plistPath);
            loaded = plistfile::LoadDictionary(m_plistPath);
            if (!lock.Error() && loaded.state == FileState::eMalformed) {
                loaded.dictionary = RecoverDamagedFile(m_plistPath, loaded.problem);
                if (loaded.dictionary) loaded.state = FileState::eLoaded;
            }
        }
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
        // Nothing of it can be used, and it must not block every later commit: it is kept beside the
        // file for inspection, and the changes go onto the last good preferences.
        current.dictionary = RecoverDamagedFile(m_plistPath, current.problem);
        if (current.dictionary) current.state = FileState::eLoaded;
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
    std::string text;
    if (const auto ec = plistfile::ToXml(merged.get(), text)) {
        VEYRA_TRACE(logging::eLogError, "writeToURL failed, Prefs not saved to file!");
        return false;
    }
    boost::system::error_code written = plistfile::WriteTextAtomically(m_plistPath, text);
    const bool replaced = !written;
    if (written == boost::system::errc::no_space_on_device || written.value() == EDQUOT) {
        // No room for a new copy: the file is rewritten within the room it holds, so that what other
        // programs read (the connection status among it) stays current.
        const boost::system::error_code replaceError = written;
        written = plistfile::RewriteInPlace(m_plistPath, text);
        if (!g_writeFailureReported.exchange(true)) {
            WriteLoudLine("Preferences file " + m_plistPath + " could not be replaced (" + replaceError.message() +
                          "); " +
                          (written ? "it could not be rewritten in place either (" + written.message() +
                                         "): changes are lost until there is room"
                                   : std::string("it is rewritten in place until there is room")));
        }
    }
    if (written) {
        VEYRA_TRACE(logging::eLogError, "writeToURL failed, Prefs not saved to file!");
        return false;
    }
    if (replaced) {
        g_writeFailureReported.store(false);
        // The copy a damaged file is restored from.
        if (const auto ec = plistfile::WriteTextAtomically(plistfile::LastGoodPath(m_plistPath), text))
            VEYRA_TRACE(logging::eLogError, "Last good copy of %s not written: %s", m_plistPath.c_str(),
                        ec.message().c_str());
    }
    plist_free(m_dictRef);
    m_dictRef = merged.release();
    m_changedKeys.clear();
    return true;
}

}  // namespace veyra::util
