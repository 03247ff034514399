#pragma once
// Local-time formatting shared by the diagnostic log, the routing log and the routing-log queue.

#include <chrono>
#include <string>
#include <type_traits>

namespace veyra::util {

// The time point as local time, formatted with a strftime-style format.
std::string FormatLocalTime(std::chrono::system_clock::time_point timePoint, const std::string& format);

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
