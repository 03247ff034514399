/*
 * Carries the uninstall conversation over a Unix stream socket as lines of tab-separated fields,
 * with both ends kept here. The root side must run Listen, then Accept, before a message can go
 * out; after that a failed write, a late answer or an unexpected one drops the peer, and later
 * sends quietly do nothing. Both ends check the other's kernel-reported credentials before a line
 * is exchanged. Input passes through a LineReader, whose buffer is emptied whenever its descriptor
 * changes, so bytes of one connection never answer for another.
 */
#include "purge_us/UninstallerChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "paths/PathResolver.h"

namespace veyra::purge {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait without end".
int RemainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool WriteAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL makes a peer that went away show up as an error here; otherwise SIGPIPE
        // would end the process by default. A send may take only part of the data, hence the loop.
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool FillAddress(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    // A path of exactly the array's size is refused too, since the terminating NUL needs a byte:
    // with Linux's 108 bytes, 107 characters fit.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

std::string UninstallerSocketPath() { return platform::ResolveSystemPath(kSocketDirectory) + "/" + kConnectionName; }

// Empty fields are kept, so callers can rely on the count: "a\t\tb" gives three fields and an
// empty line gives one empty field.
std::vector<std::string> SplitFields(const std::string& line) {
    std::vector<std::string> fields;
    std::string::size_type start = 0;
    for (;;) {
        const auto tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return fields;
}

bool IsFieldText(const std::string& text) {
    // The explicit length 4 keeps the NUL in the set; without it the string would end before that
    // character.
    return text.find_first_of(std::string("\t\n\r\0", 4)) == std::string::npos;
}

bool LineReader::TakeLine(std::string& line) {
    const auto end = m_buffer.find('\n');
    if (end == std::string::npos) return false;
    line = m_buffer.substr(0, end);
    m_buffer.erase(0, end + 1);
    return true;
}

bool LineReader::Fill() {
    char chunk[1024];
    for (;;) {
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        // Nothing more to read for now is a success, unlike end of file, which returns false
        // below. Bytes already buffered stay there in both cases.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;
        m_buffer.append(chunk, static_cast<std::size_t>(n));
        // Bounds the memory a peer can fill without ever ending a line: over 8192 bytes with no
        // line feed counts as an error.
        if (m_buffer.size() > 2 * kMaxLineLength && m_buffer.find('\n') == std::string::npos) return false;
        // A short read means the socket was drained; a full chunk may have more behind it, so the
        // loop reads again.
        if (static_cast<std::size_t>(n) < sizeof chunk) return true;
    }
}

// The deadline is fixed once, so a peer sending byte by byte cannot stretch the limit.
bool LineReader::ReadLine(std::string& line, std::chrono::milliseconds limit, bool* timedOut) {
    if (timedOut) *timedOut = false;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // The buffer comes first because one read may bring several lines, and poll would not
        // report those already taken from the socket.
        if (TakeLine(line)) return line.size() <= kMaxLineLength;
        if (m_fd < 0 || m_buffer.size() > kMaxLineLength) return false;
        pollfd p{m_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return false;
        if (ready == 0) {
            if (timedOut) *timedOut = true;
            return false;
        }
        // A last line that arrived together with the hangup is still delivered.
        if (!Fill()) return TakeLine(line) && line.size() <= kMaxLineLength;
    }
}

HelperChannel::~HelperChannel() { Close(); }

bool HelperChannel::Listen(uid_t peerUid) {
    Close();
    m_peerUid = peerUid;
    const std::string directory = platform::ResolveSystemPath(kSocketDirectory);
    // The directory is root's alone; one that exists with another owner or mode is not used.
    const std::string root = platform::GetPathResolver()->Root();
    // Creates only the parents below the root prefix; with an empty prefix that is "/run". Their
    // failures show in the mkdir of the last folder, which is checked.
    for (auto slash = directory.find('/', root.size() + 1); slash != std::string::npos;
         slash = directory.find('/', slash + 1))
        (void)::mkdir(directory.substr(0, slash).c_str(), 0755);
    if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) return false;
    struct stat info {};
    // lstat does not follow a symbolic link, so a link in the directory's place fails the S_ISDIR
    // test.
    if (::lstat(directory.c_str(), &info) != 0) return false;
    if (!S_ISDIR(info.st_mode) || info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        errno = EPERM;
        return false;
    }
    m_path = directory + "/" + kConnectionName;
    sockaddr_un address{};
    if (!FillAddress(m_path, address)) {
        errno = ENAMETOOLONG;
        return false;
    }
    ::unlink(m_path.c_str());
    // Non-blocking, so accept cannot hang when a connection reported by poll is gone by the time
    // it is taken.
    m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_listener < 0) return false;
    // The socket file is born with mode 0600 (0777 without 0177), so it is never open wider, even
    // briefly. The umask belongs to the whole process and is put back at once.
    const mode_t previous = ::umask(0177);
    const int bound = ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::umask(previous);
    // listen comes last: until then connections are refused, so none gets in before owner and mode
    // are set. The group id -1 leaves the group unchanged.
    if (bound != 0 || ::chown(m_path.c_str(), peerUid, static_cast<gid_t>(-1)) != 0 ||
        ::chmod(m_path.c_str(), 0600) != 0 || ::listen(m_listener, 4) != 0) {
        // Close makes system calls that may overwrite the errno the caller is to read.
        const int error = errno;
        Close();
        errno = error;
        return false;
    }
    return true;
}

// Rejected connections do not renew the limit; the loop goes on with what is left of it.
bool HelperChannel::Accept(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (m_listener >= 0) {
        pollfd p{m_listener, POLLIN, 0};
        const int ready = ::poll(&p, 1, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.uid != m_peerUid) {
            ::close(fd);
            continue;
        }
        // A peer that already went away (it gave up on this tool) is not the application.
        pollfd hangup{fd, POLLRDHUP, 0};
        if (::poll(&hangup, 1, 0) > 0 && (hangup.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            ::close(fd);
            continue;
        }
        m_peer = fd;
        m_reader.Reset(fd);
        // Nobody else may take the place of the application once it is connected.
        ::close(m_listener);
        m_listener = -1;
        ::unlink(m_path.c_str());
        return true;
    }
    return false;
}

void HelperChannel::SendLine(const std::string& line) {
    if (m_peer < 0) return;
    if (!WriteAll(m_peer, line + "\n")) Drop();
}

void HelperChannel::SetStatusMessage(const std::string& text) {
    // A tab or line feed would add a field or start a second message, so such a text is not sent
    // at all.
    if (IsFieldText(text)) SendLine("status\t" + text);
}

void HelperChannel::SetPercentComplete(int percent) { SendLine("percent\t" + std::to_string(percent)); }

void HelperChannel::SetHelperState(int state, int code) {
    SendLine("state\t" + std::to_string(state) + "\t" + std::to_string(code));
    if (m_peer < 0) return;
    std::string reply;
    // The reply is read before anything else is sent, which keeps both ends in step; any answer
    // but "ok" ends the connection.
    if (!m_reader.ReadLine(reply, replyLimit) || reply != "ok") Drop();
}

bool HelperChannel::RequestToken(int attemptsLeft, std::string& token, std::chrono::milliseconds limit) {
    SendLine("token-required\t" + std::to_string(attemptsLeft));
    if (m_peer < 0) return false;
    std::string reply;
    if (!m_reader.ReadLine(reply, limit)) {
        Drop();
        return false;
    }
    const auto fields = SplitFields(reply);
    // A token containing a tab splits into three fields and drops the peer, while "token\t" passes
    // with an empty token.
    if (fields.size() != 2 || fields[0] != "token" || fields[1].size() > kMaxTokenLength) {
        Drop();
        return false;
    }
    token = fields[1];
    return true;
}

void HelperChannel::Drop() {
    if (m_peer >= 0) ::close(m_peer);
    m_peer = -1;
    m_reader.Reset(-1);
}

// Can be called repeatedly, as everything is reset to its unset value; Listen relies on this to
// start afresh.
void HelperChannel::Close() {
    Drop();
    if (m_listener >= 0) ::close(m_listener);
    m_listener = -1;
    if (!m_path.empty()) ::unlink(m_path.c_str());
    m_path.clear();
}

UninstallerClient::~UninstallerClient() { Close(); }

// With `refused` false a failure may be temporary and another attempt makes sense; when it is set,
// retrying would not help.
bool UninstallerClient::Connect(pid_t expectedPid, std::string& reason, bool& refused) {
    refused = false;
    Close();
    sockaddr_un address{};
    if (!FillAddress(UninstallerSocketPath(), address)) {
        reason = "socket path too long";
        refused = true;
        return false;
    }
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // The error text is taken before Close can change errno.
        reason = std::strerror(errno);
        Close();
        return false;
    }
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // On the connecting side SO_PEERCRED reports the process that called listen, so this checks
    // who created the socket, not merely who owns its path.
    if (::getsockopt(m_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.uid != 0 ||
        credentials.pid != expectedPid) {
        reason = "the socket's owner is not the started tool";
        refused = true;
        Close();
        return false;
    }
    m_reader.Reset(m_fd);
    return true;
}

bool UninstallerClient::Send(const std::string& line) {
    if (m_fd < 0) return false;
    if (WriteAll(m_fd, line + "\n")) return true;
    Close();
    return false;
}

void UninstallerClient::Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_reader.Reset(-1);
}

}  // namespace veyra::purge
