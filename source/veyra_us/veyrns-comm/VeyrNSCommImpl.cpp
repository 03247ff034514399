/*
 * Keeps a websocket to the notification service and hands its type 1 notices to a sink. Start
 * resolves the proxy and launches a connect thread, which ends once the connection is open or its
 * attempts are used up; from then on the work happens in the endpoint's callbacks. When an open
 * connection is lost, the close callback has the timer launch another connect thread after a
 * growing delay. RequestStop sets a flag that cuts the connect thread's waits short and prevents
 * new threads, so calling it before Stop makes the shutdown quick.
 */
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "logging/DiagnosticLogMacros.h"
#include "logging/TraceLog.h"
#include "veyra_us/veyrns-comm/VeyrNSComm.h"
#include "veyra_us/veyrns-comm/WsEndpoint.h"

namespace veyra::veyrns {
namespace {

// Three failed attempts in a row have two pauses between them, so with the default pause of 10
// seconds a run spends 20 seconds pausing.
constexpr int kMaxAttempts = 3;
// 76 polls of 200 ms give a connection about 15.2 seconds to open.
constexpr int kConnectPolls = 76;
constexpr auto kPollStep = std::chrono::milliseconds(200);

// Shared by all clients in the process, so two channels of the same tunnel differ in the log: the
// first started gets "[0]" after its name, the next "[1]".
std::atomic<uint32_t> g_channelCounter{0};

// Must be owned by a shared_ptr, as CreateInstance arranges: the reconnect task takes a weak
// reference to it, and without such an owner that reference would be empty and no reconnect would
// happen.
class VeyrNSCommImpl final : public VeyrNSComm, public std::enable_shared_from_this<VeyrNSCommImpl> {
public:
    VeyrNSCommImpl(std::shared_ptr<BlockNotificationSink> sink, std::shared_ptr<ReconnectTimer> timer)
        : m_sink(std::move(sink)), m_timer(std::move(timer)), m_endpoint(WsEndpoint::CreateTls()) {}

    ~VeyrNSCommImpl() override {
        // Comes first so that a connect thread in a pause or a poll wakes up and the join below is
        // short.
        RequestStop(true);
        if (m_timer) m_timer->Cancel();
        JoinConnectThread();
        // The endpoint's loop ends before the members its handlers use.
        m_endpoint.reset();
    }

    // The settings, channel name and proxy are written without a lock and read later by the
    // connect thread and the callbacks, so this must not be called while either is active. The
    // proxy's name look-up blocks the caller.
    void Start(const VeyrNSSettings& settings) override {
        m_settings = settings;
        m_channelId = settings.tunnelName + "[" + std::to_string(g_channelCounter.fetch_add(1)) + "]";
        bool ipv6 = false;
        m_proxy = GetProxyInfo(settings.proxy, ipv6);
        // A proxy that cannot be resolved ends the start here: no thread runs, and nothing tries
        // again until the next Start.
        if (!m_proxy.empty()) StartVeyrNSThread();
    }

    bool Stop() override {
        // Closing this way also clears the onClose callback, so a deliberate close schedules no
        // reconnect.
        m_endpoint->Close(1000, "");
        VEYRA_DIAG("Block notification channel disconnected - %s", m_channelId.c_str());
        bool closed = false;
        // Waits up to 25 steps of 200 ms, 5 seconds in all, for the status to become "Closed".
        // After a stop request the wait is skipped and the result is false.
        if (!StopRequested()) {
            for (int i = 0; i < 25; ++i) {
                std::this_thread::sleep_for(kPollStep);
                if (m_endpoint->Status() == "Closed") {
                    closed = true;
                    break;
                }
                if (StopRequested()) break;
            }
        }
        if (m_timer) m_timer->Cancel();
        // Without a stop request this lasts until the connect thread has connected or used up its
        // attempts.
        JoinConnectThread();
        return closed;
    }

    bool IsConnectionOpen() override { return m_endpoint->Status() == "Open"; }
    bool IsConnectionFailed() override { return m_endpoint->Status() == "Failed"; }
    std::string GetConnectionStatus() override { return m_endpoint->Status(); }
    std::string GetStatusMessage() override {
        std::shared_lock guard(m_statusLock);
        return m_statusMessage;
    }

