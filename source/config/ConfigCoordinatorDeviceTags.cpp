// Device tags: the launcher's "deviceTags" value turned into the complete tag list the agent
// reports ("a:b:c", lower case, ASCII letters, digits and "_").

#include <algorithm>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <set>
#include <vector>

#include "config/ConfigCoordinator.h"
#include "config/ConfigPrefs.h"

namespace veyra::config {

namespace {

// Rewrites a tag argument in place: a plain list replaces the tags, "+tag" adds to the configured
// ones and "-tag" removes one. Replacement and addition share the checks at the end, where a set
// sorts the names and drops duplicates, while removal returns early. On false, value may already
// be changed and must not be used as a list.
std::vector<std::string> SplitTags(const std::string& list) {
    std::vector<std::string> parts;
    boost::algorithm::split(parts, list, boost::algorithm::is_any_of(":"));
    return parts;
}

bool IsTagCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

bool ConfigCoordinator::EditDeviceTags(std::string& value) {
    if (value.empty()) return false;
    for (char& c : value)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

    if (value.front() == '+' || value.front() == '-') {
        if (value.find(':') != std::string::npos || value.size() == 1) {
            detail::DiagnosticLog(true, "Invalid device tag for modify operator: '%s'", value.c_str());
            return false;
        }
        const char op = value.front();
        const std::string current = GetConfigValue("deviceTags", std::string());
        value.erase(0, 1);
        if (op == '+') {
            // With "b:a" configured, "+C" builds "b:a:c" here and ends up as "a:b:c".
            if (!current.empty()) value = current + ":" + value;
        } else {
            boost::algorithm::trim(value);
            std::vector<std::string> tags = SplitTags(current);
            const auto found = std::find(tags.begin(), tags.end(), value);
            // Splitting an empty list yields one blank part, which would match a blank name, so an
            // empty current list is tested separately.
            if (current.empty() || found == tags.end()) {
                detail::DiagnosticLog(true, "Device tag name not found for deletion: '%s'", value.c_str());
                return false;
            }
            tags.erase(found);
            // The order of the stored list is kept: "-b" on "a:b:c" gives "a:c". Removing the last
            // remaining tag gives an empty value and still returns true.
            value = boost::algorithm::join(tags, ":");
            return true;
        }
    }

    std::set<std::string> tags;
    for (std::string tag : SplitTags(value)) {
        boost::algorithm::trim(tag);
        // Adjacent or trailing colons make a blank part, so "a::b" is refused.
        if (tag.empty()) {
            detail::DiagnosticLog(true, "Blank device tag name not allowed");
            return false;
        }
        if (!std::all_of(tag.begin(), tag.end(), IsTagCharacter)) {
            detail::DiagnosticLog(true, "Invalid device tag name: '%s'", tag.c_str());
            return false;
        }
        tags.insert(tag);
    }
    value = boost::algorithm::join(tags, ":");
    return true;
}

}  // namespace veyra::config
