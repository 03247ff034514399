#include "tests/support/FakeComponents.h"

#include <atomic>

#include "util/buffer_us/AutoBuffer.h"
#include "util/consoleuser_us/ConsoleUserEventSignaler.h"
#include "util/consoleuser_us/ConsoleUserInfoSignaler_dsk.h"
#include "util/error_us/ApplicationCategory.h"
#include "veyra_us/connection-manager/VeyrConnectionManagerDelegate.h"
#include "veyra_us/orchestrator/ComponentCoordinator.h"

namespace veyra::fake {

using boost::system::error_code;

// The order of the lines is the order in which callers get the mutex, so calls racing on two
// threads may land either way round.
void CallLog::Add(std::string line) {
    std::lock_guard lock(m_mutex);
    m_lines.push_back(std::move(line));
}

// Returns a copy made under the lock, so a test can walk it while other threads go on adding.
std::vector<std::string> CallLog::Lines() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
}

// Matches at position 0 only, and an empty prefix matches every line. It works on the snapshot
// from Lines() and must not hold m_mutex itself, because Lines() locks that non-recursive mutex.
std::vector<std::string> CallLog::LinesStartingWith(const std::string& prefix) const {
    std::vector<std::string> result;
    for (const auto& line : Lines())
        if (line.rfind(prefix, 0) == 0) result.push_back(line);
    return result;
}

// Compares whole lines, arguments included: after SetAppStartStatus(true),
// "InterceptorComm.SetAppStartStatus" alone is not found, but with " true" appended it is.
bool CallLog::Contains(const std::string& line) const {
    for (const auto& entry : Lines())
        if (entry == line) return true;
    return false;
}

// Fakes keep their pointer to this same log, so their later calls appear after the cleared ones as
// a fresh sequence.
void CallLog::Clear() {
    std::lock_guard lock(m_mutex);
    m_lines.clear();
}

// ---- interceptor comm ----

FakeInterceptorComm::FakeInterceptorComm(std::shared_ptr<CallLog> log) : m_log(std::move(log)) {}

error_code FakeInterceptorComm::Initialize() {
    m_log->Add("InterceptorComm.Initialize");
    return {};
}
// The attempt is logged even when loadError makes it fail; a default loadError means success.
error_code FakeInterceptorComm::LoadInterceptor() {
    m_log->Add("InterceptorComm.LoadInterceptor");
    return loadError;
}
void FakeInterceptorComm::UnloadInterceptor() { m_log->Add("InterceptorComm.UnloadInterceptor"); }
bool FakeInterceptorComm::IsInterceptorActive() { return interceptorActive; }
std::string FakeInterceptorComm::GetInterceptorVersion() { return std::string(); }
error_code FakeInterceptorComm::SendServiceDomainBypass(const std::string& host) {
    m_log->Add("InterceptorComm.SendServiceDomainBypass " + host);
    return {};
}
// The line is added before the callback runs, on the caller's thread, so the callback already
// finds it in the log. The callback is optional, and calling an empty std::function would throw.
void FakeInterceptorComm::SetAppStartStatus(bool started) {
    m_log->Add(std::string("InterceptorComm.SetAppStartStatus ") + (started ? "true" : "false"));
    if (onAppStartStatus) onAppStartStatus(started);
}
void FakeInterceptorComm::ResolveServiceDomains() { m_log->Add("InterceptorComm.ResolveServiceDomains"); }

// Blocks the calling thread until Stop has been called. m_stopRequested is never reset, so a Run
// that begins after Stop logs both of its lines and returns without waiting.
error_code FakeInterceptorComm::Run() {
    m_log->Add("InterceptorComm.Run");
    std::unique_lock lock(m_mutex);
    m_listening = true;
    m_wake.notify_all();
    // The predicate covers spurious wakeups as well as a Stop that came before this wait, whose
    // notification would otherwise be lost.
    m_wake.wait(lock, [this] { return m_stopRequested; });
    m_listening = false;
    lock.unlock();
    m_log->Add("InterceptorComm.Run returned");
    return {};
}

