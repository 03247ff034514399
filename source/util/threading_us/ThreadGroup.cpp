/*
 * Starts, announces and joins standard threads for the pools. CreateThread adds to the group, and
 * JoinAll, which the destructor also runs, passes every member through JoinOrDetach. A thread
 * cannot join itself, so there it is handed over and a thread-local flag tells the code still
 * running on it.
 */
#include "util/threading_us/ThreadGroup.h"

#include <sstream>
#include <utility>

#include "logging/TraceLog.h"
#include "util/threading_us/HandedOverThreads.h"

namespace veyra::util {

namespace {
thread_local bool t_selfDetached = false;
thread_local bool t_monitorDestroyed = false;
}  // namespace

void LogThread(const std::thread& thread, const std::string& creator) {
    if (!logging::TraceEnabled().load(std::memory_order_relaxed)) return;
    std::ostringstream id;
    id << thread.get_id();
    VEYRA_TRACE(logging::eLogDebug, "Thread %s created by %s", id.str().c_str(), creator.c_str());
}

void JoinOrDetach(std::thread& thread, bool join) noexcept {
    if (!thread.joinable()) return;
    try {
        if (join && thread.get_id() != std::this_thread::get_id()) {
            thread.join();
        } else if (join) {
            // Asked to join itself (its owner ends on it): joined later, at the latest at exit.
            HandedOverThreads::Components().HandOverOwn(std::move(thread));
            // WorkQueue's drain loop reads this flag after each item and returns before it touches
            // the queue's members again.
            t_selfDetached = true;
        } else {
            thread.detach();
        }
    } catch (...) {
    }
}

bool IsCurrentThreadDetached() noexcept { return t_selfDetached; }

bool& detail::MonitorDestroyedFlag() noexcept { return t_monitorDestroyed; }

ThreadGroup::ThreadGroup(std::string name) : m_name(std::move(name)) {}

ThreadGroup::~ThreadGroup() { JoinAll(); }

void ThreadGroup::CreateThread(const std::string& threadName, std::function<void()> body) {
    std::lock_guard lock(m_mutex);
    // If the thread cannot be started, the exception leaves the group as it was and nothing is
    // announced.
    m_threads.emplace_back(std::move(body));
    LogThread(m_threads.back(), "ThreadGroup:" + m_name + " (" + threadName + ")");
}

bool ThreadGroup::HasCurrentThread() const {
    std::lock_guard lock(m_mutex);
    const auto self = std::this_thread::get_id();
    for (const std::thread& thread : m_threads)
        if (thread.get_id() == self) return true;
    return false;
}

void ThreadGroup::JoinAll() {
    std::lock_guard lock(m_mutex);
    // The mutex stays held during the joins, so CreateThread and HasCurrentThread wait in other
    // threads until the group is empty.
    for (std::thread& thread : m_threads) JoinOrDetach(thread, true);
    m_threads.clear();
}

}  // namespace veyra::util
