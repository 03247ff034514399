// The service's own members of the connection manager's environment.

#include "veyra_us/connection-manager/ServiceEnvironment.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "config/ConfigCoordinator.h"
#include "config/UninstallTokenAndPrivacy.h"
#include "logging/DiagnosticLogUS.h"
#include "platform/sessions/LoggedOnUsers.h"
#include "util/outbound_us/OutboundAddressSignaler.h"
#include "util/preferences_us/Preferences.h"
#include "util/threading_us/ThreadPool.h"
#include "veyra_us/connection-manager/VeyrConnectionManager.h"

namespace veyra {
namespace {

// Connects the connection manager to the running process through small adapters: settings, log and
// clock are objects the manager calls, while the two bridges carry events the other way, into the
// manager. MakeServiceEnvironment puts them together before a manager exists, so the subscriptions
// are handed over as a function to be run later with the manager. That function returns another
// one, which ends the subscriptions. The settings adapter keeps no state: it asks for the
// coordinator at each call that needs it, so it may be created before the coordinator.
class ConfigConnectionSettings final : public ConnectionSettings {
public:
    std::string GetString(const std::string& key, const std::string& defaultValue) override {
        return config::GetConfigValue(key, defaultValue);
    }
    bool GetBool(const std::string& key, bool defaultValue) override {
        return config::GetBoolConfig(key, defaultValue);
    }
    uint32_t GetU32(const std::string& key, uint32_t defaultValue) override {
        return config::GetConfigValue<uint32_t>(key, defaultValue);
    }
    // Does nothing while there is no coordinator. The coordinator's result is discarded, so a
    // caller does not learn whether the key was removed.
    void RemoveConfig(const std::string& key) override {
        if (const auto coordinator = config::ConfigCoordinator::GetInstance()) (void)coordinator->RemoveConfig(key);
    }
    // An empty string stands both for no reason and for no coordinator; SendConnectedRecord adds
    // no message in either case.
    std::string GetTolkVersionReason() override {
        const auto coordinator = config::ConfigCoordinator::GetInstance();
        return coordinator ? coordinator->GetTolkVersionReason() : std::string();
    }
    std::string GetTamperMessage() override {
        const auto coordinator = config::ConfigCoordinator::GetInstance();
        return coordinator ? coordinator->GetTamperMessage() : std::string();
    }
    bool IsReportingAllowed() override { return config::IsReportingAllowed(config::GetReportingPrivacySetting()); }
    // The privacy setting is read at each call, so a change applies from the next name on.
    std::string ApplyUserNamePrivacy(const std::string& name) override {
        return config::ApplyPrivacySetting(config::ePrivacyUserName, name, config::GetReportingPrivacySetting());
    }
    // True only when the value was both set and committed. If setting fails, the commit is not
    // tried.
    bool SetConnStatusPreference(const std::string& text) override {
        const auto preferences = util::Preferences::Create(util::kVeyraAppKey);
        if (!preferences) return false;
        return preferences->SetPref(util::kVeyraAppKey, "x-connStatus", text) &&
               preferences->Commit(util::kVeyraAppKey);
    }
};

// Each method swallows std::logic_error and the types derived from it; other exceptions, such as
// std::runtime_error, reach the caller.
class DiagnosticLogSink final : public ConnectionDiagnostics {
public:
    void Log(const std::string& line) override {
        try {
            // The line is passed as an argument to "%s" because it may itself hold percent signs:
            // "50% sent" used as the format would be read as a conversion.
            logging::DiagnosticLogUS::Instance().Log(true, "%s", line.c_str());
        } catch (const std::logic_error&) {
        }
    }
    void LogOnce(const std::string& key, const std::string& line) override {
        try {
            logging::DiagnosticLogUS::Instance().LogOnce(key, "%s", line.c_str());
        } catch (const std::logic_error&) {
        }
    }
    void ResetLogOnce(const std::string& key) override {
        try {
            logging::DiagnosticLogUS::Instance().ResetLogOnce(key);
        } catch (const std::logic_error&) {
        }
    }
};

class SystemConnectionClock final : public ConnectionClock {
public:
    std::chrono::system_clock::time_point SystemNow() override { return std::chrono::system_clock::now(); }
    // For measuring intervals: this clock never goes back, while the system clock can be set to
    // another time.
    std::chrono::steady_clock::time_point SteadyNow() override { return std::chrono::steady_clock::now(); }
    void Sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

// Holds the manager weakly, so a subscription does not keep it alive. The event's content is
// ignored; it only prompts the manager to handle the connect list.
class ConnectListBridge final : public config::ConnectListHandler {
public:
    explicit ConnectListBridge(std::weak_ptr<VeyrConnectionManager> manager) : m_manager(std::move(manager)) {}
    void Handle(const EventType&) override {
        if (const auto manager = m_manager.lock()) manager->HandleConnectList();
    }

private:
    std::weak_ptr<VeyrConnectionManager> m_manager;
};

class OutboundAddressBridge final : public util::OutboundAddressHandler {
public:
    explicit OutboundAddressBridge(std::weak_ptr<VeyrConnectionManager> manager) : m_manager(std::move(manager)) {}
    void Handle(const util::OutboundAddressEvent& event) override {
        // The locked pointer keeps the manager alive until the call returns, even if its last
        // other owner lets go meanwhile. Once it is gone, events are dropped.
        if (const auto manager = m_manager.lock())
            manager->HandleOutboundAddress(event.initial, event.host, event.address, event.gateway, event.error);
    }

private:
    std::weak_ptr<VeyrConnectionManager> m_manager;
};

}  // namespace

// Works in two stages: this call only stores the pool and host, and the returned function does the
// subscribing once it is given a manager. That function holds the pool by shared pointer, so the
// pool lives at least as long as it does.
std::function<std::function<void()>(const std::shared_ptr<VeyrConnectionManager>&)> MakeServiceSubscriptions(
    std::shared_ptr<util::ThreadPool> pool, std::string lookupHost) {
    return [pool, lookupHost](const std::shared_ptr<VeyrConnectionManager>& manager) -> std::function<void()> {
        std::vector<boost::signals2::connection> connections;
        auto connectList = std::make_shared<ConnectListBridge>(manager);
        // Without a coordinator there is no connect-list subscription, but the outbound-address
        // signaler is still set up.
        if (const auto coordinator = config::ConfigCoordinator::GetInstance())
            connections.push_back(coordinator->Subscribe(connectList));
        const std::string host = lookupHost.empty() ? config::GetConfigValue("dpOverride", "") : lookupHost;
        const uint32_t consolidation =
            std::min<uint32_t>(config::GetConfigValue<uint32_t>("networkChangeConsolidationPeriod", 1), 4);
        // Twice the consolidation value, which is capped at 4, and never 0: the default 1 gives 2,
        // a setting of 9 is cut to 4 and gives 8, and 0 gives 1. Both are read once, so a later
        // change of the setting does not reach this signaler.
        const int period = consolidation == 0 ? 1 : static_cast<int>(2 * consolidation);
        auto signaler =
            std::make_shared<util::OutboundAddressSignaler>(host, period, static_cast<int32_t>(consolidation), pool);
        auto outbound = std::make_shared<OutboundAddressBridge>(manager);
        // Connected before Start, so that the first event already finds its handler.
        connections.push_back(signaler->Connect(std::static_pointer_cast<util::OutboundAddressHandler>(outbound)));
        signaler->Start();
        // The captures keep the signaler and both bridges alive until this function is destroyed.
        // It has to be called, not just dropped: a plain signals2 connection does not disconnect
        // when it is destroyed. The signaler is stopped before its handler is disconnected.
        return [connections, connectList, signaler, outbound]() mutable {
            signaler->Stop();
            for (auto& connection : connections) connection.disconnect();
        };
    };
}

std::shared_ptr<ConnectionSettings> CreateConfigConnectionSettings() {
    return std::make_shared<ConfigConnectionSettings>();
}

std::shared_ptr<ConnectionDiagnostics> CreateDiagnosticLogSink() { return std::make_shared<DiagnosticLogSink>(); }

std::shared_ptr<ConnectionClock> CreateSystemConnectionClock() { return std::make_shared<SystemConnectionClock>(); }

ConnectionManagerEnvironment MakeServiceEnvironment(std::shared_ptr<util::ThreadPool> pool) {
    ConnectionManagerEnvironment environment;
    environment.settings = CreateConfigConnectionSettings();
    environment.diagnostics = CreateDiagnosticLogSink();
    environment.clock = CreateSystemConnectionClock();
    auto users = platform::CreateLoggedOnUsers();
    environment.loggedOnUsers = [users] { return users->Read(); };
    environment.subscribe = MakeServiceSubscriptions(pool, std::string());
    if (pool) {
        // The weak pointer keeps the environment's post function from prolonging the pool's life;
        // work posted after the pool has gone is dropped without notice. With a null pool, post
        // stays an empty function, and calling that throws std::bad_function_call.
        std::weak_ptr<util::ThreadPool> weakPool = pool;
        environment.post = [weakPool](std::function<void()> work) {
            if (const auto live = weakPool.lock()) live->Post(std::move(work));
        };
    }
    return environment;
}

}  // namespace veyra
