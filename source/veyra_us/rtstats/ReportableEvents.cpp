/*
 * Turns events into rows of a type name, a line of field names and a line of values, and hands
 * them to util::LogStats. LogPendingEventInfo picks the PendingEventOf overload for the event's
 * type, which merges the event with the device and location values of an EventContext. Names and
 * values are tied by position alone, so a field name, its format specifier and its argument must
 * be added, moved or removed together. LogPendingEventInfo does not ask EventsWanted itself; that
 * check is left to its caller.
 */
#include "veyra_us/rtstats/ReportableEvents.h"

#include <boost/format.hpp>

#include "config/ConfigCoordinator.h"
#include "config/UninstallTokenAndPrivacy.h"
#include "logging/TraceLog.h"
#include "util/stats-collector_us/StatsCollector.h"
#include "util/sysinfo_us/SystemInfo.h"

namespace veyra::events {

using logging::eLogInfo;
using RTStatsComponent::PendingEventInfo;

namespace {

std::string Q(const std::string& value) { return QuoteValue(value); }

// An event without a time of its own leaves the time as nullopt instead of filling in the current
// time here.
PendingEventInfo Pending(const char* type, const char* fields, std::string values,
                         std::optional<std::chrono::system_clock::time_point> time = std::nullopt) {
    return PendingEventInfo{type, fields, std::move(values), time};
}

}  // namespace

// Works in one pass that doubles quotes and notes whether the whole value needs enclosing. For
// example, a "b" has a blank and two quotes and becomes "a ""b""", while tcp comes back unchanged.
std::string QuoteValue(const std::string& value) {
    if (value.empty()) return "-";
    // A real dash is quoted because a bare one already stands for an empty value.
    if (value == "-") return "\"-\"";
    std::string quoted;
    bool enclose = false;
    for (char c : value) {
        if (c == '"') {
            quoted += "\"\"";
            enclose = true;
        } else {
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') enclose = true;
            quoted += c;
        }
    }
    return enclose ? "\"" + quoted + "\"" : quoted;
}

// Reads the privacy setting once, so all values it is applied to in one context follow the same
// setting.
EventContext CurrentEventContext() {
    const config::ReportingPrivacySetting privacy = config::GetReportingPrivacySetting();
    EventContext context;
    std::string device;
    (void)util::GetComputerName(device);
    context.deviceName = config::ApplyPrivacySetting(config::ePrivacyDeviceName, device, privacy);
    // Without a coordinator the address and place stay empty, and each is later written as a dash,
    // so the event still has all its fields.
    if (const auto coordinator = config::ConfigCoordinator::GetInstance()) {
        context.sourceIp = config::ApplyPrivacySetting(config::ePrivacyClientAddress,
                                                       coordinator->GetConfig("egressIP", std::string()), privacy);
        std::optional<config::GeoStruct> geo;
        coordinator->GetGeoInfo(geo);
        if (geo) {
            context.city = config::ApplyPrivacySetting(config::ePrivacyCity, geo->city.value_or(""), privacy);
            context.regionCode = geo->regionCode.value_or("");
            context.countryCode = geo->countryCode.value_or("");
        }
    }
    // User names come with each event, not with the device, so the context carries a function for
    // them. It holds its own copy of the setting because it outlives this call.
    context.user = [privacy](const std::string& name) {
        return config::ApplyPrivacySetting(config::ePrivacyUserName, name, privacy);
    };
    return context;
}

// A missing coordinator counts the same as an empty receiver: no events are wanted.
bool EventsWanted() {
    if (!config::IsReportingAllowed(config::GetReportingPrivacySetting())) return false;
    const auto coordinator = config::ConfigCoordinator::GetInstance();
    return coordinator && !coordinator->GetConfig("eventReceiver", std::string()).empty();
}

PendingEventInfo PendingEventOf(const DCLatencyEvent& e, const EventContext& c) {
    return Pending(
        "datacenter-latency",
        "datapod-vip datapod-index datacenter-name device-name src-ip src-city src-region-code "
        "src-country-code rtt-latency-ms",
        (boost::format("%s %s %s %s %s %s %s %s %u") % Q(e.datapodVip) % Q(e.datapodIndex) % Q(e.datacenterName) %
         Q(c.deviceName) % Q(c.sourceIp) % Q(c.city) % Q(c.regionCode) % Q(c.countryCode) % e.rttLatencyMs)
            .str());
}

// Some names differ between event and row: probeAddress fills datapod-vip and datapodName fills
// datacenter-name. The direct latency comes before the tunnel latency.
PendingEventInfo PendingEventOf(const IPSLALatencyEvent& e, const EventContext& c) {
    return Pending("ipsla-latency",
                   "connection-uuid datapod-vip datacenter-name gcp-region tunnel-protocol tunnel-port device-name "
                   "tunnel-user src-ip src-city src-region-code src-country-code direct-latency-ms tunnel-latency-ms",
                   (boost::format("%s %s %s %s %s %u %s %s %s %s %s %s %u %u") % Q(e.connectionUuid) %
                    Q(e.probeAddress) % Q(e.datapodName) % Q(e.region) % Q(e.tunnelProtocol) % e.tunnelPort %
                    Q(c.deviceName) % Q(c.user(e.tunnelUser)) % Q(c.sourceIp) % Q(c.city) % Q(c.regionCode) %
                    Q(c.countryCode) % e.directMs % e.inTunnelMs)
                       .str());
}

PendingEventInfo PendingEventOf(const ConnectionEvent& e, const EventContext& c) {
    // Where the client is matters only when it connects and when the pod reports.
    const bool located = e.subEventType == "Connect" || e.subEventType == "PodDetails";
    // An absent round-trip time becomes an empty text and so a dash, which keeps it apart from a
    // measured 0.
    const std::string rtt = e.rttLatencyMs ? std::to_string(*e.rttLatencyMs) : std::string();
    // For other sub-events the four location fields are emptied, not left out, so sub-event-type
    // stays the twelfth value. The port is text in this event and is therefore quoted like the
    // rest.
    return Pending(
        "connection-event",
        "connection-uuid datapod-vip pod-details rtt-latency-ms tunnel-protocol tunnel-port device-name "
        "src-ip src-city src-region-code src-country-code sub-event-type os-user tunnel-user ui-user "
        "disconnect-reason disable-reason additional-info",
        (boost::format("%s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s") % Q(e.connectionUuid) %
         Q(e.datapodVip) % Q(e.podDetails) % Q(rtt) % Q(e.tunnelProtocol) % Q(e.tunnelPort) % Q(c.deviceName) %
         Q(located ? c.sourceIp : "") % Q(located ? c.city : "") % Q(located ? c.regionCode : "") %
         Q(located ? c.countryCode : "") % Q(e.subEventType) % Q(c.user(e.osUser)) % Q(c.user(e.tunnelUser)) %
         Q(c.user(e.uiUser)) % Q(e.disconnectReason) % Q(e.disableReason) % Q(e.additionalInfo))
            .str());
}

// Passes the event's own time along, since the traffic belongs to that interval and not to the
// moment of logging.
PendingEventInfo PendingEventOf(const ThroughputEvent& e, const EventContext& c) {
    return Pending("throughput",
                   "connection-uuid datapod-vip datacenter-name gcp-region tunnel-protocol tunnel-port device-name "
                   "tunnel-user src-ip src-city src-region-code src-country-code kbps-down kbps-up accel-kbps-down "
                   "accel-kbps-up",
                   (boost::format("%s %s %s %s %s %u %s %s %s %s %s %s %u %u %u %u") % Q(e.connectionUuid) %
                    Q(e.datapodVip) % Q(e.datacenterName) % Q(e.gcpRegion) % Q(e.tunnelProtocol) % e.tunnelPort %
                    Q(c.deviceName) % Q(c.user(e.tunnelUser)) % Q(c.sourceIp) % Q(c.city) % Q(c.regionCode) %
                    Q(c.countryCode) % e.kbpsDown % e.kbpsUp % e.accelKbpsDown % e.accelKbpsUp)
                       .str(),
                   e.time);
}

// Uses nothing from the context, but takes it so that LogPendingEventInfo can call every overload
// alike. The %f values get six decimals: 0.5 is written as 0.500000.
PendingEventInfo PendingEventOf(const SpeedtestEvent& e, const EventContext&) {
    return Pending("speedtest",
                   "user-agent test-file protection num-speeds avg-speed-bytes-per-sec speed-variance "
                   "speed-error-pct",
                   (boost::format("%s %s %d %u %f %f %f") % Q(e.userAgent) % Q(e.testFile) % e.protection %
                    e.numSpeeds % e.averageBytesPerSecond % e.speedVariance % e.speedErrorPercent)
                       .str(),
                   e.time);
}

// When no context is passed, the declaration's default argument builds a new one on each call,
// reading the configuration again.
template <typename Event>
void LogPendingEventInfo(const Event& event, const EventContext& context) {
    const PendingEventInfo pending = PendingEventOf(event, context);
    VEYRA_TRACE(eLogInfo, "Logging event - %s|%s|%s", pending.type.c_str(), pending.fields.c_str(),
                pending.vals.c_str());
    util::LogStats(pending);
}

// The template's body is visible only in this file, so other files link against these
// instantiations. A new event class needs its own PendingEventOf overload and a line here, or its
// callers fail to link.
template void LogPendingEventInfo(const DCLatencyEvent&, const EventContext&);
template void LogPendingEventInfo(const IPSLALatencyEvent&, const EventContext&);
template void LogPendingEventInfo(const ConnectionEvent&, const EventContext&);
template void LogPendingEventInfo(const ThroughputEvent&, const EventContext&);
template void LogPendingEventInfo(const SpeedtestEvent&, const EventContext&);

}  // namespace veyra::events
