#pragma once
// One queued line of the diagnostic log and its text in the file.

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>

namespace veyra::logging {

struct LogItem {
    using TimeStamp = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

    // Stamps the message with the given time; carriage returns are removed and each line feed becomes
    // the three characters backslash, "n", blank, so that one item is always one line of the file.
    LogItem(std::chrono::system_clock::time_point when, std::string_view text);

    TimeStamp timeStamp;
    std::string message;
};

// Earliest time stamp on top of a std::priority_queue.
struct LaterLogItem {
    bool operator()(const LogItem& a, const LogItem& b) const noexcept { return a.timeStamp > b.timeStamp; }
};

// "[MM-DD-YYYY HH:MM:SS (UTC+h:mm)]: " + message, without the line feed. The time is the item's time
// stamp in local time; the offset is the local offset of the moment of formatting.
std::ostream& operator<<(std::ostream& out, const LogItem& item);

// The same text as a string.
std::string FormatLogLine(const LogItem& item);

// " (UTC-7:00)" style text of an offset in minutes.
std::string FormatUtcOffset(int offsetMinutes);

}  // namespace veyra::logging
