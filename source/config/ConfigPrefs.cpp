/*
 * Opens the agent's preferences, reads single keys through a cached copy, writes diagnostic lines
 * and percent-encodes text. ReadAgentPreference keeps one loaded copy, shared by its callers under
 * one mutex, and before a read compares the file's identity, its path and the caller's change
 * count with those of the last load. In-memory preferences bypass that cache. A failure to make
 * preferences is reported through null or the usable flag instead of an exception.
 */
#include "config/ConfigPrefs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "logging/DiagnosticLogUS.h"
#include "logging/TraceLog.h"
#include "util/preferences_us/Preferences.h"
#include "util/sysinfo_us/SystemInfo.h"

namespace veyra::config::detail {

// Turns a failed creation into null, so callers must test the pointer; ReadAgentPreference passes
// that on as usable = false.
std::shared_ptr<util::Preferences> CreateAgentPreferences() {
    try {
        return util::Preferences::Create(util::kVeyraAppKey);
    } catch (const std::exception& e) {
        VEYRA_TRACE(logging::eLogError, "Preferences could not be created: %s", e.what());
        return nullptr;
    }
}

namespace {

// What tells one state of the file from another without reading it.
struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    // The inode change time also moves when a writer sets the modification time back, a change
    // that size and modification time alone would miss.
    timespec changed{};
    bool operator==(const FileIdentity& other) const {
        return exists == other.exists && device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

// None when the file's state cannot be told (it is then loaded each time).
std::optional<FileIdentity> Identify(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        // A missing file is a known state: two such results compare equal, so its absence is
        // cached as well.
        if (errno == ENOENT) return FileIdentity{};
        return std::nullopt;
    }
    return FileIdentity{true, info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

struct ReadCopy {
    std::mutex mutex;
    std::string path;
    std::optional<FileIdentity> identity;
    uint64_t changes = 0;
    std::shared_ptr<util::Preferences> preferences;
    uint64_t loads = 0;
};

ReadCopy& TheReadCopy() {
    static ReadCopy copy;
    return copy;
}

}  // namespace

bool ReadAgentPreference(const std::string& key, std::string& value, uint64_t changes, bool& usable) {
    usable = false;
    if (util::Preferences::s_useInMemory) {
        // No file: the one instance in memory.
        const auto preferences = CreateAgentPreferences();
        usable = preferences != nullptr;
        return usable && preferences->GetPref(util::kVeyraAppKey, key, value);
    }
    std::string path;
    try {
        path = util::GetApplicationDataDirectory();
    } catch (const std::exception& e) {
        VEYRA_TRACE(logging::eLogError, "Preferences could not be created: %s", e.what());
        return false;
    }
    if (path.empty() || path.back() != '/') path += '/';
    path += util::kVeyraAppKey;
    ReadCopy& copy = TheReadCopy();
    // Held through the load and the lookup, so that no other thread replaces the copy in between.
    std::lock_guard lock(copy.mutex);
    // Told before the file is read: a change made while it is read makes the copy stale at once.
    const std::optional<FileIdentity> identity = Identify(path);
    // A null copy from a failed load counts as stale, so the next call tries again. Both optionals
    // are tested before they are dereferenced.
    if (!copy.preferences || !identity || !copy.identity || !(*identity == *copy.identity) || copy.path != path ||
        copy.changes != changes) {
        copy.preferences = CreateAgentPreferences();
        // Counts attempts, including those that end with null.
        ++copy.loads;
        copy.path = path;
        copy.identity = identity;
        copy.changes = changes;
    }
    usable = copy.preferences != nullptr;
    return usable && copy.preferences->GetPref(util::kVeyraAppKey, key, value);
}

uint64_t AgentPreferenceLoadsForTest() {
    ReadCopy& copy = TheReadCopy();
    std::lock_guard lock(copy.mutex);
    return copy.loads;
}

void DiagnosticLog(bool writeToFile, const char* format, ...) {
    // A longer message is cut to 4095 characters and the terminating null.
    char line[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    try {
        // The finished line goes in as an argument, so a percent sign in it is not taken for a
        // format again.
        logging::DiagnosticLogUS::Instance().Log(writeToFile, "%s", line);
    } catch (const std::logic_error&) {
        // No diagnostic log in this process (yet): the line is skipped.
    }
}

std::string UrlEncode(const std::string& text) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned, so that bytes from 0x80 up stay positive and both halves index kHex within 0 to
    // 15.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // High half first: "=" is 0x3D, which gives 3 and 13 and so "%3D".
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

}  // namespace veyra::config::detail
