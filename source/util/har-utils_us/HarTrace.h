#pragma once
// The HAR code's trace lines name its unit "source/util/har-utils_us" and the function that reports.

#include "logging/TraceLog.h"

#define HAR_TRACE(level, function, ...)                                                                         \
    do {                                                                                                        \
        if (::veyra::logging::TraceEnabled().load(std::memory_order_relaxed))                                   \
            ::veyra::logging::TraceLog((level), "source/util/har-utils_us", __LINE__, (function), __VA_ARGS__); \
    } while (0)
