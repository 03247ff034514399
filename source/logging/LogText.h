#pragma once
// Text that came from a client, as the logs write it.

#include <cstddef>
#include <string>

namespace veyra::logging {

// The longest escaped text EscapeForLog keeps before it cuts the rest off with "...".
inline constexpr std::size_t kMaxEscapedLogText = 512;

// Text that came from a client, made safe for one log line: control characters, quotes and
// backslashes are written as escapes, and the text is cut at 512 bytes. What a log writes of a
// client's text is this, so a bound on what a client may write counts this.
std::string EscapeForLog(const std::string& text);

}  // namespace veyra::logging
