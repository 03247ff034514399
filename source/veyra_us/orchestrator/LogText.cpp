#include <cstdio>

#include "veyra_us/orchestrator/OrchestratorLog.h"

namespace veyra::detail {

std::string EscapeForLog(const std::string& text) {
    constexpr std::size_t kMaxLength = 512;
    std::string out;
    out.reserve(text.size() < kMaxLength ? text.size() : kMaxLength);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (out.size() >= kMaxLength) {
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

}  // namespace veyra::detail
