#pragma once
// Reading, locking and atomically replacing the preferences property-list file.

#include <plist/plist.h>

#include <boost/system/error_code.hpp>
#include <memory>
#include <string>

namespace veyra::util::plistfile {

struct PlistDeleter {
    void operator()(plist_t node) const noexcept {
        if (node) plist_free(node);
    }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

enum class FileState {
    eMissing,     // no file at the path
    eLoaded,      // a property list with a dictionary at its root
    eUnreadable,  // a file that cannot be read, is not a property list, or whose root is no dictionary
};

struct LoadResult {
    FileState state = FileState::eMissing;
    PlistPtr dictionary;  // set only for eLoaded
    std::string problem;  // for eUnreadable: why
};

// Reads any property-list form that libplist accepts (XML or binary).
LoadResult LoadDictionary(const std::string& path);

// Writes the dictionary as an XML property list to a temporary file beside path, flushes it and
// renames it over path; mode 0600.
[[nodiscard]] boost::system::error_code WriteXmlAtomically(const std::string& path, plist_t dictionary);

// An exclusive advisory lock (flock) on "<path>.lock", held for the object's life. The lock file is
// created with mode 0600 and left in place.
class FileLock {
public:
    explicit FileLock(const std::string& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    // Success when the lock is held.
    const boost::system::error_code& Error() const { return m_error; }

private:
    int m_fd = -1;
    boost::system::error_code m_error;
};

// Text that can be a key or a string value of the file: UTF-8 without NUL and without the control
// characters that XML 1.0 does not allow (tab, line feed and carriage return are allowed).
bool IsStorableText(const std::string& text);

}  // namespace veyra::util::plistfile
