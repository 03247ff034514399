#include "logging/RoutingLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/format.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "logging/LocalTime.h"
#include "logging/LogFileWriter.h"
#include "logging/LogReaping.h"
#include "logging/TraceLog.h"

// The routing log's traces name its unit rather than the file.
#define ROUTE_TRACE(level, ...)                                                                                    \
    do {                                                                                                           \
        if (::veyra::logging::TraceEnabled().load(std::memory_order_relaxed))                                      \
            ::veyra::logging::TraceLog((level), "source/logging/routing-log_us", __LINE__, __func__, __VA_ARGS__); \
    } while (0)

namespace veyra::logging {

namespace {
struct RouteLogState {
    std::shared_mutex lock;
    std::unique_ptr<RouteLogger> logger;
};

RouteLogState& State() {
    static RouteLogState state;
    return state;
}

const char* DecisionText(int decision) {
    switch (decision) {
        case 1:
            return "sent via tunnel";
        case 2:
            return "sent direct";
        case 3:
            return "blocked";
        default:
            return "unknown";
    }
}

void WriteLines(const std::vector<std::string>& lines) {
    RouteLogState& state = State();
    std::unique_lock lock(state.lock);
    if (!state.logger) return;
    for (const std::string& line : lines) state.logger->Log(line);
}
}  // namespace

RouteLogger::RouteLogger(const std::string& path) {
    // The lines name flow destinations, domains and process paths of every user: the file is made
    // 0600 (an older file is set to 0600), never through a symbolic link and only as a regular file,
    // and the stream opens the very file that descriptor refers to.
    (void)OpenPrivateForAppend(*this, path);
    ROUTE_TRACE(eLogInfo, "Collecting Routing logs at: %s", path.c_str());
}

RouteLogger::~RouteLogger() { Close(); }

void RouteLogger::Log(const std::string& line) {
    if (!is_open()) return;
    ROUTE_TRACE(eLogInfo, "RoutingLog: %s", line.c_str());
    *this << line << '\n';
    flush();
}

void RouteLogger::Close() {
    if (!is_open()) return;
    ROUTE_TRACE(eLogInfo, "Stopping Routing log collection");
    flush();
    close();
}

std::string RouteLogFileName(std::chrono::system_clock::time_point time) {
    return std::string(kRoutingLogPrefix) + "-" + util::FormatLocalTime(time, "%Y%m%d") + ".log";
}

void OpenRouteLog(const std::string& directory, std::chrono::system_clock::time_point time) {
    const std::string path = (std::filesystem::path(directory) / RouteLogFileName(time)).string();
    RouteLogState& state = State();
    std::unique_lock lock(state.lock);
    state.logger.reset();  // the previous file is closed before the new one is opened
    state.logger = std::make_unique<RouteLogger>(path);
}

void CloseRouteLog() {
    RouteLogState& state = State();
    std::unique_lock lock(state.lock);
    state.logger.reset();
}

bool IsRouteLogOpen() {
    RouteLogState& state = State();
    std::shared_lock lock(state.lock);
    return state.logger != nullptr;
}

void LogFlowReceived(const std::string& time, const std::string& protocol, uint64_t flowId, const std::string& address,
                     uint16_t port, const std::string& process) {
    WriteLines({boost::str(boost::format("%s %s Flow %d (%s:%d) from %s received") % time % protocol % flowId %
                           address % port % process)});
}

void LogFlowRouted(const std::string& time, const std::string& protocol, uint64_t flowId, const std::string& address,
                   uint16_t port, int decision, int reason) {
    if (reason == 99) return;
    WriteLines({boost::str(boost::format("%s %s Flow %d (%s:%d) %s (R%d)") % time % protocol % flowId % address % port %
                           DecisionText(decision) % reason)});
}

void LogDomainResolved(const std::string& time, const std::string& domain, const std::vector<std::string>& addresses) {
    std::vector<std::string> lines;
    lines.reserve(addresses.size());
    for (const std::string& address : addresses)
        lines.push_back(boost::str(boost::format("%s Domain %s resolved to %s") % time % domain % address));
    WriteLines(lines);
}

}  // namespace veyra::logging
