#pragma once
// Thread announcement, join-or-detach and the named group of standard threads that the pools use.

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veyra::util {

// Writes "Thread %s created by %s" at DEBUG when tracing is on; nothing otherwise.
void LogThread(const std::thread& thread, const std::string& creator);

// Joins the thread when join is true and it is not the calling thread; a thread asked to join
// itself is handed over to be joined later (HandedOverThreads::Components()) and the calling
// thread's self-detached flag is set; with join false the thread is detached. Does nothing for a
// thread that is not joinable. Never throws.
void JoinOrDetach(std::thread& thread, bool join) noexcept;

// The calling thread's self-detached flag.
bool IsCurrentThreadDetached() noexcept;

namespace detail {
// The calling thread's monitor-destroyed flag (owned by AutoMonitor).
bool& MonitorDestroyedFlag() noexcept;
}  // namespace detail

class ThreadGroup {
public:
    explicit ThreadGroup(std::string name);
    ~ThreadGroup();

    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;

    // Starts a thread running body and announces it with the creator text
    // "ThreadGroup:<group name> (<thread name>)". Raises std::system_error when no thread can be started.
    void CreateThread(const std::string& threadName, std::function<void()> body);

    // Joins (or, for the calling thread, detaches) every thread in creation order and empties the group.
    void JoinAll();

    // Whether the calling thread is one of the group's.
    bool HasCurrentThread() const;

    const std::string& GetName() const { return m_name; }

private:
    mutable std::mutex m_mutex;
    std::vector<std::thread> m_threads;
    std::string m_name;
};

}  // namespace veyra::util
