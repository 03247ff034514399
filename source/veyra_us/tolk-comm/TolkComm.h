#pragma once
// The client of the connection-lookup service (Tolk). A monitor thread decides when a lookup is
// due and starts it on an HTTP courier; the courier's completion processes the answer (connect
// list, cloud properties, tokens) or applies the fallbacks (direct attempt, token renewal, the
// datapod override and the caches), and leaves the outcome as a TolkResult and an error code.

#include <atomic>
#include <boost/noncopyable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/consoleuser_us/ConsoleUserInfo.h"
#include "util/http-courier_us_apl/HttpCourier.h"
#include "veyra_us/tolk-comm/ITolkComm.h"
#include "veyra_us/tolk-comm/TolkCommEnvironment.h"
#include "veyra_us/tolk-comm/TolkResult.h"

namespace veyra {

struct TolkParseTargets;

// One (type, text) status message: 1 error, 2 warning, 3 information.
struct TolkState {
    uint32_t type = 0;
    std::string text;
};

// Internal error numbers of a request that could not be started.
inline constexpr int64_t kTolkStartFailed = 0x5860B9589;
inline constexpr int64_t kTolkNoUrl = 0x5860B958A;
inline constexpr int64_t kTolkNoCourier = 0x5860B958B;
inline constexpr int64_t kTolkException = 0x5860B958C;
inline constexpr int64_t kTolkSkipDirect = 0x5860B958D;
// A 200 answer that is no JSON object.
inline constexpr int64_t kTolkUnparsableAnswer = 0x5860B958E;

class TolkComm : public ITolkComm,
                 public util::HttpCourierProgressDelegate,
                 public std::enable_shared_from_this<TolkComm>,
                 private boost::noncopyable {
public:
    static std::shared_ptr<TolkComm> Create(TolkCommEnvironment environment);
    ~TolkComm() override;

    // ---- Lifecycle (ITolkComm) ----
    std::string GetTolkHost() override;
    void Startup() override;
    void Shutdown() override;
    void SetShutdownImminent(bool imminent = true) override;

    // ---- Triggers ----
    void RequestTolkCheck();
    // True when a console user has just logged in while the client waited for one.
    bool HandleConsoleUserNotification(const util::ConsoleUserInfo& user);

    // ---- Results ----
    TolkResult GetTolkResult();
    void SetTolkResult(TolkResult result);
    boost::system::error_code GetLastError();
    void SetLastError(const boost::system::error_code& error);
    void ResetLastError();
    void ClearLastError();

    // ---- Status messages ----
    void SetTolkState(uint32_t type, const std::string& text);
    void ClearTolkStates();
    void GetTolkStates(std::vector<TolkState>& states);
    void AddHostFileTamperingMessage(std::vector<TolkState>& states);
    void AddCloudFirewallMessage(std::vector<TolkState>& states);
    void AddTolkResultMessage(std::vector<TolkState>& states);
    void AddInterceptCertStatus_dsk(std::vector<TolkState>& states);

    // ---- Administrator's disable ----
    std::chrono::system_clock::time_point GetDisabledUntil();
    std::string GetDisabledUntilText();
    void SetDisabledUntil(std::chrono::system_clock::time_point until);
    void ClearDisabledUntil();

    // ---- Connect list ----
    void GetConnectList(std::vector<config::DatapodConnectionListItem>& list);
    void ResetConnectList();
    std::vector<uint32_t> GetForwardPorts();

    // ---- Request ----
    std::string GetBearerToken();
    std::shared_ptr<util::HttpCourierProxyInfo> GetProxyUsed();
    // Forgets the proxy the last lookup went through.
    void ResetProxyUsed();
    int32_t GetLookupVersion();
    uint32_t GetFailureCount();

    // ---- Answer ----
    // additional: properties of the routing-policy answer, merged into the cloud properties.
    bool ProcessTolkResponse(const std::string& text, bool additional);

    // ---- Completion (courier delegate) ----
    void HandleProgressChange(uint32_t, uint32_t) override {}
    void HandleErrorOrCompletion(int64_t error, uint16_t httpStatus, const std::string errorText) override;

    // ---- Caches ----
    bool TryToUseConnectListCache();
    void TryToUseDRListCache();

    // A forced request 1 to this many whole seconds after the previous lookup is a repetition: it is
    // held, and made once the hold is over, so that the service is never asked again 1 to 3 s after
    // a lookup.
    static constexpr int64_t kRepeatedRequestHold = 3;
    // The monitor's wait for a value of "tolkRequestTimeout" (4 to 11 s).
    static std::chrono::seconds MonitorWait(uint32_t requestTimeout);
    // The request time-out (3 to 10 s) and the failure limit (1 to 10).
    static uint32_t RequestTimeout(uint32_t setting);
    static uint32_t FailureLimit(uint32_t setting);

private:
    explicit TolkComm(TolkCommEnvironment environment);

    enum class AnswerOutcome { eTaken, eNotParsed, eNoConnectList };

    // Settings.
    std::string Setting(const std::string& key, const std::string& defaultValue = "");
    bool BoolSetting(const std::string& key, bool defaultValue);
    uint32_t UIntSetting(const std::string& key, uint32_t defaultValue);
    std::string ResolveTolkHost();
    std::string CopyTolkHost();

    void TolkMonitorFunc();
    void PerformTolkCheck();
    void PerformTolkCheckLocked();
    void ReadTolkResponseFromFile(const std::string& url);
    void SetProxyUsed(const std::shared_ptr<util::HttpCourierProxyInfo>& proxy);
    void SetLookupVersion(int32_t version);
    std::shared_ptr<util::HttpCourier> Courier();
    void WakeMonitor();

    AnswerOutcome ProcessAnswer(const std::string& text, bool additional);
    void ApplyUninstallToken(const std::vector<std::string>& token);
    bool ProcessOpMode(const std::string& opMode);
    void ProcessNewEnrollmentToken(const TolkParseTargets& targets);
    void ProcessBearerToken(const TolkParseTargets& targets);
    bool ProcessDisableAgents(const TolkParseTargets& targets);
    void SetForwardPortsInConfigCoordinator();
    void ProcessConnectList(const std::vector<config::DatapodConnectionListItem>& list, bool fromCache);
    void LogTolkProperties(bool passive, bool writeDiagnostic);
    std::string ConnectListText();

    // The completion under m_completionMutex; false when it leaves no outcome (cancelled, no courier).
    bool CompleteLookup(int64_t error, uint16_t status, const std::string& errorText);
    void HandleFailure(int64_t error, uint16_t status, const std::string& text, uint32_t failuresBefore);
    [[nodiscard]] boost::system::error_code TraceErrorFromTolkResponse(std::string& text);

    std::string CachePath(const std::string& name);
    void WriteTolkStuffToFile(const std::string& text, const std::string& name);
    [[nodiscard]] boost::system::error_code ReadJsonStrFromObfuscatedFile(const std::string& path, std::string& text);

    TolkCommEnvironment m_env;
    std::shared_ptr<TolkMonitorClock> m_clock;
    std::shared_ptr<TolkCommPeers> m_peers;

    std::shared_mutex m_lastErrorMutex;
    boost::system::error_code m_lastError;
    std::shared_mutex m_tolkHostMutex;  // lets GetBearerToken copy the host without m_requestMutex
    std::string m_tolkHost;
    std::thread m_monitorThread;
    std::atomic<bool> m_stopMonitor{false};
    std::mutex m_monitorMutex;  // held by the monitor for a whole pass
    std::mutex m_wakeMutex;
    std::condition_variable m_monitorWake;
    bool m_wakePending = false;  // under m_wakeMutex
    std::shared_mutex m_requestFlagsMutex;
    bool m_forcedRequest = false;
    int64_t m_lastCheckTime = 0;
    std::shared_mutex m_resultMutex;
    TolkResult m_tolkResult = eTolkResultNone;
    std::shared_mutex m_forwardPortsMutex;
    std::vector<uint32_t> m_forwardPorts;
    std::shared_mutex m_failureMutex;
    uint32_t m_failureCount = 0;
    bool m_directAfter400 = false;
    std::mutex m_requestMutex;
    std::shared_mutex m_courierMutex;
    std::shared_ptr<util::HttpCourier> m_courier;
    std::shared_mutex m_proxyMutex;
    std::shared_ptr<util::HttpCourierProxyInfo> m_proxyUsed;
    std::shared_mutex m_shutdownMutex;
    bool m_shutdownImminent = false;
    std::atomic<bool> m_interceptCertPresent{false};
    std::shared_mutex m_statesMutex;
    std::vector<TolkState> m_states;
    std::shared_mutex m_disableMutex;
    std::chrono::system_clock::time_point m_disabledUntil{};
    std::string m_disabledUntilText;
    std::shared_mutex m_consoleUserMutex;
    bool m_waitingForConsoleUser = false;
    util::ConsoleUserInfo m_consoleUser;
    std::shared_mutex m_versionMutex;
    int32_t m_lookupVersion = 0;
    // Hosts-file line numbers already reported (touched only under m_requestMutex).
    std::set<int32_t> m_reportedHostLines;
    // One answer or failure is handled at a time, so caches and results are never interleaved.
    std::mutex m_completionMutex;
    std::mutex m_answerMutex;
};

}  // namespace veyra
