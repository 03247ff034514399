#pragma once
// The lookup service's JSON documents as the agent reads them: the answer with its members, the
// error document, and the two cache texts (connect list, disable reasons). The conversions are
// pure: they return a record or throw, and the caller turns a throw into a log line.

#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "config/DatapodConnectionListItem.h"

namespace veyra {

// The platform the "os" query parameter names.
enum OsType : int32_t { eOsTypeWin = 0, eOsTypeMacos = 1, eOsTypeIos = 2, eOsTypeUnknown = 3 };
// "win", "macos", "ios", "unknown"; nothing for any other value.
std::ostream& operator<<(std::ostream& stream, OsType type);
std::string OsTypeText(OsType type);

using TolkTimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
using TolkJsonObject = std::map<std::string, boost::json::value>;

// The value of one top-level member; the alternatives are tried in this order.
using TolkPropertyValue =
    std::variant<bool, int64_t, double, TolkTimePoint, std::string, boost::json::array, TolkJsonObject>;

struct TolkConnectListEntry {
    std::string name;
    std::string ip;
    std::optional<std::string> host;
    std::optional<std::string> dc;
    std::optional<std::string> accel;
    bool operator==(const TolkConnectListEntry&) const = default;
};

struct TolkVersionInfo {
    std::string version;
    std::string osType;
    std::string url;
};

struct TolkAgentVersionInfo {
    std::string version;
    std::string osType;
    std::string url;
    std::string sha256;
    std::optional<bool> force;
};

struct TolkSysConfig {
    std::vector<TolkVersionInfo> clientConfig;
    std::vector<TolkVersionInfo> quamelAgentConfig;
    std::vector<TolkAgentVersionInfo> veyraConfig;
    std::optional<std::vector<std::string>> disableReasons;
};

struct TolkErrorResponse {
    int32_t code = 0;
    std::string type;
    std::string message;
};

// What one parse of an answer fills. The secrets of the answer (bearer and enrollment tokens,
// the uninstall token) are kept apart from the property map so that they never become ordinary
// cloud properties, and the uninstall token is applied by the caller, only for a main answer.
struct TolkParseTargets {
    std::map<std::string, std::string> properties;
    std::vector<config::DatapodConnectionListItem> connectList;
    std::map<std::string, TolkTimePoint> disabledAgents;
    std::vector<uint32_t> forwardPorts;
    std::optional<config::GeoStruct> geo;
    std::optional<std::vector<std::string>> disableReasons;
    std::optional<config::SpeedtestRequest> speedtest;
    std::optional<std::string> bearerToken;                  // "bt"
    std::optional<std::string> enrollmentToken;              // "et"
    std::optional<std::vector<std::string>> uninstallToken;  // "uninstallToken", as received
};

// What the document walk needs to know of the agent.
struct TolkParseContext {
    int platformCode = 1;          // the "veyraConfig" items of "MAC" are this agent's
    bool tamperProtection = true;  // latest-version URLs must then be https
};

namespace util {
// "%Y-%m-%dT%H:%M:%SZ", UTC, validated field by field; throws std::invalid_argument otherwise.
TolkTimePoint ParseIsoUtcTime(const boost::json::value& value);
TolkTimePoint ParseIsoUtcTime(const std::string& text);
}  // namespace util

namespace util::json {
// One JSON value to a property value; std::runtime_error "Could not convert value to: ..." when no
// alternative fits (an unsigned integer above the signed 64-bit range).
TolkPropertyValue ToPropertyValue(const boost::json::value& value);

// The whole text parsed strictly (depth at most 32) and converted; throws on any failure.
std::map<std::string, std::optional<TolkPropertyValue>> PropertyDocumentFromString(const std::string& text);
std::vector<std::string> StringVectorFromString(const std::string& text);
std::vector<TolkConnectListEntry> ConnectListFromString(const std::string& text);
TolkErrorResponse ErrorResponseFromString(const std::string& text);

// The connect-list cache text: members "name", "IP", "host", "dc", "accel" in that order; absent
// optional members left out, or written as null with writeNulls. Generic code 22 on any failure.
[[nodiscard]] boost::system::error_code ToString(const std::vector<TolkConnectListEntry>& entries, bool writeNulls,
                                                 std::string& text);
// A JSON array of texts (the disable-reasons cache). Generic code 22 on any failure.
[[nodiscard]] boost::system::error_code ToString(const std::vector<std::string>& texts, std::string& text);
}  // namespace util::json

// Record conversions; each throws when the JSON kind differs.
TolkConnectListEntry ToConnectListEntry(const boost::json::value& value);
TolkSysConfig ToSysConfig(const boost::json::value& value);
TolkVersionInfo ToVersionInfo(const boost::json::value& value);
TolkAgentVersionInfo ToAgentVersionInfo(const boost::json::value& value);
config::GeoStruct ToGeoStruct(const boost::json::value& value);
config::SpeedtestRequest ToSpeedtestRequest(const boost::json::value& value);
TolkErrorResponse ToErrorResponse(const boost::json::value& value);

// bool "true"/"false", integer in decimal, string as is; nothing for the other kinds.
std::optional<std::string> TolkPropertyToText(const TolkPropertyValue& value);

// From entries to connect-list items: bad addresses are skipped with a warning; an empty name
// becomes "UNK(<address>)".
void GetConnectListFromJsonVector(const std::vector<TolkConnectListEntry>& entries,
                                  std::vector<config::DatapodConnectionListItem>& list);
// Connect-list items back to entries (for the cache text).
std::vector<TolkConnectListEntry> ToConnectListEntries(const std::vector<config::DatapodConnectionListItem>& list);

// Stores the latest-version properties of one "veyraConfig" item into the map.
void AddLatestVersionInfoToTolkMap(const TolkAgentVersionInfo& info, std::map<std::string, std::string>& properties,
                                   bool tamperProtection);

// Parses an answer into the targets, member by member in name order; "unparsedProperties" is
// parsed into the same targets. Generic code 22 when the text is no JSON object (nothing filled).
[[nodiscard]] boost::system::error_code ParseTolkString(const std::string& text, TolkParseTargets& targets,
                                                        const TolkParseContext& context);

// The answer text fit for a log line: the values of "bt", "et", the uninstall token and the
// speed-test token are masked at any depth of "unparsedProperties"; a text that does not parse is
// replaced by its length.
std::string MaskTolkText(const std::string& text);
inline constexpr const char* kTolkSecretMask = "<masked>";

}  // namespace veyra
