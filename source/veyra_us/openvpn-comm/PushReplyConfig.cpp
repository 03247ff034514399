/*
 * Splits the push reply at commas into options and each option at white space into words, then
 * stores the first argument of the options it knows. Text, values and error are members, so a
 * value whose option is absent keeps its default or what an earlier parse left.
 */
#include "veyra_us/openvpn-comm/PushReplyConfig.h"

#include <boost/tokenizer.hpp>
#include <sstream>
#include <vector>

#include "logging/TraceLog.h"
#include "text/AsciiText.h"
#include "util/error_us/ApplicationCategory.h"

namespace veyra::openvpn {

using boost::system::error_code;
using logging::eLogError;

namespace {

std::vector<std::string> Words(const std::string& option) {
    std::istringstream stream(option);
    std::vector<std::string> words;
    for (std::string word; stream >> word;) words.push_back(word);
    return words;
}

// Leading decimal digits; 0 when the word starts with none.
uint32_t LeadingNumber(const std::string& word) {
    // At most 0xffffffff before each step, so 64 bits have room for the next digit; larger numbers
    // saturate. "10s" gives 10.
    uint64_t value = 0;
    for (char c : word) {
        if (c < '0' || c > '9') break;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > 0xffffffffULL) return 0xffffffffU;
    }
    return static_cast<uint32_t>(value);
}

}  // namespace

error_code PushReplyConfig::Load(const std::string& text) {
    m_text = text;
    return ParseString();
}

error_code PushReplyConfig::ParseString() {
    // An error from an earlier parse must not be returned for this one.
    m_error.clear();
    using Separator = boost::escaped_list_separator<char>;
    // A comma inside double quotes or after a backslash does not end an option.
    boost::tokenizer<Separator> options(m_text, Separator('\\', ',', '"'));
    try {
        for (const std::string& option : options) {
            const std::vector<std::string> words = Words(option);
            if (words.empty()) continue;
            // An option is recognised by its whole name: "ping" is neither "ping-exit" nor
            // "ping-timer-rem", "ifconfig" is not "ifconfig-ipv6".
            const std::string& name = words.front();
            if (ascii::EqualsNoCase(name, "ping-restart")) {
                if (words.size() >= 2) {
                    m_pingRestart = LeadingNumber(words[1]);
                } else {
                    VEYRA_TRACE(eLogError, "Error ping-restart value missing");
                    // The loop goes on, so options after this one still take effect and the error
                    // is returned at the end.
                    m_error = util::MakeErrorCode(util::eNotFound);
                }
            } else if (ascii::EqualsNoCase(name, "ping")) {
                if (words.size() >= 2) {
                    m_ping = LeadingNumber(words[1]);
                } else {
                    VEYRA_TRACE(eLogError, "Error ping value missing");
                    m_error = util::MakeErrorCode(util::eNotFound);
                }
            } else if (ascii::EqualsNoCase(name, "ifconfig")) {
                if (words.size() >= 2) {
                    // Just the first argument is kept; a netmask or peer address after it is
                    // ignored.
                    m_ifconfigAddress = words[1];
                } else {
                    VEYRA_TRACE(eLogError, "Error ifconfig value missing");
                    m_error = util::MakeErrorCode(util::eNotFound);
                }
            }
        }
    } catch (const boost::escaped_list_error& e) {
        VEYRA_TRACE(eLogError, "%s", e.what());
        // Reached on an unknown escape or a trailing backslash, for instance; values stored from
        // earlier options stay.
        return util::MakeErrorCode(util::eInvalidParameter);
    }
    return m_error;
}

}  // namespace veyra::openvpn
