#pragma once
// Helpers of the service-control interface: its directories and the one-line form of a client's text.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace veyra::sci {

// Makes the directory when missing (its parent when makeParents), never through a symbolic link, and
// gives it this owner and mode. False when the path is not a directory or cannot be made so.
bool EnsureDirectory(const std::string& path, uid_t owner, gid_t group, mode_t mode, bool makeParents);

// Writes the file in the directory (read-only for others) through a new file renamed into its
// place, so that whatever another owner of the directory put under that name (a link) is replaced,
// never written through. False when it cannot.
bool WriteFileReplacing(const std::string& directory, const std::string& name, const std::string& content);

// Removes the entry of that name in the directory, a directory with everything below it, never
// following a link (a link is removed, not what it names). True when it is gone.
bool RemoveTree(const std::string& directory, const std::string& name);

// Makes a listening Unix stream socket bound to the socket file (a stale socket file in its place
// is removed first), with the mode, and given to the user when one is named; the file's directory
// must then be the agent's own and writable by no one else. The listening descriptor, or -1 with
// errno set.
int ListenOnSocketFile(const std::string& path, mode_t mode, int backlog, bool nonBlocking, const uid_t* user);

// Gives the socket file to the user: its directory must be the agent's own and writable by no one
// else (so no one can have put another file under its name), and the owner is changed relative to
// that directory, never following a link. False with errno set when it cannot.
bool GiveSocketFile(const std::string& path, uid_t user);

// Removes a socket file (nothing else is removed under its name).
void RemoveSocketFile(const std::string& path);

// The user's name and primary group from the user database; false when the id has no entry.
bool LookUpUser(uid_t uid, std::string& name, gid_t& group);

// The descriptors the process keeps for its own work (the tunnel's sockets, the route reader, DNS,
// the statistics database), which no connection of a user may take: a share of the process's limit,
// at least the minimum. One is shared by every listener of the interface, so that what all their
// connections take together is held to it; safe from any thread.
class DescriptorReserve {
public:
    explicit DescriptorReserve(std::size_t minimum = 256) : m_minimum(minimum) {}
    // The descriptors the process may still open before its reserve (negative when it is in the
    // reserve already): counted at most every few milliseconds, with those noted since.
    long Headroom();
    // Descriptors opened (or, negative, closed) since the last count.
    void Opened(long count);

private:
    std::mutex m_mutex;
    std::size_t m_minimum;
    long m_opened = 0;
    long m_inUse = -1;
    std::size_t m_limit = 0;
    std::chrono::steady_clock::time_point m_countedAt{};
};

// The text as one line: backslash, control characters and line breaks escaped as \\, \n, \r, \t and
// \xNN (bytes above 0x7f pass unchanged, so UTF-8 stays readable).
std::string EscapeLine(std::string_view text);

}  // namespace veyra::sci
