#pragma once
// The agent's own socket mark: the transparent proxy's interception skips packets carrying it, so
// every socket the agent opens to the outside (tunnel transport, HTTP transfers, lookups and policy
// fetches) carries it, or its traffic would be intercepted again. One process-wide value, set once
// before the proxy starts; 0 (the default) leaves sockets unmarked.

#include <boost/system/error_code.hpp>
#include <cstdint>

namespace veyra::platform {

void SetAgentSocketMark(uint32_t mark);
[[nodiscard]] uint32_t GetAgentSocketMark();

// Marks the open socket (a file descriptor) with the agent's mark; nothing when the mark is 0. The
// error (setting a mark needs CAP_NET_ADMIN) is the caller's to log.
[[nodiscard]] boost::system::error_code ApplyAgentSocketMark(int socket);

}  // namespace veyra::platform
