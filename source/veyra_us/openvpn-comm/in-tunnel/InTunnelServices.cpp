// The per-tunnel services object: construction, shared helpers, status lines and records.
#include "veyra_us/openvpn-comm/in-tunnel/InTunnelServices.h"

#include <cstdio>

#include "logging/TraceLog.h"
#include "util/userinfo_us/UserInfo.h"
#include "veyra_us/openvpn-comm/TunnelStatusLines.h"
#include "veyra_us/openvpn-comm/in-tunnel/ClientContextMonitor.h"

namespace veyra::openvpn {

using namespace logging;

// The constructor is private, so this is how callers get an object; it is owned by a shared_ptr
// from the start, which enable_shared_from_this needs before shared_from_this can work.
std::shared_ptr<InTunnelServices> InTunnelServices::Create(TunnelFacts facts, std::shared_ptr<util::UserInfo> user,
                                                           InTunnelPorts ports) {
    // Plain new, because std::make_shared cannot reach a private constructor.
    return std::shared_ptr<InTunnelServices>(new InTunnelServices(std::move(facts), std::move(user), std::move(ports)));
}

InTunnelServices::InTunnelServices(TunnelFacts facts, std::shared_ptr<util::UserInfo> user, InTunnelPorts ports)
    : m_facts(std::move(facts)), m_user(std::move(user)), m_ports(std::move(ports)), m_random(std::random_device{}()) {}

// Repeats the teardown even when the tunnel has already called Close, so each step in Close has to
// bear a second run.
InTunnelServices::~InTunnelServices() { Close(); }

// Dropping a handle is what cancels its task, since the scheduler runs a task only while its
// handle is held. Each handle has its own lock, released at the end of its block, so the two are
// not held together and neither is held while the monitor and the notification client are stopped.
void InTunnelServices::Close() {
    {
        std::lock_guard lock(m_checkTaskLock);
        m_checkTask.reset();
    }
    {
        std::lock_guard lock(m_ipslaLock);
        m_ipslaTask.reset();
    }
    StopClientContextMonitor();
    StopNotificationClient();
}

std::string InTunnelServices::PodHost() const { return m_ports.settings->GetString(kPodHostSetting, kDefaultPodHost); }

bool InTunnelServices::MultipleConcurrentUsers() const {
    return m_ports.settings->GetBool("multipleConcurrentUsers", false);
}

void InTunnelServices::DiagnosticLog(const std::string& line) const {
    if (m_ports.diagnostics) m_ports.diagnostics->Log(line);
}

std::string InTunnelServices::UserDisplayName() const { return m_facts.userName; }

// Without a lookup function the name is empty, and the connection line then shows "(-TCP)" or
// "(-UDP)" after the address.
std::string InTunnelServices::DatapodName(const std::string& address) const {
    return m_ports.datapodNameForAddress ? m_ports.datapodNameForAddress(address) : std::string();
}

// With a user record the name and groups live there, where the connection manager, the bypass
// component and the status read them; a tunnel without one keeps its own copy.
std::string InTunnelServices::GetServiceUserName() const {
    // m_user is const, so the getter and the setter take the same branch for the object's whole
    // life. m_userRecordLock guards only the local copy, not the shared user record.
    if (m_user) return m_user->GetUserNameFromVeyr();
    std::lock_guard lock(m_userRecordLock);
    return m_serviceUserName;
}

void InTunnelServices::SetServiceUserName(const std::string& name) {
    if (m_user) {
        m_user->SetUserNameFromVeyr(name);
        return;
    }
    std::lock_guard lock(m_userRecordLock);
    m_serviceUserName = name;
}

std::vector<std::string> InTunnelServices::GetGroupsOfInterest() const {
    if (m_user) return m_user->GetGroupsOfInterest();
    std::lock_guard lock(m_userRecordLock);
    // Copied while the lock is held, so the caller's list is unaffected by a later
    // SetGroupsOfInterest.
    return m_groups;
}

void InTunnelServices::SetGroupsOfInterest(std::vector<std::string> groups) {
    if (m_user) {
        m_user->SetGroupsOfInterest(std::move(groups));
        return;
    }
    std::lock_guard lock(m_userRecordLock);
    m_groups = std::move(groups);
}

std::string InTunnelServices::GetRegion() const {
    // Returns a copy made under the lock; the region is empty until one has been stored.
    std::lock_guard lock(m_regionLock);
    return m_region;
}

// --- Status lines and connection records ---

void InTunnelServices::GetTunnelInfoJSON(std::vector<StatusMessage>& messages, int udpFailureReason) const {
    TunnelStatusInputs inputs;
    inputs.reportedUserName = GetServiceUserName();
    inputs.assignedUser = m_ports.assignedUser ? m_ports.assignedUser() : std::string();
    inputs.userName = m_facts.userName;
    inputs.tcp = m_facts.tcp;
    inputs.proxy = m_facts.proxy;
    inputs.datapodName = DatapodName(m_facts.datapodAddress);
    // Testing the std::function first matters: calling an empty one throws std::bad_function_call.
    inputs.packetCaptureActive = m_ports.packetCaptureActive && m_ports.packetCaptureActive();
    // Appends after whatever the caller has already collected; the non-const reference lets each
    // text be moved instead of copied.
    for (auto& [type, text] : TunnelStatusLines(inputs, udpFailureReason)) messages.push_back({type, std::move(text)});
}

void InTunnelServices::LogConnectionLine(bool connected) const {
    // snprintf bounds the line to 1023 characters and a terminator, so long names shorten the line
    // rather than overrun the buffer.
    char line[1024];
    if (!m_facts.proxy) {
        std::string rcvBuf;
        // A negative size means unknown and adds nothing, while 0 is still printed. A UDP tunnel
        // with 65536 ends in ", RcvBuf: 65536"; a TCP tunnel gets no suffix.
        if (!m_facts.tcp && m_facts.udpReceiveBuffer >= 0)
            rcvBuf = ", RcvBuf: " + std::to_string(m_facts.udpReceiveBuffer);
        std::snprintf(line, sizeof line, "%s %s concentrator: %s (%s-%s), Nat IP: %s%s", m_facts.tunnelName.c_str(),
                      connected ? "connected to" : "disconnected from", m_facts.datapodAddress.c_str(),
                      DatapodName(m_facts.datapodAddress).c_str(), m_facts.tcp ? "TCP" : "UDP",
                      m_facts.natAddress.c_str(), rcvBuf.c_str());
    } else {
        // Through a proxy the line gives the proxy's host and port in place of the datapod's
        // address and name.
        std::snprintf(line, sizeof line, "%s %s: Nat IP: %s, Proxy: %s:%d", m_facts.tunnelName.c_str(),
                      connected ? "Connected" : "Disconnected", m_facts.natAddress.c_str(), m_facts.proxy->host.c_str(),
                      static_cast<int>(m_facts.proxy->port));
    }
    DiagnosticLog(line);
}

void InTunnelServices::LogConnectionStats(bool connected) const {
    if (!connected) {
        // The disconnection record carries the tunnel id alone, so the details of the connection
        // are found only in the record logged at connect.
        m_ports.reporter->LogStats(RTStatsComponent::TunDisconnectionStats{m_facts.tunnelId});
        return;
    }
    RTStatsComponent::TunConnectionStats record;
    record.tunnelId = m_facts.tunnelId;
    record.datacenterAddress = m_facts.datapodAddress;
    record.datacenterName = DatapodName(m_facts.datapodAddress);
    record.user = m_facts.userName;
    record.localAddress = m_facts.localAddress;
    record.tunnelAddress = m_facts.natAddress;
    record.connectionUuid = m_facts.connectionUuid;
    record.region = GetRegion();
    if (m_facts.proxy) {
        record.protocol = "PROXY";
        record.proxy = m_facts.proxy->host + ":" + std::to_string(m_facts.proxy->port);
        record.port = m_facts.proxy->port;
    } else {
        record.protocol = m_facts.tcp ? "TCP" : "UDP";
        // The port comes from the settings at the time of logging, not from m_facts, with 443 when
        // "dpPort" is not set.
        record.port = static_cast<uint16_t>(m_ports.settings->GetU32("dpPort", 443));
    }
    m_ports.reporter->LogStats(record);
}

void InTunnelServices::PostConnectEvent(const std::string& connectedVia) {
    ConnectionEvent event = MakeConnectionEvent(m_facts, "Connect");
    event.additionalInfo = connectedVia;
    // An unmeasured round trip is sent as 0, so a reader of the event cannot tell it from a
    // measured 0.
    event.rttLatencyMs = m_facts.roundTripMs.value_or(0);
    if (m_facts.proxy) {
        event.tunnelProtocol = m_facts.proxy->host;
        event.tunnelPort = std::to_string(m_facts.proxy->port);
    } else {
        event.tunnelProtocol = m_facts.tcp ? "TCP" : "UDP";
        event.tunnelPort = std::to_string(m_ports.settings->GetU32("dpPort", 443));
    }
    // The false is the argument that PostDisconnectEvent fills with its "immediately" flag: a
    // connect event is not urgent.
    m_ports.reporter->PostEvent(event, false);
}

void InTunnelServices::PostDisconnectEvent(const std::string& additionalInfo, const std::string& uiUser,
                                           const std::string& disconnectReason, const std::string& disableReason,
                                           bool immediately) {
    // MakeConnectionEvent sets osUser from the session name; uiUser is separate and comes from the
    // caller.
    ConnectionEvent event = MakeConnectionEvent(m_facts, "Disconnect");
    event.additionalInfo = additionalInfo;
    event.uiUser = uiUser;
    event.disconnectReason = disconnectReason;
    event.disableReason = disableReason;
    m_ports.reporter->PostEvent(event, immediately);
}

}  // namespace veyra::openvpn
