/*
 * Keeps a connection to the local agent on one command thread and turns what the agent publishes
 * into delegate calls. Callers on other threads queue commands into an in-process pipe; the
 * command thread takes them out, passes them on over a request socket and hands the reply to the
 * callback registered under the command's sequence number. Notifications come in on a subscribe
 * socket. Both endpoints must pass the endpoint checks before use. The thread's loop reconnects
 * when keep-alives fail, the publisher disconnects or the connection file changes. Start comes
 * first; the last reference, when dropped on the command thread itself, goes through
 * ReleaseConnector.
 */
#include "ipc_us/notification_client/NotificationClientConnector.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "ipc_us/notification_client/NotificationRecords.h"
#include "ipc_us/sci/SciSupport.h"
#include "ipc_us/sci/SciTypes.h"
#include "ipc_us/sci/ServiceControlInterface.h"
#include "ipc_us/zmqcpp/ZmqErrorCategory.h"
#include "logging/TraceLog.h"
#include "paths/PathResolver.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/sysinfo_us/SystemInfo.h"
#include "util/threading_us/HandedOverThreads.h"

namespace veyra {

using logging::eLogError;
using logging::eLogInfo;
using logging::eLogNotice;
using logging::eLogWarning;

namespace {

constexpr const char* kCommandPipe = "inproc://cmdthread";
constexpr const char* kReadyPipe = "inproc://cmdthreadready";
// In bytes, given to ZeroMQ as the limit for one incoming part, on the request socket and on the
// socket Start waits on. The subscribe socket has a larger limit of its own.
constexpr int64_t kMaxReplySize = 4096;
// Passes of the command loop between keep-alives. The count goes 3, 2, 1, 0 on three passes and
// the fourth sends, then it starts again at 3.
constexpr int kKeepAliveCountdown = 3;
// Time-outs one Exchange accepts before it gives up, counting the first. With a pass time-out of 2
// seconds, a reply that never comes costs up to 6 seconds.
constexpr int kMaxAgainAttempts = 3;
constexpr std::size_t kMaxReasonSize = 128;

// Shared by all connectors of the process and incremented before use, so the first number given
// out is 1. Zero stays free: it marks a command without a reply handler, such as the keep-alive,
// and in SendLocalCommand it asks for a new number.
std::atomic<uint64_t> g_sequence{0};

const char* Flag(bool value) { return value ? "true" : "false"; }

// All parts of one message from a socket the poll found readable (a poll handler's socket).
bool ReceiveWhole(void* socket, zmqcpp::Message& message) {
    // ZeroMQ delivers the parts of a message together, so once the first part is there the
    // non-blocking reads find the others. With nothing waiting, the first read fails and the
    // result is false, which MonitorHandler uses to end its loop.
    for (bool more = true; more;) {
        zmq_msg_t part;
        zmq_msg_init(&part);
        if (zmq_msg_recv(&part, socket, ZMQ_DONTWAIT) < 0) {
            zmq_msg_close(&part);
            return false;
        }
        more = zmq_msg_more(&part) != 0;
        message.AddPart(part, false);
        zmq_msg_close(&part);
    }
    return true;
}

// Looks up the name for the effective user id, the same id the constructor stores as the trusted
// user. On failure the name is empty and the error is eNotFound.
std::string OwnUserName(boost::system::error_code& error) {
    std::string name;
    gid_t group = 0;
    if (sci::LookUpUser(::geteuid(), name, group)) {
        error.clear();
        return name;
    }
    error = util::MakeErrorCode(util::ApplicationError::eNotFound);
    return std::string();
}

// Whether anyone listens on an IPC endpoint's socket file. The file of an agent that is gone refuses
// at once, where ZeroMQ would keep connecting in the background and a request would wait for its
// time-outs. (A connection made here is closed before it sends anything.)
bool Listening(const std::string& endpoint) {
    constexpr std::string_view kScheme = "ipc://";
    // Endpoints of another transport have no socket file to try, so they count as listening and
    // are left to the later steps.
    if (endpoint.compare(0, kScheme.size(), kScheme) != 0) return true;
    const std::string path = endpoint.substr(kScheme.size());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating null. Where sun_path holds 108 bytes, as on Linux,
    // 107 characters is the longest path tried here.
    if (path.empty() || path.size() >= sizeof address.sun_path) return true;  // ZeroMQ tells the error
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Saved before the close, which may set errno itself.
    const int failure = result == 0 ? 0 : errno;
    ::close(fd);
    // Just these three failures show that no one is there: a file without a listener, no file, or
    // a path through something that is no directory. Others, such as a full backlog on this
    // non-blocking socket, count as listening, so that ZeroMQ makes the real attempt.
    return failure != ECONNREFUSED && failure != ENOENT && failure != ENOTDIR;
}

// Takes off trailing slashes, since paths below are built by appending "/" and a name: "/run/a//"
// becomes "/run/a". A lone "/" is kept, so the result never becomes empty that way.
std::string RunDirectory(const NotificationClientOptions& options) {
    std::string directory =
        options.runDirectory.empty() ? platform::ResolveSystemPath(kServiceRunDirectory) : options.runDirectory;
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    return directory;
}

}  // namespace

// Tries the user's own connection file first and the shared one second. A failure of the first is
// not reported, as it is normal before the agent has made that file. The shared file's endpoint is
// returned without asking whether anyone listens; ConnectToRemoteService asks that afterwards. The
// endpoint argument may have been overwritten even when the result is false.
bool GetConnInfo(std::string& endpoint, boost::system::error_code& error, const notifier::EndpointTrust& trust) {
    std::string why;
    int openError = 0;
    // The user's own reply endpoint where the agent has made one: no other user's connections stand
    // in front of it.
    const std::string own = trust.runDirectory + "/users/" + std::to_string(trust.self) + "/" + kConnectionFileName;
    // A file an agent that is gone left behind names a socket no one listens on: the shared file of
    // the running agent, which gives the user an endpoint of its own again.
    if (notifier::ReadTrustedConnectionFile(own, trust, endpoint, why, openError) && !endpoint.empty() &&
        Listening(endpoint)) {
        error.clear();
        return true;
    }
    const std::string path = trust.runDirectory + "/" + kConnectionFileName;
    if (!notifier::ReadTrustedConnectionFile(path, trust, endpoint, why, openError)) {
        // An errno means the file could not be opened, which is the case while no agent runs. Zero
        // means it was opened or examined and refused, and the reason is in the text.
        if (openError != 0)
            VEYRA_TRACE(eLogError, "Unable to open SCI conn info file: %s", path.c_str());
        else
            VEYRA_TRACE(eLogError, "SCI conn info file is not the agent's: %s", sci::EscapeLine(why).c_str());
        error = util::MakeErrorCode(util::ApplicationError::eNotFound);
        return false;
    }
    error.clear();
    return true;
}

// The delegate is kept as a plain pointer and called on the command thread, so it must live until
// the destructor has joined that thread. No socket is opened and no thread started here; Start
// does that.
NotificationClientConnector::NotificationClientConnector(const std::string& machineDomain,
                                                         NotificationClientDelegate* delegate,
                                                         NotificationClientOptions options)
    : m_machineDomain(machineDomain), m_options(std::move(options)), m_context(1, true), m_delegate(delegate) {
    boost::system::error_code error;
    m_userName = m_options.userName ? m_options.userName(error) : OwnUserName(error);
    if (error) {
        VEYRA_TRACE(eLogError, "GetCurrentConsoleUserInfo failed with: %s", error.message().c_str());
        // Without a name the connector still works, but PublishMessageAvailable then lets through
        // just the messages keyed "ALL".
        m_userName.clear();
    }
    m_trust.runDirectory = RunDirectory(m_options);
    m_trust.agentOwner = m_options.agentOwner;
    m_trust.self = ::geteuid();
}

// The thread is joined first, because the poll set and the subscribe and request sockets belong to
// it while it runs; after the join they can be closed from here. The sockets go before the
// context, as ending a ZeroMQ context waits until every socket in it is closed. The join can last
// as long as the poll or exchange under way.
NotificationClientConnector::~NotificationClientConnector() {
    m_running = false;
    if (m_commandThread.joinable()) {
        if (IsCommandThread()) {
            // A thread cannot join itself, and the thread still runs in this object: the owners release
            // their last reference through ReleaseConnector, so this is a fault of the program.
            VEYRA_TRACE(eLogError, "Connector destroyed on its own command thread");
            std::terminate();
        }
        m_commandThread.join();
    }
    {
        std::lock_guard lock(m_replyMutex);
        m_replyHandlers.clear();
    }
    m_pipeSocket.reset();
    CloseSubscribeSocket();
    m_requestSocket.Close();
    m_context.Terminate();
}

// Starts the command thread and waits, at most the start time-out, for its word that the command
// pipe is bound. True says nothing about the agent: the connection is made later on the thread and
// reported through HandleServiceConnectionStatusChanged.
bool NotificationClientConnector::Start(const std::string& endpointOverride, boost::system::error_code& error) {
    if (m_commandThread.joinable()) {
        error.clear();
        return true;
    }
    // Set before the thread exists, since the thread ends straight after its answer when it finds
    // this false. The endpoint override is also stored first, because the thread reads it without
    // a lock.
    m_running = true;
    m_endpointOverride = endpointOverride;
    zmqcpp::Socket ready(m_context.Handle(), ZMQ_PAIR);
    ready.SetOption<int64_t>(ZMQ_MAXMSGSIZE, kMaxReplySize);
    ready.SetOption<int>(ZMQ_RCVTIMEO, static_cast<int>(m_options.startTimeout.count()));
    ready.SetOption<int>(ZMQ_LINGER, 0);
    // Bound before the thread starts, so the answer finds this end in place.
    if (!ready.IsOpen() || zmq_bind(ready.Handle(), kReadyPipe) != 0) {
        error = zmq::LastError();
        m_running = false;
        return false;
    }
    // From here on the thread uses the members: whatever it reads without a lock must have its
    // value by now.
    m_commandThread = std::thread([this] { CommandThread(); });
    zmqcpp::Message answer;
    bool started = ready.Receive(answer, true);
    if (!started) {
        error = boost::system::error_code(ETIMEDOUT, boost::system::generic_category());
        VEYRA_TRACE(eLogError, "Command thread did not start within %lld ms",
                    static_cast<long long>(m_options.startTimeout.count()));
    } else if (answer.PartCount() != 1 || answer.GetString() != "Ready") {
        started = false;
        error = boost::system::error_code(EADDRINUSE, boost::system::generic_category());
    }
    ready.Close();
    if (!started) {
        // Not waited for here: the caller gets its answer within the time-out.
        m_running = false;
        // The thread object is kept and joined in the destructor. The thread itself sees the
        // cleared flag after it has tried to answer, and returns without connecting to the agent.
        return false;
    }
    error.clear();
    return true;
}

namespace {

// The thread that drops the references a command thread hands over: one at a time, started by a
// hand-over when none runs, and ending once the queue is empty. It is joined later (at the next
// start, at the latest at exit before the libraries a connector's end uses are torn down), so that
// no connector ends on past the program's exit.
struct ConnectorReaper {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<NotificationClientConnector>> queue;
    // True while a connector taken from the queue is being destroyed. The queue alone may already
    // be empty then, so WaitForReleasedConnectors checks both.
    bool busy = false;
    // True from the moment ReleaseConnector decides to start a thread until Run finds the queue
    // empty. It is cleared under the same lock as that last look, so a connector pushed later
    // always gets a new thread and none is left lying in the queue.
    bool running = false;

