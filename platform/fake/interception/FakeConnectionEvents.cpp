/*
 * Queues connections pushed by a test and signals them through an eventfd, so code that polls a
 * descriptor can be driven without kernel events. The descriptor lives as long as the object; Open
 * and Close only decide whether it is shown and whether pushes are taken.
 */
#include "fake/interception/FakeConnectionEvents.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace veyra::platform {

// Non-blocking, because Read may find the counter at zero while it holds the mutex.
FakeConnectionEvents::FakeConnectionEvents() : m_event(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

FakeConnectionEvents::~FakeConnectionEvents() {
    if (m_event >= 0) ::close(m_event);
}

boost::system::error_code FakeConnectionEvents::Open(uint32_t mark) {
    std::lock_guard lock(m_mutex);
    m_open = true;
    m_mark = mark;
    return {};
}

void FakeConnectionEvents::Close() {
    std::lock_guard lock(m_mutex);
    m_open = false;
    m_waiting.clear();
}

int FakeConnectionEvents::Descriptor() const {
    std::lock_guard lock(m_mutex);
    return m_open ? m_event : -1;
}

std::vector<NewConnection> FakeConnectionEvents::Read(std::size_t max, std::size_t& lost) {
    std::lock_guard lock(m_mutex);
    lost = 0;
    std::vector<NewConnection> read;
    while (!m_waiting.empty() && read.size() < max) {
        read.push_back(m_waiting.front());
        m_waiting.pop_front();
    }
    // Reading an eventfd resets its whole counter, so this waits until the queue is empty: after
    // three pushes, Read with a max of 2 leaves one connection waiting and the descriptor
    // readable.
    if (m_waiting.empty()) {
        uint64_t value = 0;
        (void)::read(m_event, &value, sizeof(value));
    }
    return read;
}

void FakeConnectionEvents::Push(const NewConnection& connection) {
    std::lock_guard lock(m_mutex);
    if (!m_open) return;
    m_waiting.push_back(connection);
    const uint64_t one = 1;
    (void)::write(m_event, &one, sizeof(one));
}

bool FakeConnectionEvents::IsOpen() {
    std::lock_guard lock(m_mutex);
    return m_open;
}

uint32_t FakeConnectionEvents::Mark() {
    std::lock_guard lock(m_mutex);
    return m_mark;
}

}  // namespace veyra::platform
