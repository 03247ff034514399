/*
 * Splits raw HTTP text into a start line, a header block and single headers, and detects
 * characters that would break a header line.
 */
#include "util/http_us/HttpMessage.h"

#include "text/AsciiText.h"

namespace veyra::util::http {

void ParseHttpHeaders(std::istream& in, const std::shared_ptr<HeaderMap>& headers) {
    std::string line;
    while (std::getline(in, line)) {
        // getline removes only the newline, so an empty CRLF line arrives as a lone carriage
        // return.
        if (line == "\r") break;
        const auto colon = line.find(':');
        std::string name = std::string(ascii::Trim(line.substr(0, colon)));
        std::string value =
            colon == std::string::npos ? std::string() : std::string(ascii::Trim(line.substr(colon + 1)));
        // A repeated name keeps its last value; a line without a colon becomes a name with an
        // empty value.
        if (headers) (*headers)[name] = std::move(value);
    }
}

bool SplitHttpMessage(const std::string& message, std::string& startLine, std::string& headerBlock) {
    if (message.size() < 2) return false;
    const auto lineEnd = message.find("\r\n");
    if (lineEnd == std::string::npos) return false;
    startLine = message.substr(0, lineEnd);
    const auto blockStart = lineEnd + 2;
    const auto blockEnd = message.find("\r\n\r\n", blockStart);
    if (blockEnd == std::string::npos) return false;
    headerBlock = message.substr(blockStart, blockEnd - blockStart);
    return true;
}

bool ContainsLineBreak(std::string_view text) noexcept {
    // The explicit length 3 keeps the NUL in the searched set.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace veyra::util::http
