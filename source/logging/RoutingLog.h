#pragma once
// The routing log: while switched on, one readable line per flow seen, per routing decision and per
// address learnt from DNS, in "veyr-agent-routing-YYYYMMDD.log" in the data directory.
//
// What it may hold is bounded, whoever writes to it: a day's file at most a number of bytes, and the
// flows of one local account at most a number a local day (each flow its received line and its routed
// line; the flows whose account is not known count as one account). A line past a bound is dropped and
// counted: the file says once that lines are dropped (once a file for its bytes, once a day for an
// account), and says how many when the routing log is closed and when the day changes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace veyra::logging {

struct RouteLogLimits {
    static constexpr std::uintmax_t kDefaultMaxBytesPerDay = 64 * 1024 * 1024;
    static constexpr std::size_t kDefaultFlowsPerAccountPerDay = 32 * 1024;

    // The most bytes a day's file may hold (0: no bound). The lines that say what was dropped are
    // written past it (they are few: once a file, and once a day for each account counted).
    std::uintmax_t maxBytesPerDay = kDefaultMaxBytesPerDay;
    // The flows one account may have in the routing log in a local day (0: no bound).
    std::size_t flowsPerAccountPerDay = kDefaultFlowsPerAccountPerDay;
    // Accounts counted in a day; the flows of any further account are dropped and counted together.
    std::size_t maxAccounts = 4096;
    // The day of the accounts' counts (the system clock when empty).
    std::function<std::chrono::system_clock::time_point()> clock;
};

class RouteLogger : public std::ofstream {
public:
    // Opens the file for appending; a failed open leaves a logger that writes nothing.
    explicit RouteLogger(const std::string& path);
    ~RouteLogger() override;

    // Writes the line and a line feed, flushed at once; nothing when the file is not open.
    void Log(const std::string& line);
    void Close();
    // The bytes the file holds: its size when opened and the lines written since.
    std::uintmax_t Bytes() const { return m_bytes; }

private:
    std::uintmax_t m_bytes = 0;
};

// Opens the routing log of the day of `time` (local date) in `directory`, replacing an open one; the
// limits hold from now on (the accounts' counts of the day are kept).
void OpenRouteLog(const std::string& directory, std::chrono::system_clock::time_point time, RouteLogLimits limits = {});
// Closes the routing log when one is open.
void CloseRouteLog();
// True while a routing log exists (also one whose file could not be opened).
bool IsRouteLogOpen();

// "veyr-agent-routing-" + "%Y%m%d" of the time in local time + ".log".
std::string RouteLogFileName(std::chrono::system_clock::time_point time);

// One line per record; dropped when the routing log is off. `process` is the executable path or
// "pid(N)". Decision 1 "sent via tunnel", 2 "sent direct", 3 "blocked", other "unknown"; reason 99
// writes nothing.
//
// A flow-received line is charged to the account (the uid that owns the flow's socket, else of the
// flow's process; empty when not known) and is true when written: a flow whose received line was dropped gets no routed
// line from its caller either.
bool LogFlowReceived(const std::string& time, const std::string& protocol, uint64_t flowId, const std::string& address,
                     uint16_t port, const std::string& process, std::optional<uint32_t> account = std::nullopt);
void LogFlowRouted(const std::string& time, const std::string& protocol, uint64_t flowId, const std::string& address,
                   uint16_t port, int decision, int reason);
void LogDomainResolved(const std::string& time, const std::string& domain, const std::vector<std::string>& addresses);

}  // namespace veyra::logging