    void RequestStop(bool stop) override {
        {
            // The flag changes under the lock the waits use, so a thread between its check and its
            // wait cannot miss the signal.
            std::unique_lock guard(m_stopLock);
            m_stopRequested = stop;
        }
        m_stopSignal.notify_all();
    }

    // Lets at most one connect thread work at a time. A running one holds m_threadLock for its
    // whole run, so a call made meanwhile waits here until that run is over.
    void StartVeyrNSThread() {
        std::unique_lock guard(m_threadLock);
        if (StopRequested()) {
            VEYRA_TRACE(logging::eLogInfo, "Stop requested. Skipping StartVeyrNSThread.");
            return;
        }
        // Set from the launch until the new thread gets the lock; a second request in that gap
        // would only repeat the first.
        if (m_threadQueued) {
            VEYRA_TRACE(logging::eLogInfo, "VeyrNS Thread is already queued. Skipping StartVeyrNSThread.");
            return;
        }
        // The earlier thread has released the lock and so has finished its work, which makes this
        // join short. It is still needed: assigning to a joinable std::thread ends the process.
        if (m_thread.joinable()) m_thread.join();
        m_threadQueued = true;
        m_thread = std::thread([this] { ConnectVeyrNSComm(); });
    }

private:
    // The thread is taken out under the lock and joined outside it: a connect thread that has not
    // begun its run waits for that lock.
    void JoinConnectThread() {
        std::thread thread;
        {
            // A connect thread in the middle of its run holds this lock, so most of the waiting
            // may happen here and not in join.
            std::unique_lock threadGuard(m_threadLock);
            thread = std::move(m_thread);
        }
        if (!thread.joinable()) return;
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }

    bool StopRequested() {
        std::shared_lock guard(m_stopLock);
        return m_stopRequested;
    }

    void SetStatusMessage(const char* text) {
        std::unique_lock guard(m_statusLock);
        m_statusMessage = text;
    }

    void ConnectVeyrNSComm() {
        // Held until the function returns, which is how StartVeyrNSThread and JoinConnectThread
        // wait for a run to end.
        std::unique_lock threadGuard(m_threadLock);
        m_threadQueued = false;
        SetStatusMessage("BNS Status: Connecting");
        VEYRA_DIAG("Block notification channel connecting - %s", m_channelId.c_str());
        while (!StopRequested()) {
            // The status is asked again because the connection can close between the last poll and
            // this line.
            if (StartVeyrNS() && IsConnectionOpen()) {
                SetStatusMessage("BNS Status: Connected");
                VEYRA_DIAG("Block notification channel connected - %s", m_channelId.c_str());
                // A working connection starts the attempt count afresh.
                std::unique_lock attemptsGuard(m_attemptsLock);
                m_attempts = 0;
                if (!IsConnectionFailed()) return;
            }
            {
                std::unique_lock attemptsGuard(m_attemptsLock);
                // The count outlives the thread. From 0, three failures raise it to 3 and the
                // message below goes out once; a later run that starts at 3 makes a single attempt
                // and, if that fails, leaves here without repeating the message.
                if (m_attempts >= kMaxAttempts) return;
                if (++m_attempts == kMaxAttempts) {
                    SetStatusMessage("BNS Status: Failed");
                    VEYRA_DIAG(
                        "Block notifications are temporarily unavailable. If this issue persists, please contact "
                        "your administrator.");
                    return;
                }
            }
            std::unique_lock stopGuard(m_stopLock);
            if (m_stopRequested) {
                VEYRA_TRACE(logging::eLogNotice, "Exiting VeyrNS Connection as tunnel is getting destroyed.");
                return;
            }
            // Pauses before the next attempt. The condition guards against chance wake-ups, and a
            // stop request ends the pause early.
            m_stopSignal.wait_for(stopGuard, m_settings.attemptPause, [this] { return m_stopRequested; });
        }
    }

