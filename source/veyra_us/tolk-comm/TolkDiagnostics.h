#pragma once
// Diagnostic-log lines of the lookup client: skipped while the diagnostic log does not exist.

#include "logging/DiagnosticLogMacros.h"

#define TOLK_DIAG(...) VEYRA_DIAG(__VA_ARGS__)
#define TOLK_DIAG_ONCE(key, ...) VEYRA_DIAG_ONCE(key, __VA_ARGS__)
#define TOLK_DIAG_AND_RESET(key, ...) VEYRA_DIAG_AND_RESET(key, __VA_ARGS__)
#define TOLK_DIAG_RESET_ONCE(key) VEYRA_DIAG_RESET_ONCE(key)
