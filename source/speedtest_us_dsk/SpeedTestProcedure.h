#pragma once
// The measuring steps of the speed-test tool: the search for a test file whose download fits a time
// threshold, the pod check that tells whether the traffic passes through a data pod of the service,
// the request that asks the local agent to let the tool's own traffic bypass it, and the speed test
// itself, a series of timed downloads with the protection requirement enforced. Each step reports
// its progress as records (SpeedTestEvents.h) through the statistics logger.

#include <boost/system/error_code.hpp>
#include <optional>
#include <string>

#include "speedtest_us_dsk/SpeedTestTypes.h"
#include "veyra_us/rtstats/StatsRecords.h"

namespace veyra::speedtest {

using PodCheck = std::optional<RTStatsComponent::PodStats>;

// The service endpoints and waits of the procedure; the names are settings of the agent's
// preferences ("podCheckHost", "podApiKey", "speedtestDomain") with the agent's defaults.
struct ServiceSettings {
    std::string podHost;
    uint16_t podPort = 80;
    std::string podApiKey;
    std::string speedtestDomain;
    Seconds podCheckWait = 5;
    Seconds bypassWait = 10;
};

// The settings from the agent's preferences (defaults where they are missing or unreadable).
ServiceSettings LoadServiceSettings();

// The regional speed-test host: the region, a dot and the speed-test domain; empty when the region
// holds anything but ASCII letters, digits and "-".
std::string RegionalHost(const ServiceSettings& settings, const std::string& region);

// Finds the largest size whose download ends within the threshold (the first size within the
// connection time limit). When even the largest size fits, that size is chosen. Returns an empty
// file (empty host, port 0) when none was found.
Url GetTestFile(const ServiceSettings& settings, const TestFileSearch& search, PodCheck& podCheck);

// Asks the pod-information host which way the traffic goes; an empty record after a failure, whose
// error is set in `failure` when given (cleared on success).
RTStatsComponent::PodStats DoPodCheck(const ServiceSettings& settings, const ConnectionOptions& options,
                                      boost::system::error_code* failure = nullptr);

// One speed test; with bypass the agent is asked to let the tool's traffic pass directly for the
// test's duration, and asked to stop that again on every way out of the test. A bypass that the
// agent does not answer, or after which the pod check fails or still finds the traffic protected,
// is refused: the test ends with EIO before any download (and `bypassRefused`, when given, is set).
[[nodiscard]] boost::system::error_code RunSpeedTest(const ServiceSettings& settings,
                                                     const SpeedTestParameters& parameters, PodCheck& podCheck,
                                                     bool bypass, bool* bypassRefused = nullptr);

// One timed download (run counted from 0).
SpeedRunResult DoSpeedRun(uint16_t run, const SpeedTestParameters& parameters);

// Switches the agent's bypass of this process on or off; true when the answer came in time without
// error. Never throws.
bool CheckAgentBypass(const ServiceSettings& settings, bool on);

}  // namespace veyra::speedtest
