#include "ipc_us/sci/SciSupport.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace veyra::sci {

bool EnsureDirectory(const std::string& path, uid_t owner, gid_t group, mode_t mode, bool makeParents) {
    if (makeParents) {
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    }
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

bool WriteFileReplacing(const std::string& directory, const std::string& name, const std::string& content) {
    const int directoryFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directoryFd < 0) return false;
    static std::atomic<unsigned> s_next{0};
    const std::string temporary = "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(s_next++);
    bool ok = false;
    const int fd = ::openat(directoryFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
             ::fchmod(fd, 0644) == 0;
        ok = ::close(fd) == 0 && ok;
        if (ok) ok = ::renameat(directoryFd, temporary.c_str(), directoryFd, name.c_str()) == 0;
        if (!ok) ::unlinkat(directoryFd, temporary.c_str(), 0);
    }
    ::close(directoryFd);
    return ok;
}

bool LookUpUser(uid_t uid, std::string& name, gid_t& group) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || !found) return false;
    name = found->pw_name;
    group = found->pw_gid;
    return true;
}

std::string EscapeLine(std::string_view text) {
    std::string line;
    line.reserve(text.size());
    for (const char c : text) {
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
