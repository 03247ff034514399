#include "veyra_us/component-wiring/ServiceInterceptorComm.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "kcomm/CommandChannel.h"
#include "kcomm/InterceptorCommNxt.h"
#include "logging/TraceLog.h"
#include "paths/PathResolver.h"
#include "util/error_us/ApplicationCategory.h"
#include "veyra_us/component-wiring/CoordinatorConfigAccess.h"
#include "veyra_us/connection-manager/VeyrConnectionManager.h"
#include "veyra_us/interceptor-comm/InterceptorCommImpl.h"
#include "veyra_us/orchestrator/ComponentCoordinator.h"

namespace veyra::wiring {
namespace {

// The connection manager as the interceptor comm's packet sink. The manager rewrites a packet in
// place on its way into a tunnel, so it gets a copy of the channel's packet.
class ManagerPacketSink final : public TunnelPacketSink {
public:
    static std::shared_ptr<VeyrConnectionManager> Manager() {
        return std::dynamic_pointer_cast<VeyrConnectionManager>(
            FindComponent(&ComponentCoordinator::GetVeyrConnectionManager));
    }
    boost::system::error_code SendPacket(const util::AutoBuffer& packet,
                                         const util::IP::IpAddr_t& proxyAddress) override {
        const auto manager = Manager();
        if (!manager) return util::MakeErrorCode(util::eObjectNotInitialized);
        util::AutoBuffer copy(packet);
        return manager->SendPacket(copy, proxyAddress);
    }
};

// Until a status application's channel exists, the status record it would receive is kept in the
// data directory: the last status sent, replaced whole (readable by everyone, like the status
// the application shows).
class StatusFileMessages final : public UIMessages {
public:
    void SendSettingsUsedByUIJSON(const std::string&, const std::string&) override {}
    void SendAuthRequired(bool, const std::string&) override {}
    void NotifyUser(const std::string&, const std::string&, const std::string&, const std::string&) override {}
    void SendStatusJSON(const std::string& json, const std::string& user) override {
        (void)user;
        std::lock_guard lock(m_mutex);
        const std::string path = platform::DataDirectory() + "/" + kStatusFileName;
        const std::string temporary = path + ".tmp";
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) return;
        const std::string text = json + "\n";
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::fchmod(fd, 0644);
        ::close(fd);
        if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
            ::unlink(temporary.c_str());
            VEYRA_TRACE(logging::eLogWarning, "Could not write the status record %s", path.c_str());
        }
    }

private:
    std::mutex m_mutex;
};

// The coordinator's components, with the connection manager behind its packet sink.
class ServicePeers final : public InterceptorPeers {
public:
    std::shared_ptr<BypassQueries> GetBypassComponent() override { return m_coordinator->GetBypassComponent(); }
    std::shared_ptr<CdqStreamControl> GetCDQComponent() override { return m_coordinator->GetCDQComponent(); }
    std::shared_ptr<TunnelPacketSink> GetVeyrConnectionManager() override {
        if (auto sink = m_coordinator->GetVeyrConnectionManager()) return sink;
        return ManagerPacketSink::Manager() ? m_sink : nullptr;
    }
    std::shared_ptr<LookupQueries> GetTolkComm() override { return m_coordinator->GetTolkComm(); }
    std::shared_ptr<UIMessages> GetUIComm() override {
        if (auto ui = m_coordinator->GetUIComm()) return ui;
        return m_statusFile;
    }
    std::shared_ptr<IdentityCache_dsk> GetIdentityCache() override { return m_coordinator->GetIdentityCache(); }

private:
    std::shared_ptr<InterceptorPeers> m_coordinator = CreateCoordinatorPeers();
    std::shared_ptr<TunnelPacketSink> m_sink = std::make_shared<ManagerPacketSink>();
    std::shared_ptr<UIMessages> m_statusFile = std::make_shared<StatusFileMessages>();
};

}  // namespace

std::shared_ptr<InterceptorCommImpl> CreateServiceInterceptorComm(const ServiceInterceptorOptions& options) {
    InterceptorCommDeps deps;
    app::InterceptorCommNxt::Hooks hooks;
    hooks.tunnelInterface = options.tunnelInterface ? options.tunnelInterface : [] { return std::string(); };
    hooks.appStartStatus = options.appStartStatus;
    if (auto config = options.config)
        hooks.configValue = [config](const std::string& key) { return config->GetConfigValue(key, ""); };
    deps.channel = app::InterceptorCommNxt::Create(options.channel, std::move(hooks));
    deps.peers = std::make_shared<ServicePeers>();
    deps.config = options.config;
    deps.configEvents = std::make_shared<CoordinatorConfigEvents>(options.coordinator);
    auto interceptor = InterceptorCommImpl::Create(std::move(deps));
    if (options.channel) options.channel->SetCore(interceptor);
    return interceptor;
}

}  // namespace veyra::wiring
