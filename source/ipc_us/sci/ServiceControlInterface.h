#pragma once
// The service-control interface: the agent's ZeroMQ server for the status applications. A reply
// socket takes numbered commands (one reply each) and hands them to the handler registered for the
// id; publish sockets carry the notifications, queued and sent one at a time on the work queue's
// thread.
//
// Local security on a multi-user machine: the sockets and the connection file live in a root-owned
// directory of the agent's ("/run/veyra-agent", under VEYRA_ROOT); the user a request comes from is
// the kernel's credentials of the connecting process, never a name in the request; and each user has
// a publish socket of their own, in a directory only that user (and root) can enter, which carries
// only the notifications to "ALL" and to that user (root's carries every notification).
//
// The reply socket is the agent's own listener speaking ZeroMQ's wire protocol (ReplyServer), so that
// every request is bounded while its parts arrive and each connection is known by its kernel
// credentials from the moment it is accepted. Besides the shared reply endpoint (named in the
// connection file of the run directory), each user who has asked for their publish endpoint, and root
// from the start, has a reply endpoint of their own next to their publish socket, named in a
// connection file of the same name in their directory: no other user can connect to it, so no other
// user's flood of connections can keep them from connecting.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ipc_us/sci/PeerConnections.h"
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
    // Users with a publish socket of their own.
    std::size_t maxUserPublishers = 128;
    // Connections one user may hold on the reply socket, and on their publish socket.
    std::size_t maxConnectionsPerUser = 64;
    // Bytes the unfinished requests of one user's connections may hold together.
    std::size_t maxHeldPerUser = 4 * 1048576;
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
        std::string endpoint;
        std::string directory;  // the user's directory, which holds their sockets and connection file
    };

    bool ConstructSocket(zmqcpp::Socket& socket, int type, const std::string& path, std::string& endpoint,
                         const char* name, uid_t owner);
    bool ConstructReplyServer(const std::string& path);
    std::vector<std::string> AnswerServerRequest(sci::ZmtpRequest& request, const zmqcpp::PeerCredentials& peer);
    bool MakeUserPublisher(uid_t uid, UserPublisher& publisher);
    void CloseSockets();
    void SaveConnectionInfoToFile();
    void RemoveUserConnectionFiles();
    void RunLoop();

    ServiceControlOptions m_options;
    std::shared_mutex m_connectionLock;
    std::shared_ptr<zmqcpp::Context> m_context;
    std::unique_ptr<sci::ReplyServer> m_server;
    std::unique_ptr<sci::PeerConnections> m_peers;
    std::string m_replyEndpoint;
    std::mutex m_publishLock;
    std::map<uid_t, UserPublisher> m_publishers;
    std::string m_directory;
    std::string m_connectionFilePath;
    std::mutex m_commandLock;
    std::unordered_map<int32_t, std::shared_ptr<sci::CommandDelegate>> m_commands;
    std::thread m_loopThread;
    std::atomic<bool> m_running{false};
};

}  // namespace veyra
