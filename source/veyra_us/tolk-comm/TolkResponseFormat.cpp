/*
 * Turns the JSON of lookup answers into typed records and writes connect lists and string lists
 * back to JSON. Text first goes through ParseStrict, and small checked accessors then pick out
 * members; a wrong kind or range throws, so callers get either a complete record or an exception.
 * The ToString functions return an error code instead. A general document becomes a map of
 * property values, in which arrays and object members stay raw JSON for the To... converters to
 * read later. The functions share no state.
 */
#include "veyra_us/tolk-comm/TolkResponseFormat.h"

#include <boost/core/demangle.hpp>
#include <boost/json.hpp>
#include <cctype>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "logging/TraceLog.h"
#include "util/ip_us/IpAddr.h"

namespace veyra {

namespace js = boost::json;

// There is no default case, so a compiler can warn when a new enumerator isn't handled. A value
// outside the enumeration gives an empty string.
std::string OsTypeText(OsType type) {
    switch (type) {
        case eOsTypeWin:
            return "win";
        case eOsTypeMacos:
            return "macos";
        case eOsTypeIos:
            return "ios";
        case eOsTypeUnknown:
            return "unknown";
    }
    return {};
}

// Prints the name where an unscoped enum would otherwise be streamed as its number.
std::ostream& operator<<(std::ostream& stream, OsType type) { return stream << OsTypeText(type); }

namespace {

// The masking code in TolkParse.cpp uses the same depth. A lower limit there would reduce texts
// that parse here to a byte count in the log.
constexpr size_t kMaxJsonDepth = 32;

// Throws on any syntax error or on nesting beyond the limit, so callers need no check of their
// own.
js::value ParseStrict(const std::string& text) {
    js::parse_options options;  // strict JSON: no comments, no trailing commas
    options.max_depth = kMaxJsonDepth;
    boost::system::error_code ec;
    js::value value = js::parse(text, ec, {}, options);
    if (ec) throw std::invalid_argument("JSON syntax: " + ec.message());
    return value;
}

// Returns a reference into value, which must outlive it. The what text goes into the exception
// message, so a log shows which part had the wrong kind.
const js::object& AsObject(const js::value& value, const char* what) {
    if (!value.is_object()) throw std::invalid_argument(std::string(what) + " is not a JSON object");
    return value.get_object();
}

const js::array& AsArray(const js::value& value, const char* what) {
    if (!value.is_array()) throw std::invalid_argument(std::string(what) + " is not a JSON array");
    return value.get_array();
}

std::string AsString(const js::value& value, const char* what) {
    if (!value.is_string()) throw std::invalid_argument(std::string(what) + " is not a string");
    return std::string(value.get_string());
}

// A string member: empty when missing; null and other kinds fail.
std::string StringMember(const js::object& object, const char* name) {
    const auto* found = object.if_contains(name);
    if (!found) return {};
    return AsString(*found, name);
}

// An optional string member: absent when missing or null.
std::optional<std::string> OptionalStringMember(const js::object& object, const char* name) {
    const auto* found = object.if_contains(name);
    if (!found || found->is_null()) return std::nullopt;
    return AsString(*found, name);
}

// Accepts only JSON integers, so 5.0 throws as well as "5". The unsigned branch checks just the
// upper bound, which holds as long as low is not above zero and high is not negative, as in the
// calls here.
int64_t IntegerOf(const js::value& value, int64_t low, int64_t high, const char* what) {
    if (value.is_int64()) {
        const int64_t v = value.get_int64();
        if (v < low || v > high) throw std::out_of_range(std::string(what) + " is out of range");
        return v;
    }
    if (value.is_uint64()) {
        const uint64_t v = value.get_uint64();
        if (v > static_cast<uint64_t>(high)) throw std::out_of_range(std::string(what) + " is out of range");
        return static_cast<int64_t>(v);
    }
    throw std::invalid_argument(std::string(what) + " is not an integer");
}

// All or nothing: the first element that fails to convert throws, and the elements already
// collected are discarded.
template <typename T, typename F>
std::vector<T> VectorOf(const js::value& value, const char* what, F convert) {
    std::vector<T> result;
    for (const auto& element : AsArray(value, what)) result.push_back(convert(element));
    return result;
}

// The caller must have checked the length, since the index isn't tested. The cast is needed
// because isdigit is undefined for negative char values.
bool IsDigits(const std::string& text, size_t at, size_t count) {
    for (size_t i = at; i < at + count; ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

// Relies on IsDigits having passed for the same range; with at most 4 digits the int can't
// overflow.
int Number(const std::string& text, size_t at, size_t count) {
    int value = 0;
    for (size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - '0');
    return value;
}

// Days since 1970-01-01 of a Gregorian date (civil-from-days inverse).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the previous year, which puts the leap day last.
    // For 1970-01-01 y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
    // 719468 is 0.
    y -= m <= 2;
    // Subtracting 399 makes the division round down for negative years. January of year 0 gives y
    // = -1, era -1 and yoe 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Months are numbered from March = 0, and (153 * n + 2) / 5 gives the days before month n: 0
    // for March, 31 for April, 61 for May.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

namespace util {

// Checks the shape first, then the ranges. "2024-03-01T00:00:00Z" is day 19783, which gives
// 1709251200 seconds. Fractions, offsets and a lowercase z are refused.
TolkTimePoint ParseIsoUtcTime(const std::string& text) {
    // YYYY-MM-DDTHH:MM:SSZ, exactly.
    if (text.size() != 20 || !IsDigits(text, 0, 4) || text[4] != '-' || !IsDigits(text, 5, 2) || text[7] != '-' ||
        !IsDigits(text, 8, 2) || text[10] != 'T' || !IsDigits(text, 11, 2) || text[13] != ':' ||
        !IsDigits(text, 14, 2) || text[16] != ':' || !IsDigits(text, 17, 2) || text[19] != 'Z')
        throw std::invalid_argument("not a time of the form %Y-%m-%dT%H:%M:%SZ");
    const int year = Number(text, 0, 4), month = Number(text, 5, 2), day = Number(text, 8, 2);
    const int hour = Number(text, 11, 2), minute = Number(text, 14, 2), second = Number(text, 17, 2);
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) throw std::invalid_argument("month out of range");
    // 2024-02-29 passes and 2023-02-29 throws. Second 60 is refused too, so a leap second can't be
    // expressed.
    const int last = kDays[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0);
    if (day < 1 || day > last || hour > 23 || minute > 59 || second > 59)
        throw std::invalid_argument("time field out of range");
    const int64_t seconds = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                            hour * 3600 + minute * 60 + second;
    return TolkTimePoint(std::chrono::seconds(seconds));
}

TolkTimePoint ParseIsoUtcTime(const js::value& value) { return ParseIsoUtcTime(AsString(value, "time")); }

}  // namespace util

namespace util::json {

// Picks the alternative by JSON kind. Null has none and throws, so callers must deal with it
// beforehand. An unsigned number above the int64_t maximum matches no branch either and reaches
// the throw at the end.
TolkPropertyValue ToPropertyValue(const js::value& value) {
    if (value.is_bool()) return value.get_bool();
    if (value.is_int64()) return value.get_int64();
    if (value.is_uint64() && value.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return static_cast<int64_t>(value.get_uint64());
    if (value.is_double()) return value.get_double();
    if (value.is_string()) {
        const std::string text(value.get_string());
        // A string becomes a time only if it has the exact UTC form; the exception is the ordinary
        // path for all other text, including an empty string.
        try {
            return ParseIsoUtcTime(text);
        } catch (const std::exception&) {
            return text;
        }
    }
    if (value.is_array()) return value.get_array();
    if (value.is_object()) {
        TolkJsonObject members;
        // Just the top level is split up; member values remain raw JSON and are checked by whoever
        // reads them.
        for (const auto& member : value.get_object()) members[std::string(member.key())] = member.value();
        return members;
    }
    throw std::runtime_error("Could not convert value to: " + boost::core::demangle(typeid(TolkPropertyValue).name()));
}

std::map<std::string, std::optional<TolkPropertyValue>> PropertyDocumentFromString(const std::string& text) {
    // Kept in a named variable because AsObject returns a reference into it, and a temporary would
    // be gone before the loop runs.
    const js::value root = ParseStrict(text);
    std::map<std::string, std::optional<TolkPropertyValue>> document;
    for (const auto& member : AsObject(root, "document")) {
        // Null is stored as an empty optional, so a caller can tell a null member from a missing
        // one. A value that can't be converted throws and fails the entire document.
        auto& slot = document[std::string(member.key())];
        if (member.value().is_null())
            slot.reset();
        else
            slot = ToPropertyValue(member.value());
    }
    return document;
}

std::vector<std::string> StringVectorFromString(const std::string& text) {
    return VectorOf<std::string>(ParseStrict(text), "document",
                                 [](const js::value& v) { return AsString(v, "element"); });
}

std::vector<TolkConnectListEntry> ConnectListFromString(const std::string& text) {
    return VectorOf<TolkConnectListEntry>(ParseStrict(text), "document", ToConnectListEntry);
}

TolkErrorResponse ErrorResponseFromString(const std::string& text) { return ToErrorResponse(ParseStrict(text)); }

// Assigns text only after the whole array is built, so on failure the caller's string keeps its
// old content. Optional members without a value are written as null or left out, depending on
// writeNulls; name and IP are written even when empty.
boost::system::error_code ToString(const std::vector<TolkConnectListEntry>& entries, bool writeNulls,
                                   std::string& text) {
    try {
        js::array array;
        for (const auto& entry : entries) {
            js::object object;
            object["name"] = entry.name;
            object["IP"] = entry.ip;
            auto put = [&](const char* name, const std::optional<std::string>& value) {
                if (value)
                    object[name] = *value;
                else if (writeNulls)
                    object[name] = nullptr;
            };
            put("host", entry.host);
            put("dc", entry.dc);
            put("accel", entry.accel);
            array.push_back(std::move(object));
        }
        text = js::serialize(array);
        return {};
    } catch (const std::exception&) {
        return boost::system::error_code(EINVAL, boost::system::generic_category());
    }
}

// An empty list gives "[]", which StringVectorFromString reads back as an empty vector.
boost::system::error_code ToString(const std::vector<std::string>& texts, std::string& text) {
    try {
        js::array array;
        for (const auto& t : texts) array.emplace_back(t);
        text = js::serialize(array);
        return {};
    } catch (const std::exception&) {
        return boost::system::error_code(EINVAL, boost::system::generic_category());
    }
}

}  // namespace util::json

// A missing name or IP becomes an empty string here without an error. GetConnectListFromJsonVector
// later supplies a name, and skips the entry if the address is empty.
TolkConnectListEntry ToConnectListEntry(const js::value& value) {
    const auto& object = AsObject(value, "connect-list entry");
    TolkConnectListEntry entry;
    entry.name = StringMember(object, "name");
    entry.ip = StringMember(object, "IP");
    entry.host = OptionalStringMember(object, "host");
    entry.dc = OptionalStringMember(object, "dc");
    entry.accel = OptionalStringMember(object, "accel");
    return entry;
}

TolkVersionInfo ToVersionInfo(const js::value& value) {
    const auto& object = AsObject(value, "version record");
    // Filled by position, so the order must match the fields of TolkVersionInfo. All three are
    // strings, and a swap would still compile.
    return {StringMember(object, "version"), StringMember(object, "osType"), StringMember(object, "url")};
}

TolkAgentVersionInfo ToAgentVersionInfo(const js::value& value) {
    const auto& object = AsObject(value, "agent version record");
    TolkAgentVersionInfo info;
    info.version = StringMember(object, "version");
    info.osType = StringMember(object, "osType");
    info.url = StringMember(object, "url");
    info.sha256 = StringMember(object, "sha256");
    // Missing and null both leave force unset, which AddLatestVersionInfoToTolkMap treats as
    // false. Any other kind than bool throws and fails the list holding the record.
    if (const auto* force = object.if_contains("force"); force && !force->is_null()) {
        if (!force->is_bool()) throw std::invalid_argument("force is not a bool");
        info.force = force->get_bool();
    }
    return info;
}

TolkSysConfig ToSysConfig(const js::value& value) {
    const auto& object = AsObject(value, "sysConfig");
    TolkSysConfig config;
    // A missing list stays at its default, but null counts as a wrong kind and throws.
    // disableReasons below is more lenient and treats null like a missing member.
    if (const auto* v = object.if_contains("clientConfig"))
        config.clientConfig = VectorOf<TolkVersionInfo>(*v, "clientConfig", ToVersionInfo);
    if (const auto* v = object.if_contains("quamelAgentConfig"))
        config.quamelAgentConfig = VectorOf<TolkVersionInfo>(*v, "quamelAgentConfig", ToVersionInfo);
    if (const auto* v = object.if_contains("veyraConfig"))
        config.veyraConfig = VectorOf<TolkAgentVersionInfo>(*v, "veyraConfig", ToAgentVersionInfo);
    if (const auto* v = object.if_contains("disableReasons"); v && !v->is_null())
        config.disableReasons =
            VectorOf<std::string>(*v, "disableReasons", [](const js::value& e) { return AsString(e, "reason"); });
    return config;
}

// Each part may be missing or null independently; another kind, such as a number for city, throws.
config::GeoStruct ToGeoStruct(const js::value& value) {
    const auto& object = AsObject(value, "geo");
    config::GeoStruct geo;
    geo.countryCode = OptionalStringMember(object, "countryCode");
    geo.regionCode = OptionalStringMember(object, "regionCode");
    geo.city = OptionalStringMember(object, "city");
    return geo;
}

config::SpeedtestRequest ToSpeedtestRequest(const js::value& value) {
    const auto& object = AsObject(value, "runSpeedtest");
    config::SpeedtestRequest request;
    // A missing delay keeps the default. Null, negative, fractional or larger than 4294967295
    // throws, which makes the narrowing cast lossless.
    if (const auto* delay = object.if_contains("delayInSeconds"))
        request.value =
            static_cast<uint32_t>(IntegerOf(*delay, 0, std::numeric_limits<uint32_t>::max(), "delayInSeconds"));
    request.text = StringMember(object, "token");
    return request;
}

TolkErrorResponse ToErrorResponse(const js::value& value) {
    const auto& object = AsObject(value, "error document");
    TolkErrorResponse response;
    // The range check against int32_t comes before the cast, so an oversized code throws instead
    // of wrapping.
    if (const auto* code = object.if_contains("code"))
        response.code = static_cast<int32_t>(
            IntegerOf(*code, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), "code"));
    response.type = StringMember(object, "type");
    response.message = StringMember(object, "message");
    return response;
}

// Booleans become "true" or "false" and integers decimal text. Doubles, times, arrays and objects
// give no value, which callers must treat as nothing to store.
std::optional<std::string> TolkPropertyToText(const TolkPropertyValue& value) {
    if (const auto* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
    if (const auto* i = std::get_if<int64_t>(&value)) return std::to_string(*i);
    if (const auto* s = std::get_if<std::string>(&value)) return *s;
    return std::nullopt;
}

// Appends to list without clearing it, so items already there stay in front. An entry with an
// unparsable address is logged and skipped, and the order of the others is kept.
void GetConnectListFromJsonVector(const std::vector<TolkConnectListEntry>& entries,
                                  std::vector<config::DatapodConnectionListItem>& list) {
    for (const auto& entry : entries) {
        boost::system::error_code ec;
        const auto address = boost::asio::ip::make_address(entry.ip, ec);
        if (ec) {
            VEYRA_TRACE(logging::eLogWarning, "Unable to parse string %s into an IP address", entry.ip.c_str());
            continue;
        }
        const util::IP::IpAddr_t ip(address);
        std::string name = entry.name;
        // Gives an unnamed entry a name built from its address, so each item added here has a
        // non-empty one.
        if (name.empty()) name = "UNK(" + util::IP::IpAddrToString(ip) + ")";
        list.emplace_back(std::move(name), ip, entry.host, entry.dc, entry.accel);
    }
}

// The way back from the list to JSON records. A name made up as "UNK(...)" comes out as an
// ordinary name, so the original emptiness isn't restored.
std::vector<TolkConnectListEntry> ToConnectListEntries(const std::vector<config::DatapodConnectionListItem>& list) {
    std::vector<TolkConnectListEntry> entries;
    entries.reserve(list.size());
    for (const auto& item : list)
        entries.push_back({item.name, util::IP::IpAddrToString(item.address), item.host, item.dc, item.accel});
    return entries;
}

}  // namespace veyra
