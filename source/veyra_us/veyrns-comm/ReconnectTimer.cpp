#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "util/threading_us/HandedOverThreads.h"
#include "veyra_us/veyrns-comm/VeyrNSComm.h"

namespace veyra::veyrns {
namespace {

class ThreadedReconnectTimer final : public ReconnectTimer {
public:
    ThreadedReconnectTimer() : m_state(std::make_shared<State>()), m_thread([state = m_state] { Run(*state); }) {}

    ~ThreadedReconnectTimer() override {
        {
            std::lock_guard guard(m_state->lock);
            m_state->ending = true;
        }
        m_state->wake.notify_all();
        // A task that dropped the last owner runs on this thread: never join it from itself. The
        // thread keeps its own reference to the state, so it ends safely after this object is gone;
        // it is joined later (at the latest at exit, before the libraries the task used are torn down).
        util::JoinOrHandOver(m_thread);
    }

    void ScheduleOnce(std::chrono::seconds delay, std::function<void()> task) override {
        {
            std::lock_guard guard(m_state->lock);
            m_state->due = std::chrono::steady_clock::now() + delay;
            m_state->task = std::move(task);
        }
        m_state->wake.notify_all();
    }

    void Cancel() override {
        std::lock_guard guard(m_state->lock);
        m_state->task = nullptr;
        m_state->due.reset();
    }

private:
    struct State {
        std::mutex lock;
        std::condition_variable wake;
        std::optional<std::chrono::steady_clock::time_point> due;
        std::function<void()> task;
        bool ending = false;
    };

    static void Run(State& state) {
        std::unique_lock guard(state.lock);
        while (!state.ending) {
            if (!state.due) {
                state.wake.wait(guard);
                continue;
            }
            if (state.wake.wait_until(guard, *state.due) == std::cv_status::timeout && state.due &&
                std::chrono::steady_clock::now() >= *state.due) {
                auto task = std::move(state.task);
                state.task = nullptr;
                state.due.reset();
                guard.unlock();
                if (task) task();
                task = nullptr;
                guard.lock();
            }
        }
    }

    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

}  // namespace

std::shared_ptr<ReconnectTimer> ReconnectTimer::CreateThreaded() { return std::make_shared<ThreadedReconnectTimer>(); }

}  // namespace veyra::veyrns
