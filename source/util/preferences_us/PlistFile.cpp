/*
 * Loads XML property lists from disk, sets unusable ones aside and writes new ones. LoadDictionary
 * reads the bytes with a size limit and leaves the judgement to ParseDictionary. For saving, ToXml
 * produces the text, which WriteTextAtomically puts in a replacement file or RewriteInPlace writes
 * over the existing one; the former reserves the spare blocks that let the latter work on a full
 * disk. FileLock serialises processes that use the same path, but the functions here do not take
 * it themselves, so the caller holds it around a whole load and save.
 */
#include "util/preferences_us/PlistFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <vector>

#include "logging/LocalTime.h"
#include "util/obfuscation_us/AtomicFile.h"

namespace veyra::util::plistfile {

namespace {
// Far above any real preferences file; a larger file is not read into memory.
constexpr off_t kMaxFileSize = 64 * 1024 * 1024;
}  // namespace

LoadResult LoadDictionary(const std::string& path) {
    LoadResult result;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is no error: the caller gets the default LoadResult, with no problem
        // text.
        if (errno == ENOENT) return result;
        result.state = FileState::eUnreadable;
        result.problem = std::strerror(errno);
        return result;
    }
    std::vector<char> bytes;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        result.state = FileState::eUnreadable;
        result.problem = std::strerror(errno);
        ::close(fd);
        return result;
    }
    bool tooLarge = info.st_size > kMaxFileSize;
    int readError = 0;
    if (!tooLarge) {
        // The extra byte leaves room for the read that reports the end: a 100-byte file gets 101
        // bytes, so the second read returns 0 without the buffer growing.
        bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
        std::size_t total = 0;
        for (;;) {
            // Reached when the file holds more than fstat reported. A full buffer above the limit
            // proves the file too large; otherwise the buffer doubles. Doubling can overshoot the
            // limit, and ParseDictionary's own size test catches that case.
            if (total == bytes.size()) {
                if (bytes.size() > static_cast<std::size_t>(kMaxFileSize)) {
                    tooLarge = true;
                    break;
                }
                bytes.resize(bytes.size() * 2);
            }
            const ssize_t n = ::read(fd, bytes.data() + total, bytes.size() - total);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // Saved at once, since the close below may change errno.
                readError = errno;
                break;
            }
            if (n == 0) break;
            total += static_cast<std::size_t>(n);
        }
        bytes.resize(total);
    }
    ::close(fd);
    if (readError != 0) {
        result.state = FileState::eUnreadable;
        result.problem = std::strerror(readError);
        return result;
    }
    if (tooLarge) {
        result.state = FileState::eMalformed;
        result.problem = "the file is too large";
        return result;
    }
    return ParseDictionary(bytes.data(), bytes.size());
}

LoadResult ParseDictionary(const char* data, std::size_t size) {
    LoadResult result;
    // Malformed is the starting assumption, so each early return only has to supply the problem
    // text.
    result.state = FileState::eMalformed;
    if (size == 0) {
        result.problem = "the file is empty";
        return result;
    }
    // This limit also keeps the cast to uint32_t below from cutting off the size.
    if (size > static_cast<std::size_t>(kMaxFileSize)) {
        result.problem = "the file is too large";
        return result;
    }
    static constexpr char kBinaryMagic[] = "bplist";
    if (size >= sizeof(kBinaryMagic) - 1 && std::memcmp(data, kBinaryMagic, sizeof(kBinaryMagic) - 1) == 0) {
        result.problem = "the file is a binary property list";
        return result;
    }
    // Only what could start an XML document is handed to the XML reader.
    std::size_t first = 0;
    if (size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) first = 3;  // byte order mark
    while (first < size && std::strchr(" \t\r\n", data[first]) && data[first] != '\0') ++first;
    // For blank input first has reached size, and testing that first avoids reading past the data.
    if (first == size || data[first] != '<') {
        result.problem = "the file is not an XML property list";
        return result;
    }
    plist_t root = nullptr;
    plist_from_xml(data, static_cast<uint32_t>(size), &root);
    // Ownership is taken before the root is examined, so the return for a non-dictionary root does
    // not leak the tree.
    PlistPtr owned(root);
    if (!root) {
        result.problem = "the file is not an XML property list";
        return result;
    }
    if (plist_get_node_type(root) != PLIST_DICT) {
        result.problem = "the property list's root is not a dictionary";
        return result;
    }
    result.state = FileState::eLoaded;
    result.dictionary = std::move(owned);
    return result;
}

