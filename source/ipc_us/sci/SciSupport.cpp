/*
 * Helpers for a process that serves Unix sockets: an estimate of how many descriptors it can still
 * spend, and operations on directories, files and socket files. The file operations mostly open
 * the directory without following a link and then work relative to that descriptor, so that a path
 * swapped in between does not redirect them. ListenOnSocketFile builds on GiveSocketFile to hand a
 * bound socket to a user before it listens. Failures come back as return values, with errno kept
 * where the socket functions promise a cause.
 */
#include "ipc_us/sci/SciSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace veyra::sci {

namespace {

// Listing the open descriptors on every accept would be costly, so a count is reused for this long
// and adjusted through Opened.
constexpr auto kCountEvery = std::chrono::milliseconds(100);

// The descriptors the process has open, or -1 when they cannot be counted (no descriptor left to
// open the directory with, among others).
long CountDescriptors() {
    DIR* directory = ::opendir("/proc/self/fd");
    if (!directory) return -1;
    long count = 0;
    while (const dirent* entry = ::readdir(directory))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(directory);
    return count - 1;  // the directory's own
}

std::size_t DescriptorLimit() {
    rlimit limit{};
    // An unreadable limit is taken as 1024, and an unlimited one below as 1048576, so that the
    // sums in Headroom stay within range.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    return limit.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(1) << 20
                                           : static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace

// Returns how many descriptors can be opened before the reserve is touched; negative means it
// already is. With a limit of 4096, a reserve of 512, 3000 counted and 20 opened since, the result
// is 564.
long DescriptorReserve::Headroom() {
    std::lock_guard lock(m_mutex);
    const auto now = std::chrono::steady_clock::now();
    if (m_inUse < 0 || now - m_countedAt >= kCountEvery) {
        m_countedAt = now;
        m_limit = DescriptorLimit();
        const long counted = CountDescriptors();
        // If counting fails, the process is taken to be full, so the headroom turns negative and
        // callers refuse new work.
        m_inUse = counted < 0 ? static_cast<long>(m_limit) : counted;
        // The fresh count already includes what was opened before it.
        m_opened = 0;
    }
    // An eighth of the limit, but at least m_minimum.
    const std::size_t reserve = std::max(m_minimum, m_limit / 8);
    return static_cast<long>(m_limit) - m_inUse - m_opened - static_cast<long>(reserve);
}

// Takes a negative count for closed descriptors. Callers report each change so that the estimate
// holds between two counts.
void DescriptorReserve::Opened(long count) {
    std::lock_guard lock(m_mutex);
    m_opened += count;
}

// Creates the directory or adopts an existing one, then corrects owner and mode through one
// descriptor, so that what is checked is also what is changed.
bool EnsureDirectory(const std::string& path, uid_t owner, gid_t group, mode_t mode, bool makeParents) {
    if (makeParents) {
        // A failure here is left to mkdir, which fails in turn if the parent is absent.
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    }
    // Starts closed to others; the wanted mode is set only after the owner is right.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat status {};
    bool ok = ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
    if (ok && (status.st_uid != owner || status.st_gid != group)) ok = ::fchown(fd, owner, group) == 0;
    if (ok && (status.st_mode & 07777) != mode) ok = ::fchmod(fd, mode) == 0;
    ::close(fd);
    return ok;
}

// Writes a temporary file beside the target and renames it over the target, so a reader opening
// the name finds the old content or the new, not a half-written file.
bool WriteFileReplacing(const std::string& directory, const std::string& name, const std::string& content) {
    const int directoryFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directoryFd < 0) return false;
    static std::atomic<unsigned> s_next{0};
    // The process id and a counter keep concurrent writers apart: the name "state" may become
    // ".state.812.0".
    const std::string temporary = "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(s_next++);
    bool ok = false;
    const int fd = ::openat(directoryFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        // A short write counts as failure. The mode is set again because the umask may have
        // narrowed the one given to openat.
        ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
             ::fchmod(fd, 0644) == 0;
        // Close stands first so that it runs even after a failed write, and its own error also
        // stops the rename.
        ok = ::close(fd) == 0 && ok;
        if (ok) ok = ::renameat(directoryFd, temporary.c_str(), directoryFd, name.c_str()) == 0;
        if (!ok) ::unlinkat(directoryFd, temporary.c_str(), 0);
    }
    ::close(directoryFd);
    return ok;
}

namespace {

// Bounds the recursion, and with it the descriptors held open, one or more per level.
constexpr int kMaxTreeDepth = 16;

// Everything below the open directory; false when something stayed.
bool EmptyDirectory(int fd, int depth) {
    // Closedir closes the descriptor it was given, so the listing gets a duplicate and fd stays
    // usable for the removals.
    DIR* listing = ::fdopendir(::dup(fd));
    if (!listing) return false;
    // Names are gathered before anything is removed, so that deletions do not disturb the listing.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(listing);
    bool ok = true;
    for (const auto& name : names) {
        // Unlink is tried first and removes a symbolic link itself, not its target. A name that
        // has vanished meanwhile counts as removed.
        if (::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
        // Unlinking a directory gives EISDIR on Linux and EPERM by POSIX; other errors mean the
        // entry stays.
        if ((errno != EISDIR && errno != EPERM) || depth >= kMaxTreeDepth) {
            ok = false;
            continue;
        }
        const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            ok = false;
            continue;
        }
        const bool emptied = EmptyDirectory(child, depth + 1);
        ::close(child);
        // The earlier result comes last so that the directory is still removed after another entry
        // has failed.
        ok = emptied && ::unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0 && ok;
    }
    return ok;
}

// "/run/a.sock" gives "/run" and "a.sock", and "/a.sock" gives "/" and "a.sock". A path without a
// slash or ending in one is refused.
bool SplitPath(const std::string& path, std::string& directory, std::string& name) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) return false;
    directory = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
    return true;
}

}  // namespace

