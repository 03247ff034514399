#pragma once
// What the tunnel uses of the components around it (connection manager, orchestrator, settings,
// client-authentication and sign-on documents). The tunnel is handed implementations of these
// small interfaces; tests hand it fakes.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/buffer_us/AutoBuffer.h"
#include "veyra_us/connection-manager/TunnelMode.h"
#include "veyra_us/connection-manager/VeyrConnectionInfo.h"

namespace veyra::util {
class UserInfo;
class Ticker;
class LoopWatch;
}  // namespace veyra::util

namespace veyra::openvpn {

class OpenVPNComm;

// Kinds of HandleCloudEvent the tunnel sends.
enum CloudEventKind : int {
    eCloudEventInboundPacket = 1,
    eCloudEventTunnel = 13,
};

// Results of HandleClientAuthEvent.
enum ClientAuthResult : int {
    eCASuccess = 0,
    eCADeny = 1,
    eCARetry = 2,
    eCAPassive = 3,
    eCAError = 4,
    eCANotHandled = 5,
};

// The orchestrator as the tunnel calls it.
class TunnelDelegate {
public:
    virtual ~TunnelDelegate() = default;
    virtual void HandleCloudEvent(int kind, const util::AutoBuffer& payload) = 0;
    virtual int HandleClientAuthEvent(const std::string& response, uint32_t tunnelId,
                                      const std::string& tunnelName) = 0;
    virtual bool IsShuttingDown() = 0;
};

// The connection manager as the tunnel calls it; the tunnel sets the modes ePassiveByLocation and
// eTunnelDenied (veyra_us/connection-manager/TunnelMode.h).
class TunnelConnectionManager {
public:
    virtual ~TunnelConnectionManager() = default;
    virtual void HandleTunnelError(OpenVPNComm& tunnel, const boost::system::error_code& error, int reason) = 0;
    virtual void SetTunnelMode(int mode, bool force, int32_t value) = 0;
};

// The documents of the session set-up. An empty text means the document could not be built;
// no value means the datapod takes no such message (a plain OpenVPN peer), and the set-up goes on
// without it.
class SessionMessages {
public:
    virtual ~SessionMessages() = default;
    virtual std::optional<std::string> GetClientAuthRequestXML(const std::string& clientAddress,
                                                               const std::string& sessionToken) = 0;
    virtual std::optional<std::string> GetUserSignedOnXML(const util::UserInfo& user, const std::string& assignedUser,
                                                          int nameFormat) = 0;
};

// The per-tunnel checks of the packet paths that need the components around the tunnel: the SAML
// gate, the speed test's own request, the zero-trust mark test, the direct-or-cloud splice and the
// watch for the 2xx answer that ends a sign-in. Attached when the connected tunnel is handed to the
// connection manager; without them every packet passes unmarked.
class TunnelPacketHooks {
public:
    virtual ~TunnelPacketHooks() = default;
    // Outbound, before the MTU check: false drops the packet (the SAML gate).
    virtual bool CheckForSaml(const util::AutoBuffer& ipPacket) = 0;
    // Outbound, after the MTU check: looks at the packet, never drops it.
    virtual void CheckForSpeedtest(const util::AutoBuffer& ipPacket) = 0;
    // Whether the packet's destination is to carry the zero-trust mark.
    virtual bool IsMarkIpAddress(const util::AutoBuffer& ipPacket) = 0;
    // Inbound, after the NAT is undone: true when the packet was taken and is not to be delivered.
    virtual bool OnInboundPacket(util::AutoBuffer& ipPacket) = 0;
    // Both directions, while a packet capture runs: the IP packet as the tunnel carries it (outbound
    // after the NAT, inbound before the NAT is undone). Looks at the packet, never changes it.
    virtual void CapturePacket(const util::AutoBuffer& ipPacket) { (void)ipPacket; }
};

// Settings the tunnel reads. Values from the cloud and from users never reach the preference
// that turns off the datapod certificate check: that one comes only from root-owned preferences.
class TunnelSettings {
public:
    virtual ~TunnelSettings() = default;
    virtual std::string GetString(const std::string& key, const std::string& defaultValue) = 0;
    virtual uint32_t GetU32(const std::string& key, uint32_t defaultValue) = 0;
    virtual bool GetBool(const std::string& key, bool defaultValue) = 0;
    // "skipVeyrCertValidation" as the root-owned preferences hold it; false otherwise.
    virtual bool SkipCertValidationFromRootPreferences() = 0;
    // For settings that answer some keys from a snapshot: a number (never 0) that stays the same
    // while those keys' answers do, so that a caller may keep what it derived from them (on every
    // packet) as long as the number stays. 0: no snapshot, every read may answer differently.
    virtual uint64_t Generation() { return 0; }
};

// Settings held in memory (tests, and programs that read their settings elsewhere).
class MapTunnelSettings final : public TunnelSettings {
public:
    void Set(const std::string& key, const std::string& value);
    void SetRootSkipCertValidation(bool skip);
    std::string GetString(const std::string& key, const std::string& defaultValue) override;
    uint32_t GetU32(const std::string& key, uint32_t defaultValue) override;
    bool GetBool(const std::string& key, bool defaultValue) override;
    bool SkipCertValidationFromRootPreferences() override;

private:
    std::mutex m_lock;
    std::map<std::string, std::string> m_values;
    bool m_rootSkipCertValidation = false;
};

// The proxy of the connection information (veyra::VeyrConnectionInfo, which each tunnel copies), by
// the tunnel's name for it: the upstream proxy.
using UpstreamProxy = ::veyra::TunnelProxy;

// How the tunnel's TLS engine checks the datapod.
struct TunnelTlsOptions {
    // Accepted server names; a leading dot accepts a domain's hosts.
    std::vector<std::string> serverNames;
    // Trusted certificates; empty: the system's trust store.
    std::string caFile;
    // Highest TLS version offered (0: the library's highest; 0x0303 caps at TLS 1.2).
    int maxProtocolVersion = 0;
};

// Everything a tunnel is handed besides its connection information.
struct TunnelContext {
    std::shared_ptr<TunnelDelegate> delegate;
    std::shared_ptr<TunnelConnectionManager> connectionManager;
    std::shared_ptr<SessionMessages> sessionMessages;
    std::shared_ptr<TunnelSettings> settings;
    TunnelTlsOptions tls;
    // Called on the tunnel's I/O thread once the user has signed on (the in-tunnel services start
    // from here); it must hand longer work to another thread.
    std::function<void(const std::shared_ptr<OpenVPNComm>&)> onSignedOn;
    // The clocks by which the tunnel tells that the agent could not run (stopped, or the machine
    // suspended); null: the system's monotonic and boot-time clocks.
    std::shared_ptr<util::Ticker> monotonicClock;
    std::shared_ptr<util::Ticker> bootClock;
    // The service's watch over its traffic loops (null: none): the tunnel's I/O loop reports to it
    // while the tunnel's socket is open.
    std::shared_ptr<util::LoopWatch> loops = nullptr;
};

}  // namespace veyra::openvpn
