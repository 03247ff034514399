/*
 * Turns system-clock time points into local or UTC text by way of a calendar time, and reads the
 * current UTC offset back out of such text. Both formatting functions share one rounding step and
 * one locale-independent formatter.
 */
#include "logging/LocalTime.h"

#include <boost/lexical_cast.hpp>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>

namespace veyra::util {

namespace {
std::time_t WholeSeconds(std::chrono::system_clock::time_point timePoint) {
    // Rounds down, also before 1970: half a second before the epoch becomes -1, where cutting off
    // the fraction would give 0.
    return std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(timePoint));
}

std::string Format(const std::tm& calendar, const std::string& format) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::put_time(&calendar, format.c_str());
    return out.str();
}
}  // namespace

std::tm LocalCalendarTime(std::chrono::system_clock::time_point timePoint) {
    const std::time_t seconds = WholeSeconds(timePoint);
    std::tm local{};
    localtime_r(&seconds, &local);
    return local;
}

std::string FormatLocalTime(std::chrono::system_clock::time_point timePoint, const std::string& format) {
    return Format(LocalCalendarTime(timePoint), format);
}

std::string FormatUtcTime(std::chrono::system_clock::time_point timePoint, const std::string& format) {
    const std::time_t seconds = WholeSeconds(timePoint);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return Format(utc, format);
}

int GetLocalUtcOffsetMinutes() {
    const std::tm local = LocalCalendarTime(std::chrono::system_clock::now());
    char text[16] = {};
    const size_t length = std::strftime(text, sizeof text, "%z", &local);
    // "+hhmm" or "-hhmm"; anything else cannot be read as an offset.
    if (length != 5 || (text[0] != '+' && text[0] != '-')) throw boost::bad_lexical_cast();
    const int hours = boost::lexical_cast<int>(text + 1, 2);
    const int minutes = boost::lexical_cast<int>(text + 3, 2);
    // The sign is applied to the sum, because hours alone can lose it: "-0030" has 0 hours and
    // gives -30, "-0330" gives -210.
    const int sign = text[0] == '-' ? -1 : 1;
    return sign * (hours * 60 + minutes);
}

}  // namespace veyra::util
