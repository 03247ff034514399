#pragma once
// Captures the trace log of a test: switches tracing on into a recording sink, and back off.

#include <cstddef>
#include <string>

#include "fake/syslog/RecordingSystemLog.h"
#include "logging/TraceLog.h"

namespace veyra::test {

class TraceCapture {
public:
    TraceCapture() {
        logging::SetTraceSink(&m_sink);
        logging::TraceEnabled() = true;
    }
    ~TraceCapture() {
        logging::TraceEnabled() = false;
        logging::SetTraceSink(nullptr);
    }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    platform::RecordingSystemLog& Sink() { return m_sink; }
    std::size_t Count(const std::string& text) const { return m_sink.LinesContaining(text).size(); }

private:
    platform::RecordingSystemLog m_sink;
};

}  // namespace veyra::test
