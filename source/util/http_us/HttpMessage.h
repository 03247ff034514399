#pragma once
// Text utilities for raw HTTP messages: header-line parsing and splitting a message into its
// start line and header block.

#include <istream>
#include <memory>
#include <string>
#include <string_view>

#include "util/http_us/HttpTypes.h"

namespace veyra::util::http {

// Reads header lines up to the empty CRLF line (or the end of the input) into the map. The name
// is the text before the first ':', the value the text after it, both trimmed of white space; a
// later line with the same name in any case replaces the value.
void ParseHttpHeaders(std::istream& in, const std::shared_ptr<HeaderMap>& headers);

// Gives the start line and the header block (between the first CRLF and the first CRLFCRLF after
// it). False when the message is shorter than 2 characters or either delimiter is missing; the
// start line is set as soon as the first CRLF is found.
bool SplitHttpMessage(const std::string& message, std::string& startLine, std::string& headerBlock);

// True when the text holds a carriage return, a line feed or a NUL: such a text would split or
// end a line of the request and is refused before anything is written.
bool ContainsLineBreak(std::string_view text) noexcept;

}  // namespace veyra::util::http
