/*
 * Events that the sender pushes through Handle are stored under a mutex and wake a test blocked in
 * WaitFor, which then reads them as a copy through Events. Nothing clears the store, so counts run
 * from construction. ClosedLoopbackPort stands apart and serves tests that need a connection to be
 * refused.
 */
#pragma once
// Subscribers that record what the outbound-address signaler sends, and a port nobody listens on.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "util/outbound_us/OutboundAddressSignaler.h"

namespace veyra::test {

template <typename Handler, typename Event>
class Recorder final : public Handler {
public:
    void Handle(const Event& event) override {
        std::lock_guard lock(m_mutex);
        m_events.push_back(event);
        m_cv.notify_all();
    }
    bool WaitFor(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(m_mutex);
        // Events stored before the call count too, because the predicate is tested before the
        // first sleep; false means the limit passed with too few.
        return m_cv.wait_for(lock, limit, [&] { return m_events.size() >= count; });
    }
    std::vector<Event> Events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Event> m_events;
};

using AddressRecorder = Recorder<util::OutboundAddressHandler, util::OutboundAddressEvent>;
using SegmentRecorder = Recorder<util::LocalSegmentHandler_dsk, std::set<std::string>>;

// A loopback port that was free a moment ago: connecting to it is refused.
inline uint16_t ClosedLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    // Port 0 makes the kernel pick a free port, which getsockname reads back; a failed call leaves
    // 0 as the result.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

}  // namespace veyra::test
