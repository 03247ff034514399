/*
 * Keeps the last accepted routing policy on disk and vouches for it with a digest held in the
 * preferences. An answer from the service is parsed first, then written, and its digest and ETag
 * are recorded; loading runs the other way and hands out the text only when file and digest agree.
 * Every failed load also empties the ETag, so that the file and the tag do not drift apart.
 */
#include "veyra_us/bypass-component/PolicyCache.h"

#include <filesystem>

#include "logging/TraceLog.h"
#include "text/AsciiText.h"
#include "util/obfuscation_us/Obfuscation.h"
#include "veyra_us/bypass-component/BypassLists.h"

namespace veyra {

// The preferences are held by reference and must outlive this object.
PolicyCache::PolicyCache(std::string dataDirectory, IPolicyCachePreferences& preferences)
    : m_dataDirectory(std::move(dataDirectory)), m_preferences(preferences) {}

std::string PolicyCache::GetBypassListCachePath() const {
    return (std::filesystem::path(m_dataDirectory) / kCacheFileName).string();
}

void PolicyCache::WriteToCacheFile(const std::string& text) {
    std::string digest;
    boost::system::error_code error = util::crypto::WriteObfuscatedTextToFile(GetBypassListCachePath(), text, digest);
    if (error) {
        VEYRA_TRACE(logging::eLogError, "Error: Could not write bypasses JSON to file. Failed with code %d - %s",
                    error.value(), error.message().c_str());
        return;
    }
    // Recorded after the file is written. If this step fails, the old digest stays beside the new
    // file, and the next load refuses the file as a mismatch.
    error = m_preferences.SetObfuscatedConfig(kCheckValueKey, digest);
    if (error) {
        VEYRA_TRACE(logging::eLogError,
                    "Error: Could not write hash code for the bypasses JSON to preferences. Failed with code %d - %s",
                    error.value(), error.message().c_str());
    }
}

bool PolicyCache::LoadBypassListsFromCacheFile(std::string& text) {
    // Emptied first, so a caller gets no stale text on any of the failing paths.
    text.clear();
    const std::string path = GetBypassListCachePath();
    std::error_code existsError;
    // An error while looking for the file counts as the file being absent.
    if (!std::filesystem::exists(path, existsError)) {
        VEYRA_TRACE(logging::eLogInfo, "Bypasses cache file does not exist");
        // With the tag kept, a server could answer that nothing has changed, and there would be no
        // document to fall back on.
        ClearEtagIfSet();
        return false;
    }
    std::string contents;
    std::string digest;
    boost::system::error_code error = util::crypto::ReadObfuscatedFileContents(path, contents, digest);
    if (error) {
        VEYRA_TRACE(logging::eLogError, "Error: Unable to unobfuscate file %s; error code %d - %s", path.c_str(),
                    error.value(), error.message().c_str());
        ClearEtagIfSet();
        return false;
    }
    std::string stored;
    error = m_preferences.GetObfuscatedConfig(kCheckValueKey, stored);
    if (error) {
        VEYRA_TRACE(logging::eLogError, "Error: Unable to load domain bypass list MD5 checksum; error code %d - %s",
                    error.value(), error.message().c_str());
        ClearEtagIfSet();
        return false;
    }
    if (!ascii::EqualsNoCase(stored, digest)) {
        VEYRA_TRACE(logging::eLogError, "Error: Tampering detected for bypasses file; error code %d - %s",
                    error.value(), error.message().c_str());
        ClearEtagIfSet();
        return false;
    }
    VEYRA_TRACE(logging::eLogInfo, "Read bypass lists from cache file");
    text = std::move(contents);
    return true;
}

void PolicyCache::RemoveLegacyCaches() {
    for (const char* name : {"dbl.lic", "ibl.lic"}) {
        std::error_code ignored;
        // The error is dropped because a file that is already gone is the normal case.
        std::filesystem::remove(std::filesystem::path(m_dataDirectory) / name, ignored);
    }
    for (const char* key : {"DBH", "IBH"}) {
        if (m_preferences.RemoveConfig(key)) {
            VEYRA_TRACE(logging::eLogError, "Error: Could not remove pref %s", key);
        }
    }
}

void PolicyCache::ClearEtagIfSet() {
    if (!m_preferences.GetConfig(kEtagKey).empty()) m_preferences.SetConfig(kEtagKey, "");
}

bool PolicyCache::StoreAnswer(const std::string& body, const std::string& etag) {
    // Parsed only to validate the text: the lists are discarded and the raw body is what gets
    // cached.
    MergedBypassLists lists;
    const boost::system::error_code error = ParseBypassListsJson(body, lists);
    // An empty body is refused even if the parser accepts it.
    if (error || body.empty()) {
        // The ETag that came with it is not kept either: the last good document stays in force.
        VEYRA_TRACE(logging::eLogError, "Routing policy answer failed parsing with error (%d): %s", error.value(),
                    error.message().c_str());
        return false;
    }
    WriteToCacheFile(body);
    m_preferences.SetConfig(kEtagKey, etag);
    return true;
}

}  // namespace veyra
