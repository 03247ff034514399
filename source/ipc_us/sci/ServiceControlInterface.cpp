/*
 * Runs the agent's local service-control endpoint over 0MQ on Unix sockets: it answers command
 * requests and publishes notifications to subscribers. A start prepares the directories, the relay
 * and the reply server, writes the connection file, then starts the work queue and one loop
 * thread. That thread drives the reply server and the relay; a request passes through
 * AnswerServerRequest and AnswerRequest to the handler registered for its id. Notifications take
 * the other path: PublishDataToSubscribers queues them and ProcessItem sends them to the publish
 * sockets, of which a uid has one at most. The map of those sockets is shared by both paths under
 * m_publishLock, and a stop must join the loop before the sockets close and the context ends.
 */
#include "ipc_us/sci/ServiceControlInterface.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ipc_us/sci/SciSupport.h"
#include "ipc_us/zmqcpp/ZmqErrorCategory.h"
#include "logging/TraceLog.h"
#include "paths/PathResolver.h"
#include "util/consoleuser_us/ConsoleUserInfo.h"
#include "util/sysinfo_us/SystemInfo.h"
#include "util/threading_us/HandedOverThreads.h"
#include "util/threading_us/ThreadGroup.h"

namespace veyra {

using logging::eLogError;
using logging::eLogInfo;

namespace sci {

// Commands 0 (a line for the trace log) and 1 (the sender's publish endpoint).
class TraceMessageCommand final : public CommandDelegate {
public:
    explicit TraceMessageCommand(ServiceControlInterface* owner) : m_owner(owner) {}

    // Id 1 asks for the sender's publish endpoint; any other id this handler is registered for is
    // taken as a trace line. The endpoint is chosen by the uid in the peer credentials and never
    // by anything in the message, so a client cannot ask for another user's socket. A request
    // without credentials gets kReplyInvalid.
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
            // This may create the user's sockets, so the first request of a user does more work
            // than later ones. An empty string means that no place was free or the sockets could
            // not be made.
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
    // The order of reading is the message format: a one-byte level, then the text. A runtime_error
    // from either read becomes kReplyInvalid here; any other exception passes up to AnswerRequest,
    // which gives the same code.
    static void AddMessageToTraceLog(zmqcpp::Message& request, unsigned short& code) {
        try {
            const int level = request.Get<uint8_t>();
            const std::string text = request.GetString();
            // The text comes from a client, so it is escaped to keep it on one trace line: an a, a
            // line break and a b are logged as a\nb with a visible backslash, and cannot pass for
            // a second entry.
            VEYRA_TRACE(eLogInfo, "SCI Message(%d): %s", level, sci::EscapeLine(text).c_str());
        } catch (const std::runtime_error& error) {
            VEYRA_TRACE(eLogError, "Unable to extract message from TraceMessageCommand: %s", error.what());
            code = kReplyInvalid;
        }
    }

    // Not owned. The interface holds this command in its own map, so an owning pointer back would
    // make a cycle and neither would be destroyed.
    ServiceControlInterface* m_owner;
};

}  // namespace sci

ServiceControlInterface::ServiceControlInterface() : ServiceControlInterface(ServiceControlOptions{}) {}

// A failure to make the context does not throw: the object exists without a connection, and
// PublishDataToSubscribers tries again with a new context on its next call.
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
    // StartConnection does not take this lock itself; both of its callers hold it, so that two
    // starts cannot overlap.
    std::unique_lock lock(m_connectionLock);
    StartConnection();
}

// The order matters. The loop thread uses the reply server and the relay, so it is joined before
// they are destroyed, and ending a 0MQ context waits for its open sockets, so they are closed
// before the context is let go.
ServiceControlInterface::~ServiceControlInterface() {
    StopConnection();
    Stop();
    CloseSockets();
    m_context.reset();
}

// The first handler registered for an id stays: a second one for the same id is not stored and the
// call returns false.
bool ServiceControlInterface::RegisterCommand(int32_t id, std::shared_ptr<sci::CommandDelegate> handler) {
    std::lock_guard lock(m_commandLock);
    return m_commands.emplace(id, std::move(handler)).second;
}

