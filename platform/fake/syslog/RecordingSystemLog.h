#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "syslog/SystemLog.h"

namespace veyra::platform {

// Records every trace line as its text, for tests.
class RecordingSystemLog final : public SystemLog {
public:
    bool DefaultTypeEnabled() const override;
    void WriteTraceLine(const char* levelName, const char* file, const char* function, int line,
                        const char* message) override;

    void SetEnabled(bool enabled);
    std::vector<std::string> Lines() const;
    // Lines containing the given text.
    std::vector<std::string> LinesContaining(const std::string& text) const;
    void Clear();

private:
    mutable std::mutex m_mutex;
    bool m_enabled = true;
    std::vector<std::string> m_lines;
};

}  // namespace veyra::platform
