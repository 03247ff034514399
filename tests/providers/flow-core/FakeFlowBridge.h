#pragma once
// A scripted bridge: decisions by destination port, and a record of what was asked.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "providers/flow-core/FlowBridge.h"

namespace veyra::provider::test {

class FakeFlowBridge final : public FlowBridge {
public:
    void Decide(uint16_t port, FlowDecision decision) {
        std::lock_guard lock(m_mutex);
        m_decisions[port] = decision;
    }
    int32_t getPid(const platform::SocketPair&) override { return 4242; }
    FlowDecision evalEndpoint(const std::string& host, const std::string& port, int64_t, int32_t pid) override {
        std::lock_guard lock(m_mutex);
        m_asked.push_back("tcp " + host + ":" + port + " pid " + std::to_string(pid));
        return Lookup(port);
    }
    FlowDecision evalUdpEndpoint(const uint8_t*, std::size_t, const std::string& dstIp, const std::string& dstPort,
                                 int64_t, int32_t pid, const std::string&, const std::string&) override {
        std::lock_guard lock(m_mutex);
        m_asked.push_back("udp " + dstIp + ":" + dstPort + " pid " + std::to_string(pid));
        return Lookup(dstPort);
    }
    DnsDelivery handleInboundDnsData(const uint8_t* data, std::size_t length, const std::string&, const std::string&,
                                     const std::string&, const std::string&) override {
        DnsDelivery delivery;
        delivery.dnsData.reset(data, static_cast<uint32_t>(length));
        std::lock_guard lock(m_mutex);
        delivery.deNatIp = m_deNatIp;
        return delivery;
    }
    void handleNoPacketTunnelInterface() override { ++noInterface; }
    void sendFlowInfo(int32_t, const std::string&, const std::string&) override { ++flowInfos; }
    bool flowLoggingEnabled() override { return flowLogging; }
    void sendNewFlowLog(int64_t, const std::string& protocol, const std::string& dstIp, uint16_t dstPort,
                        int32_t) override {
        std::lock_guard lock(m_mutex);
        m_flowLogs.push_back(protocol + " " + dstIp + ":" + std::to_string(dstPort));
    }
    void SetDeNat(std::string ip) {
        std::lock_guard lock(m_mutex);
        m_deNatIp = std::move(ip);
    }
    std::vector<std::string> Asked() {
        std::lock_guard lock(m_mutex);
        return m_asked;
    }
    std::vector<std::string> FlowLogs() {
        std::lock_guard lock(m_mutex);
        return m_flowLogs;
    }

    std::atomic<int> noInterface{0};
    std::atomic<int> flowInfos{0};
    std::atomic<bool> flowLogging{false};

private:
    FlowDecision Lookup(const std::string& port) {
        auto found = m_decisions.find(static_cast<uint16_t>(std::stoi(port)));
        if (found != m_decisions.end()) return found->second;
        FlowDecision passthru;
        passthru.bypass = 2;
        return passthru;
    }
    std::mutex m_mutex;
    std::map<uint16_t, FlowDecision> m_decisions;
    std::vector<std::string> m_asked;
    std::vector<std::string> m_flowLogs;
    std::string m_deNatIp;
};

inline FlowDecision Decision(uint32_t bypass, bool failOpen = true, std::string remoteIp = "") {
    FlowDecision decision;
    decision.bypass = bypass;
    decision.failOpen = failOpen;
    decision.remoteIp = std::move(remoteIp);
    return decision;
}

}  // namespace veyra::provider::test