    void Run() {
        std::unique_lock lock(mutex);
        while (!queue.empty()) {
            auto connector = std::move(queue.front());
            queue.pop_front();
            busy = true;
            // Dropping the last reference runs the destructor, which joins a command thread. That
            // may take a while, and the thread being joined may itself be in ReleaseConnector
            // waiting for this mutex, so holding it here could block both for good.
            lock.unlock();
            connector.reset();
            lock.lock();
            busy = false;
            changed.notify_all();
        }
        running = false;
        changed.notify_all();
    }
};

ConnectorReaper& Reaper() {
    static auto* reaper = new ConnectorReaper();  // outlives every connector
    return *reaper;
}

}  // namespace

// Away from the command thread it just returns, and the by-value parameter drops the reference
// there and then. On the command thread the reference moves to the reaper's queue, because the
// destructor cannot join the thread it runs on.
void ReleaseConnector(std::shared_ptr<NotificationClientConnector> connector) {
    if (!connector || !connector->IsCommandThread()) return;
    // Possibly the last reference, on the thread the destructor joins: dropped on the reaper's.
    ConnectorReaper& reaper = Reaper();
    std::thread started;
    // Set as the thread's last act, after Run, to tell the holder of the thread that a join will
    // no longer wait for connectors to end. Shared, because it is used by both the thread and the
    // holder.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(reaper.mutex);
        reaper.queue.push_back(std::move(connector));
        if (!reaper.running) {
            reaper.running = true;
            started = std::thread([&reaper, finished] {
                reaper.Run();
                finished->store(true);
            });
        }
        reaper.changed.notify_all();
    }
    // Outside the reaper's lock: the hand-over joins earlier threads that have run out.
    if (started.joinable()) util::HandedOverThreads::Components().HandOver(std::move(started), std::move(finished));
}

