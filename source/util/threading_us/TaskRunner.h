#pragma once
// Runs one task at a time on a thread of its own; every caller during a run shares that run's future.

#include <atomic>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "util/threading_us/HandedOverThreads.h"
#include "util/threading_us/ThreadGroup.h"

namespace veyra::util {

template <typename R, bool Async = true>
class TaskRunner {
    static_assert(Async, "only the asynchronous launch is provided");

public:
    TaskRunner() = default;
    // Releases the in-flight future; does not stop a run in flight. Owners destroy a runner only
    // when no run is in flight (the run's thread uses the runner until its future is cleared).
    virtual ~TaskRunner() = default;

    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // The future of the run in flight, starting a new run on a new thread when none is in flight.
    // The run's result, or the exception DoRunTask threw, completes the future; the run is then no
    // longer in flight. When no thread can be started, the returned future holds that error.
    std::shared_future<R> GetFuture() {
        std::lock_guard lock(m_mutex);
        if (m_inFlight) return *m_inFlight;
        std::promise<R> promise;
        std::shared_future<R> future = promise.get_future().share();
        m_inFlight = future;
        try {
            auto finished = std::make_shared<std::atomic<bool>>(false);
            std::thread thread([this, p = std::move(promise), finished]() mutable {
                Run(std::move(p));
                finished->store(true);
            });
            LogThread(thread, "TaskRunner");
            // Joined once it has run out (at a later hand-over), at the latest at exit before the
            // libraries the run used are torn down: its future is ready before the thread has ended.
            HandedOverThreads::Components().HandOver(std::move(thread), std::move(finished));
        } catch (const std::system_error&) {
            // The promise went with the lambda that could not run: report the failure through a new one.
            m_inFlight.reset();
            std::promise<R> failed;
            failed.set_exception(std::current_exception());
            return failed.get_future().share();
        }
        return future;
    }

protected:
    // The task; runs on the runner's own thread.
    virtual R DoRunTask() = 0;

private:
    void Run(std::promise<R> promise) {
        std::exception_ptr error;
        std::optional<R> result;
        try {
            result.emplace(DoRunTask());
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(m_mutex);
            m_inFlight.reset();
        }
        // From here on the runner may be gone: only the promise is used.
        if (error)
            promise.set_exception(error);
        else
            promise.set_value(std::move(*result));
    }

    std::mutex m_mutex;
    std::optional<std::shared_future<R>> m_inFlight;
};

}  // namespace veyra::util
