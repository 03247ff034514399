#pragma once
// The agent core's one orchestrator. It is the component coordinator too: it owns every component,
// starts them in their fixed order and terminates them in reverse. It keeps the orchestrator state and
// the connection status shown to users, and serves the connection manager and the UI comm as their
// delegate. Signals reach it through its signal thread.

#include <atomic>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>

#include "ipc_us/uicomm_dsk/UICommDelegate.h"
#include "veyra_us/connection-manager/VeyrConnectionManagerDelegate.h"
#include "veyra_us/orchestrator/ComponentCoordinator.h"
#include "veyra_us/orchestrator/ConnectionStatus.h"

namespace veyra {

class InterceptorComm;
class AgentUpdaterComponent_dsk;
namespace util {
class AutoBuffer;
}
namespace detail {
class CloudEventPayload;
}

enum OrchestratorState : int32_t {
    eNotStarted = 0,
    eStarting = 1,
    eRunning = 2,
    eStopping = 3,
    eStopped = 4,
};

class VeyraOrchestrator : public ComponentCoordinator, public VeyrConnectionManagerDelegate, public UICommDelegate {
public:
    ~VeyraOrchestrator() override;

    // The wiring every orchestrator created afterwards is made with (set by the program before the
    // first GetInstance).
    static void SetEnvironment(OrchestratorEnvironment environment);
    // A new orchestrator of this platform (with its signal handling).
    static std::shared_ptr<VeyraOrchestrator> Create();
    // The singleton, created on first use (creation serialised).
    static std::shared_ptr<VeyraOrchestrator> GetInstance();
    // The singleton without creating one (empty when none).
    static std::shared_ptr<VeyraOrchestrator> FindInstance();
    // The singleton as a plain pointer without any lock or reference count (null when none); valid
    // while the caller holds the instance mutex shared.
    static VeyraOrchestrator* PeekInstance() noexcept;
    // Empties the singleton under the instance mutex held exclusively.
    static void ResetInstance();

    // Set once an orchestrator made by Create has been destroyed completely: its destructor and
    // those of its bases (which join the thread pools) have returned. Whoever releases the last
    // reference may be another thread; waiting for the reference count alone would end too early.
    class DestroyedSignal {
    public:
        void Set();
        // True when set within the timeout.
        bool WaitFor(std::chrono::milliseconds timeout);

    private:
        std::mutex m_mutex;
        std::condition_variable m_changed;
        bool m_set = false;
    };
    std::shared_ptr<DestroyedSignal> GetDestroyedSignal() const { return m_destroyed; }

    UICommDelegate* GetUICommDelegate() override { return this; }
    VeyrConnectionManagerDelegate* GetVeyrConnectionManagerDelegate() override { return this; }

    // Service lifetime. Errors: 8 a second start, 19 no interceptor comm, 28 not in the right state.
    [[nodiscard]] boost::system::error_code Start(std::shared_ptr<InterceptorComm> interceptorComm);
    [[nodiscard]] boost::system::error_code Run();
    // With rememberIfNotStarted, a stop that comes before the start is kept: the start is then refused.
    bool Stop(bool rememberIfNotStarted = false);
    // Waits until the state is Stopped, at most the timeout; true when it is.
    bool WaitUntilStopped(std::chrono::milliseconds timeout);
    OrchestratorState GetState();
    // True when a stop came before the start (see Stop).
    bool IsStopRequestedBeforeStart() const { return m_stopBeforeStart; }

    // True from the start of a stop on (also once it has finished): handlers called after that do
    // nothing.
    bool IsShuttingDown() override;
    int32_t GetConnectionStatus() override;
    void SetConnectionStatus(int32_t status);

    // Cloud events, connection errors, client-authentication responses and proxy changes reported by
    // the connection manager and the tunnel client.
    void HandleCloudEvent(int kind, const util::AutoBuffer* buffer) override;
    int32_t HandleClientAuthEvent(std::stringstream& response, uint32_t tunnelId,
                                  const std::string& tunnelUser) override;
    void HandleCloudError(const boost::system::error_code& error) override;
    void HandleProxyInfoChange(const util::AutoBuffer* buffer) override;
    static bool IsTunnelConnected();

    [[nodiscard]] boost::system::error_code SendCommandToInterceptor(uint32_t command, const util::AutoBuffer* buffer);
    void NotifyUser(const std::string& title, const std::string& message, const std::string& user);

    // Signals: what a signal means, run on the signal thread; and the hand-over to that thread.
    virtual void HandleSignal(int signal) = 0;
    // Not called on this platform: the process signal handler hands a signal over with pthread_kill,
    // which is safe in a signal handler.
    virtual void QueueSignal(int signal) = 0;
    // Tells the users when crash reports of the agent's programs exist.
    virtual void CheckForCrashDumps() = 0;

    // Signal actions and the operations they run.
    void RunSignalActions();
    void StartTracing();
    void StopTracing();
    void EnableNotifierTrace(bool enable);
    void SendEnableWebViewDevToolsMsg();
    void SetPacketCapture(bool enable);
    void DumpStatistics();

    // User-interface requests. A request that names a user is served only for that user's own
    // status application (or for the agent itself).
    void HandleNotifierLogin(const std::string& user, const std::string& domain, const UIRequestPeer& peer) override;
    void HandleRequestForSettings(const std::string& user, const UIRequestPeer& peer) override;
    void HandleReconnect(const std::string& user, const UIRequestPeer& peer) override;
    void HandleUpdaterDownloaded_dsk(const std::string& first, const std::string& path, const std::string& user,
                                     const UIRequestPeer& peer) override;
    void HandleLogMessage(const std::string& flag, const std::string& message) override;
    void HandleDisableService(const std::string& value, const std::string& reason, const std::string& user,
                              const UIRequestPeer& peer) override;
    void HandleDisableAccelMode(const std::string& value, const std::string& user, const UIRequestPeer& peer) override;
    void HandleDisableZTNA(const std::string& value, const std::string& user, const UIRequestPeer& peer) override;
    std::string GetDefaultUserName() override;

protected:
    explicit VeyraOrchestrator(OrchestratorEnvironment environment);

    void SetState(OrchestratorState state);
    std::chrono::system_clock::time_point Now() const;
    bool SetSetting(const char* key, const std::string& value) const;
    // Kind 13 of the cloud events.
    void HandleUserSignOnResult(const detail::CloudEventPayload& payload);
    // Drops the updater kept for later update requests.
    void ReleaseAgentUpdater();
    // False (with a WARNING) when a request names another user than the one who sent it.
    bool IsRequestForPeer(const char* request, const std::string& user, const UIRequestPeer& peer) const;

private:
    std::shared_mutex m_connectionStatusLock;
    int32_t m_connectionStatus = eInitializing;
    std::mutex m_reconnectLock;
    std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds> m_lastReconnect{};
    std::shared_mutex m_stateLock;
    int32_t m_state = eNotStarted;
    std::atomic<bool> m_stopBeforeStart{false};
    // The updater of the first update request, kept until the stop.
    std::mutex m_updaterLock;
    std::shared_ptr<AgentUpdaterComponent_dsk> m_pAgentUpdater;
    std::shared_ptr<std::mutex> m_stoppedMutex;
    std::condition_variable m_stopped;
    std::shared_ptr<DestroyedSignal> m_destroyed = std::make_shared<DestroyedSignal>();
};

}  // namespace veyra