// Returns once nothing is queued and nothing is being destroyed. It must not be called on the
// command thread of a queued connector: the reaper would be joining that thread while the thread
// waits for the reaper.
void WaitForReleasedConnectors() {
    ConnectorReaper& reaper = Reaper();
    std::unique_lock lock(reaper.mutex);
    reaper.changed.wait(lock, [&] { return reaper.queue.empty() && !reaper.busy; });
}

// ---- Callers' side ----

void NotificationClientConnector::SendLocalCommand(zmqcpp::Message& message, boost::system::error_code& error,
                                                   uint64_t sequence) {
    zmqcpp::Message piped;
    // The sequence number goes in front as a part of its own. SendRemoteCommand takes it off
    // again, so the agent never receives it.
    piped.Add<uint64_t>(sequence != 0 ? sequence : ++g_sequence);
    for (std::size_t i = 0, count = message.PartCount(); i < count; ++i) piped.AddPart(message.NextPart(), true);
    // A ZeroMQ socket may not be used by two threads at once, and callers may come from several.
    // The lock also covers the first connect, so one socket is made for all of them.
    std::unique_lock lock(m_pipeLock);
    if (!m_pipeSocket) {
        auto socket = std::make_unique<zmqcpp::Socket>(m_context.Handle(), ZMQ_PUSH);
        socket->SetOption<int>(ZMQ_LINGER, 0);
        // When the command thread is busy and the pipe is full, a caller waits for one pass
        // time-out at most and then gets EAGAIN.
        socket->SetOption<int>(ZMQ_SNDTIMEO, static_cast<int>(m_options.passTimeout.count()));
        if (!socket->IsOpen() || zmq_connect(socket->Handle(), kCommandPipe) != 0) {
            error = zmq::LastError();
            VEYRA_TRACE(eLogError, "Unable to connect to command thread, error: %d, %s", error.value(),
                        error.message().c_str());
            return;
        }
        m_pipeSocket = std::move(socket);
    }
    if (m_pipeSocket->Send(piped, true)) {
        error.clear();
        return;
    }
    error = zmq::LastError();
    VEYRA_TRACE(eLogError, "Unable to send local command, error: %d, %s", error.value(), error.message().c_str());
    // After a time-out the socket is given up, and the next command connects a new one. After
    // other errors it is kept.
    if (error.value() == EAGAIN) m_pipeSocket.reset();
}

// Queues the command and returns without its outcome. A failure to queue is logged by
// SendLocalCommand and otherwise dropped; a refusal by the agent comes back later, for the
// commands ReportRefusal knows, through HandleCommandRefused.
void NotificationClientConnector::SendCommand(int32_t id, std::initializer_list<std::string> arguments) {
    zmqcpp::Message message;
    message.Add<int32_t>(id);
    for (const auto& argument : arguments) message.Add(argument);
    boost::system::error_code ignored;
    SendLocalCommand(message, ignored);
}

void NotificationClientConnector::SendLogMessage(bool toDiagnosticLog, const std::string& text) {
    SendCommand(sci::eLogMessage, {Flag(toDiagnosticLog), text});
}
void NotificationClientConnector::SendRequestForSettings() { SendCommand(sci::eRequestForSettings, {m_userName}); }
// The flag has to be the first argument, here and in the other two commands that disable
// something, because ReportRefusal reads it from that place. SendDisableAccelMode(true) queues
// four parts: sequence, command number, "true" and the user name.
void NotificationClientConnector::SendDisableAccelMode(bool disable) {
    SendCommand(sci::eDisableAccelMode, {Flag(disable), m_userName});
}
void NotificationClientConnector::SendReconnectTunnel() { SendCommand(sci::eReconnectTunnel, {m_userName}); }
void NotificationClientConnector::SendUpdaterDownloaded(const std::string& url, const std::string& path) {
    SendCommand(sci::eUpdaterDownloaded, {m_userName, url, path});
}
void NotificationClientConnector::SendDisableService(bool disable, const std::string& reason) {
    SendCommand(sci::eDisableService, {Flag(disable), reason, m_userName});
}
void NotificationClientConnector::SendDisableZTNA(bool disable) {
    SendCommand(sci::eDisableZTNA, {Flag(disable), m_userName});
}
// Sends an action whose reply the caller wants. The callback gets false when no usable reply came,
// otherwise true with the reply code and the two states. It runs on the command thread, or on the
// caller's own thread when the command could not be queued.
void NotificationClientConnector::SendProviderControl(const std::string& action, ProviderReply done) {
    zmqcpp::Message message;
    message.Add<int32_t>(sci::eProviderControl).Add(action).Add(m_userName);
    // Taken here and not in SendLocalCommand, because the handler must be registered before the
    // command is queued. Otherwise the command thread could have the reply before there is a
    // handler to find.
    const uint64_t sequence = ++g_sequence;
    {
        std::lock_guard lock(m_replyMutex);
        m_replyHandlers[sequence] = [done, action](zmqcpp::Message* reply, unsigned short code) {
            if (!reply) return done(false, 0, 0, 0);
            int32_t tunnel = 0, proxy = 0;
            try {
                // The part count includes the parts already read: code, type and the two states
                // make four. A shorter good reply is accepted with both states 0, except for
                // "status", whose whole purpose is those states and which is then reported as
                // kReplyInvalid.
                if (code == sci::kReplyOk && reply->PartCount() >= 4) {
                    tunnel = reply->Get<int32_t>();
                    proxy = reply->Get<int32_t>();
                } else if (code == sci::kReplyOk && action == "status") {
                    VEYRA_TRACE(eLogError, "The providers' states are missing from the reply");
                    return done(true, sci::kReplyInvalid, 0, 0);
                }
            } catch (const std::exception& failure) {
                VEYRA_TRACE(eLogError, "Unable to extract parameters from message: %s", failure.what());
                return done(false, 0, 0, 0);
            }
            done(true, code, tunnel, proxy);
        };
    }
    boost::system::error_code error;
    SendLocalCommand(message, error, sequence);
    if (!error) return;
    // Nothing was queued, so the handler is taken back and told here. Whoever removes it from the
    // map under the lock is the one to call it, which keeps it to one call. It is called after the
    // lock is released, so that the callback may send another command.
    std::function<void(zmqcpp::Message*, unsigned short)> handler;
    {
        std::lock_guard lock(m_replyMutex);
        if (const auto found = m_replyHandlers.find(sequence); found != m_replyHandlers.end()) {
            handler = std::move(found->second);
            m_replyHandlers.erase(found);
        }
    }
    if (handler) handler(nullptr, 0);
}

