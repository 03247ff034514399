/*
 * Defines four printf-style log functions from one macro, each passing its variadic arguments to
 * vsyslog at its own fixed priority.
 */
#include "purge_us/PurgeLog.h"

#include <syslog.h>

#include <cstdarg>

namespace veyra::purge {

#define VEYRA_PURGE_LOG(name, priority)      \
    void name(const char* format, ...) {     \
        va_list args;                        \
        va_start(args, format);              \
        ::vsyslog((priority), format, args); \
        va_end(args);                        \
    }

// Return type and signature come from the macro, matching the header's declarations.
VEYRA_PURGE_LOG(LogDefault, LOG_NOTICE)
VEYRA_PURGE_LOG(LogInfo, LOG_INFO)
VEYRA_PURGE_LOG(LogError, LOG_ERR)
VEYRA_PURGE_LOG(LogFault, LOG_CRIT)

#undef VEYRA_PURGE_LOG

}  // namespace veyra::purge
