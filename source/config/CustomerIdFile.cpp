// The customer-ID file "cid.lic": an obfuscated compact JSON object in the data directory.
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <filesystem>

#include "config/ConfigStore.h"
#include "logging/TraceLog.h"
#include "util/obfuscation_us/Obfuscation.h"
#include "util/sysinfo_us/SystemInfo.h"

namespace veyra::config {

namespace {

// Takes a member that must be a string when present; false for another type.
bool TakeString(const boost::json::object& object, const char* name, std::string& out, bool& present) {
    // Set before the lookup because an absent member also returns true: the result says whether
    // the type was acceptable, present says whether out was written.
    present = false;
    const boost::json::value* member = object.if_contains(name);
    if (!member) return true;
    if (!member->is_string()) return false;
    out = std::string(member->as_string());
    present = true;
    return true;
}

}  // namespace

// Builds the answer in a local and moves it into info only at the end, so a failed parse leaves
// the caller's info unchanged.
bool ConfigStore::ParseCustomerIdJson(const std::string& text, CustomerIDInfo& info, std::string& problem) {
    boost::system::error_code parseError;
    // With the error code argument, malformed text is reported through parseError instead of by an
    // exception.
    const boost::json::value parsed = boost::json::parse(text, parseError);
    if (parseError) {
        problem = parseError.message();
        return false;
    }
    if (!parsed.is_object()) {
        problem = "not an object";
        return false;
    }
    const boost::json::object& object = parsed.as_object();
    CustomerIDInfo result;
    bool present = false;
    std::string user;
    // Absent members are accepted and stay empty, so "{}" parses successfully with two empty
    // texts, while a customerId of 7 without quotes fails.
    if (!TakeString(object, "customerId", result.customerId, present) ||
        !TakeString(object, "tolkenv", result.tolkenv, present)) {
        problem = "a member is not a text";
        return false;
    }
    const boost::json::value* member = object.if_contains("assignedUser");
    // A null is treated like an absent member and leaves assignedUser unset; an empty text sets it
    // to an empty string.
    if (member && !member->is_null()) {
        if (!TakeString(object, "assignedUser", user, present)) {
            problem = "a member is not a text";
            return false;
        }
        result.assignedUser = user;
    }
    info = std::move(result);
    return true;
}

// An exception from the directory lookup becomes an empty path, which callers must test before
// touching the file.
std::string ConfigStore::CustomerIDFilePath() {
    try {
        std::string path = util::GetApplicationDataDirectory();
        // Adds the separator only when it is missing, so "/a/b" and "/a/b/" both give
        // "/a/b/cid.lic".
        if (path.empty() || path.back() != '/') path += '/';
        return path + kCustomerIdFileName;
    } catch (const std::exception& e) {
        VEYRA_TRACE(logging::eLogError, "%s", e.what());
        return {};
    }
}

bool ConfigStore::CreateCustomerIDFile(const std::string& customerId, const std::string& tolkenv,
                                       const std::string& assignedUser) {
    const std::string path = CustomerIDFilePath();
    if (path.empty()) return false;
    std::error_code ec;
    // The old file is removed before the new one is written. remove also returns false, without an
    // error, when the file has vanished since the exists check; testing ec lets that case go on
    // and stops only on a real failure.
    if (std::filesystem::exists(path, ec) && !std::filesystem::remove(path, ec) && ec) {
        VEYRA_TRACE(logging::eLogError, "remove failed with error code %d - %s", ec.value(), ec.message().c_str());
        return false;
    }
    boost::json::object object;
    object["customerId"] = customerId;
    object["tolkenv"] = tolkenv;
    // An empty user is left out of the object, and GetCustomerIDFromFile turns the absent member
    // back into an empty string.
    if (!assignedUser.empty()) object["assignedUser"] = assignedUser;
    const boost::system::error_code written =
        util::crypto::WriteObfuscatedTextToFile(path, boost::json::serialize(object));
    if (written) {
        VEYRA_TRACE(logging::eLogError, "WriteObfuscatedTextToFile failed with error code %d - %s", written.value(),
                    written.message().c_str());
        return false;
    }
    return true;
}

// The three outputs are assigned together after the parse has succeeded; on false they keep the
// caller's values.
bool ConfigStore::GetCustomerIDFromFile(std::string& customerId, std::string& tolkenv, std::string& assignedUser) {
    const std::string path = CustomerIDFilePath();
    std::error_code exists;
    if (path.empty() || !std::filesystem::exists(path, exists)) return false;
    std::string text;
    const boost::system::error_code read = util::crypto::ReadObfuscatedFileContents(path, text);
    if (read) {
        VEYRA_TRACE(logging::eLogError, "ReadObfuscatedFileContents failed with error code %d - %s", read.value(),
                    read.message().c_str());
        return false;
    }
    // The clear text holds the customer's identity: a failure names its size and the error only.
    CustomerIDInfo info;
    std::string problem;
    if (!ParseCustomerIdJson(text, info, problem)) {
        VEYRA_TRACE(logging::eLogError, "JSON parsing failed for %s (%zu bytes): %s", kCustomerIdFileName, text.size(),
                    problem.c_str());
        return false;
    }
    customerId = info.customerId;
    tolkenv = info.tolkenv;
    // Absent, null and empty users all come out as an empty string, so the caller cannot tell them
    // apart.
    assignedUser = info.assignedUser.value_or(std::string());
    return true;
}

}  // namespace veyra::config