// ---- Command thread ----

void NotificationClientConnector::PipeHandler(void* context, void* socket) {
    auto* self = static_cast<NotificationClientConnector*>(context);
    // The pipe is readable: one whole command.
    zmqcpp::Message message;
    if (!ReceiveWhole(socket, message)) return;
    // The result is not acted on here. After a send or receive failure SendRemoteCommand has
    // already replaced the request socket; whether the connection is lost is decided in the
    // command loop, by AgentReplaced and the keep-alive.
    boost::system::error_code error;
    (void)self->SendRemoteCommand(message, error);
}

void NotificationClientConnector::PublishHandler(void* context, void* socket) {
    static_cast<NotificationClientConnector*>(context)->PublishMessageAvailable(socket);
}

void NotificationClientConnector::CommandThread() {
    m_commandThreadId = std::this_thread::get_id();
    if (m_options.commandThreadStarted) m_options.commandThreadStarted();
    zmqcpp::Socket pull(m_context.Handle(), ZMQ_PULL);
    pull.SetOption<int>(ZMQ_LINGER, 0);
    const bool bound = pull.IsOpen() && zmq_bind(pull.Handle(), kCommandPipe) == 0;
    // In the poll set before the answer to Start goes out, so that everything for taking commands
    // is in place when Start returns.
    if (bound) m_pollSet.Add(pull.Handle(), ZMQ_POLLIN, &PipeHandler, this);
    {
        zmqcpp::Socket ready(m_context.Handle(), ZMQ_PAIR);
        ready.SetOption<int>(ZMQ_LINGER, 0);
        // Start may have stopped waiting: the answer is not sent to no one forever.
        ready.SetOption<int>(ZMQ_SNDTIMEO, static_cast<int>(m_options.passTimeout.count()));
        zmq_connect(ready.Handle(), kReadyPipe);
        zmqcpp::Message hello;
        hello.Add(bound ? "Ready" : "Failed");
        ready.Send(hello, true);
    }
    if (!bound) {
        VEYRA_TRACE(eLogError, "Unable to bind the command pipe: %s", zmq::LastError().message().c_str());
        return;
    }
    // Start gave up waiting and cleared the flag. The pipe leaves the poll set first, as the
    // socket is closed when this function returns.
    if (!m_running.load()) {
        m_pollSet.Remove(pull.Handle());
        return;
    }
    int countdown = kKeepAliveCountdown;
    while (m_running.load()) {
        if (!m_connected.load()) ConnectToRemoteService();
        // Connecting can take several time-outs, so a stop requested meanwhile is noticed here and
        // not a whole poll later.
        if (!m_running.load()) break;
        // Runs PipeHandler, PublishHandler and MonitorHandler on this thread for the sockets that
        // have something to read. The request and subscribe sockets need no lock because no other
        // thread uses them while this one runs.
        m_pollSet.Poll(static_cast<long>(m_options.passTimeout.count()));
        // The agent that answered is gone, or another one has started: what this connection holds
        // (the request endpoint, the user's publish endpoint, the login) was the old agent's.
        if (m_connected.load() && AgentReplaced()) {
            ConnectionLost(boost::system::error_code(ECONNRESET, boost::system::generic_category()));
            countdown = kKeepAliveCountdown;
            continue;
        }
        if (countdown > 0) {
            --countdown;
        } else {
            zmqcpp::Message keepAlive;
            // Sequence 0, as no one waits for the content. What counts is that a well-formed reply
            // arrives; its code does not matter, since SendRemoteCommand returns true for refusals
            // too.
            keepAlive.Add<uint64_t>(0).Add<int32_t>(sci::eIgnored2006);
            boost::system::error_code error;
            if (!SendRemoteCommand(keepAlive, error)) ConnectionLost(error);
            countdown = kKeepAliveCountdown;
        }
    }
    m_pollSet.Remove(pull.Handle());
    pull.Close();
}

// Tells one writing of a file from another. The inode alone would not do, as a file removed and
// written again can get the same one, so the modification time is included in nanoseconds: 5 s and
// 7 ns give 5000000007. When stat fails, the identity is returned as constructed.
NotificationClientConnector::FileIdentity NotificationClientConnector::IdentityOf(const std::string& path) {
    FileIdentity identity;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return identity;
    identity.exists = true;
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    identity.modifiedNs = static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    return identity;
}

