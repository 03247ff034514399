#pragma once
// Reportable events as stored for posting: each event class has a fixed name and field-name line;
// its values form one line, blank-separated, with every text quoted by QuoteValue so that a value
// that is empty or holds blanks or double quotes never shifts the fields that follow. The event is
// stored as a pending event row through LogStats.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "veyra_us/openvpn-comm/in-tunnel/TunnelRecords.h"
#include "veyra_us/rtstats/StatsRecords.h"

namespace veyra {

// "throughput": the traffic of one interval of one tunnel connection.
struct ThroughputEvent {
    std::chrono::system_clock::time_point time;
    std::string connectionUuid;
    std::string datapodVip;
    std::string datacenterName;
    std::string tunnelProtocol;
    std::string tunnelUser;
    std::string gcpRegion;
    uint32_t tunnelPort = 0;
    uint32_t kbpsDown = 0;
    uint32_t kbpsUp = 0;
    uint32_t accelKbpsDown = 0;
    uint32_t accelKbpsUp = 0;
};

// "speedtest": one stored speed-test result.
struct SpeedtestEvent {
    std::chrono::system_clock::time_point time;
    std::string userAgent;
    std::string testFile;
    int32_t protection = 0;
    uint32_t numSpeeds = 0;
    double averageBytesPerSecond = 0;
    double speedVariance = 0;
    double speedErrorPercent = 0;
};

namespace events {

// Empty: "-"; a lone dash: the dash in double quotes; otherwise double quotes are doubled, and a
// value with a blank (or other white space) or a double quote is enclosed in double quotes, so that
// a reader of blank-separated, quoted fields gets the value back whole.
std::string QuoteValue(const std::string& value);

// The values about the device and its location that events carry, already passed through the
// reporting privacy setting.
struct EventContext {
    std::string deviceName;
    std::string sourceIp;
    std::string city;
    std::string regionCode;
    std::string countryCode;
    // A user name as reported ("Suppressed" when the privacy setting keeps it private).
    std::function<std::string(const std::string&)> user = [](const std::string& name) { return name; };
};

// The context from the system and the configuration, under the reporting privacy setting.
EventContext CurrentEventContext();

// The pending event an event is stored as: its name, field-name line and value line; the time of
// throughput and speed-test events is their own.
RTStatsComponent::PendingEventInfo PendingEventOf(const DCLatencyEvent& event, const EventContext& context);
RTStatsComponent::PendingEventInfo PendingEventOf(const IPSLALatencyEvent& event, const EventContext& context);
RTStatsComponent::PendingEventInfo PendingEventOf(const ConnectionEvent& event, const EventContext& context);
RTStatsComponent::PendingEventInfo PendingEventOf(const ThroughputEvent& event, const EventContext& context);
RTStatsComponent::PendingEventInfo PendingEventOf(const SpeedtestEvent& event, const EventContext& context);

// Logs the event ("Logging event - name|fields|values") and stores it as a pending event.
template <typename Event>
void LogPendingEventInfo(const Event& event, const EventContext& context = CurrentEventContext());

// Whether events are kept at all: reporting allowed and an event receiver configured.
bool EventsWanted();

}  // namespace events
}  // namespace veyra
