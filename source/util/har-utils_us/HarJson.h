#pragma once
// JSON form of the HAR records and the text of the HAR file around its entries.

#include <boost/json/value.hpp>
#include <chrono>
#include <string>

#include "util/har-utils_us/HarTypes.h"

namespace veyra::util::har {

boost::json::value ToJson(const Entry& entry);
boost::json::value ToJson(const Request& request);
boost::json::value ToJson(const Response& response);
boost::json::value ToJson(const Cookie& cookie);
boost::json::value ToJson(const Header& header);
boost::json::value ToJson(const QueryParam& param);
boost::json::value ToJson(const Param& param);
boost::json::value ToJson(const PostData& postData);
boost::json::value ToJson(const Content& content);
boost::json::value ToJson(const Cache& cache);
boost::json::value ToJson(const Timings& timings);
template <typename T>
boost::json::value ToJson(const std::vector<T>& list) {
    boost::json::array array;
    array.reserve(list.size());
    for (const auto& item : list) array.push_back(ToJson(item));
    return array;
}

// Compact JSON text, members in insertion order. Strings are escaped as RFC 8259 requires; valid
// UTF-8 is written byte for byte, and a byte that is not part of valid UTF-8 is written as the
// \u00XX escape of its value, so that the file stays valid JSON whatever the captured bytes are.
std::string SerializeCompact(const boost::json::value& value);

// The file's head with the creator's name and version, and its tail.
std::string DocumentHead();
inline constexpr const char* kDocumentTail = "]}}";

// UTC "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string FormatMilliseconds(std::chrono::time_point<std::chrono::system_clock, std::chrono::milliseconds> time);

}  // namespace veyra::util::har
