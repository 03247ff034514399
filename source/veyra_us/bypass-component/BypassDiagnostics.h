#pragma once
// Diagnostic-log lines of the bypass component: skipped while the diagnostic log does not exist.

#include <exception>

#include "logging/DiagnosticLogUS.h"

#define BYPASS_DIAG(...)                                                          \
    do {                                                                          \
        try {                                                                     \
            ::veyra::logging::DiagnosticLogUS::Instance().Log(true, __VA_ARGS__); \
        } catch (const std::exception&) {                                         \
        }                                                                         \
    } while (0)

#define BYPASS_DIAG_ONCE(key, ...)                                                   \
    do {                                                                             \
        try {                                                                        \
            ::veyra::logging::DiagnosticLogUS::Instance().LogOnce(key, __VA_ARGS__); \
        } catch (const std::exception&) {                                            \
        }                                                                            \
    } while (0)

#define BYPASS_DIAG_RESET_ONCE(key)                                          \
    do {                                                                     \
        try {                                                                \
            ::veyra::logging::DiagnosticLogUS::Instance().ResetLogOnce(key); \
        } catch (const std::exception&) {                                    \
        }                                                                    \
    } while (0)
