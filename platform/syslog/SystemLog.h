#pragma once
// The system log that receives the trace log's lines (os_log on the original platform).

#include <string>

namespace veyra::platform {

class SystemLog {
public:
    virtual ~SystemLog() = default;

    // Whether a line written now would reach the log at all (false while it cannot be reached and
    // no new try is due yet); asked first, before anything is formatted for it.
    virtual bool Reachable() { return true; }

    // Whether messages of the default type are accepted at all; asked after formatting.
    virtual bool DefaultTypeEnabled() const = 0;

    // One trace line: "<level> (<file> : <function> : <line>): <message>\n".
    virtual void WriteTraceLine(const char* levelName, const char* file, const char* function, int line,
                                const char* message) = 0;
};

// The machine's system log, the one the trace log writes to unless a test gives it another sink. It
// is defined by the implementation the program is linked with.
SystemLog& MachineSystemLog();

// The text of one trace line exactly as the system log shows it.
std::string FormatTraceLine(const char* levelName, const char* file, const char* function, int line,
                            const char* message);

}  // namespace veyra::platform
