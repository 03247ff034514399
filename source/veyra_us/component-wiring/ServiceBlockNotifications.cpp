/*
 * Connects the notification clients to the running service. IsConfigured reads the settings afresh
 * and reports whether a needed value is missing; CreateInstance reads them again and wraps a
 * VeyrNSComm, with its notice sink and optional reconnect timer, in a client. That client passes
 * its stored settings to the comm on Start and shuts the comm down once, on Stop or destruction.
 * The interceptor comm is looked up at each use, so no client holds on to it.
 */
#include "veyra_us/component-wiring/ServiceBlockNotifications.h"

#include <mutex>
#include <utility>

#include "config/ConfigKeys.h"
#include "logging/TraceLog.h"
#include "veyra_us/interceptor-comm/InterceptorCommImpl.h"
#include "veyra_us/orchestrator/ComponentCoordinator.h"
#include "veyra_us/veyrns-comm/VeyrNSComm.h"

namespace veyra::wiring {
namespace {

// Null when the component is not found or is not an InterceptorCommImpl, so callers test the
// result. The returned pointer shares ownership and keeps the comm alive during the call made on
// it.
std::shared_ptr<InterceptorCommImpl> Interceptor() {
    return std::dynamic_pointer_cast<InterceptorCommImpl>(FindComponent(&ComponentCoordinator::GetInterceptorComm));
}

// Notices go to the interceptor comm, found at each notice (none: dropped).
class InterceptorNoticeSink final : public veyrns::BlockNotificationSink {
public:
    void NotifyUser(const std::string& title, const std::string& message, const std::string& url,
                    const std::string& user) override {
        if (const auto interceptor = Interceptor()) interceptor->NotifyUser(title, message, url, user);
    }
};

// A reconnect on the scheduler: it runs while its handle is held; a new one replaces the last.
class SchedulerReconnectTimer final : public veyrns::ReconnectTimer {
public:
    explicit SchedulerReconnectTimer(std::shared_ptr<openvpn::ServiceScheduler> scheduler)
        : m_scheduler(std::move(scheduler)) {}
    void ScheduleOnce(std::chrono::seconds delay, std::function<void()> task) override {
        // Scheduling happens before m_lock is taken, so the lock covers only the handle's
        // replacement and not the scheduler's own work.
        auto handle = m_scheduler->Schedule(delay, false, std::move(task));
        std::lock_guard lock(m_lock);
        m_handle = std::move(handle);
    }
    // A released task no longer runs (one already running finishes; it holds no client).
    void Cancel() override {
        // Declared outside the locked block so that the handle is released after m_lock is given
        // up: whatever the scheduler does on release does not hold up a ScheduleOnce on another
        // thread.
        openvpn::ServiceScheduler::Handle handle;
        {
            std::lock_guard lock(m_lock);
            handle = std::move(m_handle);
            m_handle = nullptr;
        }
    }

private:
    std::shared_ptr<openvpn::ServiceScheduler> m_scheduler;
    std::mutex m_lock;
    openvpn::ServiceScheduler::Handle m_handle;
};

class TunnelNotificationClient final : public openvpn::NotificationClient {
public:
    TunnelNotificationClient(std::shared_ptr<veyrns::VeyrNSComm> comm, veyrns::VeyrNSSettings settings)
        : m_comm(std::move(comm)), m_settings(std::move(settings)) {}
    // Dropping the last reference also ends the comm; after an explicit Stop this finds m_stopped
    // set and does nothing.
    ~TunnelNotificationClient() override { Stop(); }
    void Start() override { m_comm->Start(m_settings); }
    std::string GetStatusMessage() override { return m_comm->GetStatusMessage(); }
    void Stop() override {
        // Held through the whole shutdown, so a second caller returns only when the first has
        // finished, not while the comm is still stopping.
        std::lock_guard lock(m_stopLock);
        if (m_stopped) return;
        m_stopped = true;
        m_comm->RequestStop(true);
        m_comm->Stop();
    }

private:
    std::shared_ptr<veyrns::VeyrNSComm> m_comm;
    const veyrns::VeyrNSSettings m_settings;
    std::mutex m_stopLock;
    bool m_stopped = false;
};

class ServiceBlockNotifications final : public openvpn::NotificationService {
public:
    explicit ServiceBlockNotifications(ServiceBlockNotificationOptions options) : m_options(std::move(options)) {}

    // Asked with every status document: a missing value is logged when it changes, not each time.
    bool IsConfigured(const openvpn::NotificationTunnel& tunnel) override {
        const char* missing = veyrns::VeyrNSComm::MissingValue(Settings(tunnel));
        const std::string now = missing ? missing : "";
        std::lock_guard lock(m_logLock);
        if (now != m_lastMissing && missing)
            VEYRA_TRACE(logging::eLogInfo, "VeyrNS is not configured as %s is empty", missing);
        // Stored on success too. If the same value is missing in three calls, one line is logged;
        // once a call finds nothing missing, the next loss is logged again.
        m_lastMissing = now;
        return missing == nullptr;
    }

    std::shared_ptr<openvpn::NotificationClient> CreateInstance(const openvpn::NotificationTunnel& tunnel) override {
        std::shared_ptr<veyrns::ReconnectTimer> timer;
        // Without a scheduler the timer stays null and is passed on as such.
        if (m_options.scheduler) timer = std::make_shared<SchedulerReconnectTimer>(m_options.scheduler);
        auto comm = veyrns::VeyrNSComm::CreateInstance(std::make_shared<InterceptorNoticeSink>(), std::move(timer));
        // The client gets its own copy of the settings as they are now; a later change reaches
        // only clients created after it.
        return std::make_shared<TunnelNotificationClient>(std::move(comm), Settings(tunnel));
    }

private:
    // Needs a non-null m_options.settings, which is used unchecked. Without an interceptor comm,
    // agentType keeps its default.
    veyrns::VeyrNSSettings Settings(const openvpn::NotificationTunnel& tunnel) const {
        veyrns::VeyrNSSettings s;
        s.url = m_options.settings->GetString("blockNotificationService", "");
        s.proxy = m_options.settings->GetString("blockNotificationProxy", config::kDefaultBlockNotificationProxy);
        s.authUser = tunnel.authUserBase64;
        s.userName = tunnel.userName;
        s.instanceId = m_options.settings->GetString("x-guid", "");
        if (const auto interceptor = Interceptor()) s.agentType = interceptor->GetAgentType();
        s.tunnelName = tunnel.tunnelName;
        s.trustedRootsFile = m_options.trustedRootsFile;
        s.logRawNotices = m_options.settings->GetBool("qaa", false);
        // The connection to the proxy runs through the tunnel, never beside it.
        s.bindToTunnelInterface = [](int socket) -> boost::system::error_code {
            // The lambda captures nothing and looks up the comm at each call, so it does not
            // depend on this object's lifetime. With no comm it returns ENODEV, so the caller
            // learns that the socket was not bound.
            if (const auto interceptor = Interceptor()) return interceptor->BindToTunnelInterface(socket);
            return {ENODEV, boost::system::system_category()};
        };
        return s;
    }

    const ServiceBlockNotificationOptions m_options;
    std::mutex m_logLock;
    std::string m_lastMissing;
};

}  // namespace

std::shared_ptr<openvpn::NotificationService> MakeServiceBlockNotifications(ServiceBlockNotificationOptions options) {
    return std::make_shared<ServiceBlockNotifications>(std::move(options));
}

}  // namespace veyra::wiring
