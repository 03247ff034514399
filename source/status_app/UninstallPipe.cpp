/*
 * Answers a waiting uninstall tool by writing one line into a named pipe whose path is fixed at
 * construction. WriteAnswer looks for the pipe, applies the checks of IsRealRequest, opens it with
 * a bounded retry and writes once. SendUninstallStatus turns the outcome into a boolean and logs a
 * failure. No descriptor is kept between calls, so each answer opens and closes the pipe anew.
 */
#include "status_app/UninstallPipe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "logging/TraceLog.h"

namespace veyra::statusapp {

// path_ is built from the member, not the parameter, which has been moved from by then; this
// relies on directory_ being declared before path_.
UninstallPipe::UninstallPipe(std::string directory, uid_t uid, uid_t directoryOwner,
                             std::chrono::milliseconds openLimit)
    : directory_(std::move(directory)),
      path_(directory_ + "/uninstall." + std::to_string(uid)),
      directoryOwner_(directoryOwner),
      openLimit_(openLimit) {}

bool UninstallPipe::IsRealRequest() const {
    struct stat dir {};
    if (::lstat(directory_.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) return false;
    // Mode 0755 passes, while 0775 is refused for its group write bit.
    if (dir.st_uid != directoryOwner_ || (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    struct stat pipe {};
    return ::lstat(path_.c_str(), &pipe) == 0 && S_ISFIFO(pipe.st_mode);
}

UninstallPipe::Outcome UninstallPipe::WriteAnswer(const std::string& line, std::string& error) const {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0) return Outcome::eNoPipe;
    if (!IsRealRequest()) {
        error = "not a named pipe of the uninstall tool";
        return Outcome::eFailed;
    }
    // A non-blocking open for writing fails with ENXIO until the reader has its end open.
    const auto deadline = std::chrono::steady_clock::now() + openLimit_;
    int fd = -1;
    for (;;) {
        fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 || errno != ENXIO || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (fd < 0) {
        error = errno == ENXIO ? "the uninstall tool is not reading" : std::strerror(errno);
        return Outcome::eFailed;
    }
    // The path may name something else since the lstat, so the type is checked again on the
    // descriptor that was opened.
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        ::close(fd);
        error = "not a named pipe";
        return Outcome::eFailed;
    }
    // Answers are far below PIPE_BUF: one write puts them into the pipe whole.
    const ssize_t written = ::write(fd, line.data(), line.size());
    // close may overwrite errno, so the value left by write is saved first.
    const int writeErrno = errno;
    ::close(fd);
    if (written != static_cast<ssize_t>(line.size())) {
        error = written < 0 ? std::strerror(writeErrno) : "short write";
        return Outcome::eFailed;
    }
    return Outcome::eWritten;
}

bool SendUninstallStatus(const UninstallPipe& pipe, const std::string& line, const AppLog& log) {
    std::string error;
    // A missing pipe counts as success: only eFailed is logged and returned as false.
    if (pipe.WriteAnswer(line, error) != UninstallPipe::Outcome::eFailed) return true;
    if (log) log(logging::eLogError, "sendUninstallStatus(_:)", "Error sending uninstall status: " + error);
    return false;
}

}  // namespace veyra::statusapp
