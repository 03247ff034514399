#pragma once
// In-memory stand-ins for the agent's components, for the tests of the orchestrator, the QA listener
// and the service's wiring. Each records what was asked of it as readable lines ("TolkComm.Startup")
// in one shared call log, so that a test compares the whole sequence.

#include <boost/system/error_code.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "veyra_us/interceptor-comm/InterceptorComm.h"
#include "veyra_us/orchestrator/ComponentFactory.h"

namespace veyra::fake {

// The ordered record of calls, shared by every fake of one factory.
class CallLog {
public:
    void Add(std::string line);
    std::vector<std::string> Lines() const;
    // The lines that begin with the prefix.
    std::vector<std::string> LinesStartingWith(const std::string& prefix) const;
    bool Contains(const std::string& line) const;
    void Clear();

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// The core side of the command channel: Run blocks until Stop.
class FakeInterceptorComm final : public InterceptorComm {
public:
    explicit FakeInterceptorComm(std::shared_ptr<CallLog> log);

    boost::system::error_code Initialize() override;
    boost::system::error_code LoadInterceptor() override;
    void UnloadInterceptor() override;
    bool IsInterceptorActive() override;
    std::string GetInterceptorVersion() override;
    boost::system::error_code SendServiceDomainBypass(const std::string& host) override;
    void SetAppStartStatus(bool started) override;
    void ResolveServiceDomains() override;
    boost::system::error_code Run() override;
    void Stop() override;
    boost::system::error_code SendCommand(uint32_t command, const util::AutoBuffer* payload) override;
    void NotifyUser(const std::string& title, const std::string& message, const std::string& detail,
                    const std::string& user) override;
    void SendSetLogRouteDecisionEnabled(bool enabled) override;
    void SendDisableZTNA(const std::string& value) override;
    void SendSettingsUsedByUI(const std::string& user) override;
    void AddConnectListToIPBypasses() override;
    void GetCloudProxyAddress() override;

    // Knobs of the test.
    boost::system::error_code loadError;
    // What SendCommand answers (the command is recorded all the same).
    boost::system::error_code sendCommandError;
    bool interceptorActive = true;
    // Called with every start report (the program passes its readiness notification).
    std::function<void(bool)> onAppStartStatus;

    // True once Run is blocked in its listening.
    bool IsListening() const;

private:
    std::shared_ptr<CallLog> m_log;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_listening = false;
    bool m_stopRequested = false;
};

class FakeComponentFactory final : public ComponentFactory {
public:
    explicit FakeComponentFactory(std::shared_ptr<CallLog> log = std::make_shared<CallLog>());
    ~FakeComponentFactory() override;

    std::shared_ptr<UIComm_dsk> CreateUIComm(UICommDelegate* delegate, std::shared_ptr<util::ThreadPool> pool) override;
    std::shared_ptr<util::ConsoleUserInfoSignaler_dsk> GetConsoleUserSignaler(
        std::shared_ptr<util::ThreadPool> pool) override;
    void ReleaseConsoleUserSignaler() override;
    std::shared_ptr<IRTStatsComponent> GetRTStatsComponent() override;
    void ResetRTStatsComponent() override;
    std::shared_ptr<ICDQComponent> CreateCDQComponent() override;
    std::shared_ptr<IdentityCache_dsk> CreateIdentityCache() override;
    std::shared_ptr<config::IClientAuthData> CreateClientAuthData() override;
    std::shared_ptr<IBypassComponent> CreateBypassComponent(std::shared_ptr<util::ThreadPool> pool) override;
    std::shared_ptr<ITolkComm> CreateTolkComm(std::shared_ptr<util::ThreadPool> pool) override;
    std::shared_ptr<IQaaComm_dsk> CreateQaaComm() override;
    std::shared_ptr<IVeyrConnectionManager> CreateVeyrConnectionManager(
        VeyrConnectionManagerDelegate* delegate, std::shared_ptr<util::ThreadPool> pool) override;
    std::shared_ptr<ProxyComm_dsk> CreateProxyComm(std::shared_ptr<util::ThreadPool> pool) override;
    std::shared_ptr<IACComm_dsk> CreateACComm(const std::string& authConnectorHost) override;
    void RemoveVeyraHostFile() override;

    const std::shared_ptr<CallLog>& Log() const { return m_log; }

    // Knobs of the test: components whose creation fails ("UIComm", "ConsoleUserSignaler", "RTStats",
    // "CDQComponent", "IdentityCache", "ClientAuthData", "BypassComponent", "TolkComm", "QaaComm",
    // "VeyrConnectionManager", "ProxyComm", "ACComm"), the connection manager's start result, whether
    // the statistics database opens, and the tunnel mode and tamper-detection reason the manager reports.
    std::set<std::string> failCreation;
    boost::system::error_code connectionManagerStartError;
    bool statsDatabaseOpen = true;
    int32_t tunnelMode = 0;
    uint32_t tamperDetectionReason = 0;
    // What the client-authentication data answers to a response.
    int32_t clientAuthResult = 0;
    // Makers of real components that replace the stand-ins (empty: the stand-in).
    std::function<std::shared_ptr<IQaaComm_dsk>()> qaaCommMaker;
    std::function<std::shared_ptr<IACComm_dsk>(const std::string& host)> acCommMaker;
    // Hand out the process-wide console-user signaler over the real console session instead.
    bool processConsoleUserSignaler = false;

private:
    bool Fails(const std::string& name);

    std::shared_ptr<CallLog> m_log;
    std::mutex m_mutex;
    std::shared_ptr<util::ConsoleUserInfoSignaler_dsk> m_consoleSignaler;
    std::shared_ptr<IRTStatsComponent> m_stats;
};

}  // namespace veyra::fake
