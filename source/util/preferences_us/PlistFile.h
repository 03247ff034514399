#pragma once
// Reading, locking and atomically replacing the preferences property-list file.

#include <plist/plist.h>

#include <boost/system/error_code.hpp>
#include <cstddef>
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
    eLoaded,      // an XML property list with a dictionary at its root
    eUnreadable,  // a file that cannot be read (permissions, input/output error): kept as it is
    eMalformed,   // empty, not an XML property list (binary ones included), too large, or no dictionary at its root
};

struct LoadResult {
    FileState state = FileState::eMissing;
    PlistPtr dictionary;  // set only for eLoaded
    std::string problem;  // for eUnreadable and eMalformed: why
};

// Reads the file as an XML property list; the agent writes no other form, and other forms are
// not read (libplist's binary reader hands over nodes that its XML writer reads past).
LoadResult LoadDictionary(const std::string& path);

// The same for bytes in memory: eLoaded or eMalformed.
LoadResult ParseDictionary(const char* data, std::size_t size);

// Moves a file that cannot be used aside, beside it: "<path>.unreadable-<UTC time stamp>" (with
// "-1", "-2" ... appended when that name is taken), mode 0600. Sets movedTo to the new path.
[[nodiscard]] boost::system::error_code MoveAside(const std::string& path, std::string& movedTo);

// The dictionary as XML property-list text.
[[nodiscard]] boost::system::error_code ToXml(plist_t dictionary, std::string& text);

// Room kept allocated beyond the end of a file written by WriteTextAtomically, so that the file can
// still be rewritten in place (RewriteInPlace) while its file system is full.
inline constexpr std::size_t kReservedSpace = 16 * 1024;

// Writes the text to a temporary file beside path, flushes it and renames it over path (mode 0600);
// then reserves kReservedSpace bytes of allocation beyond its end (where the file system allows).
[[nodiscard]] boost::system::error_code WriteTextAtomically(const std::string& path, const std::string& text);

// Rewrites the regular file at path in place, within the space already allocated to it (its size and
// the room reserved beyond it): for a file system too full for a temporary copy. A shorter text is
// padded with line ends to the old size, so that no allocation is given back. ENOSPC when the text
// does not fit. A crash during the rewrite can leave the file damaged; its last good copy then
// serves (LastGoodPath).
[[nodiscard]] boost::system::error_code RewriteInPlace(const std::string& path, const std::string& text);

// The last good copy of a preferences file, kept beside it: "<path>.last-good".
std::string LastGoodPath(const std::string& path);

// An exclusive advisory lock (flock) on "<path>.lock", held for the object's life. The lock file is
// created with mode 0600 and left in place; a symbolic link in its place is refused (ELOOP).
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
