/*
 * Reads facts about a Linux machine from small text files, /proc links and C library calls, asking
 * the system again at each request. For the UUID, the candidates are tried in order, each must
 * pass FormatPlatformUUID, and a root process stores the one found so that later calls take it
 * from the kept file. The text readers share ReadWholeFile, so a missing file is handled like an
 * empty one. Callers reach the object through GetMachineInfo, and SetMachineInfo hands another
 * implementation to the same holder.
 */
#include "linux/machine/LinuxMachineInfo.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "paths/PathResolver.h"
#include "service/ReplaceableService.h"
#include "text/AsciiText.h"

namespace veyra::platform {

namespace {

// A file that cannot be opened and an empty file both give an empty string; callers cannot tell
// them apart and take either as "no value".
std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

// Dashes are skipped wherever they stand, so only the count of digits matters, not the grouping.
// Sources and the kept file go through the same check, which makes the result comparable as plain
// text.
std::string LinuxMachineInfo::FormatPlatformUUID(std::string_view raw) {
    std::string digits;
    for (char c : ascii::Trim(raw)) {
        if (c == '-') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
        digits.push_back(ascii::Upper(c));
    }
    if (digits.size() != 32) return {};
    // The digits are already upper case here, so looking for anything other than 'F' also covers
    // an all-"f" input.
    if (digits.find_first_not_of('0') == std::string::npos || digits.find_first_not_of('F') == std::string::npos)
        return {};
    // The cuts fall at digits 8, 12, 16 and 20: "0123456789abcdef0123456789abcdef" becomes
    // "01234567-89AB-CDEF-0123-456789ABCDEF".
    return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
           "-" + digits.substr(20);
}

namespace {

// The kept UUID, when the file is one that only root can have written.
std::string ReadKeptUuid(const std::string& path) {
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
    // from waiting on a FIFO. The checks below use the descriptor, so the file examined is the
    // file read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat info {};
    std::string text;
    // Mask 022 covers the write bits of group and others. The size limit keeps the content within
    // the buffer below.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == 0 && (info.st_mode & 022) == 0 &&
        info.st_size < 256) {
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) text.assign(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // A rejected or unreadable file leaves the text empty, which formats to an empty string, so
    // the caller moves on to the next source.
    return LinuxMachineInfo::FormatPlatformUUID(text);
}

// Root only: a new file beside the kept one (created exclusively, never through a link), mode
// 0644, flushed and renamed over it. Nothing is written when the data directory does not exist yet.
void KeepUuid(const std::string& path, const std::string& uuid) {
    // The temporary file lies in the same directory because rename replaces a file atomically only
    // within one filesystem.
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    const std::string text = uuid + "\n";
    // mkostemp creates the file with mode 0600, so it is opened up for programs that do not run as
    // root. The fsync comes before the rename so that a crash does not leave the final name on
    // content that never reached the disk.
    const bool written = ::fchmod(fd, 0644) == 0 &&
                         ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    // close comes first in the condition so that the descriptor is released on every path; a
    // failure of any step removes the temporary file and leaves the former kept file in place.
    if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return;
    }
    const std::string directory = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    // Syncing the directory makes the rename itself durable. Its failure is ignored, since the new
    // file is already in place.
    const int dirFd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

}  // namespace

std::string LinuxMachineInfo::KeptUuidPath() const {
    if (m_keptUuidInDataDirectory) return DataDirectory() + "/" + kKeptUuidFileName;
    return m_files.keptUuid;
}

// A valid kept value wins even when the other sources would now give something else, which keeps
// the UUID stable. Until one is kept, a process that cannot read the product UUID gets the machine
// id.
std::string LinuxMachineInfo::PlatformUUID() {
    const std::string keptPath = KeptUuidPath();
    if (!keptPath.empty()) {
        std::string kept = ReadKeptUuid(keptPath);
        if (!kept.empty()) return kept;
    }
    std::string uuid = FormatPlatformUUID(ReadWholeFile(m_files.productUuid));
    if (uuid.empty()) uuid = FormatPlatformUUID(ReadWholeFile(m_files.machineId));
    // Only root writes, because ReadKeptUuid would reject a file with another owner. A failed
    // write does not change the result of this call.
    if (!uuid.empty() && !keptPath.empty() && ::geteuid() == 0) KeepUuid(keptPath, uuid);
    return uuid;
}

// Reads up to three numbers separated by dots and ignores whatever follows: "22.04" gives 22, 4, 0
// and "12." gives 12, 0, 0.
std::optional<OsVersion> LinuxMachineInfo::ParseVersionId(std::string_view text) {
    text = ascii::Trim(text);
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) {
        text = text.substr(1, text.size() - 2);
    }
    int parts[3] = {0, 0, 0};
    std::size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        if (pos >= text.size() || !std::isdigit(static_cast<unsigned char>(text[pos]))) {
            if (i == 0) return std::nullopt;
            break;
        }
        long value = 0;
        while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
            // Further digits are consumed but no longer added once the value has nine digits, so
            // it stays at or below 999999999 and fits an int: "12345678901" gives 123456789.
            if (value < 100000000) value = value * 10 + (text[pos] - '0');
            ++pos;
        }
        parts[i] = static_cast<int>(value);
        if (pos >= text.size() || text[pos] != '.') break;
        ++pos;
    }
    return OsVersion{parts[0], parts[1], parts[2]};
}

