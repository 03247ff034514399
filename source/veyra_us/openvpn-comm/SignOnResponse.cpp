#include "veyra_us/openvpn-comm/SignOnResponse.h"

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <cctype>
#include <regex>

#include "util/xml_us/BoundedXml.h"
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
    // The answer travels with its NUL terminator; one too large or too deep counts as not parsed.
    boost::property_tree::ptree tree;
    std::string error;
    if (!util::xml::ReadBoundedXml(document, tree, error)) return std::nullopt;
    return tree.get_optional<std::string>(root + ".result.<xmlattr>." + attribute).value_or("");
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

namespace {
// The token elements as the request's XML writer produces them (the values are escaped, so that
// no "<" stands inside them).
const std::regex& TokenElement() {
    static const std::regex element(R"(<(bearer-token|agent-session-token)(\s[^>]*)?>[^<]*</\1\s*>)");
    return element;
}
}  // namespace

std::string TokensEmptied(const std::string& document) {
    return std::regex_replace(document, TokenElement(), "<$1$2></$1>");
}

std::string TokensRemoved(const std::string& document) {
    static const std::regex empty(R"(<(bearer-token|agent-session-token)(\s[^>]*)?/>)");
    return std::regex_replace(std::regex_replace(document, TokenElement(), ""), empty, "");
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
