/*
 * Parses a JSON message in steps: the type is settled first, and title, message and url are looked
 * at only for type 1. The caller's `notice` is written only after every check has passed, so a
 * failed read leaves it as it was.
 */
#include <boost/algorithm/string/predicate.hpp>
#include <boost/json.hpp>
#include <limits>

#include "veyra_us/veyrns-comm/VeyrNSComm.h"

namespace veyra::veyrns {
namespace {

// A string field: absent gives empty; present but not a string makes the message invalid.
bool ReadString(const boost::json::object& object, const char* key, std::string& out) {
    const auto* value = object.if_contains(key);
    if (!value) return true;
    if (!value->is_string()) return false;
    out.assign(value->as_string().begin(), value->as_string().end());
    return true;
}

}  // namespace

bool ReadBlockNotice(const std::string& payload, BlockNotice& notice, bool& invalid) {
    invalid = false;
    boost::system::error_code ec;
    const boost::json::value root = boost::json::parse(payload, ec);
    if (ec || !root.is_object()) {
        invalid = true;
        return false;
    }
    const auto& object = root.as_object();
    int64_t type = 0;
    if (const auto* value = object.if_contains("type")) {
        if (value->is_int64()) {
            type = value->as_int64();
        } else if (value->is_uint64()) {
            // The parser gives an unsigned number only above the int64 range, so the largest int64
            // stands in for it and the range check below refuses it.
            type = std::numeric_limits<int64_t>::max();
        } else {
            invalid = true;
            return false;
        }
        if (type < std::numeric_limits<int32_t>::min() || type > std::numeric_limits<int32_t>::max()) {
            invalid = true;
            return false;
        }
    }
    // The id must be a string if present, whatever the type; its value goes no further.
    std::string id;
    if (!ReadString(object, "id", id)) {
        invalid = true;
        return false;
    }
    // An absent type stays 0 and ends here without being invalid.
    if (type != 1) return false;
    BlockNotice read;
    std::string url;
    const auto* urlValue = object.if_contains("url");
    // A null url counts as absent, while a null title or message makes the notice invalid.
    if (!ReadString(object, "title", read.title) || !ReadString(object, "message", read.message) ||
        (urlValue && !urlValue->is_null() && !ReadString(object, "url", url))) {
        invalid = true;
        return false;
    }
    // Only a web link is passed on to the user.
    if (boost::algorithm::istarts_with(url, "http://") || boost::algorithm::istarts_with(url, "https://")) {
        read.url = url;
    }
    notice = std::move(read);
    return true;
}

}  // namespace veyra::veyrns