std::optional<OsVersion> LinuxMachineInfo::OperatingSystemVersion() {
    std::istringstream lines(ReadWholeFile(m_files.osRelease));
    std::string line;
    while (std::getline(lines, line)) {
        std::string_view view = ascii::Trim(line);
        // 11 is the length of "VERSION_ID=". The first such line decides, even when its value does
        // not parse.
        if (view.rfind("VERSION_ID=", 0) == 0) return ParseVersionId(view.substr(11));
    }
    return std::nullopt;
}

namespace {
// An os-release value: quotes around it removed, backslash escapes resolved, control characters dropped.
std::string OsReleaseValue(std::string_view text) {
    text = ascii::Trim(text);
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front())
        text = text.substr(1, text.size() - 2);
    std::string value;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A backslash makes the next character literal, so a\"b becomes a"b; one at the very end
        // has nothing to escape and is kept.
        if (c == '\\' && i + 1 < text.size()) c = text[++i];
        // The unsigned comparison lets bytes from 0x80 up pass, so UTF-8 names survive.
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) value += c;
    }
    return value.substr(0, 128);
}
}  // namespace

// Keys are compared whole, so PRETTY_NAME does not count as NAME, and a later line with the same
// key replaces the earlier value.
std::optional<OsDescription> LinuxMachineInfo::OperatingSystemDescription() {
    std::istringstream lines(ReadWholeFile(m_files.osRelease));
    std::string line, name, id, versionId, version;
    while (std::getline(lines, line)) {
        const std::string_view view = ascii::Trim(line);
        const auto equals = view.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = view.substr(0, equals);
        const std::string value = OsReleaseValue(view.substr(equals + 1));
        if (key == "NAME") name = value;
        if (key == "ID") id = value;
        if (key == "VERSION_ID") versionId = value;
        if (key == "VERSION") version = value;
    }
    if (name.empty() && id.empty() && versionId.empty() && version.empty()) return std::nullopt;
    OsDescription description;
    // "Linux" is reached only when a version was found without NAME or ID, since four empty values
    // have already returned nothing.
    description.name = !name.empty() ? name : !id.empty() ? id : "Linux";
    description.version = !versionId.empty() ? versionId : version;
    return description;
}

std::string LinuxMachineInfo::ComputerName() {
    char name[256] = {};
    // The last byte of the zeroed buffer is never offered to gethostname, so the name is
    // terminated even if it was cut.
    if (::gethostname(name, sizeof(name) - 1) != 0) return {};
    return name;
}

// Returns 0 or an errno value; path is assigned only on success.
int LinuxMachineInfo::ExecutablePath(int pid, std::string& path) {
    const std::string link = m_files.procRoot + "/" + std::to_string(pid) + "/exe";
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (n < 0) return errno;
        // readlink neither terminates the text nor reports truncation, so a completely filled
        // buffer may hold a cut path and is retried at twice the size, from 4096 bytes up to 1
        // MiB.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            path.assign(buffer.data(), static_cast<std::size_t>(n));
            return 0;
        }
        if (buffer.size() >= (1u << 20)) return ENAMETOOLONG;
        buffer.resize(buffer.size() * 2);
    }
}

// Returning 0 with an empty account means the user does not exist; any other return value means
// the lookup itself failed.
int LinuxMachineInfo::LookupUser(const std::string& name, std::optional<UserAccount>& account) {
    account.reset();
    std::vector<char> buffer(4096);
    for (;;) {
        passwd entry{};
        passwd* result = nullptr;
        const int rc = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result);
        // ERANGE means that the buffer is too small for the entry. It doubles up to 16 MiB, after
        // which ERANGE is returned as an error.
        if (rc == ERANGE && buffer.size() < (1u << 24)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // Several C libraries report "no such user" through these values instead of 0.
        if (rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) return 0;
        if (rc != 0) return rc;
        if (result)
            account = UserAccount{static_cast<uint32_t>(result->pw_uid), result->pw_shell ? result->pw_shell : ""};
        return 0;
    }
}

// The last non-empty workgroup in a [global] section wins. Without one, or without the file, the
// caller's string keeps its value and the result is still true.
bool LinuxMachineInfo::Workgroup(std::string& workgroup) {
    std::istringstream lines(ReadWholeFile(m_files.sambaConfig));
    std::string line;
    bool inGlobal = false;
    while (std::getline(lines, line)) {
        std::string_view view = ascii::Trim(line);
        if (view.empty() || view.front() == '#' || view.front() == ';') continue;
        if (view.front() == '[') {
            // For "[global]" the bracket is found at 7, so six characters from position 1 are
            // taken. Without a closing bracket the count is huge and substr takes the rest of the
            // line.
            inGlobal = ascii::EqualsNoCase(ascii::Trim(view.substr(1, view.find(']') - 1)), "global");
            continue;
        }
        const std::size_t eq = view.find('=');
        if (!inGlobal || eq == std::string_view::npos) continue;
        if (ascii::EqualsNoCase(ascii::Trim(view.substr(0, eq)), "workgroup")) {
            const std::string_view value = ascii::Trim(view.substr(eq + 1));
            if (!value.empty()) workgroup.assign(value);
        }
    }
    return true;
}

namespace {
// constinit guarantees initialization at compile time, so static initializers in other sources may
// use it in any order.
constinit ReplaceableService<MachineInfo> g_machineInfo;
}  // namespace

std::shared_ptr<MachineInfo> GetMachineInfo() {
    // Built on the first call, once even when several threads arrive together; the same object is
    // passed to Get each time.
    static const std::shared_ptr<MachineInfo> linuxInfo = std::make_shared<LinuxMachineInfo>();
    return g_machineInfo.Get(linuxInfo);
}

void SetMachineInfo(std::shared_ptr<MachineInfo> info) { g_machineInfo.Set(std::move(info)); }

}  // namespace veyra::platform
