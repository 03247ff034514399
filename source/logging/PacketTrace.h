#pragma once
// Trace lines of the packet path: each site writes at most a bounded number of lines per second, so
// that an agent with tracing on keeps its throughput. Off, they cost what VEYRA_TRACE costs: a
// test of the trace flag.

#include <atomic>

#include "logging/TraceLog.h"

namespace veyra::logging {

// Bounds the lines of one trace site that fires per packet: at most kLinesPerSecond lines in each
// second; the lines held back are counted and the next line that passes says how many there were.
// Lock-free; a race at a second's turn may let a line more through.
class TraceRateLimit {
public:
    static constexpr unsigned kLinesPerSecond = 50;
    // True when a line may be written now; skipped receives the lines held back since the last one.
    bool Admit(unsigned long long& skipped) noexcept;

private:
    std::atomic<long long> m_second{-1};
    std::atomic<unsigned> m_lines{0};
    std::atomic<unsigned long long> m_skipped{0};
};

}  // namespace veyra::logging

// For trace sites on the packet path: the same line, rate-limited per site (TraceRateLimit), so that
// a traced agent keeps its throughput. A line after held-back ones is followed by their count.
#define VEYRA_TRACE_PACKET(level, ...)                                                                  \
    do {                                                                                                \
        if (::veyra::logging::TraceEnabled().load(std::memory_order_relaxed)) {                         \
            static ::veyra::logging::TraceRateLimit veyraTraceLimit_;                                   \
            unsigned long long veyraSkipped_ = 0;                                                       \
            if (veyraTraceLimit_.Admit(veyraSkipped_)) {                                                \
                ::veyra::logging::TraceLog((level), VEYRA_TRACE_FILE, __LINE__, __func__, __VA_ARGS__); \
                if (veyraSkipped_ != 0)                                                                 \
                    ::veyra::logging::TraceLog((level), VEYRA_TRACE_FILE, __LINE__, __func__,           \
                                               "(%llu similar lines held back)", veyraSkipped_);        \
            }                                                                                           \
        }                                                                                               \
    } while (0)
