/*
 * Supplies the program's log sink, a stateless lambda that forwards each line to the trace log.
 */
#include "AppLog.h"

#include "logging/TraceLog.h"

namespace veyra::statusapp {

AppLog TraceAppLog() {
    return [](int level, const char* function, const std::string& message) {
        logging::TraceLogString(level, VEYRA_TRACE_FILE, 0, function, message.c_str());
    };
}

}  // namespace veyra::statusapp
