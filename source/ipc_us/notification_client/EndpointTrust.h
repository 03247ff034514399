#pragma once
// Which endpoints the status application takes as the agent's: only IPC sockets inside the agent's
// run directory, reached through directories that no one but root (or the agent's owner), and below
// the run directory the user themselves, can change, and whose socket files belong to them. A socket
// or connection file anyone else could have put there is refused, so no other local user can pose as
// the agent.

#include <sys/types.h>

#include <string>

namespace veyra::notifier {

struct EndpointTrust {
    std::string runDirectory;  // the agent's run directory (absolute, no trailing "/")
    uid_t agentOwner = 0;      // besides root, the owner the agent's files may have (a test's own user)
    uid_t self = 0;            // the application's user: may own its own directory below the run directory
};

// The agent's run directory and its ancestors are directories (not links) owned by root or the
// agent's owner, and writable by no one else (a sticky directory excepted).
[[nodiscard]] bool CheckRunDirectory(const EndpointTrust& trust, std::string& why);

// "ipc://" and an absolute, plain path below the run directory; every directory below it owned by
// root, the agent's owner or the user and writable by no one else; the last component a socket owned
// by one of them. The run directory itself is checked as CheckRunDirectory does.
[[nodiscard]] bool CheckAgentEndpoint(const std::string& endpoint, const EndpointTrust& trust, std::string& why);

// Reads the first whitespace-separated word of the connection file, which must be a regular file in
// the run directory (or in the user's own directory "users/<uid>" below it), owned by root or the
// agent's owner and writable by no one else. False with the
// reason when the file cannot be opened (errnoOut set) or is not trusted (errnoOut 0).
[[nodiscard]] bool ReadTrustedConnectionFile(const std::string& path, const EndpointTrust& trust, std::string& word,
                                             std::string& why, int& errnoOut);

}  // namespace veyra::notifier