// Logs before it sets the flag, so "InterceptorComm.Stop" precedes "InterceptorComm.Run returned"
// whenever this call is what releases Run.
void FakeInterceptorComm::Stop() {
    m_log->Add("InterceptorComm.Stop");
    std::lock_guard lock(m_mutex);
    m_stopRequested = true;
    m_wake.notify_all();
}

// Run sets m_listening and enters its wait under the same mutex, so true means that Run has really
// given up the lock to wait. If Stop came first, Run never releases the lock in between and this
// never reads true.
bool FakeInterceptorComm::IsListening() const {
    std::lock_guard lock(m_mutex);
    return m_listening;
}

// Logs the command number in decimal and the payload as lower-case hex, high digit first: command
// 7 with bytes 0x0a 0xff ends in "7 0aff". A null payload adds nothing, while an empty one still
// leaves a trailing space, so the two can be told apart.
error_code FakeInterceptorComm::SendCommand(uint32_t command, const util::AutoBuffer* payload) {
    std::string line = "InterceptorComm.SendCommand " + std::to_string(command);
    if (payload) {
        static constexpr char kHex[] = "0123456789abcdef";
        line += ' ';
        for (uint32_t i = 0; i < payload->Size(); ++i) {
            line += kHex[payload->Data()[i] >> 4];
            line += kHex[payload->Data()[i] & 0x0f];
        }
    }
    m_log->Add(std::move(line));
    return sendCommandError;
}
void FakeInterceptorComm::AddConnectListToIPBypasses() { m_log->Add("InterceptorComm.AddConnectListToIPBypasses"); }
void FakeInterceptorComm::GetCloudProxyAddress() { m_log->Add("InterceptorComm.GetCloudProxyAddress"); }
// The third argument is left out of the line, so a test cannot check it through the log.
void FakeInterceptorComm::NotifyUser(const std::string& title, const std::string& message, const std::string&,
                                     const std::string& user) {
    m_log->Add("InterceptorComm.NotifyUser " + title + " | " + message + " | " + user);
}
void FakeInterceptorComm::SendSetLogRouteDecisionEnabled(bool enabled) {
    m_log->Add(std::string("InterceptorComm.SendSetLogRouteDecisionEnabled ") + (enabled ? "true" : "false"));
}
void FakeInterceptorComm::SendDisableZTNA(const std::string& value) {
    m_log->Add("InterceptorComm.SendDisableZTNA " + value);
}
void FakeInterceptorComm::SendSettingsUsedByUI(const std::string& user) {
    m_log->Add("InterceptorComm.SendSettingsUsedByUI " + user);
}