// True means the name no longer exists, which includes a name or directory that was missing from
// the start.
bool RemoveTree(const std::string& directory, const std::string& name) {
    const int parent = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (parent < 0) return errno == ENOENT;
    bool gone = ::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT;
    if (!gone && (errno == EISDIR || errno == EPERM)) {
        const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            const bool emptied = EmptyDirectory(fd, 0);
            ::close(fd);
            gone = emptied && (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT);
        }
    }
    ::close(parent);
    return gone;
}

// Changes the owner of a socket file, but only in a directory owned by this process's effective
// user and not writable by group or others; elsewhere the file could be exchanged between check
// and change.
bool GiveSocketFile(const std::string& path, uid_t user) {
    std::string directory, name;
    if (!SplitPath(path, directory, name)) {
        errno = EINVAL;
        return false;
    }
    const int directoryFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directoryFd < 0) return false;
    struct stat status {};
    bool ok = ::fstat(directoryFd, &status) == 0 && status.st_uid == ::geteuid() && (status.st_mode & 0022) == 0;
    if (!ok) errno = EPERM;
    if (ok && (::fstatat(directoryFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(status.st_mode))) {
        ok = false;
        errno = ENOTSOCK;
    }
    // A group of -1 leaves the group unchanged.
    if (ok) ok = ::fchownat(directoryFd, name.c_str(), user, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) == 0;
    const int error = errno;
    ::close(directoryFd);
    errno = error;
    return ok;
}

// Uses lstat, so a symbolic link to a socket is not taken for one and stays.
void RemoveSocketFile(const std::string& path) {
    struct stat status {};
    if (!path.empty() && ::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) ::unlink(path.c_str());
}

// Returns the listening descriptor, or -1 with errno set. Mode and owner are settled before
// listen, since connections are refused until then. The mode comes first because once the file is
// given away, an unprivileged process could no longer change it.
int ListenOnSocketFile(const std::string& path, mode_t mode, int backlog, bool nonBlocking, const uid_t* user) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave a byte for its terminator: on Linux sun_path has 108 bytes, so 107 is
    // the longest.
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    struct stat status {};
    // Bind fails if the name exists, so an old socket file is removed; anything else there is left
    // alone.
    if (::lstat(path.c_str(), &status) == 0) {
        if (!S_ISSOCK(status.st_mode)) {
            errno = EEXIST;
            return -1;
        }
        ::unlink(path.c_str());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    // Closed to everyone but the agent until it is given away.
    if ((mode != 0 && ::chmod(path.c_str(), mode) != 0) || (user && !GiveSocketFile(path, *user)) ||
        ::listen(fd, backlog) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(path.c_str());
        errno = error;
        return -1;
    }
    return fd;
}

bool LookUpUser(uid_t uid, std::string& name, gid_t& group) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    // A missing user is no error to getpwuid_r: it returns 0 with found null. An entry too large
    // for the buffer also yields false.
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || !found) return false;
    name = found->pw_name;
    group = found->pw_gid;
    return true;
}

// Keeps text on one line. Backslashes are doubled so that an escape can be told from the same
// characters in the input; bytes from 0x80 up pass unchanged, which leaves UTF-8 intact.
std::string EscapeLine(std::string_view text) {
    std::string line;
    line.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control
        // characters.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\\':
                line += "\\\\";
                break;
            case '\n':
                line += "\\n";
                break;
            case '\r':
                line += "\\r";
                break;
            case '\t':
                line += "\\t";
                break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    // Four characters and the terminator: 0x1b becomes \x1b.
                    char escaped[5];
                    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
                    line += escaped;
                } else {
                    line += c;
                }
        }
    }
    return line;
}

}  // namespace veyra::sci
