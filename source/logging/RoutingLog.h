#pragma once
// The routing log: while switched on, one readable line per flow seen, per routing decision and per
// address learnt from DNS, in "veyr-agent-routing-YYYYMMDD.log" in the data directory.

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace veyra::logging {

class RouteLogger : public std::ofstream {
public:
    // Opens the file for appending; a failed open leaves a logger that writes nothing.
    explicit RouteLogger(const std::string& path);
    ~RouteLogger() override;

    // Writes the line and a line feed, flushed at once; nothing when the file is not open.
    void Log(const std::string& line);
    void Close();
};

// Opens the routing log of the day of `time` (local date) in `directory`, replacing an open one.
void OpenRouteLog(const std::string& directory, std::chrono::system_clock::time_point time);
// Closes the routing log when one is open.
void CloseRouteLog();
// True while a routing log exists (also one whose file could not be opened).
bool IsRouteLogOpen();

// "veyr-agent-routing-" + "%Y%m%d" of the time in local time + ".log".
std::string RouteLogFileName(std::chrono::system_clock::time_point time);

// One line per record; dropped when the routing log is off. `process` is the executable path or
// "pid(N)". Decision 1 "sent via tunnel", 2 "sent direct", 3 "blocked", other "unknown"; reason 99
// writes nothing.
void LogFlowReceived(const std::string& time, const std::string& protocol, uint64_t flowId, const std::string& address,
                     uint16_t port, const std::string& process);
void LogFlowRouted(const std::string& time, const std::string& protocol, uint64_t flowId, const std::string& address,
                   uint16_t port, int decision, int reason);
void LogDomainResolved(const std::string& time, const std::string& domain, const std::vector<std::string>& addresses);

}  // namespace veyra::logging
