#include "logging/LocalTime.h"

#include <boost/lexical_cast.hpp>
#include <ctime>
#include <iomanip>
#include <sstream>

namespace veyra::util {

namespace {
std::tm ToLocalTm(std::chrono::system_clock::time_point timePoint) {
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(timePoint));
    std::tm local{};
    localtime_r(&seconds, &local);
    return local;
}
}  // namespace

std::string FormatLocalTime(std::chrono::system_clock::time_point timePoint, const std::string& format) {
    const std::tm local = ToLocalTm(timePoint);
    std::ostringstream out;
    out << std::put_time(&local, format.c_str());
    return out.str();
}

int GetLocalUtcOffsetMinutes() {
    const std::tm local = ToLocalTm(std::chrono::system_clock::now());
    char text[16] = {};
    const size_t length = std::strftime(text, sizeof text, "%z", &local);
    // "+hhmm" or "-hhmm"; anything else cannot be read as an offset.
    if (length != 5 || (text[0] != '+' && text[0] != '-')) throw boost::bad_lexical_cast();
    const int hours = boost::lexical_cast<int>(text + 1, 2);
    const int minutes = boost::lexical_cast<int>(text + 3, 2);
    const int sign = text[0] == '-' ? -1 : 1;
    return sign * (hours * 60 + minutes);
}

}  // namespace veyra::util
