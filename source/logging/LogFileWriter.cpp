#include "logging/LogFileWriter.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include "logging/LocalTime.h"
#include "logging/TraceLog.h"

namespace veyra::logging {

bool OpenPrivateForAppend(std::ofstream& stream, const std::string& path) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat st {};
    int error = 0;
    if (::fstat(fd, &st) != 0 || ::fchmod(fd, 0600) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode))
        error = EINVAL;
    if (error == 0) stream.open("/proc/self/fd/" + std::to_string(fd), std::ios::out | std::ios::app);
    ::close(fd);
    errno = error;
    return error == 0 && stream.is_open();
}

namespace {
// The group's id, when it exists.
bool GroupId(const char* name, gid_t& gid) {
    if (!name || !*name) return false;
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
    gid = found->gr_gid;
    return true;
}
}  // namespace

bool OpenGroupReadableForAppend(std::ofstream& stream, const std::string& path, const char* groupName) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat st {};
    int error = 0;
    if (::fstat(fd, &st) != 0) {
        error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        error = EINVAL;
    } else {
        // The group first, the read right after: at no moment may another group read the file.
        gid_t gid = 0;
        const bool grouped =
            GroupId(groupName, gid) && (st.st_gid == gid || ::fchown(fd, static_cast<uid_t>(-1), gid) == 0);
        if (::fchmod(fd, grouped ? 0640 : 0600) != 0) error = errno;
    }
    if (error == 0) stream.open("/proc/self/fd/" + std::to_string(fd), std::ios::out | std::ios::app);
    ::close(fd);
    errno = error;
    return error == 0 && stream.is_open();
}

LogFileWriter::LogFileWriter(std::string directory, std::string logName, std::chrono::system_clock::time_point fileDate)
    : m_directory(std::move(directory)), m_logName(std::move(logName)), m_fileDate(fileDate) {}

std::string LogFileWriter::FileName() const {
    return m_logName + "-" + util::FormatLocalTime(m_fileDate, "%Y%m%d") + ".log";
}

std::string LogFileWriter::FilePath() const { return (std::filesystem::path(m_directory) / FileName()).string(); }

bool LogFileWriter::Open() {
    namespace fs = std::filesystem;
    const std::string path = FilePath();

    std::error_code ec;
    const bool exists = fs::exists(m_directory, ec);
    if (!exists) {
        if (ec)
            VEYRA_TRACE(eLogError, "Checking file existance threw an error: %d - %s", ec.value(), ec.message().c_str());
        std::error_code createError;
        fs::create_directory(m_directory, createError);
        if (createError) {
            VEYRA_TRACE(eLogError, "Unable to create: %s, error: %s", m_directory.c_str(),
                        createError.message().c_str());
            setstate(std::ios::failbit);
            ReportOpenFailure(path, createError.value());
            return false;
        }
    }

    // Unbuffered: every line goes to the file in one write of its own, so that a failing write is
    // known with the number of bytes it wrote.
    rdbuf()->pubsetbuf(nullptr, 0);
    errno = 0;
    // Every day's file only for the service and the log readers' group (as the system's own logs):
    // the lines name users, hosts and addresses, so never for every local account.
    (void)OpenGroupReadableForAppend(*this, path);
    const int openError = errno;
    if (Good()) {
        m_openFailureReported = false;
        VEYRA_TRACE(eLogNotice, "Diagnostic log opened: %s", path.c_str());
        return true;
    }
    VEYRA_TRACE(eLogError, "Unable to open diagnostic log: %s, error: %d - %s", path.c_str(), openError,
                std::strerror(openError));
    ReportOpenFailure(path, openError);
    return false;
}

void LogFileWriter::ReportOpenFailure(const std::string& path, int error) {
    m_lastError = error;
    if (m_openFailureReported) return;
    m_openFailureReported = true;
    // Standard error reaches the journal even when no log file can be written.
    std::fprintf(stderr, "Unable to open diagnostic log %s: %s (errno %d)\n", path.c_str(), std::strerror(error),
                 error);
    std::fflush(stderr);
}

bool LogFileWriter::Reopen(std::chrono::system_clock::time_point timeStamp) {
    if (is_open()) close();
    const std::string previousPath = FilePath();
    m_fileDate = timeStamp;
    if (FilePath() != previousPath) m_lineUnfinished = false;  // a part of a line stays in the old file
    return Open();
}

LogFileWriter::WriteResult LogFileWriter::WriteItem(const LogItem& item, bool pastLimit) {
    if (!is_open() || fail()) return eFileBad;

    const std::tm fileDay = util::LocalCalendarTime(m_fileDate);
    const std::tm itemDay = util::LocalCalendarTime(item.timeStamp);
    if (fileDay.tm_year != itemDay.tm_year || fileDay.tm_mon != itemDay.tm_mon || fileDay.tm_mday != itemDay.tm_mday)
        return eOtherDay;

    // Formatted whole first, so that a failing conversion never leaves half a line in the file.
    std::string line = FormatLogLine(item) + '\n';
    if (m_lineUnfinished) line.insert(line.begin(), '\n');

    const std::string path = FilePath();
    std::error_code sizeError;
    const auto start = std::filesystem::file_size(path, sizeError);
    if (m_limit > 0 && !pastLimit && !sizeError && start + line.size() > m_limit) return eOverLimit;
    errno = 0;
    const std::streamsize size = static_cast<std::streamsize>(line.size());
    const std::streamsize written = rdbuf()->sputn(line.data(), size);
    if (written == size) {
        m_lineUnfinished = false;
        return eWritten;
    }
    const int writeError = errno != 0 ? errno : EIO;
    m_lastError = writeError;
    setstate(std::ios::badbit);
    if (written > 0) {
        // Cut the part off again, unless another writer appended since (then the next line starts anew).
        std::error_code afterError;
        const auto after = std::filesystem::file_size(path, afterError);
        const bool cut = !sizeError && !afterError && after == start + static_cast<std::uintmax_t>(written) &&
                         ::truncate(path.c_str(), static_cast<off_t>(start)) == 0;
        if (!cut) m_lineUnfinished = true;
    }
    VEYRA_TRACE(eLogError, "Unable to write diagnostic log line to %s (%lld of %lld bytes written), error: %d - %s",
                path.c_str(), static_cast<long long>(written), static_cast<long long>(size), writeError,
                std::strerror(writeError));
    return eFileBad;
}

}  // namespace veyra::logging
