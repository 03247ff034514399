#pragma once
// A named, fixed set of worker threads serving one Boost.Asio I/O context.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "util/threading_us/Concurrent.h"
#include "util/threading_us/ThreadGroup.h"

namespace veyra::util {

class ThreadPool {
public:
    // Starts threadCount threads named "<name>-Thread<i>" in the group "<name>-Group".
    // Raises std::system_error when a thread cannot be started.
    ThreadPool(std::string name, std::size_t threadCount);
    // Stops the pool (see Stop).
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues the callable unless the pool is stopping or its I/O context has stopped; a refused
    // callable is destroyed without running. Never waits for the queue.
    template <typename F>
    void Post(F callable) {
        m_stopping.Read([this, &callable](const bool& stopping) {
            if (stopping || m_ioContext->stopped()) return;
            boost::asio::post(*m_ioContext, std::move(callable));
        });
    }

    // Refuses new work, lets queued work finish, joins the threads (a pool thread that calls Stop
    // detaches itself instead), then stops the I/O context. Harmless when called again.
    // Must not be called from a callable of a pool with more than one thread.
    void Stop();

    const std::string& GetName() const { return m_name; }
    bool IsStopping() const { return m_stopping.Get(); }

    // The context the threads serve; owners of sockets or timers on it close them before Stop.
    boost::asio::io_context& GetIoContext() { return *m_ioContext; }

private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    // Shared with every pool thread, so that a pool destroyed on one of its own threads leaves the
    // context alive until that thread's run loop has returned.
    std::shared_ptr<boost::asio::io_context> m_ioContext;
    std::mutex m_guardMutex;
    std::optional<WorkGuard> m_workGuard;
    ThreadGroup m_group;
    std::string m_name;
    Concurrent<bool> m_stopping{false};
};

}  // namespace veyra::util