bool ServiceControlInterface::IsConnected() const { return m_running.load() && m_context && m_context->Handle(); }

std::string ServiceControlInterface::ReplyEndpoint() const { return m_replyEndpoint; }

// Must run with the loop thread ended or not yet started, since it destroys what the loop uses.
// The publishers go first because ClosePublisher still needs the relay, and the reply server goes
// before the relay whose descriptor it watches. The lock is released before RemoveUserDirectories,
// which takes it again.
void ServiceControlInterface::CloseSockets() {
    {
        std::lock_guard lock(m_publishLock);
        // A socket closed with its monitor still on can report one more connection event after the
        // context has begun to end, and that event is lost with its memory: the monitors stop first.
        for (auto& [uid, publisher] : m_publishers) ClosePublisher(uid, publisher);
        m_publishers.clear();
    }
    m_server.reset();
    m_relay.reset();
    // What was made for the users goes with the sockets.
    if (!m_directory.empty()) {
        RemoveUserDirectories();
        if (!sci::RemoveTree(m_directory, ".relay"))
            VEYRA_TRACE(eLogError, "Unable to remove the SCI directory %s/.relay", m_directory.c_str());
    }
}

std::size_t ServiceControlInterface::ConnectionsOf(uid_t uid) {
    return (m_server ? m_server->ConnectionsOf(uid) : 0) + (m_relay ? m_relay->ConnectionsOf(uid) : 0);
}

// Sets up one socket in two stages: the library listens on the inner file, and the relay listens
// on the path the user sees and is told which inner file belongs to it. The caller gets the outer
// path as endpoint, never the inner one. On failure the socket is closed and the inner file
// removed.
bool ServiceControlInterface::ConstructSocket(zmqcpp::Socket& socket, int type, const std::string& path,
                                              const std::string& inner, std::string& endpoint, const char* name,
                                              uid_t owner) {
    try {
        socket = zmqcpp::Socket(m_context->Handle(), type);
        if (!socket.IsOpen()) {
            VEYRA_TRACE(eLogError, "Unable to create SCI %s socket, error = %s", name,
                        zmq::LastError().message().c_str());
            return false;
        }
        // With no linger, closing drops what is still unsent; otherwise ending the context could
        // wait for a subscriber that no longer reads. The options are set before the bind because
        // 0MQ applies most of them only to later binds.
        socket.SetOption<int>(ZMQ_LINGER, 0);
        socket.SetOption<int>(ZMQ_SNDTIMEO, sci::kSocketTimeoutMs);
        socket.SetOption<int>(ZMQ_RCVTIMEO, sci::kSocketTimeoutMs);
        socket.SetOption<int64_t>(ZMQ_MAXMSGSIZE, sci::kMaxRequestPartSize);
        // What a subscriber sends a publish socket is its subscriptions: at most this many queued,
        // each of at most kMaxRequestPartSize bytes.
        socket.SetOption<int>(ZMQ_RCVHWM, sci::kMaxQueuedPartsPerPeer);
        socket.SetOption<int>(ZMQ_SNDHWM, sci::kMaxQueuedNotificationsPerSubscriber);
        // A peer gets 1000 ms * 5 = 5000 ms to finish the 0MQ handshake before its connection is
        // dropped.
        socket.SetOption<int>(ZMQ_HANDSHAKE_IVL, sci::kSocketTimeoutMs * 5);
        // The library listens where only the agent can connect (its socket file is the agent's to make
        // and remove); the users connect to the relay's listener, which takes them one by one.
        const int listening = sci::ListenOnSocketFile(inner, 0600, SOMAXCONN, false, nullptr);
        if (listening < 0) {
            VEYRA_TRACE(eLogError, "Unable to bind SCI %s socket, error = %s", name, std::strerror(errno));
            socket.Close();
            return false;
        }
        // Hands the library a socket that already listens, so the file's mode was set by
        // ListenOnSocketFile. The bind still needs the matching address. Until the bind succeeds
        // the descriptor belongs to this function, which is why the failure branch below closes
        // it; afterwards closing the socket does.
        socket.SetOption<int>(ZMQ_USE_FD, listening);
        const std::string bindTo = "ipc://" + inner;
        if (zmq_bind(socket.Handle(), bindTo.c_str()) != 0) {
            VEYRA_TRACE(eLogError, "Unable to bind SCI %s socket, error = %s", name,
                        zmq::LastError().message().c_str());
            ::close(listening);
            sci::RemoveSocketFile(inner);
            socket.Close();
            return false;
        }
        if (!m_relay || !m_relay->Listen(path, owner, inner)) {
            VEYRA_TRACE(eLogError, "Unable to bind SCI %s socket, error = %s", name, std::strerror(errno));
            socket.Close();
            sci::RemoveSocketFile(inner);
            return false;
        }
        endpoint = "ipc://" + path;
        return true;
    } catch (const std::exception& error) {
        VEYRA_TRACE(eLogError, "Exception while opening zmq socket: %s", error.what());
    } catch (...) {
        VEYRA_TRACE(eLogError, "Exception while opening zmq socket");
    }
    socket.Close();
    sci::RemoveSocketFile(inner);
    return false;
}

