#include "logging/RoutingLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/format.hpp>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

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
// One account's flows of the day.
struct AccountFlows {
    std::size_t flows = 0;
    unsigned long long dropped = 0;  // not said yet
    bool announced = false;
};

struct RouteLogState {
    std::shared_mutex lock;
    std::unique_ptr<RouteLogger> logger;
    // The rest is guarded by the lock held exclusively.
    RouteLogLimits limits;
    // Lines the open file could not take; said once, counted until the file is closed.
    unsigned long long overLimitLines = 0;
    bool overLimitAnnounced = false;
    // The accounts' flows of the local day `day` (empty account: not known).
    long day = -1;
    std::map<std::optional<uint32_t>, AccountFlows> accounts;
    // Flows of accounts beyond the table's bound.
    unsigned long long droppedUncounted = 0;
    bool uncountedAnnounced = false;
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

std::chrono::system_clock::time_point Now(const RouteLogState& state) {
    return state.limits.clock ? state.limits.clock() : std::chrono::system_clock::now();
}

long DayOf(std::chrono::system_clock::time_point time) {
    const std::tm local = util::LocalCalendarTime(time);
    return (local.tm_year + 1900L) * 1000L + local.tm_yday;
}

std::string AccountText(const std::optional<uint32_t>& account) {
    return account ? "uid " + std::to_string(*account) : std::string("an unknown account");
}

// With the lock held: a line that says what the bounds dropped, written past them.
void Say(RouteLogState& state, const std::string& text) {
    const std::string line = util::FormatLocalTime(Now(state), "%Y-%m-%d %H:%M:%S") + " " + text;
    ROUTE_TRACE(eLogWarning, "%s", line.c_str());
    state.logger->Log(line);
}

// With the lock held: the line, unless the file has reached its bound (with `reserve` bytes kept for
// a line that is to follow it).
bool WriteBounded(RouteLogState& state, const std::string& line, std::size_t reserve = 0) {
    const std::uintmax_t limit = state.limits.maxBytesPerDay;
    if (limit > 0 && state.logger->is_open() && state.logger->Bytes() + line.size() + 1 + reserve > limit) {
        ++state.overLimitLines;
        if (!std::exchange(state.overLimitAnnounced, true))
            Say(state, "The routing log of the day has reached its limit of " + std::to_string(limit) +
                           " bytes: further lines are dropped and counted");
        return false;
    }
    state.logger->Log(line);
    return true;
}

// With the lock held: how many flows each account lost, said and forgotten.
void SayDroppedFlows(RouteLogState& state) {
    const std::string bound = std::to_string(state.limits.flowsPerAccountPerDay);
    for (auto& [account, flows] : state.accounts) {
        if (flows.dropped == 0) continue;
        Say(state, std::to_string(flows.dropped) + " flows of " + AccountText(account) +
                       " were dropped from the routing log: beyond its " + bound + " a day");
        flows.dropped = 0;
    }
    if (state.droppedUncounted > 0) {
        Say(state, std::to_string(state.droppedUncounted) +
                       " flows of further accounts were dropped from the routing log: beyond " +
                       std::to_string(state.limits.maxAccounts) + " accounts a day");
        state.droppedUncounted = 0;
    }
}

// With the lock held and a logger: the counts of an earlier day are said, and a new day counts anew.
void KeepDay(RouteLogState& state) {
    const long today = DayOf(Now(state));
    if (today == state.day) return;
    SayDroppedFlows(state);
    state.accounts.clear();
    state.uncountedAnnounced = false;
    state.day = today;
}

// With the lock held: says what the open file dropped before it is closed.
void SayDroppedAtClose(RouteLogState& state) {
    if (!state.logger) return;
    SayDroppedFlows(state);
    if (state.overLimitLines > 0)
        Say(state, std::to_string(state.overLimitLines) + " routing log line" +
                       (state.overLimitLines == 1 ? " was" : "s were") +
                       " dropped: the day's file had reached its limit of " +
                       std::to_string(state.limits.maxBytesPerDay) + " bytes");
    state.overLimitLines = 0;
    state.overLimitAnnounced = false;
}

// With the lock held: whether the account may have one more flow today; counts the flow or its drop.
bool TakeFlow(RouteLogState& state, const std::optional<uint32_t>& account) {
    KeepDay(state);
    auto found = state.accounts.find(account);
    if (found == state.accounts.end()) {
        if (state.accounts.size() >= state.limits.maxAccounts) {
            ++state.droppedUncounted;
            if (!std::exchange(state.uncountedAnnounced, true))
                Say(state, "Flows of accounts beyond " + std::to_string(state.limits.maxAccounts) +
                               " a day are dropped from the routing log and counted");
            return false;
        }
        found = state.accounts.emplace(account, AccountFlows{}).first;
    }
    AccountFlows& flows = found->second;
    const std::size_t bound = state.limits.flowsPerAccountPerDay;
    if (bound > 0 && flows.flows >= bound) {
        ++flows.dropped;
        if (!std::exchange(flows.announced, true))
            Say(state, "Flows of " + AccountText(account) + " beyond " + std::to_string(bound) +
                           " a day are dropped from the routing log and counted");
        return false;
    }
    ++flows.flows;
    return true;
}

void WriteLines(const std::vector<std::string>& lines) {
    RouteLogState& state = State();
    std::unique_lock lock(state.lock);
    if (!state.logger) return;
    for (const std::string& line : lines) WriteBounded(state, line);
}
}  // namespace

