/*
 * Copies a text byte by byte, replacing what could break or blur a quoted log line.
 */
#include "logging/LogText.h"

#include <cstdio>

namespace veyra::logging {

std::string EscapeForLog(const std::string& text) {
    std::string out;
    out.reserve(text.size() < kMaxEscapedLogText ? text.size() : kMaxEscapedLogText);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The limit counts escaped output and is tested before each byte: an escape begun at 511
        // bytes ends at 515, and the dots make 518.
        if (out.size() >= kMaxEscapedLogText) {
            out += "...";
            break;
        }
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c < 0x20 || c == 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace veyra::logging
