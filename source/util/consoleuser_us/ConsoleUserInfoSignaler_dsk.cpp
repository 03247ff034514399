/*
 * Keeps the last known console user and emits it to the subscribers whenever a fresh reading
 * differs. Construction takes a first reading; Start reads again, posts one emission of the value
 * to the pool and starts the monitor, after which console events call Trigger and RunMonitor
 * compares, stores and emits. The start/stop lock orders Start against Stop, while the value lock
 * guards the user and the error and is released before subscribers are called. The posted task
 * shares a small FirstEmission record with Stop instead of holding the signaler, so Stop can
 * cancel it or wait for it.
 */
#include "util/consoleuser_us/ConsoleUserInfoSignaler_dsk.h"

#include <condition_variable>
#include <thread>

#include "logging/TraceLog.h"
#include "util/threading_us/MonitorNames.h"
#include "util/threading_us/ScopeExit.h"

namespace veyra::util {

// Owned jointly by the posted task and the signaler, so it stays valid whichever of them ends
// first. The mutex guards the other fields; runner has a meaning only while running is true.
struct ConsoleUserInfoSignaler_dsk::FirstEmission {
    std::mutex mutex;
    std::condition_variable ended;
    ConsoleUserInfoSignaler_dsk* signaler = nullptr;  // null once the signaler stopped
    bool running = false;
    std::thread::id runner;
};

namespace {

std::shared_mutex g_instanceLock;
std::shared_ptr<ConsoleUserInfoSignaler_dsk> g_instance;

}  // namespace

std::shared_ptr<ConsoleUserInfoSignaler_dsk> ConsoleUserInfoSignaler_dsk::GetInstance(
    std::shared_ptr<ThreadPool> pool) {
    // Held across the creation, so that two first callers cannot each create a signaler. A pool
    // passed once the instance exists is ignored.
    std::unique_lock lock(g_instanceLock);
    if (!g_instance) g_instance = Create(std::move(pool));
    return g_instance;
}

void ConsoleUserInfoSignaler_dsk::ReleaseInstance() {
    std::shared_ptr<ConsoleUserInfoSignaler_dsk> released;
    std::unique_lock lock(g_instanceLock);
    // Leaves the global pointer null, so a later GetInstance creates a new signaler.
    released.swap(g_instance);
    lock.unlock();  // a last release stops the signaler outside the process-wide lock
}

std::shared_ptr<ConsoleUserInfoSignaler_dsk> ConsoleUserInfoSignaler_dsk::Create(
    std::shared_ptr<ThreadPool> pool, std::shared_ptr<impl::ConsoleUserEventSignaler> eventSignaler) {
    if (!eventSignaler) eventSignaler = impl::CreateConsoleUserEventSignaler();
    if (!pool) pool = std::make_shared<ThreadPool>("ConsoleThreadPool", 1);
    // The constructor is private, which rules out std::make_shared.
    return std::shared_ptr<ConsoleUserInfoSignaler_dsk>(
        new ConsoleUserInfoSignaler_dsk(std::move(pool), std::move(eventSignaler)));
}

ConsoleUserInfoSignaler_dsk::ConsoleUserInfoSignaler_dsk(std::shared_ptr<ThreadPool> pool,
                                                         std::shared_ptr<impl::ConsoleUserEventSignaler> eventSignaler)
    : AutoMonitor(std::string(monitors::kConsoleUserInfoSignalerName), monitors::kConsoleUserInfoSignalerPeriod),
      m_eventSignaler(std::move(eventSignaler)),
      m_threadPool(std::move(pool)) {
    m_consoleUser = GetCurrentConsoleUserInfo(m_lastError);
    m_lastError = {};
}

ConsoleUserInfoSignaler_dsk::~ConsoleUserInfoSignaler_dsk() { Stop(); }

void ConsoleUserInfoSignaler_dsk::Start() {
    std::unique_lock lock(m_startStopLock);
    if (m_started) return;
    // The event's content is ignored: it only prompts a new check, which reads the user itself.
    m_eventHandler = std::make_shared<std::function<void(const impl::ConsoleUserEvent&)>>(
        [this](const impl::ConsoleUserEvent&) { Trigger(); });
    m_eventSignaler->Connect(m_eventHandler);
    m_eventSignaler->Start();
    {
        // Read after connecting, so a change since construction is picked up here. It is stored
        // without an emission because the one posted below delivers it.
        boost::system::error_code error;
        ConsoleUserInfo user = GetCurrentConsoleUserInfo(error);
        std::lock_guard valueLock(m_valueLock);
        m_consoleUser = std::move(user);
        m_lastError = error;
    }
    // Every subscriber learns the current console user once, off the caller's thread.
    auto emission = std::make_shared<FirstEmission>();
    // Must be set before Post, since a pool thread may run the task at once and would return on a
    // null signaler.
    emission->signaler = this;
    m_firstEmission = emission;
    m_threadPool->Post([emission] { RunFirstEmission(emission); });
    AutoMonitor::Start();
    m_started = true;
}

void ConsoleUserInfoSignaler_dsk::RunFirstEmission(const std::shared_ptr<FirstEmission>& emission) {
    std::unique_lock lock(emission->mutex);
    // The null test and the setting of running happen under one lock: Stop either clears the
    // pointer first and nothing is emitted, or finds running set and waits.
    ConsoleUserInfoSignaler_dsk* const signaler = emission->signaler;
    if (signaler == nullptr) return;
    emission->running = true;
    emission->runner = std::this_thread::get_id();
    // Released before the handlers run, because Stop takes this mutex, possibly from one of those
    // handlers.
    lock.unlock();
    const ScopeExit ended([&emission] {
        std::lock_guard endLock(emission->mutex);
        emission->running = false;
        emission->ended.notify_all();
    });
    // The value is read at emission time, so a change stored since Start posted the task is what
    // subscribers get.
    signaler->Emit(signaler->GetValue());
}

void ConsoleUserInfoSignaler_dsk::Stop() {
    std::shared_ptr<FirstEmission> emission;
    {
        std::unique_lock lock(m_startStopLock);
        if (!m_started) return;
        AutoMonitor::Stop();
        m_eventSignaler->Stop();
        m_eventHandler.reset();
        emission.swap(m_firstEmission);
        m_started = false;
    }
    // Outside the start/stop lock, so that a handler of the first emission may call Start or Stop.
    if (!emission) return;
    std::unique_lock lock(emission->mutex);
    emission->signaler = nullptr;
    // Waiting here would deadlock, as running is cleared only after this very handler returns.
    if (emission->running && emission->runner == std::this_thread::get_id()) return;  // called from its handler
    emission->ended.wait(lock, [&emission] { return !emission->running; });
}

ConsoleUserInfo ConsoleUserInfoSignaler_dsk::GetValue() const {
    std::lock_guard lock(m_valueLock);
    return m_consoleUser;
}

boost::system::error_code ConsoleUserInfoSignaler_dsk::GetLastError() const {
    std::lock_guard lock(m_valueLock);
    return m_lastError;
}

bool ConsoleUserInfoSignaler_dsk::RunMonitor(bool timed) {
    boost::system::error_code error;
    const ConsoleUserInfo current = GetCurrentConsoleUserInfo(error);
    ConsoleUserInfo changed;
    {
        std::lock_guard lock(m_valueLock);
        // Only the user is compared, not the error. Going from "anna" to the login screen gives
        // the empty value, which differs and is emitted like any other change.
        if (current == m_consoleUser) {
            if (!timed) {
                VEYRA_TRACE(logging::eLogInfo, "Current console user did not change (%s)",
                            m_consoleUser.m_userName.c_str());
            }
            return true;
        }
        VEYRA_TRACE(logging::eLogInfo, "Current console user changed.  Was: %s; Is: %s; Err: %s",
                    m_consoleUser.m_userName.c_str(), current.m_userName.c_str(), ErrorCodeText(error).c_str());
        m_consoleUser = current;
        m_lastError = error;
        // Copied for use after the lock ends: the mutex is not recursive, so a handler calling
        // GetValue during Emit would otherwise deadlock.
        changed = m_consoleUser;
    }
    Emit(changed);
    return true;
}

}  // namespace veyra::util
