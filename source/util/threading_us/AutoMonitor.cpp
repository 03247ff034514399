#include "util/threading_us/AutoMonitor.h"

namespace veyra::util {

namespace {
// The monitor whose thread the calling thread is (null elsewhere).
thread_local const AutoMonitor* t_ownMonitor = nullptr;
// Periods from this many milliseconds (about 31 years) on wait without limit.
constexpr int64_t kWaitWithoutLimit = 1'000'000'000'000;
}  // namespace

AutoMonitor::AutoMonitor(std::string name, int64_t periodMs, PeriodTag)
    : m_period(periodMs), m_sync(std::make_shared<Sync>()), m_name(std::move(name)) {}

AutoMonitor::~AutoMonitor() {
    Stop();
    if (t_ownMonitor == this) {
        // Destroyed from inside its own RunMonitor: Stop detached the thread, which must now end
        // without touching this object again.
        detail::MonitorDestroyedFlag() = true;
        return;
    }
    // The monitor thread sets idle as the last thing it does with this object.
    std::unique_lock lock(m_sync->mutex);
    m_sync->cv.wait(lock, [this] { return m_state.load() == eIdle; });
}

void AutoMonitor::Start() {
    std::unique_lock lock(m_sync->mutex);
    if (m_state.load() != eIdle) return;
    m_state.store(eStarting);
    std::thread thread;
    try {
        thread = std::thread(&AutoMonitor::ThreadBody, this, m_sync);
    } catch (...) {
        m_state.store(eIdle);  // a later Start may try again
        throw;
    }
    LogThread(thread, "AutoMonitor:" + m_name);
    m_thread = std::move(thread);
    m_sync->cv.wait(lock, [this] { return m_state.load() != eStarting; });
}

void AutoMonitor::Stop() {
    std::unique_lock lock(m_sync->mutex);
    if (m_state.load() == eStopping && t_ownMonitor != this) {
        // A thread that detached itself (RunMonitor returned false, or Stop was called on it) is
        // still ending: wait until it has left the monitor, so that a subclass destructor calling
        // Stop never destroys members that its last run or stop hook still uses.
        m_sync->cv.wait(lock, [this] { return m_state.load() != eStopping; });
        return;
    }
    if (m_state.load() != eRunning) return;
    m_state.store(eStopping);
    OnMonitorStopRequested();
    std::thread handle = std::move(m_thread);
    lock.unlock();
    m_sync->cv.notify_all();
    // Joins from any other thread; on the monitor thread itself the thread detaches.
    JoinOrDetach(handle, true);
}

void AutoMonitor::Trigger() {
    {
        std::lock_guard lock(m_sync->mutex);
        if (m_state.load() != eRunning) return;
        m_trigger = true;
    }
    m_sync->cv.notify_one();
    std::this_thread::yield();
}

bool AutoMonitor::IsMonitorThread() const { return t_ownMonitor == this; }

bool AutoMonitor::IsRunning() const { return !IsCurrentThreadDetached() && m_state.load() == eRunning; }

void AutoMonitor::ThreadBody(AutoMonitor* self, std::shared_ptr<Sync> sync) {
    std::unique_lock lock(sync->mutex);
    if (self->m_state.load() != eStarting) return;
    t_ownMonitor = self;
    self->OnMonitorStart();
    self->m_state.store(eRunning);
    sync->cv.notify_all();  // the caller of Start

    while (self->m_state.load() == eRunning) {
        const int64_t period = self->m_period.load();
        if (period > 0 && !self->m_trigger) {
            auto woken = [self] { return self->m_trigger || self->m_state.load() != eRunning; };
            if (period >= kWaitWithoutLimit) {
                sync->cv.wait(lock, woken);
            } else {
                sync->cv.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(period), woken);
            }
            if (self->m_state.load() != eRunning) break;
        }
        const bool triggered = self->m_trigger;
        self->m_trigger = false;
        lock.unlock();
        const bool keepRunning = self->RunMonitor(!triggered);
        if (detail::MonitorDestroyedFlag()) {
            t_ownMonitor = nullptr;
            return;  // the monitor is gone; only the shared lock block may be touched, and it is not held
        }
        lock.lock();
        if (!keepRunning) {
            self->m_state.store(eStopping);
            std::thread handle = std::move(self->m_thread);
            JoinOrDetach(handle, true);  // it is this thread: detaches and marks it self-detached
        }
    }
    self->OnMonitorStop();
    t_ownMonitor = nullptr;
    self->m_state.store(eIdle);
    // The lock block outlives the monitor (this thread holds a share), so waking and unlocking here
    // is safe even if a waiting destructor frees the monitor at once.
    sync->cv.notify_all();
}

}  // namespace veyra::util
