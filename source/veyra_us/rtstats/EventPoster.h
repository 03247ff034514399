#pragma once
// Posting of the pending events: a post is requested at once or through a task that runs 5 seconds
// after the last request; a posting run reads "pending_events" in pages of 20 rows in id order and
// posts each page as one JSON document through a tunnel, deleting a page only when the receiver
// took it. Runs are single-flight: a request while a run goes on makes that run read once more
// when it is done, so no two runs ever read and post the same rows. Paging goes by id, not by a
// growing offset, so rows are never passed over when earlier pages were deleted; rows kept because
// the receiver refused them, did not answer or could not be reached are tried again by a later run.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "veyra_us/rtstats/EventPostResult.h"
#include "veyra_us/rtstats/StatsDatabase.h"

namespace veyra::util {
class ThreadPool;
template <typename Unit>
class SchedulerT;
using Scheduler = SchedulerT<std::chrono::milliseconds>;
}  // namespace veyra::util

namespace veyra {

// The tunnel a run posts through.
class EventPostingTunnel {
public:
    virtual ~EventPostingTunnel() = default;
    virtual bool IsConnected() const = 0;
    virtual uint32_t GetTunnelId() const = 0;
    // The tunnel's signed-on user (empty: none).
    virtual std::string GetSignedOnUser() const = 0;
    // Sends the document to the event receiver and waits for the answer (at most the tunnel's wait).
    virtual EventPostResult PostReportableEvents(const std::string& document) = 0;
};

struct EventPostingPorts {
    // The tunnel to post through (null: none), asked for at each request and each run.
    std::function<std::shared_ptr<EventPostingTunnel>()> tunnel;
    // Where scheduled posts and runs go; null: no scheduled post, and runs on the caller's thread.
    std::function<std::shared_ptr<util::Scheduler>()> scheduler;
    std::function<std::shared_ptr<util::ThreadPool>()> pool;
    // The privacy setting allows reporting; null: the configuration's setting.
    std::function<bool()> reportingAllowed;
    // "custID" (4294967295 when not configured), "machineID" and "x-assignedUser"; null: the
    // configuration's values.
    std::function<uint32_t()> customerId;
    std::function<std::string()> installGuid;
    std::function<std::string()> assignedUser;
    std::function<std::chrono::system_clock::time_point()> now;
    std::chrono::milliseconds scheduleDelay{5000};  // a scheduled post runs this long after the last request
    std::chrono::milliseconds immediateWait{3000};  // an immediate request waits this long for its run
    std::chrono::milliseconds retryDelay{60000};    // kept rows are tried again after this long
};

// The event post document of one page.
struct PendingEventRow {
    int64_t id = 0;
    std::chrono::system_clock::time_point time;
    std::string type;
    std::string fields;
    std::string values;
};
std::string BuildEventPostDocument(std::chrono::system_clock::time_point now, uint32_t customerId,
                                   const std::string& installGuid, const std::vector<PendingEventRow>& rows);

class EventPoster : public std::enable_shared_from_this<EventPoster> {
public:
    static constexpr int kPageSize = 20;

    static std::shared_ptr<EventPoster> Create(std::shared_ptr<util::Database> database, EventPostingPorts ports);
    ~EventPoster();
    EventPoster(const EventPoster&) = delete;
    EventPoster& operator=(const EventPoster&) = delete;

    // Replaces the scheduled post by one that runs after the schedule delay.
    void SchedulePost();
    // Starts a run on the pool (or joins the one going on); with immediately, waits for it at most
    // the immediate wait.
    void TryToPost(bool immediately);
    // Deletes these rows of "pending_events".
    void DeleteEventsWithIds(const std::vector<int64_t>& ids);
    // Drops the scheduled post; later requests do nothing and a run going on stops after its page.
    void Close();

private:
    EventPoster(std::shared_ptr<util::Database> database, EventPostingPorts ports);
    void ScheduleAfter(std::chrono::milliseconds delay);
    void RunLoop();
    // One run; true when it kept rows that a later run should try again.
    bool RunOnce();
    bool ReadPage(int64_t afterId, std::vector<PendingEventRow>& rows);
    bool ReportingAllowed() const;

    std::shared_ptr<util::Database> m_database;
    EventPostingPorts m_ports;

    std::mutex m_postLock;  // serialises the requests
    std::mutex m_taskLock;
    std::shared_ptr<std::function<void()>> m_task;

    mutable std::mutex m_runLock;
    std::condition_variable m_runEnded;
    bool m_active = false;  // a run is queued or going on
    bool m_again = false;   // a request came while it went on
    bool m_closed = false;
    uint64_t m_runsStarted = 0;
    uint64_t m_runsEnded = 0;
};

}  // namespace veyra
