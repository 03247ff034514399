#pragma once
// Calendar-time formatting for every text of the agent that shows a time: local time (the logs, the
// status texts) and UTC (stored records, HTTP dates, file-name stamps). The formats are strftime's,
// written in the classic "C" locale whatever locale the program runs in, so that day and month names
// stay those a peer expects.

#include <chrono>
#include <ctime>
#include <string>
#include <type_traits>

namespace veyra::util {

// The local calendar time of a time point (its whole seconds).
std::tm LocalCalendarTime(std::chrono::system_clock::time_point timePoint);

// The time point as local time, formatted with a strftime-style format.
std::string FormatLocalTime(std::chrono::system_clock::time_point timePoint, const std::string& format);

// The time point as UTC, formatted with a strftime-style format.
std::string FormatUtcTime(std::chrono::system_clock::time_point timePoint, const std::string& format);

// A time point of any clock: moved onto the system clock by the difference between the two clocks'
// current readings.
template <typename Clock, typename Duration>
std::string FormatLocalTime(std::chrono::time_point<Clock, Duration> timePoint, const std::string& format) {
    using std::chrono::system_clock;
    if constexpr (std::is_same_v<Clock, system_clock>) {
        return FormatLocalTime(std::chrono::time_point_cast<system_clock::duration>(timePoint), format);
    } else {
        const auto systemNow = system_clock::now();
        const auto clockNow = Clock::now();
        const auto converted = systemNow + std::chrono::duration_cast<system_clock::duration>(timePoint - clockNow);
        return FormatLocalTime(converted, format);
    }
}

// The current local offset from UTC in minutes, east positive, read from the "%z" form of the current
// local time. Throws boost::bad_lexical_cast when that form cannot be produced or read.
int GetLocalUtcOffsetMinutes();

}  // namespace veyra::util
