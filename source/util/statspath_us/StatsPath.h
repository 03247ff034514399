#pragma once
// The statistics database's path and the time stamp that every statistics record carries.

#include <boost/log/attributes/attribute_value_set.hpp>
#include <boost/log/sources/logger.hpp>
#include <chrono>
#include <filesystem>

namespace veyra::util {

// The data directory joined with "veyra.stats"; throws as GetApplicationDataDirectory does.
std::filesystem::path GetStatsFilePath();

namespace stats {

// Name of the record attribute that holds the record's creation time.
inline constexpr const char* kUTCTimeStampAttributeName = "UTCTimeStamp";

// Adds the process-wide clock attribute (system clock, microsecond resolution) to the logger under
// "UTCTimeStamp".
void AddUTCTimeStampAttribute(boost::log::sources::logger_mt& logger);

// The record's "UTCTimeStamp" when it carries one of the system clock's time-point type; otherwise
// the current time.
std::chrono::system_clock::time_point GetUTCTimeStamp(const boost::log::attribute_value_set& values);

}  // namespace stats
}  // namespace veyra::util