namespace {

class FakeUIComm final : public UIComm_dsk {
public:
    explicit FakeUIComm(std::shared_ptr<CallLog> log) : m_log(std::move(log)) {}
    void SendEnableTrace(bool enable) override {
        m_log->Add(std::string("UIComm.SendEnableTrace ") + (enable ? "true" : "false"));
    }
    void SendEmulateUpdateClick() override { m_log->Add("UIComm.SendEmulateUpdateClick"); }
    void SendEnabledWebViewDevTools() override { m_log->Add("UIComm.SendEnabledWebViewDevTools"); }
    void SendUpdaterError(int32_t error, const std::string& user) override {
        m_log->Add("UIComm.SendUpdaterError " + std::to_string(error) + " " + user);
    }

private:
    std::shared_ptr<CallLog> m_log;
};

// Logs Start and Stop only when they change the running state: Start, Start, Stop gives one
// "RTStats.Start" and one "RTStats.Stop". The atomic exchange keeps this true when two threads
// call at once.
class FakeRTStats final : public IRTStatsComponent {
public:
    FakeRTStats(std::shared_ptr<CallLog> log, bool open) : m_log(std::move(log)), m_open(open) {}
    void ScheduleReportableEventsPost() const override { m_log->Add("RTStats.ScheduleReportableEventsPost"); }
    void TryToPostReportableEvents(bool immediately) const override {
        m_log->Add(std::string("RTStats.TryToPostReportableEvents ") + (immediately ? "true" : "false"));
    }
    void DeleteEventsWithIds(const std::vector<int64_t>&) override {}
    void ReviewThroughputEventFrequency() override { m_log->Add("RTStats.ReviewThroughputEventFrequency"); }
    bool IsDatabaseOpen() override { return m_open; }
    void Start() override {
        if (m_running.exchange(true)) return;
        m_log->Add("RTStats.Start");
    }
    void Stop() override {
        if (!m_running.exchange(false)) return;
        m_log->Add("RTStats.Stop");
    }

private:
    std::shared_ptr<CallLog> m_log;
    // Fixed at construction from statsDatabaseOpen; changing the knob later has no effect until
    // ResetRTStatsComponent makes room for a new instance.
    bool m_open;
    std::atomic<bool> m_running{false};
};

// Has no behaviour of its own; it lets the factory return something other than null.
class FakeCDQ final : public ICDQComponent {};
class FakeClientAuthData final : public config::IClientAuthData {
public:
    FakeClientAuthData(std::shared_ptr<CallLog> log, int32_t result) : m_log(std::move(log)), m_result(result) {}
    config::ClientAuthResult HandleClientAuthResponse(std::stringstream& response, uint32_t tunnelId,
                                                      const std::string& tunnelUser) override {
        // str() copies the whole buffer without moving the read position, so the caller's stream
        // can still be read afterwards.
        m_log->Add("ClientAuthData.HandleClientAuthResponse " + response.str() + " " + std::to_string(tunnelId) + " " +
                   tunnelUser);
        // The number from the test is converted without checking that it names an enumerator.
        return static_cast<config::ClientAuthResult>(m_result);
    }

private:
    std::shared_ptr<CallLog> m_log;
    int32_t m_result;
};
// Keeps no call log; the only traces are the factory's "create ACComm" line and IsStarted, which
// stays true once Start has run.
class FakeACComm final : public IACComm_dsk {
public:
    void Start() override { m_started = true; }
    bool IsStarted() const override { return m_started; }
    void RequestLogon() override {}
    void ClearRequests() override {}

private:
    std::atomic<bool> m_started{false};
};

class FakeIdentityCache final : public IdentityCache_dsk {
public:
    explicit FakeIdentityCache(std::shared_ptr<CallLog> log) : m_log(std::move(log)) {}
    // The last user added becomes the default, whatever the domain; the domain only shows in the
    // log. Before the first call the default name is empty.
    void AddUserForDomain(const std::string& user, const std::string& domain) override {
        m_log->Add("IdentityCache.AddUserForDomain " + user + " " + domain);
        std::lock_guard lock(m_mutex);
        m_default = user;
    }
    std::string GetDefaultUserName() override {
        std::lock_guard lock(m_mutex);
        return m_default;
    }

private:
    std::shared_ptr<CallLog> m_log;
    std::mutex m_mutex;
    std::string m_default;
};

class FakeBypass final : public IBypassComponent {
public:
    explicit FakeBypass(std::shared_ptr<CallLog> log) : m_log(std::move(log)) {}
    void Startup(const std::string& version) override { m_log->Add("BypassComponent.Startup " + version); }
    void Stop() override { m_log->Add("BypassComponent.Stop"); }
    void RequestBypassListCheck() override { m_log->Add("BypassComponent.RequestBypassListCheck"); }

private:
    std::shared_ptr<CallLog> m_log;
};

class FakeTolk final : public ITolkComm {
public:
    explicit FakeTolk(std::shared_ptr<CallLog> log) : m_log(std::move(log)) {}
    // The .invalid top-level domain is reserved and never resolves, so code that tries to reach
    // this host cannot get to a real machine.
    std::string GetTolkHost() override { return "tolk.veyr.invalid"; }
    void Startup() override { m_log->Add("TolkComm.Startup"); }
    void Shutdown() override { m_log->Add("TolkComm.Shutdown"); }
    void SetShutdownImminent(bool imminent) override {
        m_log->Add(std::string("TolkComm.SetShutdownImminent ") + (imminent ? "true" : "false"));
    }

private:
    std::shared_ptr<CallLog> m_log;
};

class FakeQaa final : public IQaaComm_dsk {
public:
    explicit FakeQaa(std::shared_ptr<CallLog> log) : m_log(std::move(log)) {}
    void Start() override { m_log->Add("QaaComm.Start"); }
    void Stop() override { m_log->Add("QaaComm.Stop"); }
    void SetStatus(const std::string&) override {}

private:
    std::shared_ptr<CallLog> m_log;
};

// Besides logging, it drives the QaaComm that it looks up through the coordinator, so the log also
// shows how the two are ordered.
class FakeConnectionManager final : public IVeyrConnectionManager {
public:
    FakeConnectionManager(std::shared_ptr<CallLog> log, error_code startError, int32_t mode, uint32_t tamper)
        : m_log(std::move(log)), m_startError(startError), m_mode(mode), m_tamper(tamper) {}