RouteLogger::RouteLogger(const std::string& path) {
    // The lines name flow destinations, domains and process paths of every user: the file is made
    // 0600 (an older file is set to 0600), never through a symbolic link and only as a regular file,
    // and the stream opens the very file that descriptor refers to.
    (void)OpenPrivateForAppend(*this, path);
    if (is_open()) {
        // The day's lines written before count against its bound.
        std::error_code ec;
        const auto size = std::filesystem::file_size(path, ec);
        if (!ec) m_bytes = size;
    }
    ROUTE_TRACE(eLogInfo, "Collecting Routing logs at: %s", path.c_str());
}

RouteLogger::~RouteLogger() { Close(); }

void RouteLogger::Log(const std::string& line) {
    if (!is_open()) return;
    ROUTE_TRACE(eLogInfo, "RoutingLog: %s", line.c_str());
    *this << line << '\n';
    flush();
    m_bytes += line.size() + 1;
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

void OpenRouteLog(const std::string& directory, std::chrono::system_clock::time_point time, RouteLogLimits limits) {
    const std::string path = (std::filesystem::path(directory) / RouteLogFileName(time)).string();
    RouteLogState& state = State();
    std::unique_lock lock(state.lock);
    SayDroppedAtClose(state);
    state.logger.reset();  // the previous file is closed before the new one is opened
    state.limits = std::move(limits);
    state.logger = std::make_unique<RouteLogger>(path);
}

void CloseRouteLog() {
    RouteLogState& state = State();
    std::unique_lock lock(state.lock);
    SayDroppedAtClose(state);
    state.logger.reset();
}

bool IsRouteLogOpen() {
    RouteLogState& state = State();
    std::shared_lock lock(state.lock);
    return state.logger != nullptr;
}

bool LogFlowReceived(const std::string& time, const std::string& protocol, uint64_t flowId, const std::string& address,
                     uint16_t port, const std::string& process, std::optional<uint32_t> account) {
    RouteLogState& state = State();
    std::unique_lock lock(state.lock);
    if (!state.logger || !TakeFlow(state, account)) return false;
    // Formatted only for a flow the bounds take: a flood costs a count, not a line. Room is kept for
    // the flow's routed line, so that a received line never stays without its decision.
    const std::string flow =
        boost::str(boost::format("%s %s Flow %d (%s:%d) ") % time % protocol % flowId % address % port);
    const std::size_t routed = flow.size() + std::strlen("sent via tunnel (R255)") + 1;
    return WriteBounded(state, flow + "from " + process + " received", routed);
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
