/*
 * Turns a time and a text into one log line: the constructor flattens the text once, and the
 * stream operator, which FormatLogLine reuses, puts local time and offset in front.
 */
#include "logging/LogItem.h"

#include <cstdlib>
#include <sstream>

#include "logging/LocalTime.h"

namespace veyra::logging {

LogItem::LogItem(std::chrono::system_clock::time_point when, std::string_view text)
    : timeStamp(std::chrono::floor<std::chrono::microseconds>(when)) {
    message.reserve(text.size());
    for (const char c : text) {
        if (c == '\r') continue;
        if (c == '\n') {
            message += "\\n ";
            continue;
        }
        message += c;
    }
}

std::string FormatUtcOffset(int offsetMinutes) {
    // Sign and digits are handled apart, so -210 gives " (UTC-3:30)"; the remainder of a negative
    // offset would be negative and spoil the digit arithmetic below.
    const int magnitude = std::abs(offsetMinutes);
    std::string text = offsetMinutes < 0 ? " (UTC-" : " (UTC+";
    text += std::to_string(magnitude / 60);
    text += ':';
    const int minutes = magnitude % 60;
    text += static_cast<char>('0' + minutes / 10);
    text += static_cast<char>('0' + minutes % 10);
    text += ')';
    return text;
}

std::ostream& operator<<(std::ostream& out, const LogItem& item) {
    out << '[' << util::FormatLocalTime(item.timeStamp, "%m-%d-%Y %H:%M:%S")
        << FormatUtcOffset(util::GetLocalUtcOffsetMinutes()) << "]: " << item.message;
    return out;
}

std::string FormatLogLine(const LogItem& item) {
    std::ostringstream out;
    out << item;
    return out.str();
}

}  // namespace veyra::logging
