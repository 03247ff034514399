#pragma once
// The open file of a diagnostic log: one file per local calendar day in the log directory.

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>

#include "logging/LogItem.h"

namespace veyra::logging {

// Opens the stream for appending to the regular file at `path`, created with mode 0600 (an older file
// is set to 0600), never through a symbolic link: the stream writes the very file that was checked.
// False with errno set when the file could not be opened or is no regular file.
bool OpenPrivateForAppend(std::ofstream& stream, const std::string& path);

// The group whose members may read the diagnostic log, as Debian keeps its system logs.
inline constexpr const char* kLogReaderGroup = "adm";

// As OpenPrivateForAppend, but the file (also an older one) belongs to the group `group` and is
// readable by it (0640) when the process may give it that group (root) and the group exists;
// otherwise it stays owner-only (0600). Never readable by every local account.
bool OpenGroupReadableForAppend(std::ofstream& stream, const std::string& path, const char* group = kLogReaderGroup);

class LogFileWriter : public std::ofstream {
public:
    enum WriteResult : int {
        eWritten = 0,
        eFileBad = 1,    // not open, or the stream has failed
        eOtherDay = 2,   // the item belongs to another local day than the open file
        eOverLimit = 3,  // the line would take the file past its limit
    };

    // Does not open the file; the file date is the given time.
    LogFileWriter(std::string directory, std::string logName, std::chrono::system_clock::time_point fileDate);

    // Opens (appending) the file named for the file date, creating the directory (one level) when missing.
    // A failure is also said on standard error (with the path and the error number), once until the
    // next successful open.
    bool Open();
    // Closes the file when open, takes the time stamp as the new file date and opens again.
    bool Reopen(std::chrono::system_clock::time_point timeStamp);
    // Writes the item's line whole or not at all: when only part of it could be written (a full disk),
    // the part is cut off again, or, when that fails, the next line begins on a new line. A line that
    // would take the file past its limit is not written, unless it is written past the limit.
    WriteResult WriteItem(const LogItem& item, bool pastLimit = false);
    // The most bytes a day's file may hold; 0: no limit.
    void SetLimit(std::uintmax_t bytes) { m_limit = bytes; }
    std::uintmax_t Limit() const { return m_limit; }

    // The error number of the last failed write or open; 0 before any failure.
    int LastError() const { return m_lastError; }

    // Open and the stream good.
    bool Good() const { return is_open() && good(); }

    // log name + "-" + "%Y%m%d" of the file date in local time + ".log".
    std::string FileName() const;
    std::string FilePath() const;

private:
    void ReportOpenFailure(const std::string& path, int error);

    std::string m_directory;
    std::string m_logName;
    std::chrono::system_clock::time_point m_fileDate;
    int m_lastError = 0;
    bool m_openFailureReported = false;
    bool m_lineUnfinished = false;  // the file may end in part of a line
    std::uintmax_t m_limit = 0;
};

}  // namespace veyra::logging
