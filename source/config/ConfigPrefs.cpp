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

}  // namespace veyra::config::detail
