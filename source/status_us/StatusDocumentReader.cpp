#include "status_us/StatusDocumentReader.h"

#include <date/date.h>

#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "text/AsciiText.h"

namespace veyra::status {

namespace {

int32_t ReadInt32(const boost::json::value& value) {
    if (value.is_int64()) {
        const int64_t number = value.get_int64();
        if (number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max())
            throw std::overflow_error("numeric overflow");
        return static_cast<int32_t>(number);
    }
    if (value.is_uint64()) throw std::overflow_error("numeric overflow");
    throw std::invalid_argument("not an integer");
}

const std::string& ReadString(const boost::json::value& value, std::string& out) {
    if (!value.is_string()) throw std::invalid_argument("not a string");
    out.assign(value.get_string().data(), value.get_string().size());
    return out;
}

StatusInfoMessage ReadMessage(const boost::json::value& value) {
    if (!value.is_object()) throw std::invalid_argument("a status line is not an object");
    StatusInfoMessage message;
    for (const auto& member : value.get_object()) {
        if (member.key() == "t")
            message.kind = ReadInt32(member.value());
        else if (member.key() == "m")
            ReadString(member.value(), message.text);
    }
    return message;
}

// Whether the date library, once it has read the date, hours and minutes, finds a number where it
// reads the seconds. It reads them into a number that stays unset when no digit or decimal point
// is there and converts that unset number all the same, so such a text is refused before the
// library sees it (the library would refuse it too). Before the seconds it reads only digits,
// signs and the separators, so the seconds follow the second colon after the first "T"; a text
// without these fails before the seconds.
bool SecondsFieldReadable(const std::string& text, char decimalPoint) {
    const size_t t = text.find('T');
    if (t == std::string::npos) return true;
    const size_t firstColon = text.find(':', t + 1);
    if (firstColon == std::string::npos) return true;
    const size_t secondColon = text.find(':', firstColon + 1);
    if (secondColon == std::string::npos) return true;
    if (secondColon + 1 >= text.size()) return false;
    const char first = text[secondColon + 1];
    return std::isdigit(static_cast<unsigned char>(first)) || first == decimalPoint;
}

}  // namespace

int64_t ParseStatusTime(const std::string& text) {
    if (text.empty() || ascii::IsSpace(text.front())) throw std::invalid_argument("not a status time");
    std::istringstream stream(text);
    stream >> std::noskipws;
    if (!SecondsFieldReadable(text, std::use_facet<std::numpunct<char>>(stream.getloc()).decimal_point()))
        throw std::invalid_argument("not a status time");
    date::sys_seconds time;
    stream >> date::parse("%Y-%m-%dT%H:%M:%SZ", time);
    if (stream.fail()) throw std::invalid_argument("not a status time");
    if (stream.peek() != std::char_traits<char>::eof()) throw std::invalid_argument("text after the status time");
    return time.time_since_epoch().count();
}

StatusInfo ParseStatusInfo(const std::string& document) {
    const boost::json::value root = boost::json::parse(document);
    if (!root.is_object()) throw std::invalid_argument("the status document is not an object");
    StatusInfo info;
    // Members in document order; a repeated key is read again (the last one wins).
    for (const auto& member : root.get_object()) {
        const auto key = member.key();
        const auto& value = member.value();
        if (key == "cs") {
            info.connectionStatus = ReadInt32(value);
        } else if (key == "ct") {
            std::string text;
            info.connectTime = ParseStatusTime(ReadString(value, text));
        } else if (key == "ama") {
            ReadString(value, info.acceleratedMode);
        } else if (key == "ztna") {
            ReadString(value, info.ztna);
        } else if (key == "m") {
            if (!value.is_array()) throw std::invalid_argument("the status lines are not a list");
            info.messages.clear();
            for (const auto& element : value.get_array()) info.messages.push_back(ReadMessage(element));
        }
    }
    return info;
}

boost::system::error_code DecodeStatusInfo(const std::string& document, StatusInfo& out) {
    try {
        out = ParseStatusInfo(document);
        return {};
    } catch (...) {
        return boost::system::error_code(EINVAL, boost::system::generic_category());
    }
}

}  // namespace veyra::status
