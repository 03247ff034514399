#pragma once
// The support page's diagnostic log: the agent's daily log files reduced to a block per file (the
// date as heading, then the UTC offset whenever it changes and "[time]: message" lines), or a short
// message when the files together reach the size limit. Reading runs on a thread of its own so that
// the window stays responsive; the result is handed to a callback the caller moves to its main loop.

#include <atomic>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace veyra::status {

inline constexpr uint64_t kDiagLogSizeLimit = 2'000'000;
inline constexpr const char* kLargeLogMessage =
    "Log size is abnormally large\nPlease use veyra-diag.sh to gather debug information";

struct DiagLogBlock {
    std::string heading;  // the date of the file's first kept line, month-day-year
    std::string body;     // starts with a line break; ends with two more line breaks
};

// A log file the view could not read, and why (the error's text).
struct UnreadableDiagLog {
    std::string name;
    std::string reason;
    int error = 0;
};

struct DiagLogContent {
    enum class Kind {
        eUnchanged,  // no data directory or no log file: the view keeps what it shows
        eTooLarge,   // show kLargeLogMessage alone
        eBlocks,     // replace the view by the notice (when one) and the blocks (none: the view is emptied)
    };
    Kind kind = Kind::eUnchanged;
    std::vector<DiagLogBlock> blocks;
    std::vector<UnreadableDiagLog> unreadable;
    // Why files are missing from the view, for the user (empty when every file was read).
    std::string notice;
};

// What the view says about the files it could not read: which, why, and (when it was the files'
// access) how an administrator lets the user read them.
std::string DiagLogNotice(const std::vector<UnreadableDiagLog>& unreadable, const std::string& userName);

// One file's block from its lines, each as read (the line end included or not); nothing when no line
// has the log's line form.
std::optional<DiagLogBlock> ParseDiagLogLines(const std::function<std::optional<std::string>()>& nextLine);
std::optional<DiagLogBlock> ParseDiagLog(std::istream& lines);

// Total size of the diagnostic log files of a directory (names starting with "veyr-agent-log").
uint64_t DiagLogsTotalSize(const std::string& directory);

// The whole view from the data directory, oldest day first; each file read with the status
// application's line reader. `userName` names the reader in the notice (empty: the process's user).
DiagLogContent ReadDiagLogs(const std::string& directory, const std::string& userName = "");

// Runs ReadDiagLogs off the caller's thread, one run at a time.
class DiagLogLoader {
public:
    using Done = std::function<void(DiagLogContent)>;
    ~DiagLogLoader();
    // False (nothing started) while a run is still going, its callback included; `done` is called on
    // the reading thread.
    bool Start(const std::string& directory, Done done);
    bool Running() const { return m_running.load(); }

private:
    std::mutex m_mutex;
    std::thread m_thread;
    std::atomic<bool> m_running{false};
};

}  // namespace veyra::status
