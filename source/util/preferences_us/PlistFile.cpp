#include "util/preferences_us/PlistFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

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
        if (errno == ENOENT) return result;
        result.state = FileState::eUnreadable;
        result.problem = std::strerror(errno);
        return result;
    }
    std::vector<char> bytes;
    struct stat info {};
    bool readFailed = ::fstat(fd, &info) != 0 || info.st_size > kMaxFileSize;
    if (!readFailed) {
        bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
        std::size_t total = 0;
        for (;;) {
            if (total == bytes.size()) {
                if (bytes.size() > static_cast<std::size_t>(kMaxFileSize)) {
                    readFailed = true;
                    break;
                }
                bytes.resize(bytes.size() * 2);
            }
            const ssize_t n = ::read(fd, bytes.data() + total, bytes.size() - total);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                readFailed = true;
                break;
            }
            if (n == 0) break;
            total += static_cast<std::size_t>(n);
        }
        bytes.resize(total);
    }
    ::close(fd);
    result.state = FileState::eUnreadable;
    if (readFailed) {
        result.problem = "the file cannot be read";
        return result;
    }
    plist_t root = nullptr;
    if (!bytes.empty()) plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    PlistPtr owned(root);
    if (!root) {
        result.problem = "the file is not a property list";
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

boost::system::error_code WriteXmlAtomically(const std::string& path, plist_t dictionary) {
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(dictionary, &xml, &length);
    if (!xml) return {ENOMEM, boost::system::generic_category()};
    const std::string text(xml, length);
    plist_to_xml_free(xml);
    return WriteFileAtomically(path, text, 0600);
}

FileLock::FileLock(const std::string& path) {
    const std::string lockPath = path + ".lock";
    m_fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        m_error = {errno, boost::system::generic_category()};
        return;
    }
    while (::flock(m_fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        m_error = {errno, boost::system::generic_category()};
        ::close(m_fd);
        m_fd = -1;
        return;
    }
}

FileLock::~FileLock() {
    if (m_fd >= 0) ::close(m_fd);  // closing releases the lock
}

bool IsStorableText(const std::string& text) {
    if (!utf8::is_valid(text.begin(), text.end())) return false;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') return false;
    }
    return true;
}

}  // namespace veyra::util::plistfile