// Called with m_connectionLock held and a usable context. The steps build on each other:
// directories, descriptor reserve, relay, reply server, connection file, root's sockets, commands,
// and last the threads. A failure up to the reply server undoes everything and ends the context;
// later failures are only logged.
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
            // What the last run left for the users names sockets that no longer listen.
            RemoveUserDirectories();
            // Made a second time because RemoveUserDirectories also removes the users directory
            // itself when no publisher is left.
            if (!sci::EnsureDirectory(m_directory + "/users", ::geteuid(), ::getegid(), 0755, false))
                throw std::runtime_error("the users' directory cannot be made");
            // Where the library's publish sockets listen: the agent's alone.
            if (!sci::RemoveTree(m_directory, ".relay") ||
                !sci::EnsureDirectory(m_directory + "/.relay", ::geteuid(), ::getegid(), 0700, false))
                throw std::runtime_error("the relay's directory cannot be made");
            // What the publish and the reply endpoints' connections take together leaves the
            // descriptors of the agent's own work alone.
            m_reserve = std::make_shared<sci::DescriptorReserve>();
            sci::PublishRelayOptions relay;
            relay.maxConnectionsPerUser = m_options.maxConnectionsPerUser;
            relay.greetingDeadline = m_options.greetingDeadline;
            relay.reserve = m_reserve;
            // The relay must exist before ConstructReplyServer, which gives its descriptor to the
            // reply server to watch, and before any publish socket, which is reached through it.
            m_relay = std::make_unique<sci::PublishRelay>(relay);
            if (m_relay->Descriptor() < 0) throw std::runtime_error("the publish relay cannot wait");
            made = ConstructReplyServer(replyPath);
            if (made) VEYRA_TRACE(eLogInfo, "Reply conn info: %s", m_replyEndpoint.c_str());
        }
    } catch (const std::exception& error) {
        VEYRA_TRACE(eLogError, "Unable to start SCI connection: %s", error.what());
        made = false;
    }
    if (!made) {
        // Sockets first: terminating a 0MQ context blocks while one of its sockets is open.
        CloseSockets();
        m_context->Terminate();
        return;
    }
    // Written only now that the reply socket listens, so a client that reads the file finds
    // something to connect to.
    SaveConnectionInfoToFile();
    // Root's own endpoints from the start (the agent's own tools and a root client).
    if (PublishEndpointFor(0).empty()) VEYRA_TRACE(eLogError, "Unable to make root's SCI sockets");
    auto command = std::make_shared<sci::TraceMessageCommand>(this);
    if (!RegisterCommand(sci::eTraceMessage, command))
        VEYRA_TRACE(eLogError, "Unable to register trace message command");
    if (!RegisterCommand(sci::ePublishConnInfo, command))
        VEYRA_TRACE(eLogError, "Unable to register publish connection info command");
    Start();
    // Notifications may have been queued while no connection could be started, because
    // PublishDataToSubscribers queues its message even after a failed start. This sets the queue
    // going for them.
    if (GetQueueSize() > 0) Trigger();
    // Set before the thread starts, because RunLoop tests it first and would otherwise leave at
    // once.
    m_running = true;
    m_loopThread = std::thread([this] { RunLoop(); });
    util::LogThread(m_loopThread, "ServiceControlInterface");
}