// Two signs that the agent is another one: the monitor saw the publish connection drop, or the
// shared connection file differs from the identity taken when connecting. The shared file is
// watched even if the endpoint came from the user's own file. With an endpoint override the file
// has no part in the connection and is not looked at.
bool NotificationClientConnector::AgentReplaced() {
    if (m_publisherGone) return true;
    // The agent writes its connection file when it starts and removes it when it stops.
    if (m_endpointOverride.empty() && IdentityOf(m_trust.runDirectory + "/" + kConnectionFileName) != m_connectionFile)
        return true;
    return false;
}

// Drops everything that belonged to the old agent and leaves m_connected false, upon which the
// loop's next pass connects anew. Closing the subscribe socket also clears m_publisherGone; left
// set, it would make the next connection look replaced at once.
void NotificationClientConnector::ConnectionLost(const boost::system::error_code& error) {
    VEYRA_TRACE(eLogWarning, "Lost connection to service, attempting reset.  Error = %d, %s", error.value(),
                error.message().c_str());
    m_connected = false;
    CloseSubscribeSocket();
    m_requestSocket.Close();
    m_requestEndpoint.clear();
    if (m_delegate) m_delegate->HandleServiceConnectionStatusChanged(false);
}

void NotificationClientConnector::MonitorHandler(void* context, void* socket) {
    auto* self = static_cast<NotificationClientConnector*>(context);
    // Each event: its number and value, then the endpoint.
    for (;;) {
        zmqcpp::Message event;
        // Reads until no event is left, since several may have come since the last look.
        if (!ReceiveWhole(socket, event)) return;
        try {
            const auto [data, size] = event.GetRaw();
            // The number is the first 16 bits of the part. It is copied out because the message
            // data need not be aligned for a direct read.
            uint16_t number = 0;
            if (size >= sizeof number) std::memcpy(&number, data, sizeof number);
            // Just noted here. The sockets are still in use by the Poll or WaitForReply that
            // called this handler, so closing them is left to the command loop.
            if (number == ZMQ_EVENT_DISCONNECTED) self->m_publisherGone = true;
        } catch (const std::exception&) {
        }
    }
}

// Has ZeroMQ report disconnections of the subscribe socket, which by itself reconnects silently. A
// failure is tolerated: the connection then works without a monitor, and the loss of the agent
// shows through the connection file or a failed keep-alive. The counter gives each monitor a new
// name, so it cannot clash with the one before.
void NotificationClientConnector::WatchSubscribeSocket() {
    // An endpoint of this connector's own context; the monitor reports on it.
    const std::string endpoint = "inproc://subscribe-monitor-" + std::to_string(++m_monitors);
    if (zmq_socket_monitor(m_subscribeSocket.Handle(), endpoint.c_str(), ZMQ_EVENT_DISCONNECTED) != 0) {
        VEYRA_TRACE(eLogWarning, "Unable to watch the publish connection: %s", zmq::LastError().message().c_str());
        return;
    }
    m_subscribeMonitor = zmqcpp::Socket(m_context.Handle(), ZMQ_PAIR);
    m_subscribeMonitor.SetOption<int>(ZMQ_LINGER, 0);
    if (!m_subscribeMonitor.IsOpen() || zmq_connect(m_subscribeMonitor.Handle(), endpoint.c_str()) != 0) {
        zmq_socket_monitor(m_subscribeSocket.Handle(), nullptr, 0);
        m_subscribeMonitor.Close();
        return;
    }
    m_pollSet.Add(m_subscribeMonitor.Handle(), ZMQ_POLLIN, &MonitorHandler, this);
}

// Each socket leaves the poll set before it is closed, as the set would otherwise poll a dead
// handle. The monitor is stopped while the subscribe socket it reports on is still open. May be
// called with either socket never opened.
void NotificationClientConnector::CloseSubscribeSocket() {
    if (m_subscribeMonitor.IsOpen()) {
        m_pollSet.Remove(m_subscribeMonitor.Handle());
        if (m_subscribeSocket.IsOpen()) zmq_socket_monitor(m_subscribeSocket.Handle(), nullptr, 0);
        m_subscribeMonitor.Close();
    }
    if (m_subscribeSocket.IsOpen()) {
        m_pollSet.Remove(m_subscribeSocket.Handle());
        m_subscribeSocket.Close();
    }
    m_publisherGone = false;
}

// Sends and receives on this socket are each bounded by one pass time-out, and with no linger a
// close does not hold on to unsent requests. ZeroMQ connects in the background, so true does not
// mean an agent answered; that is why ConnectToRemoteService asks Listening beforehand.
bool NotificationClientConnector::MakeRequestSocket() {
    m_requestSocket = zmqcpp::Socket(m_context.Handle(), ZMQ_REQ);
    const int timeout = static_cast<int>(m_options.passTimeout.count());
    m_requestSocket.SetOption<int>(ZMQ_SNDTIMEO, timeout);
    m_requestSocket.SetOption<int>(ZMQ_RCVTIMEO, timeout);
    m_requestSocket.SetOption<int>(ZMQ_LINGER, 0);
    m_requestSocket.SetOption<int64_t>(ZMQ_MAXMSGSIZE, kMaxReplySize);
    return m_requestSocket.IsOpen() && zmq_connect(m_requestSocket.Handle(), m_requestEndpoint.c_str()) == 0;
}

void NotificationClientConnector::ResetRequestSocket() {
    // A request socket that missed its reply takes no further request: a fresh one at once.
    m_requestSocket.Close();
    // Empty after ConnectionLost: there is no agent to make a socket for. Until the next connect,
    // Exchange finds the socket closed and fails at once with ENOTSOCK.
    if (m_requestEndpoint.empty()) return;
    ++m_requestResets;
    if (!MakeRequestSocket()) m_requestSocket.Close();
}

