#pragma once
// The strict reader of the agent's status document that the status model uses for its own decisions
// (the interface code reads the same text into its own types, StatusModels.h).

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace veyra::status {

struct StatusInfoMessage {
    int32_t kind = 0;  // "t"
    std::string text;  // "m"
};

struct StatusInfo {
    int32_t connectionStatus = 0;             // "cs"
    int64_t connectTime = 0;                  // "ct": whole seconds since 1970 UTC
    std::string acceleratedMode;              // "ama"
    std::vector<StatusInfoMessage> messages;  // "m"
    std::string ztna;                         // "ztna"
};

// Throws on any deviation from the document's shape.
StatusInfo ParseStatusInfo(const std::string& document);
// "%Y-%m-%dT%H:%M:%SZ", the whole text; throws otherwise.
int64_t ParseStatusTime(const std::string& text);
// No error and the record filled, or error 22 of the generic category and the record untouched.
boost::system::error_code DecodeStatusInfo(const std::string& document, StatusInfo& out);

}  // namespace veyra::status
