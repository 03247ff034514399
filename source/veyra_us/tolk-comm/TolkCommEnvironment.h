#pragma once
// What the lookup client needs of the rest of the agent, as small interfaces: the configuration
// operations of the configuration coordinator (settings, cloud intake, tokens), the components it
// tells about a lookup, the clock of its monitor, and where its files live.

#include <boost/system/error_code.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/DatapodConnectionListItem.h"
#include "util/netstate_us/NetworkState.h"

namespace veyra::util {
class HttpCourier;
}

namespace veyra {

// The configuration coordinator's operations the lookup client calls.
class TolkConfigAccess {
public:
    virtual ~TolkConfigAccess() = default;
    // The value resolved by the key's sources, or the default.
    virtual std::string GetConfig(const std::string& key, const std::string& defaultValue) = 0;
    // merge: insert or overwrite; otherwise replace the cloud properties.
    virtual void SetConfigsFromTolk(const std::map<std::string, std::string>& values, bool merge) = 0;
    virtual void SetDPConnectList(const std::vector<config::DatapodConnectionListItem>& list) = 0;
    virtual void GetDPConnectList(std::vector<config::DatapodConnectionListItem>& list) = 0;
    virtual void GetPreviousDPConnectList(std::vector<config::DatapodConnectionListItem>& list) = 0;
    virtual void ClearDPConnectList() = 0;
    virtual void ClearPreviousDPConnectList() = 0;
    virtual void SetForwardPorts(const std::vector<uint16_t>& ports) = 0;
    virtual void SetGeoInfo(const std::optional<config::GeoStruct>& geo) = 0;
    virtual std::optional<config::GeoStruct> GetGeoInfo() = 0;
    virtual void SetDisableReasonsList(const std::vector<std::string>& reasons) = 0;
    virtual void SetSpeedtestRequest(const std::optional<config::SpeedtestRequest>& request) = 0;
    virtual bool UpdateConfigStoreFromTolk() = 0;
    virtual void SignalSettingUsedByUIChanged() = 0;
    // "deviceTags" with ":" turned into ","; true when not empty.
    virtual bool GetDeviceTags(std::string& tags) = 0;
    // The lookup host of a "tolkenv" name ("none" for "none").
    virtual std::string GetTolkHostForEnvironment(const std::string& environment) = 0;

    // Bearer and enrollment tokens.
    virtual std::string GetBearerToken(const std::string& tolkHost, const std::string& user) = 0;
    virtual void UpdateBearerToken(const std::string& token) = 0;
    virtual void SetBearerTokenExpired(bool expired) = 0;
    virtual void SetBearerTokenConfirmed() = 0;
    virtual bool IsBearerTokenConfirmed() = 0;
    virtual void SetTolkVersionReason(const std::string& reason) = 0;
    [[nodiscard]] virtual boost::system::error_code UnobfuscateEnrollmentToken(uint32_t customerId,
                                                                               const std::string& token,
                                                                               std::string& plain) = 0;
    virtual void SetEnrollmentToken(const std::string& token) = 0;

    // The uninstall token's hash and salt in the preferences.
    virtual bool SetUninstallToken(const std::string& hash, const std::string& salt) = 0;
    virtual void DeleteUninstallToken() = 0;
    virtual bool UninstallTokenExists() = 0;
};

// The components the lookup client tells about a lookup; every operation may do nothing.
class TolkCommPeers {
public:
    virtual ~TolkCommPeers() = default;
    // Interceptor comm: let traffic to the lookup host bypass the tunnel.
    virtual void SendServiceDomainBypass(const std::string& host) { (void)host; }
    // Interceptor comm: the machine's local segments (after each answer from the service).
    virtual void UpdateLocalSegments() {}
    // Bypass component: whether the lookup went through a proxy; its stored client-info answer.
    virtual void SetLookupProxyUsed(bool used) { (void)used; }
    virtual void ClearLookupProxyUsed() {}
    virtual void SetClientInfoResponse(const std::string& response) { (void)response; }
    // Datapod latency collector: created or released after an answer; its proxy flag.
    virtual void StartLatencyCollector() {}
    virtual void StopLatencyCollector() {}
    virtual bool HasLatencyCollector() { return false; }
    virtual void SetLatencyCollectorProxyUsed(bool used) { (void)used; }
    // Connection manager: leave the passive-no-network mode for a retry after a good answer.
    virtual void RetryIfPassiveNoNetwork() {}
    // Connection manager: a lookup has ended and its result and error are final (a good answer, a
    // failure or a fallback; not a cancelled lookup, which another one follows).
    virtual void LookupSettled() {}
    // Identity cache: the default user's name, empty when there is none.
    virtual std::string GetDefaultUserName() { return {}; }
    // Authentication connector: logon notice for the console user.
    virtual void DoAuthConnectorComm(bool logon) { (void)logon; }
    // Whether the service's intercept root certificate is installed.
    virtual bool IsInterceptCertPresent() { return true; }
    virtual util::NetworkState GetNetworkState() { return util::GetNetworkState(); }
    virtual std::vector<std::string> GetLocalSegments() { return {}; }
};

// The monitor's time: whole wall-clock seconds, and waits that a notification ends early.
class TolkMonitorClock {
public:
    virtual ~TolkMonitorClock() = default;
    virtual int64_t NowSeconds() = 0;
    // Waits until woken() holds or the time has passed; true when woken.
    virtual bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, std::chrono::seconds wait,
                         const std::function<bool()>& woken) = 0;
};

class SystemTolkMonitorClock final : public TolkMonitorClock {
public:
    int64_t NowSeconds() override;
    bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, std::chrono::seconds wait,
                 const std::function<bool()>& woken) override;
};

struct TolkCommEnvironment {
    std::shared_ptr<TolkConfigAccess> config;
    std::shared_ptr<TolkCommPeers> peers;     // null: nobody to tell
    std::shared_ptr<TolkMonitorClock> clock;  // null: the system clocks
    // Makes the courier of all lookups (null: the agent's courier on the platform URL session).
    std::function<std::shared_ptr<util::HttpCourier>(const std::string& userAgent)> createCourier;
    std::string dataDirectory;  // empty: the agent's data directory
    std::string hostsFilePath = "/etc/hosts";
    std::string defaultTolkHost;  // the built-in lookup host (a setting of the build)
};

}  // namespace veyra