// One attempt to connect: find and check the endpoint, ask for the publish endpoint, check that
// too, subscribe, log in. A return before the end leaves m_connected false, and the command loop
// tries again on its next pass; what was half made is closed or replaced by that attempt.
void NotificationClientConnector::ConnectToRemoteService() {
    std::string endpoint = m_endpointOverride;
    boost::system::error_code error;
    // Taken before the file is read: a file written after this is a new agent's.
    m_connectionFile = IdentityOf(m_trust.runDirectory + "/" + kConnectionFileName);
    if (endpoint.empty() && !GetConnInfo(endpoint, error, m_trust)) {
        VEYRA_TRACE(eLogInfo, "Unable to get connection info(%d): %s", error.value(), error.message().c_str());
        return;
    }
    std::string why;
    if (!notifier::CheckAgentEndpoint(endpoint, m_trust, why)) {
        VEYRA_TRACE(eLogError, "Refusing the service endpoint %s: %s", sci::EscapeLine(endpoint).c_str(),
                    sci::EscapeLine(why).c_str());
        return;
    }
    // What a stopped agent's file still names: tried again on the next pass.
    if (!Listening(endpoint)) {
        VEYRA_TRACE(eLogInfo, "No service listens on %s", sci::EscapeLine(endpoint).c_str());
        return;
    }
    m_requestSocket.Close();
    m_requestEndpoint = endpoint;
    if (!MakeRequestSocket()) {
        const int failure = zmq_errno();
        VEYRA_TRACE(eLogNotice, "Unable to connect to service(%d): %s", failure,
                    zmq::MakeErrorCode(failure).message().c_str());
        m_requestSocket.Close();
        return;
    }
    zmqcpp::Message message;
    message.Add<int32_t>(sci::ePublishConnInfo);
    if (!SendMsg(message, error)) {
        VEYRA_TRACE(eLogError, "Unable to connect to send publish connection req");
        return;
    }
    if (!RecvMsg(message, error)) {
        VEYRA_TRACE(eLogError, "Unable to connect to recv publish connection info");
        ResetRequestSocket();
        return;
    }
    // The reply holds a code, a type and then the publish endpoint as text. Get throws when a part
    // is missing or has the wrong size, which ends this attempt and not the thread.
    try {
        const auto code = message.Get<int16_t>();
        const auto type = message.Get<int16_t>();
        if (code != 0) {
            error = util::MakeErrorCode(util::ApplicationError::eUnexpectedResponse);
            VEYRA_TRACE(eLogError, "Publish conn info failed with error: %d, type: %d", code, type);
            return;
        }
    } catch (const std::exception& failure) {
        VEYRA_TRACE(eLogError, "Unable to pop error code and type: %s", failure.what());
        return;
    }
    try {
        m_publishEndpoint = message.GetString();
    } catch (const std::exception& failure) {
        VEYRA_TRACE(eLogError, "Unable to pop pub conn info: %s", failure.what());
        return;
    }
    // An endpoint named in a reply is held to the same rules as one read from the file, before
    // anything is connected to it.
    if (!notifier::CheckAgentEndpoint(m_publishEndpoint, m_trust, why)) {
        VEYRA_TRACE(eLogError, "Refusing the publish endpoint %s: %s", sci::EscapeLine(m_publishEndpoint).c_str(),
                    sci::EscapeLine(why).c_str());
        return;
    }
    // An earlier attempt may have subscribed and then failed at the login; its socket and monitor
    // go first.
    CloseSubscribeSocket();
    m_subscribeSocket = zmqcpp::Socket(m_context.Handle(), ZMQ_SUB);
    m_subscribeSocket.SetOption<int>(ZMQ_LINGER, 0);
    // The agent's largest document fits: it never publishes a part above this size.
    m_subscribeSocket.SetOption<int64_t>(ZMQ_MAXMSGSIZE, sci::kMaxNotificationPartSize);
    if (!m_subscribeSocket.IsOpen() || zmq_connect(m_subscribeSocket.Handle(), m_publishEndpoint.c_str()) != 0) {
        const int failure = zmq_errno();
        VEYRA_TRACE(eLogError, "Publish connection failed with error: %d, %s", failure,
                    zmq::MakeErrorCode(failure).message().c_str());
        m_subscribeSocket.Close();
        return;
    }
    WatchSubscribeSocket();
    // Subscribed before the login is sent, so that the filters are already set for whatever the
    // agent publishes after it. An empty user name gives an empty prefix, which in ZeroMQ matches
    // every message; PublishMessageAvailable drops those not meant for this user.
    const std::string all = "ALL";
    const std::string own = util::ToLowerCase(m_userName);
    zmq_setsockopt(m_subscribeSocket.Handle(), ZMQ_SUBSCRIBE, all.data(), all.size());
    zmq_setsockopt(m_subscribeSocket.Handle(), ZMQ_SUBSCRIBE, own.data(), own.size());
    message.Clear();
    message.Add<int32_t>(sci::eNotifierLogin).Add(m_userName).Add(m_machineDomain);
    if (!SendMsg(message, error)) {
        VEYRA_TRACE(eLogError, "Unable to send login to service");
        ResetRequestSocket();
        return;
    }
    if (!RecvMsg(message, error)) {
        VEYRA_TRACE(eLogError, "Never received login confirmation from service");
        ResetRequestSocket();
        return;
    }
    // Polled only once the login is confirmed. Notifications that came in earlier wait in the
    // socket's queue and are dispatched on the next poll.
    m_pollSet.Add(m_subscribeSocket.Handle(), ZMQ_POLLIN, &PublishHandler, this);
    // Set last, as WaitForReply looks for a replaced agent only while this is true. While
    // connecting, a wait therefore ends by a reply, an error or its deadline.
    m_connected = true;
    ++m_connections;
    if (m_delegate) m_delegate->HandleServiceConnectionStatusChanged(true);
}

