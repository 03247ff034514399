#pragma once
// What the bypass component needs of the rest of the agent, as small interfaces: the configuration
// coordinator's operations, the components it tells about a policy (interceptor comm, lookup client,
// connection manager), the operating system's DNS cache and "x-interceptMode", and its clock.

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "util/buffer_us/AutoBuffer.h"
#include "util/ip_us/IpAddr.h"
#include "veyra_us/bypass-component/PolicyCache.h"

namespace veyra::util {
class ThreadPool;
}

namespace veyra {

// The configuration coordinator's operations the component calls. GetConfig answers the key's
// resolved value, or an empty text when it has none (the component applies its own defaults).
class BypassConfigAccess : public IPolicyCachePreferences {
public:
    // Stores "interceptMode" (true: selective interception).
    virtual void SetInterceptMode(bool selective) = 0;
    virtual bool IsSamlAuthRequired() = 0;
    // "deviceTags" ready for the request header; true when not empty.
    virtual bool GetDeviceTags(std::string& tags) = 0;
    // An empty token drops the bearer token, so that the next request enrolls again.
    virtual void UpdateBearerToken(const std::string& token) = 0;
    virtual void SetBearerTokenExpired(bool expired) = 0;
    virtual void SetBearerTokenConfirmed() = 0;
};

// The components the policy reaches; every operation may do nothing. The rule commands mirror the
// interceptor comm's: rules go in their replacing form (the provider's rules of that action are
// cleared first).
class BypassPeers {
public:
    using RuleList = std::vector<std::shared_ptr<util::AutoBuffer>>;
    virtual ~BypassPeers() = default;

    // Interceptor comm.
    virtual bool HasInterceptorComm() { return false; }
    virtual void SendIPRules(const RuleList& rules, bool interceptMode, int32_t action) {
        (void)rules, (void)interceptMode, (void)action;
    }
    virtual void SendClearDomainBypass() {}
    virtual void SendRemoveDomainBypass(const std::vector<std::string>& domains) { (void)domains; }
    // The domain list as it now stands, after it was applied.
    virtual void SendKeepDomainBypass(const std::vector<std::string>& domains) { (void)domains; }
    virtual void SendSetInterceptMode(bool intercept) { (void)intercept; }
    virtual void SendDisableZTNA(const std::string& value) { (void)value; }
    virtual void SendClearSplitDns() {}
    virtual void SendSplitDns(const std::string& domain, const util::IP::IpAddr_t& address) {
        (void)domain, (void)address;
    }
    // The split-DNS domains become these (here: the clear, then each domain; the agent's
    // interceptor comm sends them as one replacement).
    virtual void SendSplitDnsList(const std::vector<std::pair<std::string, util::IP::IpAddr_t>>& entries) {
        SendClearSplitDns();
        for (const auto& [domain, address] : entries) SendSplitDns(domain, address);
    }
    virtual void SendBypassPorts(const std::vector<uint16_t>& ports) { (void)ports; }

    // Lookup client.
    virtual bool HasTolkComm() { return false; }
    virtual std::string GetTolkHost() { return {}; }
    // The lookup result (9: success, 8: passive).
    virtual int GetTolkResult() { return 0; }
    // The bearer token for the lookup host; empty when version 1 is to be used.
    virtual std::string GetBearerToken() { return {}; }
    // The document's properties, processed as a lookup answer in its additional-properties mode.
    virtual void ProcessUnparsedProperties(const std::string& text) { (void)text; }
    virtual void SetTolkState(int type, const std::string& message) { (void)type, (void)message; }

    // Connection manager.
    virtual bool HasConnectionManager() { return false; }
    virtual bool IsTunnelConnected() { return false; }
    virtual std::string GetUserNameFromVeyr() { return {}; }
    virtual void NotifySendAllTraffic(bool sendAll) { (void)sendAll; }

    // The operating system's DNS cache.
    virtual void FlushDnsCache() {}

    // Writes "x-interceptMode" to the agent's preferences and commits them.
    enum PrefResult { ePrefWritten, eNoPreferences, ePrefSetFailed };
    virtual PrefResult WriteInterceptModePref(const std::string& value, bool commit) {
        (void)value, (void)commit;
        return eNoPreferences;
    }
};

struct BypassComponentEnvironment {
    std::shared_ptr<BypassConfigAccess> config;  // null: Startup does nothing further
    std::shared_ptr<BypassPeers> peers;          // null: nobody to tell
    // Runs the HTTP requests (the coordinator's global pool); null: a pool of its own.
    std::shared_ptr<util::ThreadPool> threadPool;
    std::string dataDirectory;    // where "bl.lic" lives
    std::string defaultTolkHost;  // the built-in lookup host (a setting of the build)
    // The service's DNS address (a setting of the build; the default lies in the benchmarking
    // range, as the service's other built-in addresses do).
    std::string serviceDnsAddress = "198.18.0.53";
    // The hosts that always bypass; unset: the operating system's captive-portal probe hosts.
    std::optional<std::set<std::string>> probeHosts;
    // Whole seconds of a monotonic clock; null: the steady clock.
    std::function<int64_t()> nowSeconds;
    std::chrono::milliseconds requestTimeout{15000};
    // Whether Startup starts the monitor thread (tests run passes themselves).
    bool startMonitor = true;
};

}  // namespace veyra
