/*
 * Forwards to the logging library's escaping, so both give the same text.
 */
#include "logging/LogText.h"

#include "veyra_us/orchestrator/OrchestratorLog.h"

namespace veyra::detail {

std::string EscapeForLog(const std::string& text) { return logging::EscapeForLog(text); }

}  // namespace veyra::detail