    error_code Start() override {
        m_log->Add("VeyrConnectionManager.Start");
        // A start error returns before the QaaComm is touched, so a failed start leaves no
        // "QaaComm.Start" line.
        if (m_startError) return m_startError;
        if (const auto qaa = FindComponent(&ComponentCoordinator::GetQaaComm)) qaa->Start();
        return {};
    }
    // Does not look at whether Start succeeded: after a failed start, "QaaComm.Stop" can appear
    // with no "QaaComm.Start" before it.
    error_code Stop() override {
        m_log->Add("VeyrConnectionManager.Stop");
        if (const auto qaa = FindComponent(&ComponentCoordinator::GetQaaComm)) qaa->Stop();
        return {};
    }
    void StartProxyInfoCollector() override { m_log->Add("VeyrConnectionManager.StartProxyInfoCollector"); }
    void StopProxyInfoCollector() override { m_log->Add("VeyrConnectionManager.StopProxyInfoCollector"); }
    void StopTunnelMonitors() override { m_log->Add("VeyrConnectionManager.StopTunnelMonitors"); }
    TunnelMode GetTunnelMode() override { return static_cast<TunnelMode>(m_mode); }
    uint32_t GetTamperDetectionReason() override { return m_tamper; }
    // Joins the five values with bars, and empty strings keep their place: four empty strings and
    // 0 give "||||0".
    void LogDisconnectionEvent(const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                               int n) override {
        m_log->Add("VeyrConnectionManager.LogDisconnectionEvent " + a + "|" + b + "|" + c + "|" + d + "|" +
                   std::to_string(n));
    }
    void DumpStatistics() override { m_log->Add("VeyrConnectionManager.DumpStatistics"); }
    void TryToReconnect(const std::string& user) override {
        m_log->Add("VeyrConnectionManager.TryToReconnect " + user);
    }
    void SetDisabledByUserName(const std::string& user) override {
        m_log->Add("VeyrConnectionManager.SetDisabledByUserName " + user);
    }
    void SetDisableReason(const std::string& reason) override {
        m_log->Add("VeyrConnectionManager.SetDisableReason " + reason);
    }
    void DisableByUser(int value) override {
        m_log->Add("VeyrConnectionManager.DisableByUser " + std::to_string(value));
    }
    void EnableByUser() override { m_log->Add("VeyrConnectionManager.EnableByUser"); }

private:
    std::shared_ptr<CallLog> m_log;
    error_code m_startError;
    int32_t m_mode;
    uint32_t m_tamper;
};

class FakeProxyComm final : public ProxyComm_dsk {
public:
    explicit FakeProxyComm(std::shared_ptr<CallLog> log) : m_log(std::move(log)) {}
    void SetDisabledByUser(bool disabled) override {
        m_log->Add(std::string("ProxyComm.SetDisabledByUser ") + (disabled ? "true" : "false"));
        m_disabled = disabled;
    }
    bool IsDisabledByUser() override { return m_disabled; }
    void Stop(bool reset) override { m_log->Add(std::string("ProxyComm.Stop ") + (reset ? "true" : "false")); }
    void Handle(const EventType&) override {}
    // Logs the tunnel id alone. The queue and the tunnel are dropped on return, so this fake never
    // prolongs their lives, and IsRunning stays false even after a start.
    void Start(std::shared_ptr<PacketStatsQueue>, uint32_t tunnelId, std::weak_ptr<ProxyCommTunnel>) override {
        m_log->Add("ProxyComm.Start " + std::to_string(tunnelId));
    }
    bool IsRunning() override { return false; }
    bool IsConfigured(boost::asio::ip::tcp::endpoint&) override { return false; }
    std::string GetLastErrorMessage() override { return {}; }
    void SetUpstreamAddress(const std::string&) override {}
    boost::asio::ip::tcp::endpoint GetUpstreamEndpoint() override { return {}; }
    void DoTestRequest() override {}
    void RestartInThreadPool() override {}
    std::string GetSessionToken() override { return {}; }

private:
    std::shared_ptr<CallLog> m_log;
    std::atomic<bool> m_disabled{false};
};

// Console-user notifications that never fire: the fake's signaler reads the console once and then
// only on its periodic check.
class QuietConsoleEvents final : public util::impl::ConsoleUserEventSignaler {
public:
    void Start() override {}
    void Stop() override {}
};

}  // namespace

