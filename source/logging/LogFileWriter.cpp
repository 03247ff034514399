#include "logging/LogFileWriter.h"

#include <ctime>
#include <filesystem>
#include <system_error>

#include "logging/LocalTime.h"
#include "logging/TraceLog.h"

namespace veyra::logging {

namespace {
std::tm LocalDate(std::chrono::system_clock::time_point timePoint) {
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(timePoint));
    std::tm local{};
    localtime_r(&seconds, &local);
    return local;
}
}  // namespace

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
            return false;
        }
    }

    open(path, std::ios::out | std::ios::app);
    if (Good()) {
        VEYRA_TRACE(eLogNotice, "Diagnostic log opened: %s", path.c_str());
        return true;
    }
    VEYRA_TRACE(eLogError, "Unable to open diagnostic log: %s", path.c_str());
    return false;
}

bool LogFileWriter::Reopen(std::chrono::system_clock::time_point timeStamp) {
    if (is_open()) close();
    m_fileDate = timeStamp;
    return Open();
}

LogFileWriter::WriteResult LogFileWriter::WriteItem(const LogItem& item) {
    if (!is_open() || fail()) return eFileBad;

    const std::tm fileDay = LocalDate(m_fileDate);
    const std::tm itemDay = LocalDate(item.timeStamp);
    if (fileDay.tm_year != itemDay.tm_year || fileDay.tm_mon != itemDay.tm_mon || fileDay.tm_mday != itemDay.tm_mday)
        return eOtherDay;

    // Formatted whole first, so that a failing conversion never leaves half a line in the file.
    const std::string line = FormatLogLine(item) + '\n';
    *this << line;
    flush();
    return fail() ? eFileBad : eWritten;
}

}  // namespace veyra::logging
