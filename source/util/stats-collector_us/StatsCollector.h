#pragma once
// The one call through which producers send statistics records, and the collectors that hand them
// to their handlers. Records travel as Boost.Log records through the process-wide StatsLogger; each
// record carries its value under an attribute named after the value's type, attached to that record
// alone, so concurrent senders never see each other's values. A collector accepts the records of one
// type and calls its handler synchronously on the sender's thread. Without a collector for a type,
// LogStats of that type does nothing (and builds no record: a count of each type's collectors is
// looked at first).

#include <atomic>
#include <boost/log/attributes/attribute_set.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/core/record.hpp>
#include <boost/log/expressions/predicates/has_attr.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sources/logger.hpp>
#include <boost/smart_ptr/make_shared_object.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include "util/statspath_us/StatsPath.h"

namespace veyra::util {

// The process-wide statistics logger, created on first use with the "UTCTimeStamp" clock attribute.
boost::log::sources::logger_mt& StatsLogger();

namespace stats {
// Opens a record of the statistics logger with the given attributes of this record alone (the
// logger's "UTCTimeStamp" is added); empty when no collector accepts it.
boost::log::record OpenStatsRecord(boost::log::attribute_set& recordAttributes);
}  // namespace stats

namespace stats {
// The name of the value attribute of records of type T: stable per type, the same on both sides.
template <typename T>
const std::string& ValueAttributeName() {
    static const std::string name = typeid(T).name();
    return name;
}
}  // namespace stats

namespace stats {
// The value attribute's name as the logging library keys it: looked up in its registry once per
// type, not for every record.
template <typename T>
const boost::log::attribute_name& ValueAttribute() {
    static const boost::log::attribute_name name(ValueAttributeName<T>());
    return name;
}

// How many collectors of records of type T are registered: without one, LogStats<T> builds no
// record at all (only collectors accept statistics records).
template <typename T>
std::atomic<int>& CollectorCount() {
    static std::atomic<int> count{0};
    return count;
}
}  // namespace stats

// Sends one statistics record; returns after every accepting collector has handled it. Without a
// collector of T registered it returns at once: no record is built that no sink would take.
template <typename T>
void LogStats(const T& value) {
    if (stats::CollectorCount<T>().load(std::memory_order_acquire) == 0) return;
    // The value lives in an attribute set of this call only: never added to the shared logger.
    boost::log::attribute_set attributes;
    attributes.insert(stats::ValueAttribute<T>(), boost::log::attributes::constant<T>(value));
    if (boost::log::record record = stats::OpenStatsRecord(attributes))
        boost::log::core::get()->push_record(std::move(record));
}

class StatsCollector {
public:
    StatsCollector() = default;
    virtual ~StatsCollector() = default;
    StatsCollector(const StatsCollector&) = delete;
    StatsCollector& operator=(const StatsCollector&) = delete;
    virtual void Flush() = 0;
};

namespace impl {

template <typename H>
concept FlushableHandler = requires(H& handler) {
    handler.Flush();
};

template <typename T, typename Handler>
class StatsCollectorImpl final : public StatsCollector {
public:
    class CollectorSink final : public boost::log::sinks::basic_sink_backend<boost::log::sinks::combine_requirements<
                                    boost::log::sinks::synchronized_feeding, boost::log::sinks::flushing>::type> {
    public:
        explicit CollectorSink(std::shared_ptr<Handler> handler) : m_handler(std::move(handler)) {}

        void consume(const boost::log::record_view& record) {
            const auto value = boost::log::extract<T>(stats::ValueAttribute<T>(), record);
            if (!value || !m_handler) return;
            (*m_handler)(stats::GetUTCTimeStamp(record.attribute_values()), value.get());
        }

        void flush() {
            if constexpr (FlushableHandler<Handler>) {
                if (m_handler) m_handler->Flush();
            }
        }

    private:
        std::shared_ptr<Handler> m_handler;
    };

    // Registers the collector at once: from here on the handler receives the records of type T.
    explicit StatsCollectorImpl(std::shared_ptr<Handler> handler)
        : m_sink(boost::make_shared<CollectorSink>(std::move(handler))),
          m_frontend(boost::make_shared<Frontend>(m_sink)) {
        m_frontend->set_filter(boost::log::expressions::has_attr<T>(stats::ValueAttribute<T>()));
        boost::log::core::get()->add_sink(m_frontend);
        stats::CollectorCount<T>().fetch_add(1, std::memory_order_release);
    }

    // No further records arrive, then the handler writes what it still holds.
    ~StatsCollectorImpl() override {
        stats::CollectorCount<T>().fetch_sub(1, std::memory_order_release);
        boost::log::core::get()->remove_sink(m_frontend);
        m_frontend->flush();
    }

    void Flush() override { m_frontend->flush(); }

private:
    using Frontend = boost::log::sinks::synchronous_sink<CollectorSink>;
    boost::shared_ptr<CollectorSink> m_sink;
    boost::shared_ptr<Frontend> m_frontend;
};

}  // namespace impl

// The collector of records of type T around a handler that several collectors may share.
template <typename T, typename Handler>
std::shared_ptr<StatsCollector> MakeStatsCollector(std::shared_ptr<Handler> handler) {
    return std::make_shared<impl::StatsCollectorImpl<T, Handler>>(std::move(handler));
}

}  // namespace veyra::util
