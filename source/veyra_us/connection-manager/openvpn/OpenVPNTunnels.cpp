// OpenVPNComm tunnels behind the connection manager's tunnel interface.

#include "veyra_us/connection-manager/openvpn/OpenVPNTunnels.h"

#include <mutex>

#include "util/userinfo_us/UserInfo.h"
#include "veyra_us/connection-manager/ServiceEnvironment.h"
#include "veyra_us/connection-manager/VeyrConnectionManager.h"
#include "veyra_us/openvpn-comm/OpenVPNComm.h"
#include "veyra_us/openvpn-comm/TunnelStatusLines.h"

namespace veyra {
namespace {

// Whose relayed flows a tunnel carries at its end, as its manager says.
using RelayedFlowsQuery = std::function<RelayedFlows(const ConnectionTunnel& tunnel)>;

// Adapts one OpenVPNComm to the manager's tunnel interface. Identity, status and packets come
// straight from m_comm; events, sign-in state and relayed flows go to m_services. That pointer may
// be null, for a tunnel whose set-up failed and for the short-lived view in
// Bridge::HandleTunnelError, so each use of it checks first and has a fallback.
class OpenVPNTunnel final : public ConnectionTunnel {
public:
    OpenVPNTunnel(std::shared_ptr<openvpn::OpenVPNComm> comm, VeyrConnectionInfo info,
                  std::shared_ptr<util::UserInfo> user, std::shared_ptr<TunnelServices> services = nullptr,
                  ConnectFailPoster connectFail = {}, RelayedFlowsQuery relayed = {})
        : m_comm(std::move(comm)),
          m_info(std::move(info)),
          m_user(std::move(user)),
          m_services(std::move(services)),
          m_connectFail(std::move(connectFail)),
          m_relayed(std::move(relayed)) {}
    // Asks the manager which flows to reset while this object is still whole: the body runs before
    // any member is destroyed, so the query can still read the tunnel. The query takes the pool's
    // lock, so the last reference to a tunnel must not be dropped while that lock is held. An
    // object without services leaves at once, which lets a temporary view end without closing
    // anything.
    ~OpenVPNTunnel() override {
        if (!m_services) return;
        // Without a manager (it has gone, and every tunnel with it) everyone's.
        m_services->Close(m_relayed ? m_relayed(*this) : RelayedFlows{});
    }

