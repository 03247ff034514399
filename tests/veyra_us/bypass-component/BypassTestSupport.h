/*
 * Takes the place of the components that the bypass component talks to. Answers come from public
 * fields that a test sets, and commands become short texts a test can compare as a list.
 * Preference writes go to a list of their own, because they also return a configurable result. The
 * bearer token is read from the configuration shared with the component, so a token stored there
 * is what the peers report.
 */
#pragma once
// In-memory configuration and recording peers for the bypass component's tests: every command the
// component gives the provider is kept as one text, in order.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "config/routing/EndpointPolicy.h"
#include "tests/veyra_us/bypass-component/BypassTestConfig.h"
#include "veyra_us/bypass-component/BypassComponentEnvironment.h"

namespace veyra::test {

class RecordingBypassPeers final : public BypassPeers {
public:
    explicit RecordingBypassPeers(std::shared_ptr<InMemoryBypassConfig> config) : m_config(std::move(config)) {}

    bool HasInterceptorComm() override { return interceptorComm; }
    void SendIPRules(const RuleList& rules, bool interceptMode, int32_t action) override {
        std::string text = "rules " + std::to_string(action) + (interceptMode ? " selective" : " full") + ":";
        for (const auto& rule : rules) {
            config::IpRule read;
            // A rule that cannot be read is left out of the text, so a test sees a shorter list.
            if (config::ReadIpRule(*rule, read))
                text += " " + util::IP::IpAddrToString(read.address) + "/" + std::to_string(read.prefixLength);
        }
        Add(text);
    }
    void SendClearDomainBypass() override { Add("clear domain bypass"); }
    void SendRemoveDomainBypass(const std::vector<std::string>& domains) override {
        std::string text = "remove domain bypass:";
        for (const auto& d : domains) text += " " + d;
        Add(text);
    }
    void SendSetInterceptMode(bool intercept) override {
        Add(std::string("intercept mode ") + (intercept ? "1" : "0"));
    }
    // The quotes make an empty value visible in the record.
    void SendDisableZTNA(const std::string& value) override { Add("disable ztna '" + value + "'"); }
    void SendClearSplitDns() override { Add("clear split dns"); }
    void SendSplitDns(const std::string& domain, const util::IP::IpAddr_t& address) override {
        Add("split dns '" + domain + "' " + util::IP::IpAddrToString(address));
    }
    // An empty list is recorded too, as "ports:" with nothing after it.
    void SendBypassPorts(const std::vector<uint16_t>& ports) override {
        std::string text = "ports:";
        for (auto p : ports) text += " " + std::to_string(p);
        Add(text);
    }
    bool HasTolkComm() override { return tolkComm; }
    std::string GetTolkHost() override {
        std::lock_guard lock(m_mutex);
        return tolkHost;
    }
    int GetTolkResult() override { return tolkResult; }
    std::string GetBearerToken() override { return m_config->Get("token"); }
    void ProcessUnparsedProperties(const std::string& text) override { Add("properties " + text); }
    void SetTolkState(int type, const std::string& message) override {
        Add("tolk state " + std::to_string(type) + " " + message);
    }
    bool HasConnectionManager() override { return connectionManager; }
    bool IsTunnelConnected() override { return tunnelConnected; }
    std::string GetUserNameFromVeyr() override { return "alice"; }
    void NotifySendAllTraffic(bool sendAll) override { Add(std::string("send all ") + (sendAll ? "1" : "0")); }
    void FlushDnsCache() override { Add("flush dns"); }
    // Records the attempt before returning prefResult, so a write that is told to fail is listed
    // as well. Uncommitted writes carry the bare value.
    PrefResult WriteInterceptModePref(const std::string& value, bool commit) override {
        std::lock_guard lock(m_mutex);
        prefWrites.push_back(value + (commit ? " committed" : ""));
        return prefResult;
    }

    // Returns a copy and keeps the record, unlike TakeCommands, which hands it over so that a test
    // can look at the next step alone.
    std::vector<std::string> Commands() {
        std::lock_guard lock(m_mutex);
        return m_commands;
    }
    std::vector<std::string> TakeCommands() {
        std::lock_guard lock(m_mutex);
        return std::move(m_commands);
    }
    std::vector<std::string> PrefWrites() {
        std::lock_guard lock(m_mutex);
        return prefWrites;
    }

    std::atomic<bool> interceptorComm{true};
    std::atomic<bool> tolkComm{true};
    // Tests may change these atomics while the monitor thread runs.
    std::atomic<int> tolkResult{9};
    std::atomic<bool> connectionManager{false};
    std::atomic<bool> tunnelConnected{false};
    // This and the two fields below are not atomic. The methods lock m_mutex around them but a
    // direct assignment does not, so set them while no other thread uses the peers.
    std::string tolkHost;
    PrefResult prefResult = ePrefWritten;
    std::vector<std::string> prefWrites;

private:
    // Takes m_mutex itself, so a caller must not already hold it. The lock also gives commands
    // from different threads one definite order.
    void Add(const std::string& text) {
        std::lock_guard lock(m_mutex);
        m_commands.push_back(text);
    }
    std::shared_ptr<InMemoryBypassConfig> m_config;
    std::mutex m_mutex;
    std::vector<std::string> m_commands;
};

}  // namespace veyra::test
