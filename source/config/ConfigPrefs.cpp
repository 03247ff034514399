#include "config/ConfigPrefs.h"

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "logging/DiagnosticLogUS.h"
#include "logging/TraceLog.h"
#include "util/preferences_us/Preferences.h"

namespace veyra::config::detail {

std::shared_ptr<util::Preferences> CreateAgentPreferences() {
    try {
        return util::Preferences::Create(util::kVeyraAppKey);
    } catch (const std::exception& e) {
        VEYRA_TRACE(logging::eLogError, "Preferences could not be created: %s", e.what());
        return nullptr;
    }
}

void DiagnosticLog(bool writeToFile, const char* format, ...) {
    char line[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    try {
        logging::DiagnosticLogUS::Instance().Log(writeToFile, "%s", line);
    } catch (const std::logic_error&) {
        // No diagnostic log in this process (yet): the line is skipped.
    }
}

std::string UrlEncode(const std::string& text) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

}  // namespace veyra::config::detail
