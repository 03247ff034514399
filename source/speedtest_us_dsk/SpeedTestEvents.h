#pragma once
// The records the speed-test procedure emits for each of its steps; the printing and result-database
// handlers consume them through the statistics logger.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <vector>

#include "speedtest_us_dsk/SpeedTestTypes.h"
#include "veyra_us/rtstats/StatsRecords.h"

namespace veyra::speedtest::stats {

struct GetTestFile {
    struct Start {
        TestFileSearch search;
    };
    struct Attempt {
        uint64_t size_mb = 0;
        Url file;
    };
    struct Results {
        boost::system::error_code error;
        Attempt attempt;
    };
};

struct DoPodCheck {
    struct Start {
        Proxy proxy;
    };
    struct Results {
        boost::system::error_code error;
        RTStatsComponent::PodStats pod;
    };
};

struct DoSpeedRun {
    struct Start {
        uint16_t run = 0;
        SpeedTestParameters parameters;
    };
    struct Results {
        uint16_t run = 0;
        boost::system::error_code error;
        SpeedRunResult result;
    };
};

struct RunSpeedTest {
    struct Start {
        SpeedTestParameters parameters;
    };
    struct Results {
        boost::system::error_code error;
        bool isProtected = false;
        std::vector<SpeedRunResult> runs;
    };
};

}  // namespace veyra::speedtest::stats
