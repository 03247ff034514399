/*
 * Decides from owner, mode bits and file type whether a socket path or a connection file can be
 * taken as the agent's. Both public paths rest on CheckRunDirectory, which walks from the root
 * down to the run directory, and go on with CheckDirectory for what lies below it. A check that
 * fails puts its reason in why and ends the walk, so why is only meaningful after a false result.
 */
#include "ipc_us/notification_client/EndpointTrust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "text/AsciiText.h"

namespace veyra::notifier {

namespace {

constexpr std::size_t kMaxConnectionFileBytes = 4096;

// Root and the agent's owner pass everywhere; the user's own uid passes only where the caller
// allows it, which is below the run directory.
bool TrustedOwner(uid_t owner, const EndpointTrust& trust, bool userMayOwn) {
    return owner == 0 || owner == trust.agentOwner || (userMayOwn && owner == trust.self);
}

// Writable by group or others, unless sticky (entries of others cannot be replaced there).
bool OpenToOthers(const struct stat& status) {
    // Mode 0775 or 0777 counts as open, 1777 does not.
    return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0;
}

// Uses lstat, so a symbolic link is judged itself and refused as not being a directory, even when
// it points to one.
bool CheckDirectory(const std::string& path, const EndpointTrust& trust, bool userMayOwn, std::string& why) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        why = path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(status.st_mode)) {
        why = path + " is not a directory";
        return false;
    }
    if (!TrustedOwner(status.st_uid, trust, userMayOwn)) {
        why = path + " belongs to uid " + std::to_string(status.st_uid);
        return false;
    }
    if (OpenToOthers(status)) {
        why = path + " is writable by others";
        return false;
    }
    return true;
}

// The components of an absolute path; false for a relative path or one with "." or ".." or empty
// components.
bool SplitPlainPath(std::string_view path, std::vector<std::string_view>& parts) {
    // The parts are views into the caller's text, which must outlive them. A lone "/" gives no
    // parts and true.
    if (path.empty() || path[0] != '/') return false;
    path.remove_prefix(1);
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (part.empty() || part == "." || part == "..") return false;
        parts.push_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
        // A trailing slash ends here: "/run/x/" is refused after both parts were stored, so parts
        // must not be used after a false result.
        if (path.empty()) return false;
    }
    return true;
}

}  // namespace

// Each ancestor is checked, not just the last directory, because whoever can write to a parent can
// put another directory in the child's place. The user may own none of them.
bool CheckRunDirectory(const EndpointTrust& trust, std::string& why) {
    std::vector<std::string_view> parts;
    if (!SplitPlainPath(trust.runDirectory, parts)) {
        why = "the run directory is not a plain absolute path";
        return false;
    }
    std::string path;
    if (!CheckDirectory("/", trust, false, why)) return false;
    for (const auto part : parts) {
        path += "/";
        path += part;
        if (!CheckDirectory(path, trust, false, why)) return false;
    }
    return true;
}

// Compares whole components rather than text: with run directory "/run/a", the path "/run/ab/s"
// shares the leading characters but fails because "ab" differs from "a". The path must also have
// more components than the run directory, so the directory itself is refused.
bool CheckAgentEndpoint(const std::string& endpoint, const EndpointTrust& trust, std::string& why) {
    constexpr std::string_view kScheme = "ipc://";
    if (endpoint.compare(0, kScheme.size(), kScheme) != 0) {
        why = "not an IPC endpoint";
        return false;
    }
    const std::string path = endpoint.substr(kScheme.size());
    std::vector<std::string_view> parts;
    std::vector<std::string_view> base;
    if (!SplitPlainPath(path, parts) || !SplitPlainPath(trust.runDirectory, base) || parts.size() <= base.size()) {
        why = "not a path inside the agent's run directory";
        return false;
    }
    for (std::size_t i = 0; i < base.size(); ++i) {
        if (parts[i] != base[i]) {
            why = "not a path inside the agent's run directory";
            return false;
        }
    }
    if (!CheckRunDirectory(trust, why)) return false;
    std::string current = trust.runDirectory;
    // Stops before the last component, which is the socket and gets its own checks below.
    for (std::size_t i = base.size(); i + 1 < parts.size(); ++i) {
        current += "/";
        current += parts[i];
        if (!CheckDirectory(current, trust, true, why)) return false;
    }
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        why = path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISSOCK(status.st_mode)) {
        why = path + " is not a socket";
        return false;
    }
    if (!TrustedOwner(status.st_uid, trust, true)) {
        why = path + " belongs to uid " + std::to_string(status.st_uid);
        return false;
    }
    return true;
}

// Opens first and then checks owner and mode through the descriptor, so they describe the very
// file that is read even if the name is replaced meanwhile. A nonzero errnoOut means that the open
// itself failed; refusals by the later checks leave it 0.
bool ReadTrustedConnectionFile(const std::string& path, const EndpointTrust& trust, std::string& word, std::string& why,
                               int& errnoOut) {
    errnoOut = 0;
    word.clear();
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which the
    // regular-file test then refuses. O_NOFOLLOW covers only the last component; the directories
    // are checked further down.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        errnoOut = errno;
        why = path + ": " + std::strerror(errnoOut);
        return false;
    }
    struct stat status {};
    bool trusted = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    if (!trusted) {
        why = path + " is not a regular file";
    } else if (!TrustedOwner(status.st_uid, trust, false) || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = path + " may have been written by someone other than the agent";
        trusted = false;
    } else {
        // The run directory's, or the user's own in their directory below it.
        const std::string directory = path.substr(0, path.rfind('/'));
        const std::string users = trust.runDirectory + "/users";
        // For uid 501 this is "users/501" under the run directory.
        const std::string own = users + "/" + std::to_string(trust.self);
        if (directory == trust.runDirectory) {
            trusted = CheckRunDirectory(trust, why);
        } else if (directory == own) {
            // Goes from the top down. The users directory may not belong to the user, while the
            // one below it may; the file itself still needs root or the agent's owner.
            trusted = CheckRunDirectory(trust, why) && CheckDirectory(users, trust, false, why) &&
                      CheckDirectory(own, trust, true, why);
        } else {
            why = path + " is not in the agent's run directory";
            trusted = false;
        }
    }
    std::string text;
    if (trusted) {
        char buffer[512];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            text.append(buffer, static_cast<std::size_t>(got));
            // Tested after appending, so the text can pass the limit by less than one buffer: 4095
            // bytes held plus 512 read gives 4607.
            if (text.size() >= kMaxConnectionFileBytes) break;
        }
    }
    ::close(fd);
    if (!trusted) return false;
    // The min turns npos into the text's length, so a file without a word yields an empty word and
    // still returns true; callers have to expect that.
    const std::size_t begin = std::min(text.find_first_not_of(ascii::kSpace), text.size());
    const std::size_t end = std::min(text.find_first_of(ascii::kSpace, begin), text.size());
    word = text.substr(begin, end - begin);
    return true;
}

}  // namespace veyra::notifier
