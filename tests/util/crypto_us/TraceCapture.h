#pragma once
// Captures trace lines for the lifetime of the object and restores the trace flag and sink after.

#include "fake/syslog/RecordingSystemLog.h"
#include "logging/TraceLog.h"

namespace veyra::test {

class TraceCapture {
public:
    TraceCapture() : m_wasEnabled(logging::TraceEnabled().load()) {
        logging::SetTraceSink(&m_sink);
        logging::TraceEnabled() = true;
    }
    ~TraceCapture() {
        logging::TraceEnabled() = m_wasEnabled;
        logging::SetTraceSink(nullptr);
    }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::size_t Count(const std::string& text) const { return m_sink.LinesContaining(text).size(); }
    std::vector<std::string> Lines() const { return m_sink.Lines(); }
    void Clear() { m_sink.Clear(); }

private:
    bool m_wasEnabled;
    platform::RecordingSystemLog m_sink;
};

}  // namespace veyra::test
