/*
 * Connects the connection manager to the service's components through small adapters. The lookup,
 * identity, services and session adapters find their component again on each use and hold it only
 * for that call, answering with a neutral value when it is absent.
 * MakeServiceConnectionEnvironment puts the first three together and adds the subscriptions,
 * wrapped so that console-user changes reach the manager as well. The tunnel delegate and session
 * documents are created separately through their own factory functions.
 */
#include "veyra_us/component-wiring/ConnectionManagerWiring.h"

#include <sstream>
#include <utility>

#include "config/client-auth-data_us/IClientAuthData.h"
#include "ipc_us/uicomm_dsk/UIComm_dsk.h"
#include "logging/TraceLog.h"
#include "netlink/DefaultRouteReader.h"
#include "util/consoleuser_us/ConsoleUserInfoSignaler_dsk.h"
#include "util/netproxy_us/NetworkConfiguration.h"
#include "util/userinfo_us/UserInfo.h"
#include "util/userinfo_us/UserSignedOn.h"
#include "veyra_us/bypass-component/BypassComponent.h"
#include "veyra_us/component-wiring/ServiceBypassComponent.h"
#include "veyra_us/component-wiring/ServiceProxyComm.h"
#include "veyra_us/connection-manager/ServiceEnvironment.h"
#include "veyra_us/connection-manager/VeyrConnectionManager.h"
#include "veyra_us/connection-manager/VeyrConnectionManagerDelegate.h"
#include "veyra_us/identity-cache_dsk/IdentityCacheImpl_dsk.h"
#include "veyra_us/interceptor-comm/InterceptorCommImpl.h"
#include "veyra_us/orchestrator/ComponentCoordinator.h"
#include "veyra_us/proxy-comm_dsk/ProxyComm_dsk.h"
#include "veyra_us/proxy-comm_dsk/SavedProxySettings.h"
#include "veyra_us/qaa-comm_dsk/IQaaComm_dsk.h"
#include "veyra_us/tolk-comm/TolkComm.h"

namespace veyra::wiring {
namespace {

// Appends to messages without clearing it, so several calls can gather into one list.
void CopyStates(const std::vector<TolkState>& states, std::vector<NotifierMessage>& messages) {
    for (const auto& state : states) messages.push_back({static_cast<int32_t>(state.type), state.text});
}

// Keeps the source rather than the client, so a client that appears later or is replaced is picked
// up on the next call. The local shared pointer in each method keeps the client alive until that
// call returns.
class TolkConnectionLookup final : public ConnectionLookup {
public:
    explicit TolkConnectionLookup(TolkCommSource tolk) : m_tolk(std::move(tolk)) {}

