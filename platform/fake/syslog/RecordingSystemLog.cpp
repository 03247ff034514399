/*
 * Collects formatted trace lines in memory, in the order they arrive, and returns copies of them,
 * whole or filtered by a substring. The enabled flag is only reported to callers: WriteTraceLine
 * does not consult it, so lines written while disabled are recorded as well.
 */
#include "fake/syslog/RecordingSystemLog.h"

namespace veyra::platform {

bool RecordingSystemLog::DefaultTypeEnabled() const {
    std::lock_guard lock(m_mutex);
    return m_enabled;
}

void RecordingSystemLog::WriteTraceLine(const char* levelName, const char* file, const char* function, int line,
                                        const char* message) {
    // Formatted before locking, so the mutex is held only for the append.
    std::string text = FormatTraceLine(levelName, file, function, line, message);
    std::lock_guard lock(m_mutex);
    m_lines.push_back(std::move(text));
}

void RecordingSystemLog::SetEnabled(bool enabled) {
    std::lock_guard lock(m_mutex);
    m_enabled = enabled;
}

std::vector<std::string> RecordingSystemLog::Lines() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
}

std::vector<std::string> RecordingSystemLog::LinesContaining(const std::string& text) const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& l : m_lines)
        if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
}

void RecordingSystemLog::Clear() {
    std::lock_guard lock(m_mutex);
    m_lines.clear();
}

}  // namespace veyra::platform