FakeComponentFactory::FakeComponentFactory(std::shared_ptr<CallLog> log) : m_log(std::move(log)) {}

FakeComponentFactory::~FakeComponentFactory() = default;

// Logs the request whether or not it fails, so a "create" line means that the component was asked
// for, not that it exists.
bool FakeComponentFactory::Fails(const std::string& name) {
    m_log->Add("create " + name);
    return failCreation.count(name) != 0;
}

std::shared_ptr<UIComm_dsk> FakeComponentFactory::CreateUIComm(UICommDelegate*, std::shared_ptr<util::ThreadPool>) {
    if (Fails("UIComm")) return nullptr;
    return std::make_shared<FakeUIComm>(m_log);
}

// Either passes on the process-wide signaler or keeps one private to this factory. The private one
// is built with the pool of the first call; later calls get the same object and their pool is
// ignored.
std::shared_ptr<util::ConsoleUserInfoSignaler_dsk> FakeComponentFactory::GetConsoleUserSignaler(
    std::shared_ptr<util::ThreadPool> pool) {
    if (Fails("ConsoleUserSignaler")) return nullptr;
    if (processConsoleUserSignaler) return util::ConsoleUserInfoSignaler_dsk::GetInstance(std::move(pool));
    std::lock_guard lock(m_mutex);
    if (!m_consoleSignaler)
        m_consoleSignaler =
            util::ConsoleUserInfoSignaler_dsk::Create(std::move(pool), std::make_shared<QuietConsoleEvents>());
    return m_consoleSignaler;
}

void FakeComponentFactory::ReleaseConsoleUserSignaler() {
    m_log->Add("release ConsoleUserSignaler");
    // The swap below runs in either mode, so a private signaler cached before the knob was
    // switched on is dropped too.
    if (processConsoleUserSignaler) util::ConsoleUserInfoSignaler_dsk::ReleaseInstance();
    // Declared before the lock so that it is destroyed after it: if this was the last reference,
    // the signaler's destructor runs with m_mutex already free.
    std::shared_ptr<util::ConsoleUserInfoSignaler_dsk> released;
    std::lock_guard lock(m_mutex);
    released.swap(m_consoleSignaler);
}

