#pragma once
// Registration of the speed-test handlers with the statistics logger: the collectors deliver each
// record synchronously, on the emitting thread, to the handlers registered for its type.

#include <memory>
#include <vector>

#include "util/stats-collector_us/StatsCollector.h"

namespace veyra::speedtest {

namespace handlers {
class PrintingHandler;
class SqliteHandler;
}  // namespace handlers

using Collectors = std::vector<std::shared_ptr<util::StatsCollector>>;

// Nine collectors, one per record type, all feeding the one printing handler.
Collectors MakePrintingCollectors(const std::shared_ptr<handlers::PrintingHandler>& handler);
// Four collectors: the pod-check and run results, the start and the results of a speed test.
Collectors MakeSqliteCollectors(const std::shared_ptr<handlers::SqliteHandler>& handler);

}  // namespace veyra::speedtest
