#pragma once
// The command thread's poll set: sockets with the events asked for and a handler each; one poll
// serves every ready socket once.

#include <zmq.h>

#include <map>
#include <vector>

namespace veyra::notifier {

class Poller {
public:
    using Handler = void (*)(void* context, void* socket);

    // Stores the handler (an existing entry for the socket stays) and polls the socket from now on.
    void Add(void* socket, short events, Handler handler, void* context);
    void Remove(void* socket);
    // Waits up to the time-out; then calls, in socket order, the handler of each socket that became
    // ready for what it asked. Returns the number of ready sockets (negative on a poll error).
    int Poll(long timeoutMs);
    bool Contains(void* socket) const { return m_handlers.count(socket) != 0; }

private:
    struct Entry {
        Handler handler;
        void* context;
    };
    std::vector<zmq_pollitem_t> m_items;  // sorted by socket handle
    std::map<void*, Entry> m_handlers;
};

}  // namespace veyra::notifier