// Sends one queued command to the agent and waits for its reply, so commands go out one after
// another. True means that the agent answered with a readable code, even when it refused; false
// means that no usable reply came.
bool NotificationClientConnector::SendRemoteCommand(zmqcpp::Message& message, boost::system::error_code& error) {
    if (message.PartCount() < 2) {
        VEYRA_TRACE(eLogError, "Invalid zmq message");
        error = util::MakeErrorCode(util::ApplicationError::eUnexpectedResponse);
        return false;
    }
    uint64_t sequence = 0;
    int32_t command = 0;
    std::string firstArgument;
    zmqcpp::Message request;
    try {
        sequence = message.Get<uint64_t>();
        // Starts at 1 because the sequence is already read. Parts (7, command, "true", "ann")
        // become the request (command, "true", "ann"), with 7 kept for finding the handler.
        for (std::size_t i = 1, count = message.PartCount(); i < count; ++i) {
            zmq_msg_t& part = message.NextPart();
            // The command and its first argument, for a refusal to be told about.
            const std::string_view bytes(static_cast<const char*>(zmq_msg_data(&part)), zmq_msg_size(&part));
            if (i == 1 && bytes.size() == sizeof command) std::memcpy(&command, bytes.data(), sizeof command);
            // Sixteen bytes are enough for "true" or "false", which is all ReportRefusal compares.
            // The request itself carries the whole argument.
            if (i == 2) firstArgument = bytes.substr(0, 16);
            request.AddPart(part, true);
        }
    } catch (const std::exception&) {
        VEYRA_TRACE(eLogError, "Invalid zmq message");
        error = util::MakeErrorCode(util::ApplicationError::eUnexpectedResponse);
        return false;
    }
    // A caller waiting for the reply's content hears of every outcome, a missing reply too.
    std::function<void(zmqcpp::Message*, unsigned short)> handler;
    if (sequence != 0) {
        std::lock_guard lock(m_replyMutex);
        if (const auto found = m_replyHandlers.find(sequence); found != m_replyHandlers.end()) {
            handler = std::move(found->second);
            m_replyHandlers.erase(found);
        }
    }
    // Tells the handler on every later return that no reply came. It holds a reference, so once
    // the handler has been answered and emptied below, the destructor finds nothing to call.
    struct NoReply {
        std::function<void(zmqcpp::Message*, unsigned short)>& handler;
        ~NoReply() {
            if (handler) handler(nullptr, 0);
        }
    } noReply{handler};
    if (!SendMsg(request, error)) {
        VEYRA_TRACE(eLogError, "Unable to send command");
        ResetRequestSocket();
        return false;
    }
    zmqcpp::Message reply;
    if (!RecvMsg(reply, error)) {
        VEYRA_TRACE(eLogError, "Never received confirmation for command");
        ResetRequestSocket();
        return false;
    }
    unsigned short code = 0;
    unsigned short errorType = 0;
    try {
        code = static_cast<unsigned short>(reply.Get<int16_t>());
        errorType = static_cast<unsigned short>(reply.Get<int16_t>());
    } catch (const std::exception& failure) {
        VEYRA_TRACE(eLogError, "Unable to extract parameters from message: %s", failure.what());
        error = util::MakeErrorCode(util::ApplicationError::eUnexpectedResponse);
        // The socket is not replaced here: a reply did arrive, so it is ready for the next
        // request.
        return false;
    }
    // Runs before the handler and may read the reason out of the reply. A provider command is not
    // among those ReportRefusal treats, so its reply reaches the handler with the states unread.
    if (code == sci::kReplyBadArguments && errorType == sci::eUIError) ReportRefusal(command, firstArgument, reply);
    if (handler) {
        auto answered = std::move(handler);
        // Emptied before the call: if the callback throws, NoReply must not call it a second time.
        // The explicit assignment is needed because a moved-from std::function is not guaranteed
        // to be empty.
        handler = nullptr;
        answered(&reply, code);
    }
    error.clear();
    return true;
}

// Tells the delegate which action was refused, whether it was meant to switch something off, and
// why. Commands outside the switch are left alone before the reply is touched. For a reconnect the
// flag stays false, as that command has none.
void NotificationClientConnector::ReportRefusal(int32_t command, const std::string& firstArgument,
                                                zmqcpp::Message& reply) {
    // The user's own actions; what the application sends by itself has its own handling.
    bool disable = false;
    switch (command) {
        case sci::eDisableAccelMode:
        case sci::eDisableService:
        case sci::eDisableZTNA:
            disable = firstArgument == Flag(true);
            break;
        case sci::eReconnectTunnel:
            break;
        default:
            return;
    }
    std::string reason;
    try {
        // The first two parts are code and type, so a reason is there only from three parts on. It
        // is cut to 128 bytes; without one the delegate still hears of the refusal, with an empty
        // text.
        if (reply.PartCount() > 2) reason = reply.GetString().substr(0, kMaxReasonSize);
    } catch (const std::exception&) {
        reason.clear();
    }
    VEYRA_TRACE(eLogWarning, "Command %d refused by the service: %s", command,
                reason.empty() ? "no reason given" : sci::EscapeLine(reason).c_str());
    if (m_delegate) m_delegate->HandleCommandRefused(command, disable, reason);
}

bool NotificationClientConnector::SendMsg(zmqcpp::Message& message, boost::system::error_code& error) {
    return Exchange(true, message, error);
}

bool NotificationClientConnector::RecvMsg(zmqcpp::Message& message, boost::system::error_code& error) {
    return Exchange(false, message, error);
}

// One whole message sent or received on the request socket: interrupted attempts are repeated, and
// so are the first time-outs (each attempt bounded by the socket's time-out).
bool NotificationClientConnector::Exchange(bool send, zmqcpp::Message& message, boost::system::error_code& error) {
    for (int again = 0;;) {
        bool done = false;
        int failure = 0;
        if (m_requestSocket.IsOpen()) {
            if (send) {
                // Each attempt sends a copy, so that a failed one leaves the caller's message
                // whole for the next.
                zmqcpp::Message attempt(message);
                done = m_requestSocket.Send(attempt, true);
            } else {
                done = WaitForReply(failure) && m_requestSocket.Receive(message, false);
            }
        }
        if (done) {
            error.clear();
            return true;
        }
        // WaitForReply gives its own reason. For a failed send or receive the reason is ZeroMQ's
        // last error, and for a closed socket it is ENOTSOCK, which is not repeated.
        if (failure == 0) failure = m_requestSocket.IsOpen() ? zmq_errno() : ENOTSOCK;
        // An interruption does not count as an attempt, so signals cannot use up the three
        // time-outs.
        if (failure == EINTR) continue;
        // The first time-out makes again 1 and the second 2, both below 3, so each is followed by
        // another try. The third ends the exchange.
        if (failure == EAGAIN && ++again < kMaxAgainAttempts) continue;
        error = zmq::MakeErrorCode(failure);
        // Running out of time is left to the callers, which log what they were waiting for.
        if (failure != EAGAIN) {
            if (send)
                VEYRA_TRACE(eLogError, "Unable to send msg to service (%d): %s", error.value(),
                            error.message().c_str());
            else
                VEYRA_TRACE(eLogError, "never received msg from service (%d): %s", error.value(),
                            error.message().c_str());
        }
        return false;
    }
}

