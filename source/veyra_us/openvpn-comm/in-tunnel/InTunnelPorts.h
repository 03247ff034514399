#pragma once
// What the tunnel's in-tunnel services use of the components around them. Each is a small
// interface: the orchestrator hands real implementations, tests hand recording fakes
// (InTunnelFakes.h).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/http_us/HttpTypes.h"
#include "veyra_us/openvpn-comm/TunnelInterfaces.h"
#include "veyra_us/openvpn-comm/in-tunnel/TunnelRecords.h"

namespace veyra::openvpn {

// What the services need to know of their tunnel; copied once the tunnel has connected.
struct TunnelFacts {
    uint32_t tunnelId = 0;
    std::string tunnelName;
    std::string userName;        // m_userName
    std::string sessionName;     // m_sessionName
    std::string connectionUuid;  // m_connectionUuid
    std::string datapodAddress;  // the tunnel's destination address text
    std::string natAddress;      // the tunnel address from the push reply
    std::string localAddress;    // the tunnel socket's local address (empty when unreadable)
    bool tcp = false;
    std::optional<UpstreamProxy> proxy;
    uint16_t endpointIndex = 0;
    bool hasUser = false;
    bool interactiveUser = false;
    int udpReceiveBuffer = -1;  // the UDP socket's receive-buffer size; negative when unknown
    std::optional<uint32_t> roundTripMs;
};

// A connection event of the tunnel: its connection, datapod and session user filled in.
inline ConnectionEvent MakeConnectionEvent(const TunnelFacts& facts, std::string subEventType) {
    ConnectionEvent event;
    event.connectionUuid = facts.connectionUuid;
    event.datapodVip = facts.datapodAddress;
    event.subEventType = std::move(subEventType);
    event.osUser = facts.sessionName;
    return event;
}

// The interceptor comm as the tunnel's services call it.
class TunnelInterceptorPort {
public:
    virtual ~TunnelInterceptorPort() = default;
    // Command 211 with one byte.
    virtual void SendSetAuthenticated(bool authenticated) = 0;
    virtual void NotifyUser(const std::string& title, const std::string& message, const std::string& detail,
                            const std::string& user) = 0;
    virtual void SendSettingsUsedByUI(const std::string& user) = 0;
    virtual void SendAuthRequired(const std::string& url, const std::string& user) = 0;
    // With resolve, the addresses the system's resolver gives the domain (what applications' lookups
    // were answered is not asked); without, the addresses snooped for it, if any.
    virtual std::vector<std::string> GetAddrsForDomain(const std::string& domain, bool resolve) = 0;
    // The first address the system's resolver gives the host; false when none.
    virtual bool GetEndpointThroughTunnel(const std::string& host, uint16_t port, std::string& address) = 0;
    virtual void AddSpeedtestPid(pid_t pid) = 0;
    virtual void RemoveSpeedtestPid(pid_t pid, const std::string& sourceAddress, uint16_t sourcePort) = 0;
    virtual std::string GetPlatformType() = 0;
    virtual std::string GetAgentType() = 0;
};

// The diagnostic log (its failures are ignored by the callers).
class DiagnosticLines {
public:
    virtual ~DiagnosticLines() = default;
    virtual void Log(const std::string& line) = 0;
    virtual void LogOnce(const std::string& key, const std::string& line) = 0;
    virtual void ResetLogOnce(const std::string& key) = 0;
};

// The coordinator's scheduler. A task runs while its handle is held and not cancelled.
class ServiceScheduler {
public:
    virtual ~ServiceScheduler() = default;
    using Handle = std::shared_ptr<std::function<void()>>;
    // Runs the task after delay, and again every delay when repeat is set.
    virtual Handle Schedule(std::chrono::seconds delay, bool repeat, std::function<void()> task) = 0;
};

// Requests through the tunnel (the in-tunnel HTTP client) and direct requests.
class ServiceHttp {
public:
    virtual ~ServiceHttp() = default;
    virtual std::future<util::HttpResponse> InTunnel(util::HttpProtocol protocol, const std::string& host,
                                                     uint16_t port, util::HttpRequest request) = 0;
    virtual std::future<util::HttpResponse> Direct(util::HttpProtocol protocol, const std::string& host, uint16_t port,
                                                   util::HttpRequest request) = 0;
};

// The local proxy component (accelerated mode).
class LocalProxyControl {
public:
    virtual ~LocalProxyControl() = default;
    virtual bool IsRunning() = 0;
    virtual bool IsConfigured() = 0;
    virtual void Stop(bool restoreSystemProxy) = 0;
    virtual void Start(uint32_t tunnelId) = 0;
};

// The tunnel as its block-notification client sees it.
struct NotificationTunnel {
    uint32_t tunnelId = 0;
    std::string tunnelName;
    std::string userName;        // the tunnel's user record's name: the notices are addressed to it
    std::string authUserBase64;  // the authenticated user (the service's whoami, else the tunnel's user)
};

// The tunnel's block-notification client.
class NotificationClient {
public:
    virtual ~NotificationClient() = default;
    virtual void Start() = 0;
    virtual std::string GetStatusMessage() = 0;
    // Stops for good (no reconnect after it): closes the connection and ends the connect thread.
    virtual void Stop() = 0;
};

class NotificationService {
public:
    virtual ~NotificationService() = default;
    virtual bool IsConfigured(const NotificationTunnel& tunnel) = 0;
    virtual std::shared_ptr<NotificationClient> CreateInstance(const NotificationTunnel& tunnel) = 0;
};

// Starts a program (no shell) with an argument vector and extra environment and waits for it.
class ProgramLauncher {
public:
    virtual ~ProgramLauncher() = default;
    virtual int RunAndWait(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) = 0;
};

// Settings that only the root-owned preferences may give (identity overrides and test switches):
// values from the cloud or from users never reach them. A used value is logged by the reader.
class RootOnlyPreferences {
public:
    virtual ~RootOnlyPreferences() = default;
    virtual std::string GetString(const std::string& key) = 0;
};

}  // namespace veyra::openvpn
