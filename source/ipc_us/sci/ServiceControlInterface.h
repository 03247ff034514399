#pragma once
// The service-control interface: the agent's ZeroMQ server for the status applications. A reply
// socket takes numbered commands (one reply each) and hands them to the handler registered for the
// id; publish sockets carry the notifications, queued and sent one at a time on the work queue's
// thread.
//
// Local security on a multi-user machine: the sockets and the connection file live in a root-owned
// directory of the agent's ("/run/veyra-agent", under VEYRA_ROOT); the user a request comes from is
// the kernel's credentials of the connecting process, never a name in the request; and each user has
// a publish socket of their own, which only that user (and root) can connect to, and which carries
// only the notifications to "ALL" and to that user (root's carries every notification). No user can
// write anything into the run directory: each user's directory ("users/<uid>") is the agent's, and
// only the user's socket files in it are the user's (made there by the agent and given to them).
//
// The reply socket is the agent's own listener speaking ZeroMQ's wire protocol (ReplyServer), so that
// every request is bounded while its parts arrive and each connection is known by its kernel
// credentials from the moment it is accepted. Besides the shared reply endpoint (named in the
// connection file of the run directory), each user who has asked for their publish endpoint, and root
// from the start, has a reply endpoint of their own next to their publish socket, named in a
// connection file of the same name in their directory: no other user can connect to it, so no other
// user's flood of connections can keep them from connecting.
//
// A user's publish endpoint is the agent's own listener too (PublishRelay): each connection counts
// against the user from its accept, and only one that has begun its greeting reaches the library's
// publish socket, which listens where no user can connect. No user's connections can take the
// descriptors the agent needs for its own work.
//
// A user's sockets, connection file and directory are given up when nothing of that user has been
// connected for a while (at once, oldest first, when the table of users is full and another user
// asks), and when the interface stops; the next request of the user makes them anew. Root's stay,
// and root and the console user always find a place in the table.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ipc_us/sci/PublishRelay.h"
#include "ipc_us/sci/ReplyServer.h"
#include "ipc_us/sci/SciTypes.h"
#include "ipc_us/zmqcpp/ZmqCpp.h"
#include "util/threading_us/WorkQueue.h"

namespace veyra {

// The agent's run directory as the system names it.
inline constexpr const char* kServiceRunDirectory = "/run/veyra-agent";
inline constexpr const char* kConnectionFileName = "scicmd";

struct ServiceControlOptions {
    // Where the sockets and the connection file live; empty: the run directory under VEYRA_ROOT.
    std::string directory;
    // Notifications waiting to be sent; more are dropped (and logged).
    std::size_t maxQueuedNotifications = 1024;
    // Users with a publish socket of their own, root and a place for the console user included.
    std::size_t maxUserPublishers = 128;
    // A user with nothing connected for this long gives up their sockets; when the table is full,
    // one that has had nothing connected for the shorter time gives up theirs for a new user.
    std::chrono::milliseconds releaseIdleUserAfter{60000};
    std::chrono::milliseconds reclaimIdleUserAfter{5000};
    // Connections one user may hold on the reply sockets, and on their publish socket; connections
    // of all users but root and the console user together on the shared reply socket (a user's own
    // sockets count only against that user's own bound).
    std::size_t maxConnectionsPerUser = 64;
    std::size_t maxConnections = 512;
    // A reply-socket connection's time to finish its greeting, and to pass without a request.
    std::chrono::milliseconds greetingDeadline{5000};
    std::chrono::milliseconds idleDeadline{60000};
    // Bytes the unfinished requests of one user's connections may hold together.
    std::size_t maxHeldPerUser = 4 * 1048576;
    // Whether the uid is the console user's (the console session's when empty); asked on the
    // request loop's thread.
    std::function<bool(uid_t)> isConsoleUser;
};

class ServiceControlInterface : public util::WorkQueue<zmqcpp::Message> {
public:
    ServiceControlInterface();
    explicit ServiceControlInterface(ServiceControlOptions options);
    ~ServiceControlInterface() override;

    // False when the id has a handler already (which stays).
    bool RegisterCommand(int32_t id, std::shared_ptr<sci::CommandDelegate> handler);
    // Queues a complete notification (publish key, type, payload); reconnects first when the last
    // start failed.
    void PublishDataToSubscribers(const zmqcpp::Message& message);

    void StartConnection();
    void StopConnection();

    // The publish endpoint of the user with this id, its socket made on first ask; empty when it
    // cannot be made.
    std::string PublishEndpointFor(uid_t uid);

    // The reply to one request (what the request loop sends): code, error type and the handler's
    // results; never throws.
    zmqcpp::Message AnswerRequest(zmqcpp::Message& request);

    bool IsConnected() const;
    // The connections the user holds now (as the loop has seen them).
    std::size_t ConnectionsOf(uid_t uid);
    std::string ReplyEndpoint() const;
    std::string Directory() const { return m_directory; }
    std::string ConnectionFilePath() const { return m_connectionFilePath; }

protected:
    bool ProcessItem(const zmqcpp::Message& item) override;

private:
    struct UserPublisher {
        std::string key;  // the user's publish key (lower-cased name); empty without a name
        zmqcpp::Socket socket;
        std::string inner;  // where the library's socket listens for the relayed connections
        std::string endpoint;
        std::string directory;  // the user's directory, which holds their sockets and connection file
        std::chrono::steady_clock::time_point lastActive;  // last seen connected, or asked for
    };

    bool ConstructSocket(zmqcpp::Socket& socket, int type, const std::string& path, const std::string& inner,
                         std::string& endpoint, const char* name, uid_t owner);
    bool ConstructReplyServer(const std::string& path);
    std::vector<std::string> AnswerServerRequest(sci::ZmtpRequest& request, const zmqcpp::PeerCredentials& peer);
    bool MakeUserPublisher(uid_t uid, UserPublisher& publisher);
    // With the publish lock held: gives up the user's sockets, connection file and directory.
    void ReleaseUser(uid_t uid, UserPublisher& publisher, const char* why);
    // Closes the user's publish endpoint, its connections and the library's socket behind it.
    void ClosePublisher(uid_t uid, UserPublisher& publisher);
    // With the publish lock held: notes who is connected, and gives up the users idle for the time
    // (all of them, or only the one idle longest).
    bool ReleaseIdleUsers(std::chrono::milliseconds idleFor, bool onlyOne);
    bool IsConsoleUser(uid_t uid);
    void CloseSockets();
    void SaveConnectionInfoToFile();
    void RemoveUserConnectionFiles();
    void RemoveUserDirectories();
    void RunLoop();

    ServiceControlOptions m_options;
    std::shared_mutex m_connectionLock;
    std::shared_ptr<zmqcpp::Context> m_context;
    std::unique_ptr<sci::ReplyServer> m_server;
    std::unique_ptr<sci::PublishRelay> m_relay;
    std::shared_ptr<sci::DescriptorReserve> m_reserve;
    std::string m_replyEndpoint;
    std::mutex m_publishLock;
    std::map<uid_t, UserPublisher> m_publishers;
    std::string m_directory;
    std::string m_connectionFilePath;
    std::mutex m_commandLock;
    std::unordered_map<int32_t, std::shared_ptr<sci::CommandDelegate>> m_commands;
    std::thread m_loopThread;
    std::atomic<bool> m_running{false};
    std::chrono::steady_clock::time_point m_lastUserSweep{};
    // The console user's uid as last read (loop thread only).
    std::chrono::steady_clock::time_point m_consoleReadAt{};
    std::optional<uid_t> m_consoleUid;
};

}  // namespace veyra
