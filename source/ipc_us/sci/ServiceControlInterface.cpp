#include "ipc_us/sci/ServiceControlInterface.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ipc_us/sci/SciSupport.h"
#include "ipc_us/zmqcpp/ZmqErrorCategory.h"
#include "logging/TraceLog.h"
#include "paths/PathResolver.h"
#include "util/sysinfo_us/SystemInfo.h"
#include "util/threading_us/ThreadGroup.h"

namespace veyra {

using logging::eLogError;
using logging::eLogInfo;

namespace sci {

// Commands 0 (a line for the trace log) and 1 (the sender's publish endpoint).
class TraceMessageCommand final : public CommandDelegate {
public:
    explicit TraceMessageCommand(ServiceControlInterface* owner) : m_owner(owner) {}

    void HandleCommand(int32_t id, zmqcpp::Message& request, unsigned short& code, ErrorType& type,
                       zmqcpp::Message& response) override {
        code = kReplyOk;
        type = eSystemError;
        if (id == ePublishConnInfo) {
            zmqcpp::PeerCredentials peer;
            if (!request.GetPeerCredentials(peer)) {
                code = kReplyInvalid;
                return;
            }
            const std::string endpoint = m_owner->PublishEndpointFor(peer.uid);
            if (endpoint.empty()) {
                code = kReplyNoResources;
                return;
            }
            response.Add(endpoint);
            return;
        }
        AddMessageToTraceLog(request, code);
    }

private:
    static void AddMessageToTraceLog(zmqcpp::Message& request, unsigned short& code) {
        try {
            const int level = request.Get<uint8_t>();
            const std::string text = request.GetString();
            VEYRA_TRACE(eLogInfo, "SCI Message(%d): %s", level, sci::EscapeLine(text).c_str());
        } catch (const std::runtime_error& error) {
            VEYRA_TRACE(eLogError, "Unable to extract message from TraceMessageCommand: %s", error.what());
            code = kReplyInvalid;
        }
    }

    ServiceControlInterface* m_owner;
};

}  // namespace sci

namespace {

bool IsRetryable(int error) { return error == EINTR || error == EAGAIN; }

}  // namespace

ServiceControlInterface::ServiceControlInterface() : ServiceControlInterface(ServiceControlOptions{}) {}

ServiceControlInterface::ServiceControlInterface(ServiceControlOptions options)
    : WorkQueue("ServiceControlInterface", std::chrono::seconds(1)), m_options(std::move(options)) {
    try {
        m_context = std::make_shared<zmqcpp::Context>(1, true);
    } catch (const std::exception& error) {
        VEYRA_TRACE(eLogError, "Unable to create SCI context: %s", error.what());
        return;
    }
    if (!m_context->Handle()) {
        m_context.reset();
        VEYRA_TRACE(eLogError, "Unable to create SCI context, possibly an invalid number of IO threads");
        return;
    }
    std::unique_lock lock(m_connectionLock);
    StartConnection();
}

ServiceControlInterface::~ServiceControlInterface() {
    StopConnection();
    Stop();
    CloseSockets();
    m_context.reset();
}

bool ServiceControlInterface::RegisterCommand(int32_t id, std::shared_ptr<sci::CommandDelegate> handler) {
    std::lock_guard lock(m_commandLock);
    return m_commands.emplace(id, std::move(handler)).second;
}

bool ServiceControlInterface::IsConnected() const { return m_running.load() && m_context && m_context->Handle(); }

std::string ServiceControlInterface::ReplyEndpoint() const { return m_replyEndpoint; }

void ServiceControlInterface::CloseSockets() {
    {
        std::lock_guard lock(m_publishLock);
        m_publishers.clear();
    }
    m_replySocket.Close();
    m_peers.reset();
}

std::size_t ServiceControlInterface::ConnectionsOf(uid_t uid) { return m_peers ? m_peers->ConnectionsOf(uid) : 0; }

bool ServiceControlInterface::ConstructSocket(zmqcpp::Socket& socket, int type, const std::string& path,
                                              std::string& endpoint, const char* name) {
    try {
        socket = zmqcpp::Socket(m_context->Handle(), type);
        if (!socket.IsOpen()) {
            VEYRA_TRACE(eLogError, "Unable to create SCI %s socket, error = %s", name,
                        zmq::LastError().message().c_str());
            return false;
        }
        socket.SetOption<int>(ZMQ_LINGER, 0);
        socket.SetOption<int>(ZMQ_SNDTIMEO, sci::kSocketTimeoutMs);
        socket.SetOption<int>(ZMQ_RCVTIMEO, sci::kSocketTimeoutMs);
        socket.SetOption<int64_t>(ZMQ_MAXMSGSIZE, sci::kMaxRequestPartSize);
        // Each peer's queue of inbound parts: at most this many parts of kMaxRequestPartSize bytes.
        socket.SetOption<int>(ZMQ_RCVHWM, sci::kMaxQueuedPartsPerPeer);
        socket.SetOption<int>(ZMQ_SNDHWM, sci::kMaxQueuedNotificationsPerSubscriber);
        const std::string bindTo = "ipc://" + path;
        if (zmq_bind(socket.Handle(), bindTo.c_str()) != 0) {
            VEYRA_TRACE(eLogError, "Unable to bind SCI %s socket, error = %s", name,
                        zmq::LastError().message().c_str());
            socket.Close();
            return false;
        }
        if (!socket.GetOption(ZMQ_LAST_ENDPOINT, endpoint)) {
            VEYRA_TRACE(eLogError, "Unable to acquire %s ephemeral port, error = %s", name,
                        zmq::LastError().message().c_str());
            socket.Close();
            return false;
        }
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) {
            VEYRA_TRACE(eLogError, "SockFile %s does not exist.", path.c_str());
            socket.Close();
            return false;
        }
        return true;
    } catch (const std::exception& error) {
        VEYRA_TRACE(eLogError, "Exception while opening zmq socket: %s", error.what());
    } catch (...) {
        VEYRA_TRACE(eLogError, "Exception while opening zmq socket");
    }
    socket.Close();
    return false;
}

