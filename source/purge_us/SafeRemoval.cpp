/*
 * Deletes entries relative to open directory descriptors, so renaming or swapping a directory on
 * the way cannot redirect a removal already under way. RemoveItem and RemoveDirectoryIfEmpty split
 * off the last component with OpenParent, which sends the rest through WalkDirectories;
 * OpenDirectory walks the whole path. The walk yields O_PATH descriptors, which callers reopen
 * through "." before working in the directory. Failures travel as errno values, and RemoveItem
 * turns them into a status, with ENOENT meaning absent.
 */
#include "purge_us/SafeRemoval.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

#include "fd/UniqueFd.h"

namespace veyra::purge {

namespace {

constexpr int kMaxLinkHops = 16;
constexpr int kMaxDepth = 128;

// Drops empty and "." parts but keeps "..": "/a//./b/../c" gives a, b, "..", c. The walk then
// resolves ".." against the directory it really holds, not textually.
std::deque<std::string> Components(const std::string& path) {
    std::deque<std::string> parts;
    std::string::size_type start = 0;
    while (start <= path.size()) {
        const auto end = path.find('/', start);
        const std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

// Walks the directories of `parts` from the root directory; the result is an O_PATH descriptor of
// the last one, or -1 with errno.
int WalkDirectories(std::deque<std::string> parts) {
    platform::UniqueFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (current.Get() < 0) return -1;
    int hops = 0;
    while (!parts.empty()) {
        const std::string part = parts.front();
        parts.pop_front();
        const int next = ::openat(current.Get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next >= 0) {
            current.Reset(next);
            continue;
        }
        // O_DIRECTORY with O_NOFOLLOW fails this way for links and for plain files alike, so the
        // lstat-style check below tells them apart. Other errors, such as ENOENT, end the walk
        // unchanged.
        if (errno != ENOTDIR && errno != ELOOP) return -1;
        struct stat info {};
        if (::fstatat(current.Get(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return -1;
        if (!S_ISLNK(info.st_mode)) {
            errno = ENOTDIR;
            return -1;
        }
        // A link is followed only when neither it nor the directory holding it is anyone else's.
        if (info.st_uid != 0 || !IsRootOnlyDirectory(current.Get()) || ++hops > kMaxLinkHops) {
            // The hop count is tested last, so 16 accepted links are followed and the 17th ends
            // the walk; this also stops link cycles.
            errno = ELOOP;
            return -1;
        }
        char target[4096];
        const ssize_t length = ::readlinkat(current.Get(), part.c_str(), target, sizeof target - 1);
        if (length <= 0) return -1;
        const std::string text(target, static_cast<std::size_t>(length));
        auto targetParts = Components(text);
        // The target replaces the link at the front of the remaining parts. With /var/run linking
        // to "/run", walking /var/run/x leaves x, which becomes run, x and restarts at the root; a
        // relative target continues from the directory holding the link.
        parts.insert(parts.begin(), targetParts.begin(), targetParts.end());
        if (text.front() == '/') {
            current.Reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (current.Get() < 0) return -1;
        }
    }
    return current.Release();
}

// Opens the parent directory of an absolute path (O_PATH) and names the last component.
int OpenParent(const std::string& path, std::string& leaf) {
    auto parts = Components(path);
    // "/" has no last component, and a final ".." names no entry that could be unlinked from its
    // parent, so both are refused with EINVAL.
    if (path.empty() || path.front() != '/' || parts.empty() || parts.back() == "..") {
        errno = EINVAL;
        return -1;
    }
    leaf = parts.back();
    parts.pop_back();
    return WalkDirectories(std::move(parts));
}

// Removes the entry `name` of the directory `parentFd` and, when it is a directory, what it holds.
int RemoveTree(int parentFd, const char* name, int depth) {
    // The first call has depth 0, so depth 128 is still handled. Each level keeps its directory
    // open during the recursion, so this also bounds the descriptors in use.
    if (depth > kMaxDepth) return ELOOP;
    platform::UniqueFd fd(::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.Get() < 0) {
        if (errno != ENOTDIR && errno != ELOOP) return errno;
        // Not a directory, or a link: the entry itself is unlinked and a link's target is left
        // alone.
        return ::unlinkat(parentFd, name, 0) == 0 ? 0 : errno;
    }
    DIR* dir = ::fdopendir(fd.Get());
    if (dir == nullptr) return errno;
    // After fdopendir succeeds the stream owns the descriptor, so UniqueFd must let go or it would
    // be closed twice.
    const int dirFd = fd.Release();
    // Names are collected before anything is deleted, so the directory does not change under
    // readdir.
    std::vector<std::pair<std::string, bool>> entries;
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        const std::string entryName = entry->d_name;
        if (entryName == "." || entryName == "..") continue;
        bool isDirectory = entry->d_type == DT_DIR;
        // Some filesystems report no entry type. If the stat fails too, the entry is handled as a
        // non-directory and unlinkat reports the error.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info {};
            isDirectory = ::fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
        }
        entries.emplace_back(entryName, isDirectory);
    }
    int result = 0;
    for (const auto& [entryName, isDirectory] : entries) {
        const int error = isDirectory ? RemoveTree(dirFd, entryName.c_str(), depth + 1)
                                      : (::unlinkat(dirFd, entryName.c_str(), 0) == 0 ? 0 : errno);
        // The first error is kept while the remaining siblings are still removed; an entry that
        // vanished meanwhile counts as done.
        if (error != 0 && error != ENOENT && result == 0) result = error;
    }
    ::closedir(dir);
    // Removing the directory now would fail as not empty and hide the real cause.
    if (result != 0) return result;
    return ::unlinkat(parentFd, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace

bool IsRootOnlyDirectory(int directoryFd) {
    struct stat info {};
    if (::fstat(directoryFd, &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    // Mode 0755 passes; 0775 and the sticky 1777 of a shared temporary directory do not.
    return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

RemoveResult RemoveItem(const std::string& path, bool recursive) {
    std::string leaf;
    platform::UniqueFd parent(OpenParent(path, leaf));
    if (parent.Get() < 0) {
        // A missing directory on the way means the item cannot exist either.
        if (errno == ENOENT) return {RemoveStatus::eAbsent, 0};
        return {RemoveStatus::eFailed, errno};
    }
    // O_PATH descriptors do not serve unlinkat on every kernel; reopen the parent for real.
    platform::UniqueFd dir(::openat(parent.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() < 0) return {RemoveStatus::eFailed, errno};
    struct stat info {};
    if (::fstatat(dir.Get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {RemoveStatus::eAbsent, 0};
        return {RemoveStatus::eFailed, errno};
    }
    int error = 0;
    if (S_ISDIR(info.st_mode)) {
        // Without recursive, a directory that still has entries makes the call fail rather than
        // lose its contents.
        error = recursive ? RemoveTree(dir.Get(), leaf.c_str(), 0)
                          : (::unlinkat(dir.Get(), leaf.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno);
    } else if (::unlinkat(dir.Get(), leaf.c_str(), 0) != 0) {
        error = errno;
    }
    // The entry can disappear between the stat and the unlink; that is absence, not failure.
    if (error == ENOENT) return {RemoveStatus::eAbsent, 0};
    if (error != 0) return {RemoveStatus::eFailed, error};
    return {RemoveStatus::eRemoved, 0};
}

bool RemoveDirectoryIfEmpty(const std::string& path) {
    std::string leaf;
    platform::UniqueFd parent(OpenParent(path, leaf));
    if (parent.Get() < 0) return errno == ENOENT;
    platform::UniqueFd dir(::openat(parent.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() < 0) return false;
    // The kernel tests for emptiness as part of the removal, so no separate listing can go stale.
    if (::unlinkat(dir.Get(), leaf.c_str(), AT_REMOVEDIR) == 0) return true;
    return errno == ENOENT;
}

// Unlike OpenParent this accepts "/", whose empty component list yields the root itself. The
// caller owns the returned descriptor and must close it.
int OpenDirectory(const std::string& path) {
    if (path.empty() || path.front() != '/') {
        errno = EINVAL;
        return -1;
    }
    platform::UniqueFd walked(WalkDirectories(Components(path)));
    if (walked.Get() < 0) return -1;
    return ::openat(walked.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace veyra::purge