    // Makes one attempt and blocks until it is decided; true means the connection was seen open.
    bool StartVeyrNS() {
        const auto& s = m_settings;
        if (s.url.empty() || s.authUser.empty() || s.instanceId.empty() || s.agentType.empty()) {
            VEYRA_TRACE(logging::eLogError,
                        "Start called but required string is empty: url:%s, user:%s, iid:%s, agentType:%s",
                        s.url.c_str(), s.authUser.empty() ? "" : "(set)", s.instanceId.c_str(), s.agentType.c_str());
            return false;
        }
        // Notices and their links must come from the verified service only.
        if (s.url.size() < 6 || s.url.compare(0, 6, "wss://") != 0) {
            VEYRA_TRACE(logging::eLogError, "Invalid URL for the notification service: %s", s.url.c_str());
            return false;
        }
        if (IsConnectionOpen()) {
            VEYRA_TRACE(logging::eLogInfo, "Already connected");
            return false;
        }
        VEYRA_TRACE(logging::eLogInfo, "Trying to connect Secure WebSocket connection to %s", s.url.c_str());
        WsConnectRequest request;
        request.url = s.url;
        request.proxy = m_proxy;
        request.trustedRootsFile = s.trustedRootsFile;
        request.headers = {{"x-orvl-device-id", s.instanceId},
                           {"x-orvl-authenticated-user", s.authUser},
                           {"x-orvl-agent-type", s.agentType}};
        request.bindSocket = s.bindToTunnelInterface;
        // Captures a copy of the channel name and not the client, so it uses none of the client's
        // members. No onOpen is set: WaitForConnection notices the opening by polling.
        request.onFail = [channel = m_channelId](bool timedOut, const std::string& reason) {
            if (timedOut) {
                VEYRA_DIAG("WebSocket connection timedout - %s", channel.c_str());
            } else {
                VEYRA_DIAG("WebSocket exception - %s: %s", channel.c_str(), reason.c_str());
            }
            VEYRA_TRACE(logging::eLogError, "websocket connection failed: %s", reason.c_str());
        };
        // These two hold a plain pointer, so the endpoint does not keep the client alive. They
        // rely on the destructor ending the endpoint's loop while the other members still exist.
        request.onClose = [this] { ConnectionStatusChanged(); };
        request.onText = [this](const std::string& payload) { DoUserNotification(payload); };
        std::string error;
        if (!m_endpoint->Connect(request, error)) {
            VEYRA_TRACE(logging::eLogError, "Connect initialization error: %s", error.c_str());
            return false;
        }
        return WaitForConnection();
    }

    bool WaitForConnection() {
        if (StopRequested()) return false;
        for (int i = 0; i < kConnectPolls; ++i) {
            std::unique_lock stopGuard(m_stopLock);
            // Serves as the sleep between polls, so a stop request is noticed at once and not
            // after the full 200 ms.
            m_stopSignal.wait_for(stopGuard, kPollStep, [this] { return m_stopRequested; });
            if (m_stopRequested) return false;
            // Released before the status is asked, so RequestStop is not held up by the endpoint's
            // locks.
            stopGuard.unlock();
            const std::string status = m_endpoint->Status();
            if (status == "Open") return true;
            // A failed handshake needs no further waiting.
            if (status == "Failed" || status == "Closed") return false;
        }
        return false;
    }

    // Runs on the endpoint's loop thread when a connection closes. It only schedules the
    // reconnect, because connecting blocks and this thread has to stay free to serve the socket.
    void ConnectionStatusChanged() {
        if (StopRequested() || IsConnectionOpen()) return;
        SetStatusMessage("BNS Status: Not Connected");
        if (!m_timer) return;
        int64_t delay = 0;
        {
            std::unique_lock guard(m_delayLock);
            // Successive closes give delays of 1, 2, 4, 8 and 10 seconds, then 10 each time: 4 is
            // still below 6 and doubles to 8, while 8 is not and goes to the fixed 10.
            m_reconnectDelay = m_reconnectDelay <= 0 ? 1 : (m_reconnectDelay < 6 ? m_reconnectDelay * 2 : 10);
            delay = m_reconnectDelay;
        }
        VEYRA_TRACE(logging::eLogInfo, "veyrns is not connected. Attempting reconnect in %lld seconds.",
                    static_cast<long long>(delay));
        // The task never keeps the client alive.
        std::weak_ptr<VeyrNSCommImpl> weak = weak_from_this();
        m_timer->ScheduleOnce(std::chrono::seconds(delay), [weak] {
            if (auto self = weak.lock()) self->StartVeyrNSThread();
        });
    }