void ServiceControlInterface::StartConnection() {
    if (!m_context || !m_context->Handle()) {
        VEYRA_TRACE(eLogError, "m_pZmqCtx shouldn't be null");
        return;
    }
    bool made = false;
    try {
        m_directory =
            m_options.directory.empty() ? platform::ResolveSystemPath(kServiceRunDirectory) : m_options.directory;
        m_connectionFilePath = m_directory + "/" + kConnectionFileName;
        // The agent's own directory: its owner, not writable by others, never through a link.
        if (!sci::EnsureDirectory(m_directory, ::geteuid(), ::getegid(), 0755, true) ||
            !sci::EnsureDirectory(m_directory + "/users", ::geteuid(), ::getegid(), 0755, false)) {
            VEYRA_TRACE(eLogError, "Unable to prepare the SCI directory %s", m_directory.c_str());
        } else {
            const std::string replyPath = m_directory + "/.scisub";
            m_peers = std::make_unique<sci::PeerConnections>(m_context->Handle(), m_options.maxConnectionsPerUser);
            made = ConstructSocket(m_replySocket, ZMQ_REP, replyPath, m_replyEndpoint, "REPLY") &&
                   m_peers->Watch(m_replySocket.Handle());
            // Every local user's status application connects to the reply socket; who sent a request
            // is told by the kernel.
            if (made && ::chmod(replyPath.c_str(), 0666) != 0) made = false;
            if (made) VEYRA_TRACE(eLogInfo, "Reply conn info: %s", m_replyEndpoint.c_str());
        }
    } catch (const std::exception& error) {
        VEYRA_TRACE(eLogError, "Unable to start SCI connection: %s", error.what());
        made = false;
    }
    if (!made) {
        CloseSockets();
        m_context->Terminate();
        return;
    }
    SaveConnectionInfoToFile();
    auto command = std::make_shared<sci::TraceMessageCommand>(this);
    if (!RegisterCommand(sci::eTraceMessage, command))
        VEYRA_TRACE(eLogError, "Unable to register trace message command");
    if (!RegisterCommand(sci::ePublishConnInfo, command))
        VEYRA_TRACE(eLogError, "Unable to register publish connection info command");
    Start();
    if (GetQueueSize() > 0) Trigger();
    m_running = true;
    m_loopThread = std::thread([this] { RunLoop(); });
    util::LogThread(m_loopThread, "ServiceControlInterface");
}

void ServiceControlInterface::StopConnection() {
    m_running = false;
    if (m_loopThread.joinable()) {
        if (m_loopThread.get_id() == std::this_thread::get_id())
            m_loopThread.detach();
        else
            m_loopThread.join();
    }
    Stop();
    if (!m_connectionFilePath.empty()) {
        std::error_code error;
        std::filesystem::remove(m_connectionFilePath, error);
        if (error) VEYRA_TRACE(eLogError, "Unable to remove conn info file");
    }
}