// Waits up to one pass for the reply, a slice at a time: an agent that goes away meanwhile (its
// publisher gone, its connection file removed or written anew) ends the wait at once, where the
// request would otherwise wait out its time-outs for a reply that never comes.
bool NotificationClientConnector::WaitForReply(int& failure) {
    // The connection file cannot be polled together with the sockets, so the wait is cut into
    // slices and the file looked at after each. A removed or rewritten file is thus noticed after
    // about 100 ms.
    constexpr auto kSlice = std::chrono::milliseconds(100);
    const auto deadline = std::chrono::steady_clock::now() + m_options.passTimeout;
    for (;;) {
        zmq_pollitem_t items[2] = {{m_requestSocket.Handle(), 0, ZMQ_POLLIN, 0},
                                   {m_subscribeMonitor.Handle(), 0, ZMQ_POLLIN, 0}};
        // The monitor is polled only when connected and open; otherwise the second entry is left
        // out by the count and its handle is not used.
        const int count = m_connected.load() && m_subscribeMonitor.IsOpen() ? 2 : 1;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The shorter of the slice and the time left, and never negative, which zmq_poll would
        // take as waiting without end. With a pass of 250 ms the waits are 100, 100 and 50 ms.
        const long wait =
            std::max<long>(0, static_cast<long>(std::min(left, std::chrono::milliseconds(kSlice)).count()));
        if (zmq_poll(items, count, wait) < 0) {
            if (zmq_errno() == EINTR) continue;
            failure = zmq_errno();
            return false;
        }
        // Looked at before the signs of a lost agent, so a reply that arrived just before the
        // agent went is still delivered.
        if ((items[0].revents & ZMQ_POLLIN) != 0) return true;
        // The monitor is read here because the loop's Poll does not run during an exchange. This
        // sets m_publisherGone, which AgentReplaced reads next.
        if (count == 2 && (items[1].revents & ZMQ_POLLIN) != 0) MonitorHandler(this, m_subscribeMonitor.Handle());
        if (m_connected.load() && AgentReplaced()) {
            failure = ECONNRESET;
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // Reported as a time-out so that Exchange counts it and may wait again for the same
            // request. ECONNRESET above ends the exchange at once.
            failure = EAGAIN;
            return false;
        }
    }
}

// ---- Notifications ----

void NotificationClientConnector::PublishMessageAvailable(void* socket) {
    zmqcpp::Message message;
    if (!ReceiveWhole(socket, message)) return;
    std::string key;
    try {
        key = message.GetString();
    } catch (const std::exception& failure) {
        VEYRA_TRACE(eLogError, "Publish key was missing or was the wrong size: %s", failure.what());
        return;
    }
    // The subscriptions are prefix filters only: the key must be exactly ours.
    if (key != "ALL" && (m_userName.empty() || key != util::ToLowerCase(m_userName))) return;
    int32_t type = 0;
    try {
        type = message.Get<int32_t>();
    } catch (const std::exception& failure) {
        VEYRA_TRACE(eLogError, "Publish command was missing or was the wrong size: %s", failure.what());
        return;
    }
    Dispatch(type, message);
}

// Reads the record that belongs to the type and hands it to the delegate. This runs on the command
// thread, so while a delegate method runs no command is sent, no keep-alive goes out and no loss
// is noticed; lengthy work belongs on another thread.
void NotificationClientConnector::Dispatch(int32_t type, zmqcpp::Message& message) {
    if (!m_delegate) return;
    NotificationClientDelegate& delegate = *m_delegate;
    switch (type) {
        case sci::eStatusJSON:
            delegate.HandleStatusMsg(ReadStatusInfoJSON(message));
            break;
        case sci::eSettingsUsedByUIJSON:
            delegate.HandleSettingsMsg(ReadSettingsUsedByUIJSON(message));
            break;
        case sci::eLatestVersionInfo:
            delegate.HandleVersionInfoChange(ReadLatestVersionInfo(message));
            break;
        case sci::eNotifyUser:
            delegate.HandleUserNotification(ReadUserNotificationInfo(message));
            break;
        case sci::eUpdaterError:
            delegate.HandleUpdaterError(ReadUpdaterErrorInfo(message));
            break;
        case sci::eLaunchInstallerForUpdate:
            delegate.HandleLaunchInstallerForUpdate(ReadLaunchInstallerForUpdateInfo(message));
            break;
        case sci::eEnableTrace:
            delegate.HandleEnableTrace(ReadEnableTraceInfo(message));
            break;
        // This type, the update click and the developer tools carry no record: their arrival is
        // the whole message.
        case sci::eCrashNotifier:
            delegate.HandleCrashNotifier();
            break;
        case sci::eEmulateUpdateClick:
            delegate.HandleEmulateUpdateClick();
            break;
        case sci::eAuthRequired:
            delegate.HandleAuthRequired(ReadAuthInfo(message));
            break;
        case sci::eEnableWebViewDevTools:
            delegate.HandleEnabledWebViewDevTools();
            break;
        case sci::eSamlLogout:
            delegate.HandleSamlLogout(ReadSamlSessionPathInfo(message));
            break;
        case sci::eDumpCookies:
            delegate.HandleDumpCookies(ReadDumpCookiesPathInfo(message));
            break;
        // An unknown type costs just its own message; the connection and later notifications are
        // unaffected.
        default:
            VEYRA_TRACE(eLogWarning, "Publish command was unknown (%d)", type);
            break;
    }
}

}  // namespace veyra