    std::string GetTolkHost() override {
        const auto tolk = m_tolk();
        return tolk ? tolk->GetTolkHost() : std::string();
    }
    void RequestTolkCheck() override {
        if (const auto tolk = m_tolk()) tolk->RequestTolkCheck();
    }
    // Without a client this is a default error code, which tests as no error, so the result alone
    // does not tell a missing client from a successful one.
    boost::system::error_code GetLastError() override {
        const auto tolk = m_tolk();
        return tolk ? tolk->GetLastError() : boost::system::error_code();
    }
    int32_t GetTolkResult() override {
        const auto tolk = m_tolk();
        return tolk ? static_cast<int32_t>(tolk->GetTolkResult()) : static_cast<int32_t>(eTolkResultNone);
    }
    void GetConnectList(std::vector<config::DatapodConnectionListItem>& list) override {
        if (const auto tolk = m_tolk()) tolk->GetConnectList(list);
    }
    void ResetConnectList() override {
        if (const auto tolk = m_tolk()) tolk->ResetConnectList();
    }
    // Null means either no client or a client that has used no proxy. Otherwise the caller gets a
    // new TunnelProxy with only host and port filled in, separate from the client's own object.
    std::shared_ptr<TunnelProxy> GetProxyUsed() override {
        const auto tolk = m_tolk();
        const auto used = tolk ? tolk->GetProxyUsed() : nullptr;
        if (!used) return nullptr;
        auto proxy = std::make_shared<TunnelProxy>();
        proxy->host = used->host;
        proxy->port = used->port;
        return proxy;
    }
    void ResetProxyUsed() override {
        if (const auto tolk = m_tolk()) tolk->ResetProxyUsed();
    }
    void SetTolkState(uint32_t type, const std::string& text) override {
        if (const auto tolk = m_tolk()) tolk->SetTolkState(type, text);
    }
    void ClearTolkStates() override {
        if (const auto tolk = m_tolk()) tolk->ClearTolkStates();
    }
    void GetTolkStates(std::vector<NotifierMessage>& messages) override { Collect(messages, &TolkComm::GetTolkStates); }
    void AddHostFileTamperingMessage(std::vector<NotifierMessage>& messages) override {
        Collect(messages, &TolkComm::AddHostFileTamperingMessage);
    }
    void AddCloudFirewallMessage(std::vector<NotifierMessage>& messages) override {
        Collect(messages, &TolkComm::AddCloudFirewallMessage);
    }
    void AddTolkResultMessage(std::vector<NotifierMessage>& messages) override {
        Collect(messages, &TolkComm::AddTolkResultMessage);
    }
    void AddInterceptCertificateMessage(std::vector<NotifierMessage>& messages) override {
        Collect(messages, &TolkComm::AddInterceptCertStatus_dsk);
    }
    // Without a client the result is the clock's epoch, a moment in the past, so a comparison with
    // the current time finds no disabling in force.
    std::chrono::system_clock::time_point GetDisabledUntil() override {
        const auto tolk = m_tolk();
        return tolk ? tolk->GetDisabledUntil() : std::chrono::system_clock::time_point();
    }
    void ClearDisabledUntil() override {
        if (const auto tolk = m_tolk()) tolk->ClearDisabledUntil();
    }
    // The restore comes before the client is looked up and therefore runs even when there is none.
    // The result is false without a client, otherwise the client's own answer.
    bool HandleConsoleUserNotification(const util::ConsoleUserInfo& user) override {
        // First of all, what the agent saved of the new console user's own proxy setting goes back.
        RestoreAPCSettingsIfAppropriate_dsk();
        const auto tolk = m_tolk();
        return tolk && tolk->HandleConsoleUserNotification(user);
    }

private:
    // Shared by the message getters above, which differ only in the TolkComm member they pass as
    // add. The client fills a temporary list of its own state type, which is then converted and
    // appended; without a client messages stays as it was.
    void Collect(std::vector<NotifierMessage>& messages, void (TolkComm::*add)(std::vector<TolkState>&)) {
        const auto tolk = m_tolk();
        if (!tolk) return;
        std::vector<TolkState> states;
        ((*tolk).*add)(states);
        CopyStates(states, messages);
    }

    TolkCommSource m_tolk;
};

// Reports a missing cache as eNotFound where the method has an error argument; the other methods
// return an empty result or do nothing.
class CacheConnectionIdentity final : public ConnectionIdentity {
public:
    explicit CacheConnectionIdentity(IdentityCacheSource cache) : m_cache(std::move(cache)) {}

    std::shared_ptr<util::UserInfo> GetUserInfo(uint8_t protocol, const util::IP::IpAddr_t& address, uint16_t port,
                                                boost::system::error_code& error) override {
        // On a null cache the error is already set, so returning null is enough. With a cache, the
        // same error argument is handed on for the cache to report its own outcome.
        const auto cache = Cache(error);
        return cache ? cache->GetUserInfo(protocol, address, port, error) : nullptr;
    }
    std::string GetProcInfo(uint8_t protocol, const util::IP::IpAddr_t& address, uint16_t port) override {
        const auto cache = m_cache();
        std::shared_ptr<util::ProcessInfoBase_dsk> info;
        // The order matters: the cache must exist before it is asked, and info is looked at only
        // when the call returned no error. A success that left info null also ends in an empty
        // path.
        if (!cache || cache->GetProcInfo(protocol, address, port, info) || !info) return std::string();
        return info->GetPath();
    }
    std::shared_ptr<util::UserInfo> GetDefaultUserInfo(boost::system::error_code& error) override {
        const auto cache = Cache(error);
        return cache ? cache->GetDefaultUserInfo(error) : nullptr;
    }
    std::shared_ptr<util::UserInfo> GetUserInfoForUser(const std::string& name,
                                                       boost::system::error_code& error) override {
        const auto cache = Cache(error);
        std::shared_ptr<util::UserInfo> info;
        // Overwrites error only when there is a cache, so the eNotFound set by Cache survives to
        // the check below.
        if (cache) error = cache->GetUserInfoForUser(name, info);
        // Covers both a missing cache and a failed lookup. A lookup that reports no error but
        // fills nothing in still gives null, so callers need to check the pointer too.
        return error ? nullptr : info;
    }
    void RemoveUserInfo(const std::string& name) override {
        if (const auto cache = m_cache()) cache->RemoveUserInfo(name);
    }
    void RemoveUserSessionTokens() override {
        if (const auto cache = m_cache()) cache->RemoveUserSessionTokens();
    }
    std::shared_ptr<ConnectionTunnel> GetStreamTunnel(const util::IP::IpAddr_t&, uint16_t) override { return nullptr; }

private:
    // Writes error only when the cache is missing; an earlier value is otherwise left in place for
    // the call that follows.
    std::shared_ptr<IdentityCacheImpl_dsk> Cache(boost::system::error_code& error) {
        auto cache = m_cache();
        if (!cache) error = util::MakeErrorCode(util::eNotFound);
        return cache;
    }

