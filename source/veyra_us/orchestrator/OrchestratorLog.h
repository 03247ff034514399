#pragma once
// Diagnostic-log lines of orchestration: skipped silently while there is no diagnostic log.

#include <cstdarg>

namespace veyra::detail {

void DiagLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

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