// The flag is cleared before the wake, so the woken loop sees it; without the wake the loop could
// sit in its wait for up to a second. The connection files are removed here, but the sockets stay
// open until CloseSockets.
void ServiceControlInterface::StopConnection() {
    m_running = false;
    if (m_server) m_server->Wake();
    util::JoinOrHandOver(m_loopThread);  // on itself: joined later, at the latest at exit
    Stop();
    if (!m_connectionFilePath.empty()) {
        std::error_code error;
        std::filesystem::remove(m_connectionFilePath, error);
        if (error) VEYRA_TRACE(eLogError, "Unable to remove conn info file");
        RemoveUserConnectionFiles();
    }
}

void ServiceControlInterface::RemoveUserDirectories() {
    // Removed without following links: a directory of an earlier version may have been the user's.
    const std::string users = m_directory + "/users";
    std::error_code error;
    std::vector<std::string> names;
    // The names are collected first and removed afterwards, because whether a directory iterator
    // sees changes made during the walk is unspecified.
    for (const auto& entry : std::filesystem::directory_iterator(users, error))
        names.push_back(entry.path().filename().string());
    for (const auto& name : names) {
        std::lock_guard lock(m_publishLock);
        uid_t uid = 0;
        // Only a name that is a number to its last character can match a running user: 501 is
        // looked up as uid 501, while 501x or a number too large for a uid counts as a leftover
        // and is removed.
        const auto [end, failed] = std::from_chars(name.data(), name.data() + name.size(), uid);
        // A user whose sockets still run keeps them (a stop has closed all of them first).
        if (failed == std::errc() && end == name.data() + name.size() && m_publishers.count(uid)) continue;
        if (!sci::RemoveTree(users, name))
            VEYRA_TRACE(eLogError, "Unable to remove the SCI directory %s/%s", users.c_str(), name.c_str());
    }
    std::lock_guard lock(m_publishLock);
    // rmdir fails on a directory that still has entries, so one that could not be emptied above
    // stays.
    if (m_publishers.empty()) ::rmdir(users.c_str());
}

