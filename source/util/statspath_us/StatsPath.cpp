/*
 * Builds the statistics file's path and handles the records' time stamp: a shared function
 * attribute reads the clock whenever its value is taken, and GetUTCTimeStamp extracts that value
 * under the same name.
 */
#include "util/statspath_us/StatsPath.h"

#include <boost/log/attributes/function.hpp>
#include <boost/log/attributes/value_extraction.hpp>

#include "util/sysinfo_us/SystemInfo.h"

namespace veyra::util {

std::filesystem::path GetStatsFilePath() {
    return std::filesystem::path(GetApplicationDataDirectory()) / "veyra.stats";
}

namespace stats {

namespace {
std::chrono::system_clock::time_point NowInMicroseconds() {
    // The cast cuts to whole microseconds, and the return converts back to the clock's own
    // time-point type, the one GetUTCTimeStamp extracts.
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

const boost::log::attribute& UTCTimeStampAttribute() {
    static const boost::log::attribute clock = boost::log::attributes::make_function(&NowInMicroseconds);
    return clock;
}
}  // namespace

void AddUTCTimeStampAttribute(boost::log::sources::logger_mt& logger) {
    logger.add_attribute(kUTCTimeStampAttributeName, UTCTimeStampAttribute());
}

std::chrono::system_clock::time_point GetUTCTimeStamp(const boost::log::attribute_value_set& values) {
    const auto stamp = boost::log::extract<std::chrono::system_clock::time_point>(kUTCTimeStampAttributeName, values);
    if (stamp) return stamp.get();
    return std::chrono::system_clock::now();
}

}  // namespace stats
}  // namespace veyra::util
