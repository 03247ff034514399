/*
 * Builds the lists of collectors that tie event types to a handler, one list per kind of handler.
 * All collectors of a list get the same handler object, so the events of a run meet in one place.
 * An event type missing from a list does not reach that handler through it.
 */
#include "speedtest_us_dsk/SpeedTestCollectors.h"

#include "speedtest_us_dsk/SpeedTestEvents.h"
#include "speedtest_us_dsk/handlers/PrintingHandler.h"
#include "speedtest_us_dsk/handlers/SqliteHandler.h"

namespace veyra::speedtest {

// Takes the start events as well as the results, and is the only list with the GetTestFile events.
Collectors MakePrintingCollectors(const std::shared_ptr<handlers::PrintingHandler>& handler) {
    using H = handlers::PrintingHandler;
    return {
        util::MakeStatsCollector<stats::GetTestFile::Start, H>(handler),
        util::MakeStatsCollector<stats::GetTestFile::Attempt, H>(handler),
        util::MakeStatsCollector<stats::GetTestFile::Results, H>(handler),
        util::MakeStatsCollector<stats::DoPodCheck::Start, H>(handler),
        util::MakeStatsCollector<stats::DoPodCheck::Results, H>(handler),
        util::MakeStatsCollector<stats::DoSpeedRun::Start, H>(handler),
        util::MakeStatsCollector<stats::DoSpeedRun::Results, H>(handler),
        util::MakeStatsCollector<stats::RunSpeedTest::Start, H>(handler),
        util::MakeStatsCollector<stats::RunSpeedTest::Results, H>(handler),
    };
}

// Of the start events only that of RunSpeedTest is taken; the pod check and the speed run come in
// with their results alone.
Collectors MakeSqliteCollectors(const std::shared_ptr<handlers::SqliteHandler>& handler) {
    using H = handlers::SqliteHandler;
    return {
        util::MakeStatsCollector<stats::DoPodCheck::Results, H>(handler),
        util::MakeStatsCollector<stats::DoSpeedRun::Results, H>(handler),
        util::MakeStatsCollector<stats::RunSpeedTest::Start, H>(handler),
        util::MakeStatsCollector<stats::RunSpeedTest::Results, H>(handler),
    };
}

}  // namespace veyra::speedtest