void ServiceControlInterface::SaveConnectionInfoToFile() {
    const int fd = ::open(m_connectionFilePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        VEYRA_TRACE(eLogError, "Unable to open SCI conn info file, message clients will not be able to connect");
        return;
    }
    const bool written =
        ::write(fd, m_replyEndpoint.data(), m_replyEndpoint.size()) == static_cast<ssize_t>(m_replyEndpoint.size());
    ::fchmod(fd, 0644);
    ::close(fd);
    if (!written) VEYRA_TRACE(eLogError, "Unable to write SCI conn info file");
}

bool ServiceControlInterface::MakeUserPublisher(uid_t uid, UserPublisher& publisher) {
    gid_t gid = static_cast<gid_t>(-1);
    std::string name;
    if (sci::LookUpUser(uid, name, gid)) publisher.key = util::ToLowerCase(name);
    const std::string directory = m_directory + "/users/" + std::to_string(uid);
    // Only the user (and root) can enter the directory, so no one else can connect to its socket.
    if (!sci::EnsureDirectory(directory, uid, gid == static_cast<gid_t>(-1) ? 0 : gid, 0700, false)) {
        VEYRA_TRACE(eLogError, "Unable to prepare the SCI directory %s", directory.c_str());
        return false;
    }
    const std::string path = directory + "/.scipub";
    if (!ConstructSocket(publisher.socket, ZMQ_PUB, path, publisher.endpoint, "PUBLISH")) return false;
    if (!m_peers || !m_peers->Watch(publisher.socket.Handle())) {
        publisher.socket.Close();
        return false;
    }
    // The socket file is the user's (never following a link the user may have put in its place).
    if (::lchown(path.c_str(), uid, static_cast<gid_t>(-1)) != 0) {
        publisher.socket.Close();
        return false;
    }
    VEYRA_TRACE(eLogInfo, "Publish conn info: %s", publisher.endpoint.c_str());
    return true;
}

std::string ServiceControlInterface::PublishEndpointFor(uid_t uid) {
    std::lock_guard lock(m_publishLock);
    if (const auto found = m_publishers.find(uid); found != m_publishers.end()) return found->second.endpoint;
    if (!m_context || !m_context->Handle()) return std::string();
    if (m_publishers.size() >= m_options.maxUserPublishers) {
        VEYRA_TRACE(eLogError, "Unable to make a publish socket for user %u: %zu users have one",
                    static_cast<unsigned>(uid), m_publishers.size());
        return std::string();
    }
    UserPublisher publisher;
    if (!MakeUserPublisher(uid, publisher)) return std::string();
    const std::string endpoint = publisher.endpoint;
    m_publishers.emplace(uid, std::move(publisher));
    return endpoint;
}

void ServiceControlInterface::RunLoop() {
    VEYRA_TRACE(eLogInfo, "Starting SCI loop");
    std::vector<zmq_pollitem_t> items;
    while (m_running.load()) {
        // The reply socket and the connection monitors; the wait is bounded so that a stop is seen.
        items.assign(1, zmq_pollitem_t{m_replySocket.Handle(), 0, ZMQ_POLLIN, 0});
        m_peers->AddPollItems(items);
        if (zmq_poll(items.data(), static_cast<int>(items.size()), sci::kSocketTimeoutMs) < 0) {
            if (IsRetryable(zmq_errno())) continue;
            VEYRA_TRACE(eLogError, "Unable retrieve (REQ) message, error = %s", zmq::LastError().message().c_str());
            return;
        }
        m_peers->HandleEvents();
        if (!(items[0].revents & ZMQ_POLLIN)) continue;
        zmqcpp::Message request;
        if (!m_replySocket.Receive(request, false, sci::kMaxRequestSize)) {
            const int error = zmq_errno();
            if (IsRetryable(error)) continue;
            VEYRA_TRACE(eLogError, "Unable retrieve (REQ) message, error = %s",
                        zmq::MakeErrorCode(error).message().c_str());
            return;
        }
        HandleMessage(request);
    }
    VEYRA_TRACE(eLogInfo, "Exiting SCI loop");
}

namespace {

zmqcpp::Message Reply(unsigned short code, sci::ErrorType type, zmqcpp::Message* results = nullptr) {
    zmqcpp::Message reply;
    reply.Add<uint16_t>(code).Add<uint16_t>(static_cast<uint16_t>(type));
    if (results) {
        for (std::size_t i = 0, count = results->PartCount(); i < count; ++i) reply.AddPart(results->NextPart(), false);
    }
    return reply;
}

}  // namespace