    // Runs on the endpoint's loop thread, as does the sink's NotifyUser, so a slow sink delays the
    // messages behind it.
    void DoUserNotification(const std::string& payload) {
        VEYRA_TRACE(logging::eLogInfo, "VeyrNS JSON received - %s : %zu bytes", m_channelId.c_str(), payload.size());
        if (m_settings.logRawNotices) VEYRA_DIAG("BNS notification: %s", payload.c_str());
        BlockNotice notice;
        bool invalid = false;
        // A message of another type is dropped without a log entry; only an invalid one is traced.
        if (!ReadBlockNotice(payload, notice, invalid)) {
            if (invalid) {
                VEYRA_TRACE(logging::eLogError, "veyrnsMsgJson parsing failed: %s", std::strerror(EINVAL));
            }
            return;
        }
        if (m_sink) m_sink->NotifyUser(notice.title, notice.message, notice.url, m_settings.userName);
    }

    std::shared_ptr<BlockNotificationSink> m_sink;
    std::shared_ptr<ReconnectTimer> m_timer;
    VeyrNSSettings m_settings;
    std::string m_proxy;
    std::string m_channelId;
    std::shared_mutex m_statusLock;
    std::string m_statusMessage;
    std::shared_mutex m_attemptsLock;
    int32_t m_attempts = 0;
    std::thread m_thread;
    // Guards m_thread and m_threadQueued, and doubles as the sign that a connect run is in
    // progress.
    std::shared_mutex m_threadLock;
    bool m_threadQueued = false;
    std::mutex m_delayLock;
    int64_t m_reconnectDelay = 0;
    std::shared_mutex m_stopLock;
    // The _any variant is needed because the waits hold a std::shared_mutex, which
    // std::condition_variable does not accept.
    std::condition_variable_any m_stopSignal;
    bool m_stopRequested = false;
    std::unique_ptr<WsEndpoint> m_endpoint;
};

}  // namespace

std::shared_ptr<VeyrNSComm> VeyrNSComm::CreateInstance(std::shared_ptr<BlockNotificationSink> sink,
                                                       std::shared_ptr<ReconnectTimer> timer) {
    return std::make_shared<VeyrNSCommImpl>(std::move(sink), std::move(timer));
}

// The first empty value in this order is the one named: with both proxy and authUser empty the
// result is "veyrnsProxy". The result is a string literal, so the caller must not free it.
const char* VeyrNSComm::MissingValue(const VeyrNSSettings& s) {
    return s.url.empty()          ? "veyrnsUrl"
           : s.proxy.empty()      ? "veyrnsProxy"
           : s.instanceId.empty() ? "veyrnsiid"
           : s.agentType.empty()  ? "agentType"
           : s.authUser.empty()   ? "username"
                                  : nullptr;
}

bool VeyrNSComm::IsConfigured(const VeyrNSSettings& s) {
    const char* missing = MissingValue(s);
    if (missing) VEYRA_TRACE(logging::eLogInfo, "VeyrNS is not configured as %s is empty", missing);
    return missing == nullptr;
}

// Splits off the port, 80 if none is given, and resolves the host with a blocking look-up. `ipv6`
// is written only on success.
std::string GetProxyInfo(const std::string& hostPort, bool& ipv6) {
    std::string host = hostPort;
    std::string port = "80";
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string::npos) return {};
        // "[::1]:3128" gives host "::1" and port "3128"; "[::1]" alone keeps port 80.
        if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
        host = host.substr(1, close - 1);
    } else if (const auto colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    boost::system::error_code ec;
    boost::asio::ip::tcp::resolver::results_type results;
    try {
        boost::asio::io_context io;
        boost::asio::ip::tcp::resolver resolver(io);
        results = resolver.resolve(host, port, ec);
    } catch (const boost::system::system_error& failure) {
        // Without a descriptor for the reactor the look-up fails; nothing else does.
        ec = failure.code();
    }
    if (ec || results.empty()) {
        VEYRA_TRACE(logging::eLogWarning, "Couldn't resolve %s: (ec:%u, msg:%s)", hostPort.c_str(),
                    static_cast<unsigned>(ec.value()), ec.message().c_str());
        return {};
    }
    // The first address found is used. Its port is a number even if the setting named a service,
    // so "proxy:http" ends in ":80".
    const auto endpoint = results.begin()->endpoint();
    ipv6 = endpoint.address().is_v6();
    const std::string address = endpoint.address().to_string();
    return "http://" + (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(endpoint.port());
}

}  // namespace veyra::veyrns
