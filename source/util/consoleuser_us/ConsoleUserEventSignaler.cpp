/*
 * Turns change notices from the platform's console-user watch into events, emitted on a thread of
 * its own. Start obtains a watch and an eventfd and hands both to the thread, which polls the two
 * descriptors without a timeout; Stop writes to the eventfd to end it. Start and Stop each release
 * an existing registration first, so either may be called repeatedly.
 */
#include "util/consoleuser_us/ConsoleUserEventSignaler.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "console/ConsoleSession.h"
#include "logging/TraceLog.h"
#include "util/threading_us/ThreadGroup.h"

namespace veyra::util::impl {

namespace {

// What the waiting thread uses; shared with it so that a thread left detached never outlives it.
struct Registration {
    std::unique_ptr<platform::ConsoleUserWatch> watch;
    int stopFd = -1;
    ~Registration() {
        // Runs once the signaler and the thread have both let go, so the descriptor number cannot
        // be reused while poll still watches it.
        if (stopFd >= 0) ::close(stopFd);
    }
};

// The registration and the thread that waits on it; the thread emits the events.
class ConsoleUserEventSignalerImpl final : public ConsoleUserEventSignaler {
public:
    explicit ConsoleUserEventSignalerImpl(std::shared_ptr<platform::ConsoleSession> session)
        : m_session(std::move(session)) {}
    ~ConsoleUserEventSignalerImpl() override { Stop(); }

    void Start() override {
        std::lock_guard lock(m_mutex);
        VEYRA_TRACE(logging::eLogInfo, "Registering dynamic store change handler");
        ReleaseLocked();

        // Locals hold everything until the thread runs, so an early return closes the descriptor,
        // drops the watch and leaves no registration; an earlier one is already gone by then.
        std::unique_ptr<platform::ConsoleUserWatch> watch;
        if (const auto ec = m_session->WatchConsoleUser(watch)) {
            VEYRA_TRACE(logging::eLogError, "Error setting callback: %s", ec.message().c_str());
            return;
        }
        auto registration = std::make_shared<Registration>();
        registration->watch = std::move(watch);
        registration->stopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (registration->stopFd < 0) {
            VEYRA_TRACE(logging::eLogError, "Error setting dispatch queue: %s", std::strerror(errno));
            return;
        }
        try {
            m_thread = std::thread(&ConsoleUserEventSignalerImpl::WaitForChanges, this, registration);
        } catch (const std::system_error& e) {
            VEYRA_TRACE(logging::eLogError, "Error setting dispatch queue: %s", e.what());
            return;
        }
        LogThread(m_thread, "ConsoleUserEventSignalerImpl");
        m_registration = std::move(registration);
    }

    void Stop() override {
        std::lock_guard lock(m_mutex);
        VEYRA_TRACE(logging::eLogInfo, "Unregistering dynamic store change handler");
        ReleaseLocked();
    }

private:
    void ReleaseLocked() {
        // The write must come before the join, since the thread may otherwise never wake. The
        // registration is dropped last because the write needs its descriptor.
        if (m_registration) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto n = ::write(m_registration->stopFd, &one, sizeof one);
        }
        JoinOrDetach(m_thread, true);
        m_registration.reset();
    }

    // Runs on the signaler's own thread until the stop descriptor becomes readable.
    void WaitForChanges(std::shared_ptr<Registration> registration) {
        platform::ConsoleUserWatch* watch = registration->watch.get();
        pollfd fds[2] = {{watch->Descriptor(), POLLIN, 0}, {registration->stopFd, POLLIN, 0}};
        for (;;) {
            fds[0].revents = fds[1].revents = 0;
            const int n = ::poll(fds, 2, -1);
            if (n < 0 && errno == EINTR) continue;
            // The stop descriptor is tested before the watch, so when both are ready the thread
            // leaves without another event.
            if (n < 0 || fds[1].revents != 0) return;
            if (fds[0].revents & (POLLERR | POLLNVAL)) return;
            if ((fds[0].revents & POLLIN) && watch->Acknowledge()) {
                VEYRA_TRACE(logging::eLogInfo, "Dynamic store change callback called");
                Emit(ConsoleUserEvent{});
            }
        }
    }

    std::shared_ptr<platform::ConsoleSession> m_session;
    // Serialises Start and Stop, and guards the registration and the thread handle. WaitForChanges
    // itself does not take it, so the thread can finish while ReleaseLocked waits with it held.
    std::mutex m_mutex;
    std::shared_ptr<Registration> m_registration;
    std::thread m_thread;
};

}  // namespace

std::shared_ptr<ConsoleUserEventSignaler> CreateConsoleUserEventSignaler(
    std::shared_ptr<platform::ConsoleSession> session) {
    if (!session) session = platform::GetConsoleSession();
    return std::make_shared<ConsoleUserEventSignalerImpl>(std::move(session));
}

}  // namespace veyra::util::impl
