#pragma once
// The process-wide publisher of the console user: every change reaches the subscribers with the new
// value. It re-reads the console user when the system reports a change and once a minute.

#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "util/consoleuser_us/ConsoleUserEventSignaler.h"
#include "util/consoleuser_us/ConsoleUserInfo.h"
#include "util/threading_us/AutoMonitor.h"
#include "util/threading_us/Signaler.h"
#include "util/threading_us/ThreadPool.h"

namespace veyra::util {

class ConsoleUserInfoSignaler_dsk : public ValueSignaler<ConsoleUserInfoHandler_dsk>,
                                    public AutoMonitor,
                                    public std::enable_shared_from_this<ConsoleUserInfoSignaler_dsk> {
public:
    // The one signaler of the process, created by the first call (with the given pool, or a pool
    // "ConsoleThreadPool" of one thread when none is given).
    static std::shared_ptr<ConsoleUserInfoSignaler_dsk> GetInstance(std::shared_ptr<ThreadPool> pool = nullptr);
    // Drops the process-wide hold; the signaler ends when its last holder releases it.
    static void ReleaseInstance();

    // A signaler of its own (GetInstance is the agent's way). It reads the console user now; no
    // thread runs until Start.
    static std::shared_ptr<ConsoleUserInfoSignaler_dsk> Create(
        std::shared_ptr<ThreadPool> pool = nullptr,
        std::shared_ptr<impl::ConsoleUserEventSignaler> eventSignaler = nullptr);

    ~ConsoleUserInfoSignaler_dsk() override;

    // Subscribes to change notifications, reads the console user, tells every subscriber the current
    // value once (on the pool) and starts the one-minute check. Does nothing when started.
    void Start();
    // Stops the check and the notifications and waits for a first emission that is running (unless
    // called from its handler). Does nothing when not started. No handler is called from the
    // signaler once Stop has returned.
    void Stop();

    ConsoleUserInfo GetValue() const override;
    // The error code of the last read.
    boost::system::error_code GetLastError() const;

protected:
    bool RunMonitor(bool timed) override;

private:
    // The first emission posted to the pool; it reaches the signaler only while the signaler is
    // started, and it never holds the signaler, so that the signaler ends with its owner.
    struct FirstEmission;

    ConsoleUserInfoSignaler_dsk(std::shared_ptr<ThreadPool> pool,
                                std::shared_ptr<impl::ConsoleUserEventSignaler> eventSignaler);
    static void RunFirstEmission(const std::shared_ptr<FirstEmission>& emission);

    std::shared_mutex m_startStopLock;
    bool m_started = false;
    std::shared_ptr<impl::ConsoleUserEventSignaler> m_eventSignaler;
    std::shared_ptr<std::function<void(const impl::ConsoleUserEvent&)>> m_eventHandler;
    mutable std::mutex m_valueLock;
    ConsoleUserInfo m_consoleUser;
    boost::system::error_code m_lastError;
    std::shared_ptr<ThreadPool> m_threadPool;
    std::shared_ptr<FirstEmission> m_firstEmission;  // guarded by the start/stop lock
};

}  // namespace veyra::util
