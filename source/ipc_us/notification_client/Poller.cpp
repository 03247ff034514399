/*
 * Keeps a sorted zmq_poll array and a handler map in step, with one entry per socket in both. Poll
 * clears the old results, waits, copies the ready entries and only then runs their handlers, so a
 * handler may add or remove sockets.
 */
#include "ipc_us/notification_client/Poller.h"

#include <algorithm>

namespace veyra::notifier {

namespace {
bool BySocket(const zmq_pollitem_t& item, void* socket) { return item.socket < socket; }
}  // namespace

void Poller::Add(void* socket, short events, Handler handler, void* context) {
    // Leaving early on a duplicate keeps a second item out of the array; Remove erases just one.
    if (!m_handlers.emplace(socket, Entry{handler, context}).second) return;
    const auto at = std::lower_bound(m_items.begin(), m_items.end(), socket, BySocket);
    m_items.insert(at, zmq_pollitem_t{socket, 0, events, 0});
}

void Poller::Remove(void* socket) {
    m_handlers.erase(socket);
    const auto at = std::lower_bound(m_items.begin(), m_items.end(), socket, BySocket);
    if (at != m_items.end() && at->socket == socket) m_items.erase(at);
}

int Poller::Poll(long timeoutMs) {
    for (auto& item : m_items) item.revents = 0;
    const int ready = zmq_poll(m_items.data(), static_cast<int>(m_items.size()), timeoutMs);
    if (ready < 1) return ready;
    // The handlers may change the set: take the ready ones first.
    std::vector<std::pair<void*, Entry>> due;
    for (const auto& [socket, entry] : m_handlers) {
        const auto at = std::lower_bound(m_items.begin(), m_items.end(), socket, BySocket);
        if (at != m_items.end() && at->socket == socket && (at->revents & at->events) != 0)
            due.emplace_back(socket, entry);
    }
    for (const auto& [socket, entry] : due) {
        // An earlier handler in this pass may have removed this socket, whose handler must then
        // not run.
        if (m_handlers.count(socket)) entry.handler(entry.context, socket);
    }
    return ready;
}

}  // namespace veyra::notifier