    IdentityCacheSource m_cache;
};

// Null when the coordinator has no interceptor comm and also when it has another implementation of
// the interface. The concrete type is needed because the callers below use its methods.
std::shared_ptr<InterceptorCommImpl> FindInterceptorComm() {
    return std::dynamic_pointer_cast<InterceptorCommImpl>(FindComponent(&ComponentCoordinator::GetInterceptorComm));
}

// The notifications are fire and forget: with the component absent they do nothing and tell the
// caller nothing. The methods that return a value say so through their result.
class ServiceConnectionServices final : public ConnectionServices {
public:
    void SendStatusJSON(const std::string& json, const std::string& user) override {
        if (const auto interceptor = FindInterceptorComm()) interceptor->SendStatusJSON(json, user);
    }
    void SetQaStatus(const std::string& json) override {
        if (const auto qaa = FindComponent(&ComponentCoordinator::GetQaaComm)) qaa->SetStatus(json);
    }
    void StartQaListener() override {
        if (const auto qaa = FindComponent(&ComponentCoordinator::GetQaaComm)) qaa->Start();
    }
    void StopQaListener() override {
        if (const auto qaa = FindComponent(&ComponentCoordinator::GetQaaComm)) qaa->Stop();
    }
    void NotifyUser(const std::string& title, const std::string& message) override {
        if (const auto interceptor = FindInterceptorComm()) interceptor->NotifyUser(title, message, "", "");
    }
    bool SendLatestVersionInfo(const std::string& version, const std::string& url, bool prompt,
                               const std::string& user) override {
        const auto ui = FindComponent(&ComponentCoordinator::GetUIComm);
        if (ui) ui->SendLatestVersionInfo(version, url, prompt, user);
        // True means that a UI component was there to take the message, not that a user has seen
        // it.
        return ui != nullptr;
    }
    void SendSamlLogout(const std::string& path) override {
        if (const auto ui = FindComponent(&ComponentCoordinator::GetUIComm)) ui->SendSamlLogout(path);
    }
    void SendDumpCookies(const std::string& path) override {
        if (const auto ui = FindComponent(&ComponentCoordinator::GetUIComm)) ui->SendDumpCookies(path);
    }
    void SendExemptSplitDnsDomains() override {
        if (const auto interceptor = FindInterceptorComm()) interceptor->SendExemptSplitDnsDomains();
    }
    // The bypass component records "NotConnected" in "x-interceptMode" (unless it wrote that last).
    void SetInterceptModeNotConnected() override {
        // The cast gives access to Component(), which the mode is set through; a bypass component
        // of another type is skipped like a missing one.
        const auto bypass =
            std::dynamic_pointer_cast<ServiceBypassComponent>(FindComponent(&ComponentCoordinator::GetBypassComponent));
        if (bypass) bypass->Component().SetFullInterceptModeInPrefs(std::nullopt);
    }
    void FlushDnsCache() override { util::FlushDNSCache_dsk(); }
    bool IsNetworkConnected() override {
        platform::ReachabilityFlags flags;
        const auto reader = platform::CreateDefaultRouteReader();
        // The flags are looked at only after a read without error. No reader or a failed read
        // counts as not connected.
        return reader && !reader->ReadFlags(flags) && flags.reachable;
    }
    std::optional<AcceleratedModeState> GetAcceleratedModeState() override {
        const auto proxy = FindComponent(&ComponentCoordinator::GetProxyComm);
        // No value means there is no proxy component, which callers can tell apart from a proxy
        // that exists but is not running.
        if (!proxy) return std::nullopt;
        AcceleratedModeState state;
        state.disabledByUser = proxy->IsDisabledByUser();
        state.running = proxy->IsRunning();
        // The endpoint is asked for only while the proxy runs; otherwise localEndpoint keeps its
        // initial value.
        if (state.running) {
            const auto endpoint = proxy->GetUpstreamEndpoint();
            const auto address = endpoint.address();
            state.localEndpoint = (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
                                  std::to_string(endpoint.port());
        }
        state.lastError = proxy->GetLastErrorMessage();
        return state;
    }
    void RefreshProxyInfo() override { m_proxyInfo.Refresh(); }

private:
    // A member rather than a local, so one object serves all refreshes for as long as these
    // services live.
    ServiceProxyInfo m_proxyInfo;
};

// Holds a plain pointer and does not own the delegate, so the delegate must outlive this object.
// Null is allowed: cloud events are dropped, authentication events are answered as not handled,
// and the tunnel is told that shutdown is under way.
class DelegateTunnelDelegate final : public openvpn::TunnelDelegate {
public:
    explicit DelegateTunnelDelegate(VeyrConnectionManagerDelegate* delegate) : m_delegate(delegate) {}
    void HandleCloudEvent(int kind, const util::AutoBuffer& payload) override {
        if (m_delegate) m_delegate->HandleCloudEvent(kind, &payload);
    }
    int HandleClientAuthEvent(const std::string& response, uint32_t tunnelId, const std::string& tunnelName) override {
        if (!m_delegate) return openvpn::eCANotHandled;
        // The delegate reads the response from a stream; this one is local, so it is valid only
        // during the call.
        std::stringstream stream(response);
        return m_delegate->HandleClientAuthEvent(stream, tunnelId, tunnelName);
    }
    bool IsShuttingDown() override { return m_delegate == nullptr || m_delegate->IsShuttingDown(); }

private:
    VeyrConnectionManagerDelegate* m_delegate;
};

class ServiceSessionMessages final : public openvpn::SessionMessages {
public:
    std::optional<std::string> GetClientAuthRequestXML(const std::string& clientAddress,
                                                       const std::string& sessionToken) override {
        const auto data = FindComponent(&ComponentCoordinator::GetClientAuthData);
        const auto tolk = std::dynamic_pointer_cast<TolkComm>(FindComponent(&ComponentCoordinator::GetTolkComm));
        // Stays empty when there is no data component or the builder writes nothing. The returned
        // optional holds a value in either case, so callers recognise the failure by the empty
        // text.
        std::string request;
        if (!data) {
            VEYRA_TRACE(logging::eLogCritical, "ClientAuthData component does not exist");
        } else {
            // The bearer token comes from the lookup client; without one the request is still
            // built, with an empty token.
            data->GetClientAuthRequestXML("", "", tolk ? tolk->GetBearerToken() : std::string(), sessionToken,
                                          clientAddress, request);
        }
        // A document that cannot be built is an error of the set-up (an empty text), never a
        // datapod that takes no client authentication.
        return request;
    }
    std::optional<std::string> GetUserSignedOnXML(const util::UserInfo& user, const std::string& assignedUser,
                                                  int nameFormat) override {
        std::string document;
        // An assigned user takes precedence, and then neither user nor nameFormat has any
        // influence on the document.
        if (!assignedUser.empty())
            util::GetUsoXMLForAssignedUser(document, assignedUser);
        else
            util::GetUserSignedOnXML(user, document, nameFormat);
        return document;
    }
};

// Passes console-user changes to the manager through a weak pointer, so a subscription does not
// keep the manager alive. A change that arrives after the manager is gone is dropped.
class ConsoleUserBridge final : public util::ConsoleUserInfoHandler_dsk {
public:
    explicit ConsoleUserBridge(std::weak_ptr<VeyrConnectionManager> manager) : m_manager(std::move(manager)) {}
    void Handle(const util::ConsoleUserInfo& user) override {
        if (const auto manager = m_manager.lock()) manager->HandleConsoleUser(user);
    }

private:
    std::weak_ptr<VeyrConnectionManager> m_manager;
};

}  // namespace

// The returned function does the search, not this one, so it may be called before the component
// exists. A component of another type gives null, as a missing one does.
TolkCommSource ProcessTolkComm() {
    return [] { return std::dynamic_pointer_cast<TolkComm>(FindComponent(&ComponentCoordinator::GetTolkComm)); };
}

IdentityCacheSource ProcessIdentityCache() {
    return [] {
        return std::dynamic_pointer_cast<IdentityCacheImpl_dsk>(FindComponent(&ComponentCoordinator::GetIdentityCache));
    };
}

std::shared_ptr<ConnectionLookup> CreateTolkConnectionLookup(TolkCommSource tolk) {
    return std::make_shared<TolkConnectionLookup>(std::move(tolk));
}

std::shared_ptr<ConnectionIdentity> CreateCacheConnectionIdentity(IdentityCacheSource cache) {
    return std::make_shared<CacheConnectionIdentity>(std::move(cache));
}

std::shared_ptr<ConnectionServices> CreateServiceConnectionServices() {
    return std::make_shared<ServiceConnectionServices>();
}

std::shared_ptr<openvpn::TunnelDelegate> CreateTunnelDelegate(VeyrConnectionManagerDelegate* delegate) {
    return std::make_shared<DelegateTunnelDelegate>(delegate);
}

std::shared_ptr<openvpn::SessionMessages> CreateServiceSessionMessages() {
    return std::make_shared<ServiceSessionMessages>();
}

// Wraps subscribe without running it. When the manager calls the result, the inner subscriptions
// are made first and the console user second; the function handed back undoes both.
std::function<std::function<void()>(const std::shared_ptr<VeyrConnectionManager>&)> WithConsoleUserSubscription(
    std::function<std::function<void()>(const std::shared_ptr<VeyrConnectionManager>&)> subscribe) {
    return [subscribe = std::move(subscribe)](const std::shared_ptr<VeyrConnectionManager>& manager) {
        // An empty subscribe is accepted and leaves inner empty, which is why the clean-up tests
        // it before calling.
        std::function<void()> inner = subscribe ? subscribe(manager) : std::function<void()>();
        auto bridge = std::make_shared<ConsoleUserBridge>(manager);
        boost::signals2::connection connection;
        if (const auto signaler = FindComponent(&ComponentCoordinator::GetConsoleUserSignaler)) {
            connection = signaler->Connect(std::static_pointer_cast<util::ConsoleUserInfoHandler_dsk>(bridge));
            // A subscriber learns the current console user at once: the signaler tells its first value
            // only to those that subscribed before it started, and a user logged in before the
            // service started would otherwise never reach the lookup client.
            if (const util::ConsoleUserInfo current = signaler->GetValue(); current.IsValid()) bridge->Handle(current);
        }
        // The closure owns the bridge, which therefore lives at least as long as the means to
        // unsubscribe.
        return std::function<void()>([inner, bridge, connection]() mutable {
            // Console-user changes are cut off before the inner subscriptions are undone. Without
            // a signaler the connection is empty and disconnecting it does nothing.
            connection.disconnect();
            if (inner) inner();
        });
    };
}

ConnectionManagerEnvironment MakeServiceConnectionEnvironment(std::shared_ptr<util::ThreadPool> pool,
                                                              std::shared_ptr<ForcedUpdater> updater) {
    ConnectionManagerEnvironment environment;
    environment.lookup = CreateTolkConnectionLookup();
    environment.identity = CreateCacheConnectionIdentity();
    environment.services = CreateServiceConnectionServices();
    environment.updater = std::move(updater);
    // The outbound address is watched towards the lookup host, known once the lookup client exists.
    std::shared_ptr<ConnectionLookup> lookup = environment.lookup;
    // The closure shares ownership of pool and lookup, so both stay valid until the manager
    // subscribes, however much later that is.
    environment.subscribe =
        WithConsoleUserSubscription([pool, lookup](const std::shared_ptr<VeyrConnectionManager>& manager) {
            // MakeServiceSubscriptions returns a function that is called at once with the manager.
            // The host is read at this moment and is empty if the lookup client is still missing;
            // a later change of host does not reach these subscriptions.
            return MakeServiceSubscriptions(pool, lookup->GetTolkHost())(manager);
        });
    return environment;
}

}  // namespace veyra::wiring
