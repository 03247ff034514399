/*
 * Tests where the statistics file lies and which time a log record carries. The path test puts a
 * fixed root in place and takes it out again, because the resolver outlives the test. The stamp
 * tests read the clock around the making and the reading of a record, so a stamp taken at the
 * wrong moment falls outside the bounds.
 */
#include <gtest/gtest.h>

#include <boost/log/attributes/constant.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <mutex>
#include <thread>
#include <vector>

#include "fake/paths/FixedRootPathResolver.h"
#include "util/statspath_us/StatsPath.h"

namespace veyra::util {
namespace {

namespace logging = boost::log;
using Clock = std::chrono::system_clock;

TEST(StatsPath, IsInTheDataDirectory) {
    platform::SetPathResolver(std::make_shared<platform::FixedRootPathResolver>("/tmp/veyra-stats-root"));
    EXPECT_EQ(
        GetStatsFilePath(),
        std::filesystem::path("/tmp/veyra-stats-root/Library/Application Support/Orvalle Veyr Agent/veyra.stats"));
    platform::SetPathResolver(nullptr);
}

// Keeps the time stamps that GetUTCTimeStamp reads from each record, and when it read them.
class StampBackend : public logging::sinks::basic_sink_backend<logging::sinks::synchronized_feeding> {
public:
    // Both lists grow together under the lock, so the same index in each belongs to the same
    // record.
    void consume(const logging::record_view& record) {
        std::lock_guard lock(mutex);
        stamps.push_back(stats::GetUTCTimeStamp(record.attribute_values()));
        readAt.push_back(Clock::now());
    }
    std::mutex mutex;
    std::vector<Clock::time_point> stamps;
    std::vector<Clock::time_point> readAt;
};

TEST(UTCTimeStamp, RecordCarriesTheTimeItWasMade) {
    auto backend = boost::make_shared<StampBackend>();
    auto sink = boost::make_shared<logging::sinks::synchronous_sink<StampBackend>>(backend);
    logging::core::get()->add_sink(sink);

    logging::sources::logger_mt logger;
    stats::AddUTCTimeStampAttribute(logger);
    const Clock::time_point before = Clock::now();
    logging::record record = logger.open_record();
    ASSERT_TRUE(record);
    const Clock::time_point after = Clock::now();
    // The pause separates making from reading by at least 20 ms, so the 15 ms check below can tell
    // the two apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    logger.push_record(std::move(record));

    logging::sources::logger_mt plain;  // no attribute: the time of reading
    BOOST_LOG(plain) << "no stamp";
    // The core is shared by the whole process, so a sink left in it would go on receiving records
    // from later tests.
    logging::core::get()->remove_sink(sink);

    ASSERT_EQ(backend->stamps.size(), 2u);
    const auto stamp = backend->stamps[0];
    // The stamp is cut to whole microseconds and may lie just before the clock reading, so that
    // reading is cut too: 10.1234567 s becomes 10.123456 s.
    EXPECT_GE(stamp, std::chrono::time_point_cast<std::chrono::microseconds>(before));
    EXPECT_LE(stamp, after);
    EXPECT_LT(stamp + std::chrono::milliseconds(15), backend->readAt[0]);
    EXPECT_EQ(stamp, std::chrono::time_point_cast<std::chrono::microseconds>(stamp));  // microsecond resolution
    EXPECT_LE(backend->stamps[1], backend->readAt[1]);
    EXPECT_GE(backend->stamps[1] + std::chrono::seconds(1), backend->readAt[1]);
}

TEST(UTCTimeStamp, AttributeOfAnotherTypeGivesTheCurrentTime) {
    logging::attribute_set attributes;
    // The name matches but the value is an int, so a lookup by name and time type finds nothing.
    attributes.insert(stats::kUTCTimeStampAttributeName, logging::attributes::make_constant(42));
    logging::attribute_set none;
    logging::attribute_value_set values(attributes, none, none);
    values.freeze();
    const Clock::time_point before = Clock::now();
    const Clock::time_point stamp = stats::GetUTCTimeStamp(values);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, Clock::now());
}

}  // namespace
}  // namespace veyra::util
