#pragma once
// Captures the trace log of a test: switches tracing on into a recording sink, and back to what it
// was.
// The sink lives on the heap: ThreadSanitizer forgets a mutex whose heap block is freed, but not one
// in a stack frame that is left, so a sink's mutex on the stack would take on the lock order of
// whatever mutex a later test puts at the same address (a false lock-order inversion).

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "fake/syslog/RecordingSystemLog.h"
#include "logging/TraceLog.h"

namespace veyra::test {

class TraceCapture {
public:
    TraceCapture() : m_wasEnabled(logging::TraceEnabled().load()) {
        logging::SetTraceSink(m_sink.get());
        logging::TraceEnabled() = true;
    }
    ~TraceCapture() {
        logging::TraceEnabled() = m_wasEnabled;
        logging::SetTraceSink(nullptr);
    }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    platform::RecordingSystemLog& Sink() { return *m_sink; }
    std::size_t Count(const std::string& text) const { return m_sink->LinesContaining(text).size(); }
    std::vector<std::string> Lines() const { return m_sink->Lines(); }
    void Clear() { m_sink->Clear(); }

private:
    bool m_wasEnabled;
    std::unique_ptr<platform::RecordingSystemLog> m_sink = std::make_unique<platform::RecordingSystemLog>();
};

}  // namespace veyra::test
