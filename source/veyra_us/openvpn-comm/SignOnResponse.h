#pragma once
// Reading the status of the XML answers of the session set-up.

#include <optional>
#include <string>

namespace veyra::openvpn {

enum class SignOnStatus { eSuccess, eFailed, eRetry, eDeny, eError, eNone };

// The `status` attribute of the `result` element under the root, when the text parses as XML
// with that root; nothing when it does not parse (or has no such attribute).
std::optional<std::string> ReadResultAttribute(const std::string& document, const std::string& root,
                                               const std::string& attribute);

// The sign-on answer's status: from the XML result element when the answer parses; otherwise
// the first of SUCCESS, FAILED, RETRY, DENY, ERROR found in the text, letter case ignored.
SignOnStatus ReadSignOnStatus(const std::string& body);

// The client-authentication answer as the result codes of HandleClientAuthEvent: the result
// element's status (SUCCESS, RETRY, DENY, BLOCK, PASSIVE, ERROR; anything else is a deny).
int EvaluateClientAuthResponse(const std::string& body);

// The client-authentication request with the contents of its token elements ("bearer-token",
// "agent-session-token") emptied: the copy that may be traced.
std::string TokensEmptied(const std::string& document);
// The request without its token elements: what a datapod whose certificate did not verify gets.
std::string TokensRemoved(const std::string& document);

// True when the body ends with the tag followed by 1 to tag-length - 1 trailing bytes (the NUL
// terminator and line ends), the tag lying after the body's first byte.
bool EndsWithTag(const char* body, size_t length, const std::string& tag);

}  // namespace veyra::openvpn
