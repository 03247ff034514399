/*
 * Sends the rows of the pending_events table to the event receiver through a tunnel, page by page
 * as JSON documents, and deletes the pages the receiver has dealt with. A post begins either from
 * a scheduled task or from a direct call; both go through TryToPost, which queues one job on the
 * thread pool or asks the run going on to read again. RunLoop repeats RunOnce while such requests
 * arrive and schedules a retry when rows were kept. m_runLock guards the run state and counters,
 * m_taskLock the scheduled task; Close ends both for good.
 */
#include "veyra_us/rtstats/EventPoster.h"

#include <boost/json.hpp>
#include <exception>
#include <sstream>
#include <utility>

#include "config/ConfigCoordinator.h"
#include "config/UninstallTokenAndPrivacy.h"
#include "logging/TraceLog.h"
#include "util/threading_us/Scheduler.h"
#include "util/threading_us/ThreadPool.h"

namespace veyra {

using logging::eLogError;
using logging::eLogInfo;
using logging::eLogWarning;

namespace {

std::string IsoTime(std::chrono::system_clock::time_point time) {
    std::ostringstream out;
    util::PutTimePointIso8601(out, time);
    return out.str();
}

std::string ConfigText(const char* key) {
    const auto coordinator = config::ConfigCoordinator::GetInstance();
    return coordinator ? coordinator->GetConfig(key, std::string()) : std::string();
}

// Owns the queued run: a run the pool refuses (it is stopping) leaves the poster free for the next.
class RunJob {
public:
    explicit RunJob(std::shared_ptr<EventPoster> poster, std::function<void()> abandon)
        : m_poster(std::move(poster)), m_abandon(std::move(abandon)) {}
    // Runs when the last copy of the queued closure is gone. The callback takes m_runLock, so a
    // job must not be released by a thread holding that lock.
    ~RunJob() {
        if (!m_ran && m_abandon) m_abandon();
    }
    RunJob(const RunJob&) = delete;
    RunJob& operator=(const RunJob&) = delete;
    // Must be called before the run begins: otherwise the job's end would clear m_active although
    // RunLoop manages it, and could do so under a later run.
    void Ran() { m_ran = true; }

private:
    std::shared_ptr<EventPoster> m_poster;  // alive while the run is queued
    std::function<void()> m_abandon;
    bool m_ran = false;
};

}  // namespace

// The row ids are not part of the document; RunOnce keeps them aside for the deletion. Fields and
// values go in as the stored text, not as nested JSON.
std::string BuildEventPostDocument(std::chrono::system_clock::time_point now, uint32_t customerId,
                                   const std::string& installGuid, const std::vector<PendingEventRow>& rows) {
    boost::json::object document;
    document["nowTime"] = IsoTime(now);
    document["customerId"] = customerId;
    document["installGuid"] = installGuid;
    boost::json::array records;
    records.reserve(rows.size());
    for (const PendingEventRow& row : rows) {
        boost::json::object record;
        record["time"] = IsoTime(row.time);
        record["type"] = row.type;
        record["fields"] = row.fields;
        record["values"] = row.values;
        records.emplace_back(std::move(record));
    }
    document["records"] = std::move(records);
    return boost::json::serialize(document);
}

// The poster must be owned by a shared_ptr, since scheduling and posting rely on weak_from_this
// and shared_from_this.
std::shared_ptr<EventPoster> EventPoster::Create(std::shared_ptr<util::Database> database, EventPostingPorts ports) {
    return std::shared_ptr<EventPoster>(new EventPoster(std::move(database), std::move(ports)));
}

EventPoster::EventPoster(std::shared_ptr<util::Database> database, EventPostingPorts ports)
    : m_database(std::move(database)), m_ports(std::move(ports)) {
    // These ports get defaults here so that a run can call them without a check. The tunnel, pool,
    // scheduler and reporting ports may stay empty and are tested where they are used.
    if (!m_ports.customerId)
        m_ports.customerId = [] {
            const auto coordinator = config::ConfigCoordinator::GetInstance();
            return coordinator ? coordinator->GetConfig("custID", uint32_t{0xFFFFFFFF}) : uint32_t{0xFFFFFFFF};
        };
    if (!m_ports.installGuid) m_ports.installGuid = [] { return ConfigText("machineID"); };
    if (!m_ports.assignedUser) m_ports.assignedUser = [] { return ConfigText("x-assignedUser"); };
    if (!m_ports.now) m_ports.now = [] { return std::chrono::system_clock::now(); };
}

EventPoster::~EventPoster() = default;

bool EventPoster::ReportingAllowed() const {
    return m_ports.reportingAllowed ? m_ports.reportingAllowed()
                                    : config::IsReportingAllowed(config::GetReportingPrivacySetting());
}

void EventPoster::SchedulePost() { ScheduleAfter(m_ports.scheduleDelay); }

void EventPoster::ScheduleAfter(std::chrono::milliseconds delay) {
    const auto scheduler = m_ports.scheduler ? m_ports.scheduler() : nullptr;
    if (!scheduler) return;
    // The poster holds the task in m_task, so a strong reference in the task would keep both alive
    // forever.
    const std::weak_ptr<EventPoster> weak = weak_from_this();
    auto task = std::make_shared<std::function<void()>>([weak] {
        VEYRA_TRACE(eLogInfo, "Scheduled: post reportable events");
        if (const auto poster = weak.lock()) poster->TryToPost(false);
    });
    {
        std::lock_guard lock(m_taskLock);
        {
            // The only place where both locks are held, m_taskLock first. Close sets m_closed
            // before it takes m_taskLock, so either the flag is seen here or Close drops the task
            // stored below.
            std::lock_guard runLock(m_runLock);
            if (m_closed) return;
        }
        m_task = task;  // the task scheduled before is dropped by the scheduler
    }
    // Repeating: while reporting is not allowed the run never starts and the task tries again.
    scheduler->ScheduleTask(delay, task, true);
}

// With immediately set, the call blocks until a run that began after it has ended, the wait runs
// out or the poster closes; otherwise it only queues the work. The run itself is always on the
// pool.
void EventPoster::TryToPost(bool immediately) {
    if (!ReportingAllowed()) return;
    // Held until the return, including the wait below, so other callers queue up behind an
    // immediate one.
    std::lock_guard postLock(m_postLock);
    {
        std::lock_guard lock(m_taskLock);
        m_task.reset();  // this run replaces the scheduled one
    }
    if (!(m_ports.tunnel ? m_ports.tunnel() : nullptr)) {
        VEYRA_TRACE(eLogWarning, "Unable to post events, tunnel not found");
        return;
    }
    const auto pool = m_ports.pool ? m_ports.pool() : nullptr;
    uint64_t startedBefore = 0;
    bool start = false;
    {
        std::lock_guard lock(m_runLock);
        if (m_closed) return;
        // Taken under the same lock as the decision below, so that the wait can tell a run begun
        // before this call from a later one.
        startedBefore = m_runsStarted;
        if (m_active) {
            m_again = true;  // the run going on reads once more when it is done
            VEYRA_TRACE(eLogInfo, "A posting run is going on: it reads the pending events again when done");
        } else if (pool) {
            m_active = true;
            start = true;
        }
    }
    if (start) {
        const std::weak_ptr<EventPoster> weak = weak_from_this();
        auto job = std::make_shared<RunJob>(shared_from_this(), [weak] {
            if (const auto poster = weak.lock()) {
                std::lock_guard lock(poster->m_runLock);
                poster->m_active = false;
                poster->m_again = false;
                poster->m_runEnded.notify_all();
            }
        });
        // Posted without m_runLock, because a refused job calls its abandon callback, which locks
        // it. The captured pointer keeps the poster alive during the run.
        pool->Post([job, self = shared_from_this()] {
            job->Ran();
            self->RunLoop();
        });
    } else if (!pool) {
        VEYRA_TRACE(eLogWarning, "Unable to post events, no thread pool");
        return;
    }
    if (!immediately) return;
    std::unique_lock lock(m_runLock);
    const bool done = m_runEnded.wait_for(lock, m_ports.immediateWait, [&] {
        // If run 3 is going on, startedBefore is 3 and its end (m_runsEnded 3) is not enough, as
        // it may have read the table before this call; the end of run 4 is. The second condition
        // covers a job that was dropped before it started.
        return m_runsEnded > startedBefore || (!m_active && m_runsStarted == startedBefore) || m_closed;
    });
    if (!done) VEYRA_TRACE(eLogWarning, "result was timeout");
}

void EventPoster::RunLoop() {
    bool retry = false;
    for (;;) {
        {
            std::lock_guard lock(m_runLock);
            if (m_closed) {
                m_active = false;
                m_runEnded.notify_all();
                return;
            }
            // Cleared before the table is read: a request arriving from here on sets it again and
            // gets another run.
            m_again = false;
            ++m_runsStarted;
        }
        retry = RunOnce();
        std::lock_guard lock(m_runLock);
        ++m_runsEnded;
        m_runEnded.notify_all();
        // Testing m_again and clearing m_active under one lock loses no request: a caller either
        // sets m_again in time or finds no active run and starts its own.
        if (!m_again || m_closed) {
            m_active = false;
            break;
        }
    }
    if (!retry) return;
    // Rows were kept: a later run tries them again unless a post is scheduled already.
    bool scheduled = false;
    {
        std::lock_guard lock(m_taskLock);
        scheduled = m_task != nullptr;
    }
    // Only the last run's result counts. A post scheduled during the run is left alone, since
    // ScheduleAfter would replace it.
    if (!scheduled) ScheduleAfter(m_ports.retryDelay);
}

// Appends up to kPageSize rows with ids above afterId, in id order. After a failure rows may hold
// part of a page, which the caller must not use.
bool EventPoster::ReadPage(int64_t afterId, std::vector<PendingEventRow>& rows) {
    try {
        const auto database = util::CheckedDatabase(m_database);
        SQLite::Statement page(*database,
                               "SELECT id, time, type, fields, vals FROM pending_events WHERE id > ? ORDER BY id "
                               "LIMIT ?;");
        page.bind(1, afterId);
        page.bind(2, kPageSize);
        while (page.executeStep()) {
            PendingEventRow row;
            row.id = page.getColumn(0).getInt64();
            row.time = util::ColumnTime(page, 1);
            row.type = page.getColumn(2).getString();
            row.fields = page.getColumn(3).getString();
            row.values = page.getColumn(4).getString();
            rows.push_back(std::move(row));
        }
        return true;
    } catch (const std::exception& error) {
        VEYRA_TRACE(eLogError, "SELECT failed with: %s", error.what());
        return false;
    }
}

// Returns true when RunLoop should schedule a retry: a page was refused or timed out, or the
// tunnel was not connected.
bool EventPoster::RunOnce() {
    const auto tunnel = m_ports.tunnel ? m_ports.tunnel() : nullptr;
    int64_t afterId = 0;
    bool kept = false;
    for (;;) {
        {
            std::lock_guard lock(m_runLock);
            if (m_closed) return false;
        }
        const auto now = m_ports.now();
        const uint32_t customerId = m_ports.customerId();
        const std::string installGuid = m_ports.installGuid();
        std::vector<PendingEventRow> rows;
        if (!ReadPage(afterId, rows)) return kept;
        if (rows.empty()) return kept;
        // Moving on by id rather than by offset passes over a refused page in this run and skips
        // nothing when earlier pages are deleted.
        afterId = rows.back().id;
        std::string document;
        try {
            document = BuildEventPostDocument(now, customerId, installGuid, rows);
        } catch (const std::exception& error) {
            VEYRA_TRACE(eLogInfo, "Parsing json failed with error: %s", error.what());
            return kept;
        }
        if (!tunnel || !tunnel->IsConnected()) {
            VEYRA_TRACE(eLogWarning, "Unable to post events, the tunnel is not connected");
            return true;
        }
        // The user only serves the trace, where the assigned user takes precedence over the
        // signed-on one.
        if (const std::string user = tunnel->GetSignedOnUser(); !user.empty()) {
            const std::string assigned = m_ports.assignedUser();
            VEYRA_TRACE(eLogInfo, "Posting events on tunnel - id:%u, user:%s", tunnel->GetTunnelId(),
                        assigned.empty() ? user.c_str() : assigned.c_str());
        }
        std::vector<int64_t> ids;
        ids.reserve(rows.size());
        for (const PendingEventRow& row : rows) ids.push_back(row.id);
        switch (tunnel->PostReportableEvents(document)) {
            case EventPostResult::accepted:
            case EventPostResult::discarded:
                DeleteEventsWithIds(ids);
                break;
            case EventPostResult::refused:
                kept = true;  // the next page may still be taken
                break;
            case EventPostResult::timedOut:
                // Unlike a refusal, a timeout ends the run, so the pages behind it do not each
                // wait as well. The receiver may have taken the page, which is then sent again
                // later.
                return true;
            case EventPostResult::notPosted:
                return false;  // no receiver or reporting off: the rows wait for a receiver
        }
        // A short page was the last one. A full one may be followed by more, and if it is not, the
        // next read comes back empty and ends the run.
        if (rows.size() < static_cast<std::size_t>(kPageSize)) return kept;
    }
}

// The ids 3 and 5 give "(3, 5)". A failed deletion is only traced: the rows stay and a later run
// posts them again.
void EventPoster::DeleteEventsWithIds(const std::vector<int64_t>& ids) {
    if (ids.empty()) {
        VEYRA_TRACE(eLogWarning, "Ids vector is empty");
        return;
    }
    // The ids are integers of the page query: the statement holds nothing else.
    std::string list = "(";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) list += ", ";
        list += std::to_string(ids[i]);
    }
    list += ")";
    try {
        const auto database = util::CheckedDatabase(m_database);
        database->exec("DELETE FROM pending_events WHERE id in " + list);
        VEYRA_TRACE(eLogInfo, "deleted events with ids: %s", list.c_str());
    } catch (const std::exception& error) {
        VEYRA_TRACE(eLogError, "Couldn't DELETE from table pending_events: %s", error.what());
    }
}

// Wakes immediate callers but does not wait for a run: that one finishes its current page and
// stops before the next. The locks are taken one after the other, never nested, as ScheduleAfter
// takes them in the opposite order.
void EventPoster::Close() {
    {
        std::lock_guard lock(m_runLock);
        m_closed = true;
        m_runEnded.notify_all();
    }
    std::lock_guard lock(m_taskLock);
    m_task.reset();
}

}  // namespace veyra
