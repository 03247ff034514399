/*
 * Holds one process-wide socket mark in an atomic and puts it on single sockets as SO_MARK. A mark
 * of 0 means none: the socket is left alone and success is returned.
 */
#include "netbind/AgentSocketMark.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>

namespace veyra::platform {

namespace {
std::atomic<uint32_t> g_agentMark{0};
}  // namespace

void SetAgentSocketMark(uint32_t mark) { g_agentMark.store(mark, std::memory_order_relaxed); }

uint32_t GetAgentSocketMark() { return g_agentMark.load(std::memory_order_relaxed); }

boost::system::error_code ApplyAgentSocketMark(int socket) {
    const uint32_t mark = GetAgentSocketMark();
    if (mark == 0) return {};
    if (::setsockopt(socket, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) != 0)
        return {errno, boost::system::system_category()};
    return {};
}

}  // namespace veyra::platform
