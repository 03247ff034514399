#pragma once
// Diagnostic-log lines of orchestration: skipped silently while there is no diagnostic log.

#include <cstdarg>
#include <string>

namespace veyra::detail {

void DiagLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Text that came from a client, made safe for one log line: control characters, quotes and
// backslashes are written as escapes, and the text is cut at 512 bytes.
std::string EscapeForLog(const std::string& text);

}  // namespace veyra::detail

namespace veyra::detail {
// True on the thread that runs TerminateComponents, while it runs.
extern thread_local bool t_isTerminatingThread;
}  // namespace veyra::detail

#include "veyra_us/orchestrator/OrchestratorEnvironment.h"

namespace veyra::detail {
// The wiring set by VeyraOrchestrator::SetEnvironment.
OrchestratorEnvironment CurrentEnvironment();
}  // namespace veyra::detail
