#pragma once
// The block-notification client of one tunnel: a TLS websocket to the service through the
// datapod's HTTP CONNECT proxy, whose notices of type 1 become user notifications.

#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace veyra::veyrns {

// Where a block notification goes (the interceptor comm's NotifyUser in the service).
class BlockNotificationSink {
public:
    virtual ~BlockNotificationSink() = default;
    virtual void NotifyUser(const std::string& title, const std::string& message, const std::string& url,
                            const std::string& user) = 0;
};

// Runs a reconnect once after a delay; a later Schedule replaces the earlier one.
class ReconnectTimer {
public:
    virtual ~ReconnectTimer() = default;
    virtual void ScheduleOnce(std::chrono::seconds delay, std::function<void()> task) = 0;
    virtual void Cancel() = 0;
    // A timer on a thread of its own.
    static std::shared_ptr<ReconnectTimer> CreateThreaded();
};

struct VeyrNSSettings {
    std::string url;         // "blockNotificationService"
    std::string proxy;       // "blockNotificationProxy": host[:port]
    std::string authUser;    // the tunnel's authenticated user in Base64
    std::string userName;    // the plain user name the notices are addressed to
    std::string instanceId;  // "x-guid"
    std::string agentType;
    std::string tunnelName;
    std::string trustedRootsFile;                   // empty: the system's trust store
    std::chrono::milliseconds attemptPause{10000};  // between failed attempts of one connect thread
    bool logRawNotices = false;                     // "qaa": each message's text goes to the diagnostic log
    // Binds a socket to the tunnel interface; null: not bound.
    std::function<boost::system::error_code(int)> bindToTunnelInterface;
};

class VeyrNSComm {
public:
    virtual ~VeyrNSComm() = default;
    virtual void Start(const VeyrNSSettings& settings) = 0;
    // Closes the connection and joins the connect thread; true when the close was seen.
    virtual bool Stop() = 0;
    virtual bool IsConnectionOpen() = 0;
    virtual bool IsConnectionFailed() = 0;
    virtual std::string GetConnectionStatus() = 0;
    virtual std::string GetStatusMessage() = 0;
    virtual void RequestStop(bool stop) = 0;

    static std::shared_ptr<VeyrNSComm> CreateInstance(std::shared_ptr<BlockNotificationSink> sink,
                                                      std::shared_ptr<ReconnectTimer> timer);
    // Whether a client is wanted (every required value present); logs the first value missing.
    static bool IsConfigured(const VeyrNSSettings& settings);
    // The name of the first required value missing ("veyrnsUrl", ...); null when none is.
    static const char* MissingValue(const VeyrNSSettings& settings);
};

// Reads one service message: true with the fields of a type-1 notice, false when it is not one
// (other type) or invalid (then `invalid` is set). A url that is not http or https is dropped.
struct BlockNotice {
    std::string title;
    std::string message;
    std::string url;
};
bool ReadBlockNotice(const std::string& payload, BlockNotice& notice, bool& invalid);

// "http://address:port" of the proxy ("[address]" for IPv6); empty when it cannot be resolved.
std::string GetProxyInfo(const std::string& hostPort, bool& ipv6);

}  // namespace veyra::veyrns