// Takes away just the connection files, so that new clients are no longer sent here; the socket
// files stay for CloseSockets. Each directory is opened relative to the users descriptor and
// without following a link, so an entry that is a link or a plain file is skipped.
void ServiceControlInterface::RemoveUserConnectionFiles() {
    // Removed without following links (a directory of an earlier version may be the user's).
    const std::string users = m_directory + "/users";
    const int usersFd = ::open(users.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (usersFd < 0) return;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(users, error)) {
        const std::string name = entry.path().filename().string();
        const int userFd = ::openat(usersFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (userFd < 0) continue;
        ::unlinkat(userFd, kConnectionFileName, 0);
        ::close(userFd);
    }
    ::close(usersFd);
}

void ServiceControlInterface::SaveConnectionInfoToFile() {
    // O_TRUNC discards a longer endpoint left from before, and O_NOFOLLOW makes the open fail when
    // the name is a link. The mode is set again after the write because the umask narrows the one
    // given here, and an existing file would keep its own.
    const int fd = ::open(m_connectionFilePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        VEYRA_TRACE(eLogError, "Unable to open SCI conn info file, message clients will not be able to connect");
        return;
    }
    // A short write counts as a failure too, as part of an endpoint is of no use to a client.
    const bool written =
        ::write(fd, m_replyEndpoint.data(), m_replyEndpoint.size()) == static_cast<ssize_t>(m_replyEndpoint.size());
    ::fchmod(fd, 0644);
    ::close(fd);
    if (!written) VEYRA_TRACE(eLogError, "Unable to write SCI conn info file");
}

// Fills in the publisher but does not put it into the map; PublishEndpointFor does that, and holds
// m_publishLock meanwhile. A uid without an entry in the user database keeps an empty key, so
// ProcessItem sends it only what is addressed to ALL, unless it is root.
bool ServiceControlInterface::MakeUserPublisher(uid_t uid, UserPublisher& publisher) {
    gid_t gid = static_cast<gid_t>(-1);
    std::string name;
    if (sci::LookUpUser(uid, name, gid)) publisher.key = util::ToLowerCase(name);
    const std::string users = m_directory + "/users";
    const std::string directory = users + "/" + std::to_string(uid);
    // The directory is the agent's, made anew (whatever an earlier run left goes first): the user can
    // neither write into it nor put anything under the names of their sockets. Only the socket files
    // are the user's, so that no one else (root aside) can connect to them.
    if (!sci::RemoveTree(users, std::to_string(uid)) ||
        !sci::EnsureDirectory(directory, ::geteuid(), ::getegid(), 0755, false)) {
        VEYRA_TRACE(eLogError, "Unable to prepare the SCI directory %s", directory.c_str());
        return false;
    }
    publisher.directory = directory;
    const std::string path = directory + "/.scipub";
    static std::atomic<unsigned> s_made{0};
    // A name never used before: the library may still be closing a listener of an earlier socket.
    publisher.inner = m_directory + "/.relay/" + std::to_string(uid) + "-" + std::to_string(s_made++);
    // ConstructSocket has already cleaned up its socket and inner file when it fails, so only the
    // user's directory is left to remove.
    if (!ConstructSocket(publisher.socket, ZMQ_PUB, path, publisher.inner, publisher.endpoint, "PUBLISH", uid)) {
        sci::RemoveTree(users, std::to_string(uid));
        return false;
    }
    VEYRA_TRACE(eLogInfo, "Publish conn info: %s", publisher.endpoint.c_str());
    // The user's own reply endpoint and the connection file that names it. A user who cannot have
    // them still has the shared one.
    const std::string replyPath = directory + "/.scisub";
    if (!m_server || !m_server->Listen(replyPath, 0600, uid)) {
        VEYRA_TRACE(eLogError, "Unable to make the SCI reply socket of uid %u", static_cast<unsigned>(uid));
        return true;
    }
    if (!sci::WriteFileReplacing(directory, kConnectionFileName, "ipc://" + replyPath))
        VEYRA_TRACE(eLogError, "Unable to write the SCI conn info file of uid %u", static_cast<unsigned>(uid));
    return true;
}

// Closes and removes everything made for the user but leaves the map entry, which the caller must
// erase. Both are done under m_publishLock, so no one is given an endpoint that is going away.
void ServiceControlInterface::ReleaseUser(uid_t uid, UserPublisher& publisher, const char* why) {
    // The connection file first, so that no client is sent to sockets about to go.
    if (!publisher.directory.empty()) ::unlink((publisher.directory + "/" + kConnectionFileName).c_str());
    ClosePublisher(uid, publisher);
    if (!publisher.directory.empty()) {
        if (m_server) m_server->StopListening(publisher.directory + "/.scisub");
        if (!sci::RemoveTree(m_directory + "/users", std::to_string(uid)))
            VEYRA_TRACE(eLogError, "Unable to remove the SCI directory %s", publisher.directory.c_str());
    }
    VEYRA_TRACE(eLogInfo, "Released the SCI endpoints of uid %u: %s", static_cast<unsigned>(uid), why);
}

// The relay stops taking the user's connections before the socket behind it closes, so none is
// passed on to a listener that is gone. Clearing the inner name keeps a later call from removing
// the file again.
void ServiceControlInterface::ClosePublisher(uid_t uid, UserPublisher& publisher) {
    if (m_relay) m_relay->StopListening(uid);
    publisher.socket.Close();
    if (!publisher.inner.empty()) sci::RemoveSocketFile(publisher.inner);
    publisher.inner.clear();
}

// Needs m_publishLock held. With onlyOne it releases just the user idle longest, otherwise every
// user idle for idleFor or more. With idleFor at 60 s and two users idle for 70 s and 90 s, the
// first mode releases the one at 90 s, the second mode both. Returns whether a place was freed.
bool ServiceControlInterface::ReleaseIdleUsers(std::chrono::milliseconds idleFor, bool onlyOne) {
    const auto now = std::chrono::steady_clock::now();
    const auto subscribed = m_relay ? m_relay->ConnectionsByUser() : std::map<uid_t, std::size_t>{};
    auto idlest = m_publishers.end();
    bool released = false;
    for (auto it = m_publishers.begin(); it != m_publishers.end();) {
        auto& [uid, publisher] = *it;
        // Idle time is measured from the last pass that saw a connection, on the relay or on the
        // reply server, so a connected user's clock starts again each time.
        if (subscribed.count(uid) || (m_server && m_server->ConnectionsOf(uid) > 0)) publisher.lastActive = now;
        // Root is never idle and so keeps its endpoints through every sweep.
        const bool idle = uid != 0 && now - publisher.lastActive >= idleFor;
        if (idle && onlyOne) {
            if (idlest == m_publishers.end() || publisher.lastActive < idlest->second.lastActive) idlest = it;
        } else if (idle) {
            ReleaseUser(uid, publisher, "nothing of the user connected");
            it = m_publishers.erase(it);
            released = true;
            continue;
        }
        ++it;
    }
    if (idlest != m_publishers.end()) {
        ReleaseUser(idlest->first, idlest->second, "its place went to another user");
        m_publishers.erase(idlest);
        released = true;
    }
    return released;
}

// A check supplied in the options replaces the lookup entirely. Otherwise the console user's name
// is turned into a uid and kept for a second.
bool ServiceControlInterface::IsConsoleUser(uid_t uid) {
    if (m_options.isConsoleUser) return m_options.isConsoleUser(uid);
    // Read again at most once a second: this is asked for connections and users as they come.
    const auto now = std::chrono::steady_clock::now();
    if (m_consoleReadAt == std::chrono::steady_clock::time_point{} ||
        now - m_consoleReadAt >= std::chrono::seconds(1)) {
        // The time is noted and the old uid dropped before the lookup, so a failed one is also
        // kept for a second. During that time no uid counts as the console user's.
        m_consoleReadAt = now;
        m_consoleUid.reset();
        std::string name;
        if (!util::GetCurrentConsoleUserName(name)) {
            passwd entry{};
            passwd* found = nullptr;
            char buffer[4096];
            if (::getpwnam_r(name.c_str(), &entry, buffer, sizeof buffer, &found) == 0 && found)
                m_consoleUid = found->pw_uid;
        }
    }
    return m_consoleUid && *m_consoleUid == uid;
}

// Returns the user's endpoint, making the sockets on the first call, or an empty string when that
// is not possible. Asking also counts as activity, so a user who has just asked is not the next to
// be released for being idle.
std::string ServiceControlInterface::PublishEndpointFor(uid_t uid) {
    std::lock_guard lock(m_publishLock);
    const auto now = std::chrono::steady_clock::now();
    if (const auto found = m_publishers.find(uid); found != m_publishers.end()) {
        found->second.lastActive = now;
        return found->second.endpoint;
    }
    if (!m_context || !m_context->Handle()) return std::string();
    const std::size_t max = m_options.maxUserPublishers;
    if (uid == 0 || IsConsoleUser(uid)) {
        // Root and the console user always find a place: an idle user's, else the one who has been
        // seen connected longest ago gives theirs up.
        if (m_publishers.size() >= max && !ReleaseIdleUsers(m_options.reclaimIdleUserAfter, true)) {
            // No user was idle long enough, so one who may still be connected has to go. Root and
            // the present console user are passed over; if nobody else is in the map, nothing is
            // released and the new entry goes in beyond the maximum.
            auto oldest = m_publishers.end();
            for (auto it = m_publishers.begin(); it != m_publishers.end(); ++it) {
                if (it->first == 0 || IsConsoleUser(it->first)) continue;
                if (oldest == m_publishers.end() || it->second.lastActive < oldest->second.lastActive) oldest = it;
            }
            if (oldest != m_publishers.end()) {
                ReleaseUser(oldest->first, oldest->second, "its place went to the console user");
                m_publishers.erase(oldest);
            }
        }
    } else {
        // Other users leave two places: root's and the console user's.
        const auto others = [&] {
            return static_cast<std::size_t>(std::count_if(m_publishers.begin(), m_publishers.end(), [&](auto& entry) {
                return entry.first != 0 && !IsConsoleUser(entry.first);
            }));
        };
        // With a maximum of 8, other users may hold 6 places. With a maximum of 2 or less they get
        // none, and the test also keeps the unsigned subtraction from wrapping around.
        const std::size_t limit = max > 2 ? max - 2 : 0;
        if (others() >= limit) ReleaseIdleUsers(m_options.reclaimIdleUserAfter, true);
        // Counted again, because the call above may have freed a place.
        if (others() >= limit) {
            VEYRA_TRACE(eLogError, "Unable to make a publish socket for user %u: %zu users have one",
                        static_cast<unsigned>(uid), m_publishers.size());
            return std::string();
        }
    }
    UserPublisher publisher;
    if (!MakeUserPublisher(uid, publisher)) return std::string();
    publisher.lastActive = now;
    // Copied before the publisher is moved into the map, after which its own string can no longer
    // be relied on.
    const std::string endpoint = publisher.endpoint;
    m_publishers.emplace(uid, std::move(publisher));
    return endpoint;
}

// The server is kept in a local until it listens, so on failure m_server and m_replyEndpoint are
// left as they were. The relay must already exist.
bool ServiceControlInterface::ConstructReplyServer(const std::string& path) {
    sci::ReplyServerOptions options;
    options.limits.maxPart = static_cast<std::size_t>(sci::kMaxRequestPartSize);
    options.limits.maxRequest = sci::kMaxRequestSize;
    options.limits.maxDrained = 2 * sci::kMaxRequestSize;
    options.maxConnectionsPerUser = m_options.maxConnectionsPerUser;
    options.maxConnections = m_options.maxConnections;
    options.maxHeldPerUser = m_options.maxHeldPerUser;
    options.greetingDeadline = m_options.greetingDeadline;
    options.idleDeadline = m_options.idleDeadline;
    // Asked on the loop's thread, where the console user's uid is kept.
    options.privileged = [this](uid_t uid) { return IsConsoleUser(uid); };
    options.reserve = m_reserve;
    auto server = std::make_unique<sci::ReplyServer>(
        options, [this](sci::ZmtpRequest& request, const zmqcpp::PeerCredentials& peer) {
            return AnswerServerRequest(request, peer);
        });
    // Every local user's status application connects to the reply socket; who sent a request is
    // told by the kernel.
    if (!server->Listen(path, 0666)) {
        VEYRA_TRACE(eLogError, "Unable to bind SCI %s socket, error = %s", "REPLY", std::strerror(errno));
        return false;
    }
    // The loop wakes for the publish endpoints' connections too.
    server->WatchDescriptor(m_relay->Descriptor());
    m_replyEndpoint = "ipc://" + path;
    m_server = std::move(server);
    return true;
}

void ServiceControlInterface::RunLoop() {
    VEYRA_TRACE(eLogInfo, "Starting SCI loop");
    while (m_running.load()) {
        // The reply socket's connections and the publish sockets' events; the wait is bounded so that
        // a stop is seen.
        if (!m_server->RunOnce(sci::kSocketTimeoutMs)) {
            VEYRA_TRACE(eLogError, "Unable retrieve (REQ) message, error = %s", std::strerror(errno));
            return;
        }
        m_relay->RunOnce();
        // Users with nothing connected for a while give their places up.
        const auto now = std::chrono::steady_clock::now();
        // RunOnce may return far more often than once a second when there is traffic, so the sweep
        // is held to one a second.
        if (now - m_lastUserSweep >= std::chrono::seconds(1)) {
            m_lastUserSweep = now;
            std::lock_guard lock(m_publishLock);
            ReleaseIdleUsers(m_options.releaseIdleUserAfter, false);
        }
    }
    VEYRA_TRACE(eLogInfo, "Exiting SCI loop");
}

namespace {

// Builds the reply every client gets: the code, the error type, then the handler's results if
// there are any. A successful request for the publish endpoint is thus answered with three parts:
// 0, 0 and the endpoint.
zmqcpp::Message Reply(unsigned short code, sci::ErrorType type, zmqcpp::Message* results = nullptr) {
    zmqcpp::Message reply;
    reply.Add<uint16_t>(code).Add<uint16_t>(static_cast<uint16_t>(type));
    if (results) {
        for (std::size_t i = 0, count = results->PartCount(); i < count; ++i) reply.AddPart(results->NextPart(), false);
    }
    return reply;
}

}  // namespace

// Called by the reply server from within RunOnce, so it runs on the loop thread and a slow handler
// holds up the other clients. The credentials are attached to the message so that handlers can
// tell who is asking. For a request marked too big, the parts are not looked at.
std::vector<std::string> ServiceControlInterface::AnswerServerRequest(sci::ZmtpRequest& request,
                                                                      const zmqcpp::PeerCredentials& peer) {
    zmqcpp::Message reply;
    if (request.tooBig) {
        VEYRA_TRACE(eLogError, "Received a message that was too big, responding with EFBIG");
        reply = Reply(sci::kReplyTooBig, sci::eSystemError);
    } else {
        zmqcpp::Message message;
        for (const auto& part : request.parts) message.Add(std::string_view(part));
        message.SetPeerCredentials(peer);
        reply = AnswerRequest(message);
    }
    std::vector<std::string> parts;
    for (std::size_t i = 0, count = reply.PartCount(); i < count; ++i) parts.push_back(reply.GetString());
    return parts;
}

zmqcpp::Message ServiceControlInterface::AnswerRequest(zmqcpp::Message& request) {
    // Every request is answered, whatever it holds: the peer's request socket sends nothing more
    // until it has its reply.
    const std::size_t total = request.TotalSize();
    // The command id takes four bytes, so a request of three or fewer cannot hold one.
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
        // The handler is copied out under the lock and called without it. It may then register
        // commands itself, and the copy keeps it alive for the length of the call.
        std::shared_ptr<sci::CommandDelegate> handler;
        {
            std::lock_guard lock(m_commandLock);
            if (const auto found = m_commands.find(id); found != m_commands.end()) handler = found->second;
        }
        if (!handler) {
            VEYRA_TRACE(eLogError, "The command %d is not registered", id);
            return Reply(sci::kReplyUnknownCommand, sci::eSystemError);
        }
        // An exception from the handler is caught below like one from reading the id: the client
        // gets kReplyInvalid alone, and results already appended are dropped.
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

// Only queues the message; sending happens later in ProcessItem. When the context is gone, this
// call first stops what is left of the old connection, then makes a new context and starts again.
// If no context can be made, the message is dropped.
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
    // A full queue drops the new message and keeps those already waiting.
    if (GetQueueSize() >= m_options.maxQueuedNotifications) {
        VEYRA_TRACE(eLogError, "Unable to queue (PUB) message: %zu messages are waiting", GetQueueSize());
        return;
    }
    Enqueue(zmqcpp::Message(message));
}

// The first part is the key that names the receivers, and the others are checked against the size
// limit before anything is sent, so no subscriber gets a notification that others were refused. It
// returns true on failure as well.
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
        // Root gets every notification and ALL goes to everyone; any other key must equal the
        // user's lower-cased name. For an account User1 the key user1 matches and User1 does not.
        // The test for an empty key keeps a notification with an empty first part from reaching
        // users whose name is unknown.
        if (uid != 0 && key != "ALL" && (publisher.key.empty() || key != publisher.key)) continue;
        for (int attempt = 0;;) {
            // Each attempt sends a copy of its own, so the message is still whole for a retry and
            // for the next user.
            zmqcpp::Message copy(message);
            if (publisher.socket.Send(copy, true)) break;
            const int error = zmq_errno();
            if (error == EINTR) continue;
            if (error == EAGAIN) {
                // A busy socket is tried three times in all, then this user misses the
                // notification and the loop goes on with the next. Interrupted sends are repeated
                // without being counted.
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
