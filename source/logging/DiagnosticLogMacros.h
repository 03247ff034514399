#pragma once
// Diagnostic-log lines from components that may run before the diagnostic log exists (or in a
// process without one): the line is skipped then, never an error of the caller.

#include <exception>

#include "logging/DiagnosticLogUS.h"

#define VEYRA_DIAG_GUARDED(call)                                \
    do {                                                        \
        try {                                                   \
            ::veyra::logging::DiagnosticLogUS::Instance().call; \
        } catch (const std::exception&) {                       \
        }                                                       \
    } while (0)

#define VEYRA_DIAG(...) VEYRA_DIAG_GUARDED(Log(true, __VA_ARGS__))
#define VEYRA_DIAG_ONCE(key, ...) VEYRA_DIAG_GUARDED(LogOnce(key, __VA_ARGS__))
#define VEYRA_DIAG_AND_RESET(key, ...) VEYRA_DIAG_GUARDED(LogAndReset(key, __VA_ARGS__))
#define VEYRA_DIAG_RESET_ONCE(key) VEYRA_DIAG_GUARDED(ResetLogOnce(key))