// Hands out one instance until it is reset, with the lock keeping two first callers from building
// one each.
std::shared_ptr<IRTStatsComponent> FakeComponentFactory::GetRTStatsComponent() {
    if (Fails("RTStats")) return nullptr;
    std::lock_guard lock(m_mutex);
    if (!m_stats) m_stats = std::make_shared<FakeRTStats>(m_log, statsDatabaseOpen);
    return m_stats;
}

void FakeComponentFactory::ResetRTStatsComponent() {
    m_log->Add("release RTStats");
    // Same order as in ReleaseConsoleUserSignaler, so destruction happens outside the lock. The
    // next request builds a new object that is not running, whose Start is logged again.
    std::shared_ptr<IRTStatsComponent> released;
    std::lock_guard lock(m_mutex);
    released.swap(m_stats);
}

std::shared_ptr<ICDQComponent> FakeComponentFactory::CreateCDQComponent() {
    return Fails("CDQComponent") ? nullptr : std::make_shared<FakeCDQ>();
}

std::shared_ptr<IdentityCache_dsk> FakeComponentFactory::CreateIdentityCache() {
    return Fails("IdentityCache") ? nullptr : std::make_shared<FakeIdentityCache>(m_log);
}

std::shared_ptr<config::IClientAuthData> FakeComponentFactory::CreateClientAuthData() {
    return Fails("ClientAuthData") ? nullptr : std::make_shared<FakeClientAuthData>(m_log, clientAuthResult);
}

std::shared_ptr<IBypassComponent> FakeComponentFactory::CreateBypassComponent(std::shared_ptr<util::ThreadPool>) {
    return Fails("BypassComponent") ? nullptr : std::make_shared<FakeBypass>(m_log);
}

std::shared_ptr<ITolkComm> FakeComponentFactory::CreateTolkComm(std::shared_ptr<util::ThreadPool>) {
    return Fails("TolkComm") ? nullptr : std::make_shared<FakeTolk>(m_log);
}

std::shared_ptr<IQaaComm_dsk> FakeComponentFactory::CreateQaaComm() {
    if (Fails("QaaComm")) return nullptr;
    // failCreation wins over the maker, and the request is logged in both cases; a component from
    // the maker writes to the log only if the test gives it the means.
    if (qaaCommMaker) return qaaCommMaker();
    return std::make_shared<FakeQaa>(m_log);
}

std::shared_ptr<IVeyrConnectionManager> FakeComponentFactory::CreateVeyrConnectionManager(
    VeyrConnectionManagerDelegate*, std::shared_ptr<util::ThreadPool>) {
    if (Fails("VeyrConnectionManager")) return nullptr;
    // The start error, mode and tamper reason are copied here, so later changes to the knobs do
    // not reach this manager.
    return std::make_shared<FakeConnectionManager>(m_log, connectionManagerStartError, tunnelMode,
                                                   tamperDetectionReason);
}

std::shared_ptr<ProxyComm_dsk> FakeComponentFactory::CreateProxyComm(std::shared_ptr<util::ThreadPool>) {
    return Fails("ProxyComm") ? nullptr : std::make_shared<FakeProxyComm>(m_log);
}

// Does its own logging and lookup instead of calling Fails, because the line carries the host
// while failCreation holds the bare name "ACComm".
std::shared_ptr<IACComm_dsk> FakeComponentFactory::CreateACComm(const std::string& host) {
    m_log->Add("create ACComm " + host);
    if (failCreation.count("ACComm")) return nullptr;
    if (acCommMaker) return acCommMaker(host);
    return std::make_shared<FakeACComm>();
}

// Only logs; no file is touched.
void FakeComponentFactory::RemoveVeyraHostFile() { m_log->Add("RemoveVeyraHostFile"); }

}  // namespace veyra::fake