    boost::system::error_code GetStatus() const override { return m_comm->GetStatus(); }
    bool IsConnected() const override { return m_comm->IsConnected(); }
    uint32_t GetTunnelId() const override { return m_comm->GetTunnelId(); }
    std::string GetTunnelName() const override { return m_comm->GetTunnelName(); }
    std::string GetUserName() const override { return m_comm->GetUserName(); }
    std::string GetSignOnUserName() const override { return m_comm->GetUserName(); }
    std::shared_ptr<util::UserInfo> GetUser() const override { return m_user; }
    VeyrConnectionInfo GetConnectionInfo() const override { return m_info; }
    util::IP::IpAddr_t GetLocalAddress() const override { return m_comm->GetLocalAddress(); }
    // Counts from the construction of this wrapper, which happens after
    // OpenVPNComm::CreateInstance has returned.
    std::chrono::system_clock::time_point GetSignOnTime() const override { return m_created; }
    bool SendPacket(util::AutoBuffer& packet, const util::IP::IpAddr_t& endpoint) override {
        return m_comm->SendPacket(packet, endpoint);
    }
    void PostDisconnectEvent(const std::string& additionalInfo, const std::string& uiUser,
                             const std::string& disconnectReason, const std::string& disableReason,
                             bool postNow) override {
        if (m_services)
            m_services->PostDisconnectEvent(additionalInfo, uiUser, disconnectReason, disableReason, postNow);
    }
    // The manager names the transport; the event carries the tunnel's own identity.
    void PostConnectFailEvent(const std::string& tunnelProtocol, const std::string& tunnelPort,
                              const std::string& additionalInfo) override {
        // Independent of m_services, so a tunnel that failed to connect, and therefore has none,
        // can still report it.
        if (m_connectFail) m_connectFail(*m_comm, tunnelProtocol, tunnelPort, additionalInfo);
    }
    void LogBandwidth() override { m_comm->LogBandwidth(); }
    void StopClientContextMonitor() override {
        if (m_services) m_services->StopClientContextMonitor();
    }
    void DoCheckAuthRequest() override {
        if (m_services) m_services->DoCheckAuthRequest();
    }
    void RetrievePodStats() override {
        if (m_services) m_services->RetrievePodStats();
    }
    // Tells whether sign-in is satisfied, not whether it is configured. Without services the
    // answer is true, while IsSamlStateKnown is false, so a caller that needs a real result must
    // look at both.
    bool IsSamlAuthEnabled() const override { return !m_services || m_services->IsSamlAuthSatisfied(); }
    bool IsSamlStateKnown() const override { return m_services && m_services->IsSamlStateKnown(); }
    bool IsClientContextComplete() const override { return !m_services || m_services->IsClientContextComplete(); }
    void AppendStatusMessages(std::vector<NotifierMessage>& messages, uint32_t udpStatus) override {
        if (m_services) {
            m_services->AppendStatusMessages(messages, udpStatus);
            return;
        }
        // Without services the lines are built from the transport's own inputs. They are appended,
        // so messages already in the vector stay in front.
        for (auto& [type, text] : openvpn::TunnelStatusLines(m_comm->GetStatusInputs(), static_cast<int>(udpStatus)))
            messages.push_back({type, std::move(text)});
    }
    std::string GetNotificationServiceStatus() const override {
        return m_services ? m_services->GetNotificationServiceStatus() : std::string();
    }
    EventPostResult PostReportableEvents(const std::string& document) override {
        return m_services ? m_services->PostReportableEvents(document) : EventPostResult::notPosted;
    }
    void ResetRelayedFlows(const RelayedFlows& relayed) override {
        if (m_services) m_services->ResetRelayedFlows(relayed);
    }

private:
    std::shared_ptr<openvpn::OpenVPNComm> m_comm;
    VeyrConnectionInfo m_info;
    std::shared_ptr<util::UserInfo> m_user;
    // Declared after m_comm and so released before it: the tunnel's hold on the transport outlasts
    // its hold on the services.
    std::shared_ptr<TunnelServices> m_services;
    ConnectFailPoster m_connectFail;
    RelayedFlowsQuery m_relayed;
    std::chrono::system_clock::time_point m_created = std::chrono::system_clock::now();
};

}  // namespace

// Passes the tunnels' reports to the manager.
class OpenVPNTunnelFactory::Bridge final : public openvpn::TunnelConnectionManager {
public:
    // The factory and its bridge exist before the manager does, so the manager is filled in later.
    // Until then every report finds no manager and is dropped.
    void Attach(const std::shared_ptr<VeyrConnectionManager>& manager) {
        std::lock_guard lock(m_mutex);
        m_manager = manager;
    }
    void HandleTunnelError(openvpn::OpenVPNComm& tunnel, const boost::system::error_code& error, int reason) override {
        const auto manager = Manager();
        if (!manager) return;
        // The aliasing constructor with an empty owner gives a pointer that owns nothing, since
        // the transport reports itself by reference. The view is valid only during this call and
        // must not be stored. It has no user, connection info, services or poster, and its address
        // is not that of the pooled tunnel, so it can be matched by tunnel id but not by pointer.
        OpenVPNTunnel view(std::shared_ptr<openvpn::OpenVPNComm>(std::shared_ptr<openvpn::OpenVPNComm>(), &tunnel), {},
                           0, nullptr);
        // Any nonzero reason asks for a reconnect: 0 passes false, 2 passes true.
        manager->HandleTunnelError(view, error, reason != 0);
    }
    void SetTunnelMode(int mode, bool force, int32_t value) override {
        if (const auto manager = Manager()) manager->SetTunnelMode(static_cast<TunnelMode>(mode), force, value);
    }
    RelayedFlows RelayedFlowsOf(const ConnectionTunnel& tunnel) {
        const auto manager = Manager();
        return manager ? manager->RelayedFlowsOf(tunnel) : RelayedFlows{};
    }

private:
    // Returns a strong reference and lets go of m_mutex before the caller uses it. The manager
    // thus lives through the call, and the call may come back here: handling an error can drop a
    // tunnel, whose destructor asks RelayedFlowsOf, which locks m_mutex again on the same thread.
    std::shared_ptr<VeyrConnectionManager> Manager() {
        std::lock_guard lock(m_mutex);
        return m_manager.lock();
    }
    std::mutex m_mutex;
    // Weak because the manager's environment holds the factory and the factory holds this bridge;
    // a strong pointer would close the circle and none of them would be freed.
    std::weak_ptr<VeyrConnectionManager> m_manager;
};

OpenVPNTunnelFactory::OpenVPNTunnelFactory(openvpn::TunnelContext context, TunnelServicesMaker services,
                                           ConnectFailPoster connectFail)
    : m_bridge(std::make_shared<Bridge>()),
      m_context(std::move(context)),
      m_services(std::move(services)),
      m_connectFail(std::move(connectFail)) {
    // Must be set before the first CreateTunnel, as each transport gets its report target from
    // this context.
    m_context.connectionManager = m_bridge;
}

void OpenVPNTunnelFactory::Attach(const std::shared_ptr<VeyrConnectionManager>& manager) { m_bridge->Attach(manager); }

std::shared_ptr<ConnectionTunnel> OpenVPNTunnelFactory::CreateTunnel(const VeyrConnectionInfo& info,
                                                                     uint16_t endpointIndex,
                                                                     std::shared_ptr<util::Cipher> cipher,
                                                                     std::shared_ptr<util::UserInfo> user) {
    // The user is copied here because the wrapper below takes the original.
    auto comm = openvpn::OpenVPNComm::CreateInstance(info, endpointIndex, m_context, std::move(cipher), user);
    if (!comm) return {};
    // The services (and the packet hooks they attach) exist before the manager sends the first packet.
    std::shared_ptr<TunnelServices> services;
    // A transport whose status holds an error gets no services but is still returned, so the
    // caller can read the error from GetStatus. Only a null transport gives an empty result.
    if (m_services && !comm->GetStatus()) services = m_services(comm, info);
    // The tunnel's own disconnect events (a dead peer) are posted by its services.
    if (services)
        comm->SetDisconnectEventPoster([weak = std::weak_ptr<TunnelServices>(services)](
                                           const std::string& additionalInfo, const std::string& uiUser,
                                           const std::string& disconnectReason, const std::string& disableReason,
                                           bool immediately) {
            if (const auto live = weak.lock())
                live->PostDisconnectEvent(additionalInfo, uiUser, disconnectReason, disableReason, immediately);
        });
    // Stays empty without services, since the destructor then returns before using it.
    RelayedFlowsQuery relayed;
    if (services)
        relayed = [bridge = std::weak_ptr<Bridge>(m_bridge)](const ConnectionTunnel& tunnel) {
            const auto live = bridge.lock();
            return live ? live->RelayedFlowsOf(tunnel) : RelayedFlows{};
        };
    return std::make_shared<OpenVPNTunnel>(std::move(comm), info, std::move(user), std::move(services), m_connectFail,
                                           std::move(relayed));
}

// Builds the manager for the service: whatever the caller left empty in the environment is filled
// from the service's own, and whatever was supplied is kept.
std::shared_ptr<IVeyrConnectionManager> CreateServiceConnectionManager(VeyrConnectionManagerDelegate* delegate,
                                                                       std::shared_ptr<util::ThreadPool> pool,
                                                                       ConnectionManagerEnvironment environment,
                                                                       openvpn::TunnelContext tunnelContext,
                                                                       TunnelServicesMaker services,
                                                                       ConnectFailPoster connectFail) {
    const ConnectionManagerEnvironment own = MakeServiceEnvironment(pool);
    if (!environment.settings) environment.settings = own.settings;
    if (!environment.diagnostics) environment.diagnostics = own.diagnostics;
    if (!environment.clock) environment.clock = own.clock;
    if (!environment.loggedOnUsers) environment.loggedOnUsers = own.loggedOnUsers;
    if (!environment.post) environment.post = own.post;
    // The host is read from the lookup client here, before the environment is moved into the
    // manager. Without a lookup client the subscriptions get an empty host.
    if (!environment.subscribe)
        environment.subscribe =
            MakeServiceSubscriptions(pool, environment.lookup ? environment.lookup->GetTolkHost() : std::string());
    std::shared_ptr<OpenVPNTunnelFactory> openvpnFactory;
    // A tunnel factory supplied by the caller wins; tunnelContext, services and connectFail are
    // then not used.
    if (!environment.tunnels) {
        openvpnFactory = std::make_shared<OpenVPNTunnelFactory>(std::move(tunnelContext), std::move(services),
                                                                std::move(connectFail));
        environment.tunnels = openvpnFactory;
    }
    auto manager = VeyrConnectionManager::Create(delegate, std::move(environment));
    // Possible only now, as the bridge needs the finished manager. It must come before the manager
    // is started, or early tunnel errors and mode changes would be lost.
    if (openvpnFactory) openvpnFactory->Attach(manager);
    return manager;
}

}  // namespace veyra
