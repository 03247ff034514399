#pragma once
// The status application's side of the agent's service-control interface: finds the agent's request
// endpoint in the connection file, asks for its publish endpoint, subscribes to the notifications for
// everyone and for its user, logs in, carries the application's commands one at a time, decodes each
// notification into one call of its delegate, and connects again when the agent stops answering.
//
// An agent that stops and starts again (a restart within a second, or after being killed) may bind
// its endpoints at the paths of the old ones, where ZeroMQ's own reconnection would quietly carry on
// without the new agent ever hearing of this user. So the client takes as lost, and starts over with
// the connection file, every connection whose publish socket lost its peer or whose connection file
// the agent wrote anew (or removed); endpoints with no one listening are passed over at once.
//
// All socket work runs on the connector's command thread; callers hand commands over an in-process
// pipe and return at once. The agent is taken only from its own run directory (EndpointTrust.h).

#include <sys/types.h>

#include <atomic>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "ipc_us/notification_client/EndpointTrust.h"
#include "ipc_us/notification_client/NotificationClientDelegate.h"
#include "ipc_us/notification_client/Poller.h"
#include "ipc_us/zmqcpp/ZmqCpp.h"

namespace veyra {

struct NotificationClientOptions {
    // The agent's run directory; empty: "/run/veyra-agent" under VEYRA_ROOT.
    std::string runDirectory;
    // Besides root, the owner the agent's directory, connection file and sockets may have (a test's own
    // user, when the agent side runs unprivileged).
    uid_t agentOwner = 0;
    // The user the application acts for: its subscription key and the user argument of the commands.
    // Empty: the process's own user from the user database.
    std::function<std::string(boost::system::error_code&)> userName;
    // How long Start waits for the command thread.
    std::chrono::milliseconds startTimeout{5000};
    // Called first on the command thread (tests hold the thread back with it).
    std::function<void()> commandThreadStarted;
    // One pass of the command thread at most (while nothing arrives), and each send and receive attempt.
    std::chrono::milliseconds passTimeout{1000};
};

// Reads the first word of the connection file (a trusted file of the agent's, EndpointTrust.h); error 14
// of the agent's category when it cannot be read or is not the agent's.
bool GetConnInfo(std::string& endpoint, boost::system::error_code& error, const notifier::EndpointTrust& trust);

class NotificationClientConnector {
public:
    NotificationClientConnector(const std::string& machineDomain, NotificationClientDelegate* delegate,
                                NotificationClientOptions options = {});
    ~NotificationClientConnector();
    NotificationClientConnector(const NotificationClientConnector&) = delete;
    NotificationClientConnector& operator=(const NotificationClientConnector&) = delete;

    // Starts the command thread and waits until it is ready (at most the start time-out). A missing
    // agent is no error: the thread keeps trying. False when the thread did not get ready in time or
    // could not bind its pipe: the thread is then told to stop (the destructor waits for it).
    bool Start(const std::string& endpointOverride, boost::system::error_code& error);

    // Commands to the agent (fire and forget; the user argument is the connector's user).
    void SendLogMessage(bool toDiagnosticLog, const std::string& text);
    void SendRequestForSettings();
    void SendDisableAccelMode(bool disable);
    void SendReconnectTunnel();
    void SendUpdaterDownloaded(const std::string& url, const std::string& path);
    void SendDisableService(bool disable, const std::string& reason);
    void SendDisableZTNA(bool disable);
    // Asks the agent for its providers' states ("status") or their stop ("stop"), command 2020. done
    // runs once, on the command thread (or at once on the caller's when the command cannot be handed
    // over): answered false without a reply; otherwise the reply's code and, for "status" with code
    // 0, the packet tunnel's and the proxy's states.
    using ProviderReply = std::function<void(bool answered, unsigned short code, int32_t tunnel, int32_t proxy)>;
    void SendProviderControl(const std::string& action, ProviderReply done);

    bool IsConnected() const { return m_connected.load(); }
    const std::string& UserName() const { return m_userName; }
    // True on the connector's own command thread (where it must never be destroyed).
    bool IsCommandThread() const { return std::this_thread::get_id() == m_commandThreadId.load(); }

    // Counters for tests and diagnostics: completed connection set-ups, and request sockets made anew
    // after a missed reply.
    uint64_t ConnectionCount() const { return m_connections.load(); }
    uint64_t RequestResetCount() const { return m_requestResets.load(); }

private:
    void SendLocalCommand(zmqcpp::Message& message, boost::system::error_code& error, uint64_t sequence = 0);
    void SendCommand(int32_t id, std::initializer_list<std::string> arguments);
    void CommandThread();
    void ConnectToRemoteService();
    bool SendRemoteCommand(zmqcpp::Message& message, boost::system::error_code& error);
    void ReportRefusal(int32_t command, const std::string& firstArgument, zmqcpp::Message& reply);
    bool SendMsg(zmqcpp::Message& message, boost::system::error_code& error);
    bool RecvMsg(zmqcpp::Message& message, boost::system::error_code& error);
    bool Exchange(bool send, zmqcpp::Message& message, boost::system::error_code& error);
    bool WaitForReply(int& failure);
    bool MakeRequestSocket();
    void ResetRequestSocket();
    void WatchSubscribeSocket();
    void CloseSubscribeSocket();
    bool AgentReplaced();
    void ConnectionLost(const boost::system::error_code& error);
    static void MonitorHandler(void* context, void* socket);
    void PublishMessageAvailable(void* socket);
    void Dispatch(int32_t type, zmqcpp::Message& message);
    static void PipeHandler(void* context, void* socket);
    static void PublishHandler(void* context, void* socket);

    // The connection file as it was when the connection was made (its absence too).
    struct FileIdentity {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        int64_t modifiedNs = 0;
        bool operator==(const FileIdentity&) const = default;
    };
    static FileIdentity IdentityOf(const std::string& path);

    std::atomic<bool> m_connected{false};
    std::string m_userName;
    std::string m_machineDomain;
    NotificationClientOptions m_options;
    notifier::EndpointTrust m_trust;
    zmqcpp::Context m_context;
    zmqcpp::Socket m_subscribeSocket;
    // Tells the command thread when the subscribe socket loses its peer (ZeroMQ's socket monitor).
    zmqcpp::Socket m_subscribeMonitor;
    uint64_t m_monitors = 0;
    bool m_publisherGone = false;
    FileIdentity m_connectionFile;
    zmqcpp::Socket m_requestSocket;
    std::string m_requestEndpoint;
    notifier::Poller m_pollSet;
    std::string m_endpointOverride;
    std::string m_publishEndpoint;
    std::thread m_commandThread;
    std::atomic<std::thread::id> m_commandThreadId{};
    std::shared_mutex m_pipeLock;
    std::unique_ptr<zmqcpp::Socket> m_pipeSocket;
    std::atomic<bool> m_running{false};
    // Commands waiting for their reply's content, by sequence; called with null when none came.
    std::mutex m_replyMutex;
    std::map<uint64_t, std::function<void(zmqcpp::Message*, unsigned short code)>> m_replyHandlers;
    NotificationClientDelegate* m_delegate;
    std::atomic<uint64_t> m_connections{0};
    std::atomic<uint64_t> m_requestResets{0};
};

// Drops a reference to a connector. On the connector's own command thread (a delegate call holding a
// reference) the reference is dropped on a thread of its own instead, so that the destructor never
// has to join the thread it runs on.
void ReleaseConnector(std::shared_ptr<NotificationClientConnector> connector);
// Returns once every reference handed over by ReleaseConnector has been dropped.
void WaitForReleasedConnectors();

}  // namespace veyra
