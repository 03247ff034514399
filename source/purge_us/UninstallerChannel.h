#pragma once
// The connection between the uninstaller application (a user's program) and the uninstall tool
// (root): a Unix socket "QmUninstallerConnection" in the root-owned directory "/run/veyra-purge".
// The tool creates it for one user only (owner that user, mode 0600) and accepts only a peer of
// that user id; the application accepts only the process it started, running as root. Messages
// are lines of tab-separated fields:
//   tool -> application: "status" text | "percent" n | "state" s code (answered "ok") |
//                        "token-required" attemptsLeft | "token-invalid" attemptsLeft |
//                        "token-accepted" | "token-refused"
//   application -> tool: "ok" | "token" text

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace veyra::purge {

inline constexpr const char* kSocketDirectory = "/run/veyra-purge";
inline constexpr const char* kConnectionName = "QmUninstallerConnection";
inline constexpr std::size_t kMaxLineLength = 4096;
inline constexpr std::size_t kMaxTokenLength = 1024;

// The socket's path (under the root prefix).
std::string UninstallerSocketPath();

// Splits a line at its tabs.
std::vector<std::string> SplitFields(const std::string& line);

// A text that may travel as one field: no tab, line feed, carriage return or NUL.
bool IsFieldText(const std::string& text);

// Buffered reading of whole lines from a descriptor, with a time limit.
class LineReader {
public:
    explicit LineReader(int fd = -1) : m_fd(fd) {}
    void Reset(int fd) {
        m_fd = fd;
        m_buffer.clear();
    }
    // One line without its line feed. False at end of file, on an error, for a line longer than
    // kMaxLineLength, or when none is complete within the limit (timedOut set).
    bool ReadLine(std::string& line, std::chrono::milliseconds limit, bool* timedOut = nullptr);
    // Reads what is available now into the buffer without waiting; false at end of file or error.
    bool Fill();
    // A complete line from the buffer, if there is one.
    bool TakeLine(std::string& line);

private:
    int m_fd;
    std::string m_buffer;
};

// Root side.
class HelperChannel {
public:
    HelperChannel() = default;
    ~HelperChannel();
    HelperChannel(const HelperChannel&) = delete;
    HelperChannel& operator=(const HelperChannel&) = delete;

    // Creates the listening socket for one user; false (errno) when it cannot.
    bool Listen(uid_t peerUid);
    // Waits for that user's application within the limit; connections of other users are closed.
    bool Accept(std::chrono::milliseconds limit);
    bool Connected() const { return m_peer >= 0; }

    void SetStatusMessage(const std::string& text);
    void SetPercentComplete(int percent);
    // Waits for the application's "ok" within the reply limit; a silent peer is dropped.
    void SetHelperState(int state, int code);
    // Asks for a token; false when none arrives within the limit or the peer is gone.
    bool RequestToken(int attemptsLeft, std::string& token, std::chrono::milliseconds limit);
    void SendLine(const std::string& line);
    // Removes the socket and closes every descriptor.
    void Close();

    std::chrono::milliseconds replyLimit{10000};

private:
    void Drop();

    int m_listener = -1;
    int m_peer = -1;
    uid_t m_peerUid = 0;
    std::string m_path;
    LineReader m_reader;
};

// User side: connects to the tool started as process `expectedPid`.
class UninstallerClient {
public:
    ~UninstallerClient();
    // One connection attempt; false with a reason when the socket is not there yet, or when its
    // owner is not root or not the expected process (then `refused` is set).
    bool Connect(pid_t expectedPid, std::string& reason, bool& refused);
    int Descriptor() const { return m_fd; }
    bool Send(const std::string& line);
    LineReader& Reader() { return m_reader; }
    void Close();

private:
    int m_fd = -1;
    LineReader m_reader;
};

}  // namespace veyra::purge
