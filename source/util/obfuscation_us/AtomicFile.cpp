/*
 * Replaces a file's contents in one step by preparing a temporary file and renaming it over the
 * target. The temporary file sits beside the target because rename cannot cross file systems. Its
 * data is flushed before the rename, so a crash should not leave the final name on incomplete
 * contents. Failures up to and including the rename remove the temporary file.
 */
#include "util/obfuscation_us/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

namespace veyra::util {

namespace {
boost::system::error_code Fail(const char* step, const char** failedStep, int error) {
    if (failedStep) *failedStep = step;
    return {error, boost::system::generic_category()};
}
}  // namespace

boost::system::error_code WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t mode,
                                              const char** failedStep) {
    std::string pattern = path + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return Fail("open", failedStep, errno);
    const std::string tempPath(name.data());

    // The caller's errno arrives by value, before close and unlink can overwrite it.
    auto abandon = [&](const char* step, int error) {
        if (fd >= 0) ::close(fd);
        ::unlink(tempPath.c_str());
        return Fail(step, failedStep, error);
    };

    // Sets the exact mode, unaffected by the umask; a failure is reported under the "open" step.
    if (::fchmod(fd, mode) != 0) return abandon("open", errno);
    std::size_t written = 0;
    // A write may be partial: if 6 of 10 bytes are taken, the next call starts at offset 6 with 4
    // left.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon("write", errno);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return abandon("fsync", errno);
    // This path avoids abandon, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(tempPath.c_str());
        return Fail("close", failedStep, error);
    }
    if (::rename(tempPath.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(tempPath.c_str());
        return Fail("rename", failedStep, error);
    }
    // Make the rename itself durable; a failure here no longer loses data, so it is not reported.
    std::filesystem::path directory = std::filesystem::path(path).parent_path();
    if (directory.empty()) directory = std::filesystem::path(".");
    const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return {};
}

}  // namespace veyra::util