// Renames the file within its directory and sets movedTo only on success. RENAME_NOREPLACE makes a
// taken name fail with EEXIST instead of overwriting an earlier copy; the suffixes -1 to -99 are
// then tried before giving up.
boost::system::error_code MoveAside(const std::string& path, std::string& movedTo) {
    const std::string base = path + ".unreadable-" + FormatUtcTime(std::chrono::system_clock::now(), "%Y%m%dT%H%M%SZ");
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = attempt == 0 ? base : base + "-" + std::to_string(attempt);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST) continue;
            return {errno, boost::system::generic_category()};
        }
        movedTo = candidate;
        // The kept copy may hold settings: owner only. A link moved aside is left as it is.
        const int fd = ::open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        // The move has already succeeded, so failing to open the copy or narrow its mode is not
        // reported.
        if (fd >= 0) {
            struct stat info {};
            if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) (void)::fchmod(fd, 0600);
            ::close(fd);
        }
        return {};
    }
    return {EEXIST, boost::system::generic_category()};
}

boost::system::error_code ToXml(plist_t dictionary, std::string& text) {
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(dictionary, &xml, &length);
    if (!xml) return {ENOMEM, boost::system::generic_category()};
    text.assign(xml, length);
    // The buffer belongs to the plist library and has to go back through its own free function.
    plist_to_xml_free(xml);
    return {};
}

// KEEP_SIZE reserves blocks past the end without changing the file's size, so readers see just the
// text while RewriteInPlace finds the room through st_blocks.
boost::system::error_code WriteTextAtomically(const std::string& path, const std::string& text) {
    if (const auto ec = WriteFileAtomically(path, text, 0600)) return ec;
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        // Best effort: without the room the file is still written, only not rewritable when full.
        (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(text.size() + kReservedSpace));
        ::close(fd);
    }
    return {};
}

// Writes over the file's own blocks instead of creating a second file. An error partway can
// therefore leave new text followed by old, unlike with WriteTextAtomically.
boost::system::error_code RewriteInPlace(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {errno, boost::system::generic_category()};
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) return {errno, boost::system::generic_category()};
    if (!S_ISREG(info.st_mode)) return {EINVAL, boost::system::generic_category()};
    const auto size = static_cast<std::size_t>(info.st_size);
    const auto allocated = static_cast<std::size_t>(info.st_blocks) * 512;
    // With a size of 3000 and 16 blocks of 512, up to 8192 bytes are accepted; 9000 fails with
    // ENOSPC before a byte has changed.
    if (text.size() > std::max(size, allocated)) return {ENOSPC, boost::system::generic_category()};
    std::string bytes = text;
    // The file is not truncated, so the old tail must be covered: 2500 bytes over 3000 gain 500
    // newlines, which XML allows after the root element.
    if (bytes.size() < size) bytes.append(size - bytes.size(), '\n');
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + written, bytes.size() - written, static_cast<off_t>(written));
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes becomes EIO, as retrying it could loop forever.
        if (n <= 0) return {n < 0 ? errno : EIO, boost::system::generic_category()};
        written += static_cast<std::size_t>(n);
    }
    if (::fdatasync(fd) != 0) return {errno, boost::system::generic_category()};
    return {};
}

std::string LastGoodPath(const std::string& path) { return path + ".last-good"; }

// Locks a side file because the file at path can be renamed, as MoveAside does, and a lock would
// follow the renamed file. Waits until the current holder lets go. On failure m_error is set and
// no lock is held.
FileLock::FileLock(const std::string& path) {
    const std::string lockPath = path + ".lock";
    m_fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        m_error = {errno, boost::system::generic_category()};
        return;
    }
    while (::flock(m_fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        m_error = {errno, boost::system::generic_category()};
        ::close(m_fd);
        // Keeps the destructor from closing the descriptor a second time.
        m_fd = -1;
        return;
    }
}

FileLock::~FileLock() {
    if (m_fd >= 0) ::close(m_fd);  // closing releases the lock
}

// Accepts only text that XML can carry: valid UTF-8 without control characters other than tab,
// newline and carriage return. An embedded NUL is refused too.
bool IsStorableText(const std::string& text) {
    if (!utf8::is_valid(text.begin(), text.end())) return false;
    for (char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and wrongly count as
        // below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') return false;
    }
    return true;
}

}  // namespace veyra::util::plistfile
