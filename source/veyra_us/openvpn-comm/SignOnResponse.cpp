#include "veyra_us/openvpn-comm/SignOnResponse.h"

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cctype>
#include <sstream>

#include "veyra_us/openvpn-comm/TunnelInterfaces.h"

namespace veyra::openvpn {

namespace {
std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}
}  // namespace

std::optional<std::string> ReadResultAttribute(const std::string& document, const std::string& root,
                                               const std::string& attribute) {
    // The answer travels with its NUL terminator.
    const std::string text = document.substr(0, document.find('\0'));
    try {
        std::istringstream stream(text);
        boost::property_tree::ptree tree;
        boost::property_tree::read_xml(stream, tree);
        return tree.get_optional<std::string>(root + ".result.<xmlattr>." + attribute).value_or("");
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

SignOnStatus ReadSignOnStatus(const std::string& body) {
    static const std::pair<const char*, SignOnStatus> kWords[] = {{"SUCCESS", SignOnStatus::eSuccess},
                                                                  {"FAILED", SignOnStatus::eFailed},
                                                                  {"RETRY", SignOnStatus::eRetry},
                                                                  {"DENY", SignOnStatus::eDeny},
                                                                  {"ERROR", SignOnStatus::eError}};
    if (const auto status = ReadResultAttribute(body, "UserSignedOnResponse", "status")) {
        const std::string word = Upper(*status);
        for (const auto& [name, value] : kWords)
            if (word == name) return value;
        return SignOnStatus::eNone;
    }
    const std::string upper = Upper(body);
    for (const auto& [name, value] : kWords)
        if (upper.find(name) != std::string::npos) return value;
    return SignOnStatus::eNone;
}

int EvaluateClientAuthResponse(const std::string& body) {
    const auto status = ReadResultAttribute(body, "ClientAuthResponse", "status");
    if (!status) return eCADeny;
    const std::string word = Upper(*status);
    if (word == "SUCCESS") return eCASuccess;
    if (word == "RETRY") return eCARetry;
    if (word == "PASSIVE") return eCAPassive;
    if (word == "ERROR") return eCAError;
    return eCADeny;  // DENY, BLOCK and anything unknown
}

bool EndsWithTag(const char* body, size_t length, const std::string& tag) {
    const size_t t = tag.size();
    if (t < 2 || length < t + 2) return false;
    const size_t highest = length - t - 1;
    const size_t lowest = length + 1 > 2 * t ? length + 1 - 2 * t : 1;
    for (size_t position = highest + 1; position-- > std::max<size_t>(lowest, 1);) {
        if (body[position] == tag[0] && std::equal(tag.begin(), tag.end(), body + position)) return true;
    }
    return false;
}

}  // namespace veyra::openvpn