void ServiceControlInterface::HandleMessage(zmqcpp::Message& request) {
    zmqcpp::Message reply = AnswerRequest(request);
    if (!m_replySocket.Send(reply, false))
        VEYRA_TRACE(eLogError, "Unable send (REP) message, error = %s", zmq::LastError().message().c_str());
}

zmqcpp::Message ServiceControlInterface::AnswerRequest(zmqcpp::Message& request) {
    // Every request is answered, whatever it holds: a reply socket takes no further request until it
    // has replied.
    const std::size_t total = request.TotalSize();
    if (total <= 3) {
        VEYRA_TRACE(eLogError, "Received a message that was too small, responding with EINVAL");
        return Reply(sci::kReplyInvalid, sci::eSystemError);
    }
    if (total > sci::kMaxRequestSize) {
        VEYRA_TRACE(eLogError, "Received a message that was too big, responding with EFBIG");
        return Reply(sci::kReplyTooBig, sci::eSystemError);
    }
    unsigned short code = sci::kReplyOk;
    sci::ErrorType type = sci::eSystemError;
    zmqcpp::Message response;
    try {
        const int32_t id = request.Get<int32_t>();
        std::shared_ptr<sci::CommandDelegate> handler;
        {
            std::lock_guard lock(m_commandLock);
            if (const auto found = m_commands.find(id); found != m_commands.end()) handler = found->second;
        }
        if (!handler) {
            VEYRA_TRACE(eLogError, "The command %d is not registered", id);
            return Reply(sci::kReplyUnknownCommand, sci::eSystemError);
        }
        handler->HandleCommand(id, request, code, type, response);
    } catch (const std::exception& error) {
        VEYRA_TRACE(eLogError, "Received invalid zmq message: %s", error.what());
        return Reply(sci::kReplyInvalid, sci::eSystemError);
    } catch (...) {
        VEYRA_TRACE(eLogError, "Received invalid zmq message");
        return Reply(sci::kReplyInvalid, sci::eSystemError);
    }
    return Reply(code, type, &response);
}

void ServiceControlInterface::PublishDataToSubscribers(const zmqcpp::Message& message) {
    {
        std::unique_lock lock(m_connectionLock);
        if (!m_context || !m_context->Handle()) {
            if (m_context) StopConnection();
            try {
                auto context = std::make_shared<zmqcpp::Context>(1, true);
                if (!context->Handle()) throw std::runtime_error("no context");
                m_context = std::move(context);
            } catch (const std::exception&) {
                m_context.reset();
                VEYRA_TRACE(eLogError, "Unable to create SCI context");
                return;
            }
            StartConnection();
        }
    }
    if (GetQueueSize() >= m_options.maxQueuedNotifications) {
        VEYRA_TRACE(eLogError, "Unable to queue (PUB) message: %zu messages are waiting", GetQueueSize());
        return;
    }
    Enqueue(zmqcpp::Message(message));
}

bool ServiceControlInterface::ProcessItem(const zmqcpp::Message& item) {
    zmqcpp::Message message(item);
    std::string key;
    try {
        key = message.GetString();
        for (std::size_t i = 1, count = message.PartCount(); i < count; ++i) {
            if (message.GetRaw().second > static_cast<std::size_t>(sci::kMaxNotificationPartSize))
                throw std::length_error("a part is larger than subscribers accept");
        }
    } catch (const std::exception& error) {
        VEYRA_TRACE(eLogError, "Unable send (PUB) message: %s", error.what());
        return true;
    }
    std::lock_guard lock(m_publishLock);
    for (auto& [uid, publisher] : m_publishers) {
        if (uid != 0 && key != "ALL" && (publisher.key.empty() || key != publisher.key)) continue;
        for (int attempt = 0;;) {
            zmqcpp::Message copy(message);
            if (publisher.socket.Send(copy, true)) break;
            const int error = zmq_errno();
            if (error == EINTR) continue;
            if (error == EAGAIN) {
                if (++attempt < 3) continue;
                VEYRA_TRACE(eLogError, "Unable to send (PUB) message, 0MQ too busy");
                break;
            }
            VEYRA_TRACE(eLogError, "Unable send (PUB) message error (%d): %s", error,
                        zmq::MakeErrorCode(error).message().c_str());
            break;
        }
    }
    return true;
}

}  // namespace veyra
