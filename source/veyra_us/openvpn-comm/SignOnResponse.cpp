#include "veyra_us/openvpn-comm/SignOnResponse.h"

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <string_view>

#include "text/AsciiText.h"
#include "util/xml_us/BoundedXml.h"
#include "veyra_us/openvpn-comm/TunnelInterfaces.h"

namespace veyra::openvpn {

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
        const std::string word = ascii::ToUpper(*status);
        for (const auto& [name, value] : kWords)
            if (word == name) return value;
        return SignOnStatus::eNone;
    }
    const std::string upper = ascii::ToUpper(body);
    for (const auto& [name, value] : kWords)
        if (upper.find(name) != std::string::npos) return value;
    return SignOnStatus::eNone;
}

int EvaluateClientAuthResponse(const std::string& body) {
    const auto status = ReadResultAttribute(body, "ClientAuthResponse", "status");
    if (!status) return eCADeny;
    const std::string word = ascii::ToUpper(*status);
    if (word == "SUCCESS") return eCASuccess;
    if (word == "RETRY") return eCARetry;
    if (word == "PASSIVE") return eCAPassive;
    if (word == "ERROR") return eCAError;
    return eCADeny;  // DENY, BLOCK and anything unknown
}

namespace {

constexpr std::string_view kTokenNames[] = {"bearer-token", "agent-session-token"};

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// One token element found at a "<": its name, its attribute text (empty, or beginning with white
// space) and where it ends. Whole elements only: "<name attributes>text</name>" (white space
// allowed before the closing ">"), text without "<"; or, when selfClosing, "<name attributes/>".
struct TokenElementMatch {
    std::string_view name;
    std::string_view attributes;
    std::size_t end = 0;
};

// Finds of the next "<" and ">" from a position, remembered so that a scan of the document moves
// each of them forward only: the whole scan stays linear in the document's length.
class NextOf {
public:
    NextOf(std::string_view text, char c) : m_text(text), m_c(c) {}
    std::size_t From(std::size_t position) {
        // A search from at or before the position whose result is not before it answers again.
        if (m_searched && position >= m_from && (m_found == std::string_view::npos || m_found >= position))
            return m_found;
        m_found = m_text.find(m_c, position);
        m_from = position;
        m_searched = true;
        return m_found;
    }

private:
    std::string_view m_text;
    char m_c;
    std::size_t m_found = std::string_view::npos;
    std::size_t m_from = 0;
    bool m_searched = false;
};

bool MatchTokenElement(std::string_view text, std::size_t open, bool selfClosing, NextOf& nextGt, NextOf& nextLt,
                       TokenElementMatch& match) {
    for (const std::string_view name : kTokenNames) {
        if (text.compare(open + 1, name.size(), name) != 0) continue;
        const std::size_t afterName = open + 1 + name.size();
        if (afterName >= text.size()) return false;
        const std::size_t gt = nextGt.From(afterName);
        if (gt == std::string_view::npos) return false;
        if (selfClosing) {
            // "/>" right after the name, or after attributes that begin with white space.
            if (gt == afterName || text[gt - 1] != '/') return false;
            const std::size_t slash = gt - 1;
            if (slash != afterName && !IsXmlSpace(text[afterName])) return false;
            match = {name, text.substr(afterName, slash - afterName), gt + 1};
            return true;
        }
        if (gt != afterName && !IsXmlSpace(text[afterName])) return false;
        const std::size_t lt = nextLt.From(gt + 1);
        if (lt == std::string_view::npos || text.compare(lt, 2, "</") != 0 ||
            text.compare(lt + 2, name.size(), name) != 0)
            return false;
        std::size_t close = lt + 2 + name.size();
        while (close < text.size() && IsXmlSpace(text[close])) ++close;
        if (close >= text.size() || text[close] != '>') return false;
        match = {name, text.substr(afterName, gt - afterName), close + 1};
        return true;
    }
    return false;
}

// The document with every token element replaced by what `replace` makes of it.
template <typename Replace>
std::string ReplaceTokenElements(std::string_view text, bool selfClosing, Replace replace) {
    std::string out;
    out.reserve(text.size());
    NextOf nextGt(text, '>');
    NextOf nextLt(text, '<');
    std::size_t copied = 0;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t open = text.find('<', from);
        if (open == std::string_view::npos) break;
        TokenElementMatch match;
        if (!MatchTokenElement(text, open, selfClosing, nextGt, nextLt, match)) {
            from = open + 1;
            continue;
        }
        out.append(text.substr(copied, open - copied));
        replace(out, match);
        copied = from = match.end;
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace

// The token elements as the request's XML writer produces them (the values are escaped, so that
// no "<" stands inside them). A plain scan: the token values come from the service and may be long.
std::string TokensEmptied(const std::string& document) {
    return ReplaceTokenElements(document, false, [](std::string& out, const TokenElementMatch& match) {
        out.append("<").append(match.name).append(match.attributes).append("></").append(match.name).append(">");
    });
}

std::string TokensRemoved(const std::string& document) {
    const auto drop = [](std::string&, const TokenElementMatch&) {};
    return ReplaceTokenElements(ReplaceTokenElements(document, false, drop), true, drop);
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
