// Client information for the client-context document, and the notification and accelerated-mode
// status of the tunnel.
#include "logging/TraceLog.h"
#include "util/crypto_us/Encoding.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/userinfo_us/UserInfo.h"
#include "veyra_us/openvpn-comm/in-tunnel/ClientContextMonitor.h"
#include "veyra_us/openvpn-comm/in-tunnel/InTunnelServices.h"

namespace veyra::openvpn {

using namespace logging;

namespace {

// Stops at the first query that fails and returns its error, leaving data partly filled. The
// caller must therefore discard data on error, as GetClientInfoJSON does with its local object.
boost::system::error_code Populate(const TunnelFacts& facts, const InTunnelPorts& ports, ClientContextData& data) {
    ClientContextSystem& system = *ports.system;
    data.tenantId = std::to_string(system.CustomerId());
    data.userId = facts.userName.empty() ? std::string("non-interactive-user") : facts.userName;
    if (auto ec = system.OutboundAddressFor(facts.datapodAddress, data.clientIp)) return ec;
    data.deviceId = system.MachineId();
    if (auto ec = system.ComputerName(data.deviceName)) return ec;
    // A missing interceptor is not reported at this point: both types stay empty, and the check
    // below turns that into invalid_argument.
    if (ports.interceptor) {
        data.deviceType = ports.interceptor->GetPlatformType();
        data.agentType = ports.interceptor->GetAgentType();
    } else {
        VEYRA_TRACE(eLogError, "Failed to get device and agent type as InterceptorComm doesn't exist");
    }
    data.deviceTags = system.DeviceTags();
    if (data.deviceType.empty() || data.agentType.empty())
        return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    std::string osName, arch, version;
    if (auto ec = system.OsName(osName)) return ec;
    if (auto ec = system.ProcessorArchitecture(arch)) return ec;
    if (auto ec = system.OsVersion(version)) return ec;
    // One string with fixed key order, for example "architecture=x86_64 name=Linux version=6.1.0".
    data.os = "architecture=" + arch + " name=" + osName + " version=" + version;
    data.clientSw = system.AgentVersion();
    data.geo = system.Geo();
    return {};
}

}  // namespace

// Collects the data, writes it as JSON and encodes it as Base64. The caller's string is assigned
// only after all three steps succeeded, so it is unchanged when false is returned.
bool InTunnelServices::GetClientInfoJSON(std::string& out) {
    ClientContextData data;
    if (auto ec = Populate(m_facts, m_ports, data)) {
        VEYRA_TRACE(eLogError, "PopulateClientContextDataFromSystem failed %u(%s)", static_cast<unsigned>(ec.value()),
                    ec.message().c_str());
        return false;
    }
    const std::string json = WriteClientContextJson(data);
    VEYRA_TRACE(eLogInfo, "Client context JSON: %s", json.c_str());
    std::string encoded;
    if (auto ec = util::crypto::Base64Encode(json, encoded)) {
        VEYRA_TRACE(eLogError, "Base64Encode failed %u(%s)", static_cast<unsigned>(ec.value()), ec.message().c_str());
        return false;
    }
    out = std::move(encoded);
    return true;
}

// Built anew for each caller, so a target made after a whoami answer carries the name from that
// answer.
NotificationTunnel InTunnelServices::NotificationTarget() const {
    NotificationTunnel tunnel;
    tunnel.tunnelId = m_facts.tunnelId;
    tunnel.tunnelName = m_facts.tunnelName;
    // The status applications subscribe by their login name. A user's record is named after it; an
    // assigned user's record ("AU_" + the assigned name) is no login name: its tunnel carries the
    // traffic of whoever uses the machine, so its notices go to every status application (empty).
    if (m_user && m_user->GetName().rfind("AU_", 0) != 0) tunnel.userName = m_user->GetName();
    tunnel.authUserBase64 = GetUserNameFromVeyrBase64();
    return tunnel;
}

void InTunnelServices::StartNotificationClient() {
    if (!m_ports.notifications) return;
    const NotificationTunnel target = NotificationTarget();
    if (!m_ports.notifications->IsConfigured(target)) return;
    // The check, the creation and the start share one exclusive lock. Concurrent callers therefore
    // end up with a single client, and StopNotificationClient cannot take it away before Start has
    // returned.
    std::unique_lock lock(m_notificationLock);
    if (m_notificationClient) return;
    m_notificationClient = m_ports.notifications->CreateInstance(target);
    if (m_notificationClient) m_notificationClient->Start();
}

void InTunnelServices::StopNotificationClient() {
    std::shared_ptr<NotificationClient> client;
    {
        std::unique_lock lock(m_notificationLock);
        // The pointer leaves the member under the lock, so of two concurrent stops only one gets
        // the client, and a later start can create a new one.
        client = std::move(m_notificationClient);
        m_notificationClient = nullptr;
    }
    // Outside the lock: the status readers do not wait for the connection's close.
    if (client) client->Stop();
}

std::string InTunnelServices::GetNotificationServiceStatus() {
    {
        // Readers share the lock with each other. It is released before the fallback below, which
        // asks the service about its configuration.
        std::shared_lock lock(m_notificationLock);
        if (m_notificationClient) return m_notificationClient->GetStatusMessage();
    }
    // "Pending" needs three things: no client yet, no recorded whoami failure, and a service
    // configured for this tunnel. Otherwise the status is empty.
    if (!GetWhoamiFailureCode() && m_ports.notifications && m_ports.notifications->IsConfigured(NotificationTarget()))
        return "BNS Status: Pending";
    return {};
}

void InTunnelServices::AppendUnavailableFeatureMessages(std::vector<StatusMessage>& messages) {
    const boost::system::error_code failure = GetWhoamiFailureCode();
    // eNotFound means that the service answered without the header, which is not treated as an
    // outage; a timeout, for instance, does produce the messages.
    if (!failure || failure == util::MakeErrorCode(util::eNotFound)) return;
    if (m_ports.notifications && m_ports.notifications->IsConfigured(NotificationTarget()))
        messages.push_back({2, "Block notifications unavailable"});
    if (m_ports.localProxy && m_ports.localProxy->IsConfigured())
        messages.push_back({2, "Accelerated mode unavailable"});
}

void InTunnelServices::SetAcceleratedModeError(const boost::system::error_code& code) {
    // An error_code consists of a value and a category, so it is written and copied under the lock
    // to keep the two from being mixed.
    std::lock_guard lock(m_accelLock);
    m_accelFailure = code;
}

boost::system::error_code InTunnelServices::GetAcceleratedModeError() const {
    std::lock_guard lock(m_accelLock);
    return m_accelFailure;
}

void InTunnelServices::AppendAcceleratedModeError(std::vector<StatusMessage>& messages) {
    const boost::system::error_code failure = GetAcceleratedModeError();
    if (failure) messages.push_back({2, "Accelerated Mode failed (" + std::to_string(failure.value()) + ")"});
}

// Stores the name in Base64 form: "abc" is kept as "YWJj". An empty name falls back to the
// tunnel's own user name.
void InTunnelServices::SetUserNameFromVeyr(const std::string& name) {
    std::string encoded;
    // A true result is an error, in which case nothing of a partial encoding is kept. The encoding
    // is done before the lock is taken, so readers wait only for the move.
    if (util::crypto::Base64Encode(name.empty() ? m_facts.userName : name, encoded)) encoded.clear();
    std::lock_guard lock(m_userNameLock);
    m_userNameFromVeyr = std::move(encoded);
}

std::string InTunnelServices::GetUserNameFromVeyrBase64() const {
    std::lock_guard lock(m_userNameLock);
    return m_userNameFromVeyr;
}

void InTunnelServices::StopClientContextMonitor() {
    std::shared_ptr<ClientContextMonitor> monitor;
    {
        std::lock_guard lock(m_clientContextLock);
        // The pointer is copied, not taken: the monitor stays in the member after the stop. Stop
        // is called outside the lock, so others needing it are not held up by the monitor's
        // shutdown.
        monitor = m_clientContextMonitor;
    }
    if (monitor) monitor->Stop();
}

}  // namespace veyra::openvpn
