/*
 * Plays the console from values a test sets, and signals changes through one eventfd per watch.
 * WatchConsoleUser creates the descriptor and enters it in m_watchFds, NotifyChange writes to
 * those entered, and destroying the watch takes it out again. Setting a user signals nothing by
 * itself, so a test calls SetConsoleUser first and NotifyChange after it.
 */
#include "fake/console/FakeConsoleSession.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace veyra::platform {

class FakeConsoleUserWatch final : public ConsoleUserWatch {
public:
    FakeConsoleUserWatch(FakeConsoleSession& session, int fd) : m_session(session), m_fd(fd) {}
    ~FakeConsoleUserWatch() override {
        // Unregistered before closing: NotifyChange writes under the session's mutex, so once
        // Unwatch returns it can no longer reach this descriptor, whose number the system may
        // reuse after the close.
        m_session.Unwatch(m_fd);
        ::close(m_fd);
    }
    int Descriptor() const override { return m_fd; }
    bool Acknowledge() override {
        std::uint64_t count = 0;
        // Reading an eventfd returns the whole count and resets it to zero, so three notifications
        // give one true. With nothing pending the non-blocking read fails at once and the result
        // is false.
        return ::read(m_fd, &count, sizeof count) == sizeof count;
    }

private:
    FakeConsoleSession& m_session;  // outlives its watches
    int m_fd;
};

FakeConsoleSession::FakeConsoleSession() = default;
FakeConsoleSession::~FakeConsoleSession() = default;

boost::system::error_code FakeConsoleSession::ReadConsoleUser(ConsoleUser& user) const {
    std::lock_guard lock(m_mutex);
    m_requests.push_back("read console user");
    // Reset before the error check, so a failed read leaves no user rather than the caller's old
    // value.
    user = ConsoleUser{};
    if (m_readError) return m_readError;
    user = m_user;
    return {};
}

boost::system::error_code FakeConsoleSession::WatchConsoleUser(std::unique_ptr<ConsoleUserWatch>& watch) {
    std::lock_guard lock(m_mutex);
    m_requests.push_back("watch");
    watch.reset();
    if (m_watchError) return m_watchError;
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return boost::system::error_code(errno, boost::system::system_category());
    m_watchFds.insert(fd);
    watch = std::make_unique<FakeConsoleUserWatch>(*this, fd);
    return {};
}

std::string FakeConsoleSession::ReadLoggedInUsers() const {
    std::lock_guard lock(m_mutex);
    m_requests.push_back("who");
    return m_whoOutput;
}

void FakeConsoleSession::SetConsoleUser(ConsoleUser user) {
    std::lock_guard lock(m_mutex);
    m_user = std::move(user);
}

// The error stays in force for later reads until it is replaced; a default-constructed code makes
// reads succeed again.
void FakeConsoleSession::SetReadError(boost::system::error_code error) {
    std::lock_guard lock(m_mutex);
    m_readError = error;
}

void FakeConsoleSession::SetWatchError(boost::system::error_code error) {
    std::lock_guard lock(m_mutex);
    m_watchError = error;
}

void FakeConsoleSession::SetLoggedInUsersOutput(std::string output) {
    std::lock_guard lock(m_mutex);
    m_whoOutput = std::move(output);
}

void FakeConsoleSession::NotifyChange() {
    std::lock_guard lock(m_mutex);
    for (const int fd : m_watchFds) {
        // Each write adds 1 to the counter, which keeps the descriptor readable until Acknowledge
        // drains it.
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(fd, &one, sizeof one);
    }
}

std::size_t FakeConsoleSession::LiveWatches() const {
    std::lock_guard lock(m_mutex);
    return m_watchFds.size();
}

std::vector<std::string> FakeConsoleSession::Requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void FakeConsoleSession::ClearRequests() {
    std::lock_guard lock(m_mutex);
    m_requests.clear();
}

void FakeConsoleSession::Unwatch(int fd) {
    std::lock_guard lock(m_mutex);
    m_watchFds.erase(fd);
    m_requests.push_back("unwatch");
}

}  // namespace veyra::platform
