#include "util/stats-collector_us/StatsCollector.h"

#include <boost/log/sinks/unlocked_frontend.hpp>

namespace veyra::util {

namespace {

// Accepts nothing. Registered with the logger so that the logging core never falls back to its
// default console sink when no collector is registered (statistics off, or component stopped).
class RefusingBackend final : public boost::log::sinks::basic_sink_backend<boost::log::sinks::concurrent_feeding> {
public:
    void consume(const boost::log::record_view&) {}
};

}  // namespace

boost::log::sources::logger_mt& StatsLogger() {
    static boost::log::sources::logger_mt* const logger = [] {
        auto refusing = boost::make_shared<boost::log::sinks::unlocked_sink<RefusingBackend>>();
        refusing->set_filter([](const boost::log::attribute_value_set&) { return false; });
        boost::log::core::get()->add_sink(refusing);
        // Lives until process exit: producers may send from threads that outlive static destruction.
        auto* created = new boost::log::sources::logger_mt();
        stats::AddUTCTimeStampAttribute(*created);
        return created;
    }();
    return *logger;
}

namespace stats {

boost::log::record OpenStatsRecord(boost::log::attribute_set& recordAttributes) {
    static const boost::log::attribute stamp = [] {
        const boost::log::attribute_set loggerAttributes = StatsLogger().get_attributes();
        return loggerAttributes.find(kUTCTimeStampAttributeName)->second;
    }();
    recordAttributes.insert(kUTCTimeStampAttributeName, stamp);
    return boost::log::core::get()->open_record(recordAttributes);
}

}  // namespace stats
}  // namespace veyra::util
