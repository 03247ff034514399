#include "ipc_us/sci/SciSupport.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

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
