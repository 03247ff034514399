#pragma once
// Diagnostic-log lines of the bypass component: skipped while the diagnostic log does not exist.

#include "logging/DiagnosticLogMacros.h"

#define BYPASS_DIAG(...) VEYRA_DIAG(__VA_ARGS__)
#define BYPASS_DIAG_ONCE(key, ...) VEYRA_DIAG_ONCE(key, __VA_ARGS__)
#define BYPASS_DIAG_RESET_ONCE(key) VEYRA_DIAG_RESET_ONCE(key)
