/*
 * Answers the flow core's questions from settings made by the test and keeps a text record of each
 * decision request, DNS answer, outbound check and flow log. Setters store decisions, pids, holds
 * and a hook; the overrides read them when called, and the reader methods hand back copies, so a
 * test can inspect a list while more entries arrive. One mutex guards the settings and lists
 * because the caller may run on other threads than the test, while the public counters are
 * atomics. The answer hook alone is called with the mutex free.
 */
#pragma once
// A scripted bridge: decisions by destination port, and a record of what was asked.

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "providers/flow-core/FlowBridge.h"

namespace veyra::provider::test {

class FakeFlowBridge final : public FlowBridge {
public:
    // The port is the whole key: TCP and UDP flows to any address on that port share the decision,
    // and a second call replaces the first. Ports never set here get passthrough from Lookup.
    void Decide(uint16_t port, FlowDecision decision) {
        std::lock_guard lock(m_mutex);
        m_decisions[port] = decision;
    }
    int32_t getPid(const platform::SocketPair& pair) override {
        // 17 and 6 are the IP protocol numbers of UDP and TCP.
        if (pair.protocol == 17) {
            // Counted before the wait, so a test can see that a look-up has arrived while it is
            // still held.
            ++udpPidLookups;
            std::unique_lock lock(m_mutex);
            // The wait gives up the mutex while it sleeps, so HoldUdpLookups and the other methods
            // can still get in. With no hold the predicate is true at once and nothing waits.
            m_released.wait(lock, [this] { return !m_holdUdp; });
        }
        if (pair.protocol == 6) {
            std::lock_guard lock(m_mutex);
            m_tcpLookupCpus.push_back(::sched_getcpu());
        }
        return 4242;
    }
    // The pid a quick look gives (none: it finds no owner, as by default).
    std::optional<int32_t> getQuickPid(const platform::SocketPair&) override {
        std::lock_guard lock(m_mutex);
        // A look that finds no owner is not counted, so the counter stays at 0 until SetQuickPid
        // has given a pid.
        if (m_quickPid) ++quickPidLookups;
        return m_quickPid;
    }
    void SetQuickPid(std::optional<int32_t> pid) {
        std::lock_guard lock(m_mutex);
        m_quickPid = pid;
    }
    // While held, the owner look-ups of UDP flows wait, and with them every new flow's decision: the
    // proxy's UDP flows keep what they receive queued.
    void HoldUdpLookups(bool hold) {
        {
            // The flag changes under the mutex the waiters test it with; otherwise a release could
            // fall between a waiter's test and its sleep and be missed.
            std::lock_guard lock(m_mutex);
            m_holdUdp = hold;
        }
        // Several look-ups may be waiting, so all are woken. After a call with true they would
        // test the flag again and sleep on.
        m_released.notify_all();
    }
    // The CPU each TCP flow's owner was looked up on, in order.
    std::vector<int> TcpLookupCpus() {
        std::lock_guard lock(m_mutex);
        return m_tcpLookupCpus;
    }
    FlowDecision evalEndpoint(const boost::asio::ip::tcp::endpoint& remote, int64_t, int32_t pid) override {
        std::lock_guard lock(m_mutex);
        m_asked.push_back("tcp " + remote.address().to_string() + ":" + std::to_string(remote.port()) + " pid " +
                          std::to_string(pid));
        return Lookup(remote.port());
    }
    FlowDecision evalUdpEndpoint(const uint8_t*, std::size_t, const boost::asio::ip::udp::endpoint& remote, int64_t,
                                 int32_t pid, const boost::asio::ip::udp::endpoint&) override {
        std::lock_guard lock(m_mutex);
        m_asked.push_back("udp " + remote.address().to_string() + ":" + std::to_string(remote.port()) + " pid " +
                          std::to_string(pid));
        return Lookup(remote.port());
    }
    // Answers pass unchanged (with the de-NAT address set), through the answer hook when set;
    // the hook may keep deliver to call it later and return a hold.
    using AnswerHook = std::function<std::shared_ptr<DnsAnswerHold>(int protocol, const std::string& sender,
                                                                    util::AutoBuffer& answer, DnsAnswerDelivery&)>;
    // Copies the data, records the answer, then either leaves delivery to the hook or delivers
    // before returning. A null result means that delivery has already been made.
    std::shared_ptr<DnsAnswerHold> handleInboundDnsData(const uint8_t* data, std::size_t length,
                                                        const boost::asio::ip::address& sender, uint16_t,
                                                        const boost::asio::ip::address&, uint16_t, int protocol,
                                                        DnsAnswerDelivery deliver) override {
        util::AutoBuffer answer;
        if (length != 0) answer.reset(data, static_cast<uint32_t>(length));
        const std::string dstIp = sender.to_string();
        AnswerHook hook;
        std::optional<boost::asio::ip::address> deNat;
        {
            // The hook is copied out and called after this block because the mutex is not
            // recursive: a hook that called Answers or SetDeNat under the lock would block itself.
            // The de-NAT address is also fixed here, so a change made by the hook counts from the
            // next answer.
            std::lock_guard lock(m_mutex);
            hook = m_answerHook;
            deNat = m_deNatIp;
            m_answers.push_back((protocol == 6 ? "tcp " : "udp ") + dstIp + " " + std::to_string(length));
        }
        if (hook) {
            auto hold = hook(protocol, dstIp, answer, deliver);
            // An empty deliver shows that the hook took it over, so its hold goes back to the
            // caller. If the hook left deliver in place, its hold is dropped and the answer, with
            // any change the hook made, is delivered below.
            if (!deliver) return hold;
        }
        deliver(std::move(answer), deNat);
        return nullptr;
    }
    bool checkOutboundData(const uint8_t*, std::size_t length, const boost::asio::ip::tcp::endpoint& remote, int32_t,
                           const boost::asio::ip::tcp::endpoint&, bool firstData) override {
        std::lock_guard lock(m_mutex);
        m_outbound.push_back(remote.address().to_string() + ":" + std::to_string(remote.port()) + " " +
                             std::to_string(length) + (firstData ? " first" : ""));
        // Text, CPU and thread are added under one lock, so the same index in the three lists
        // belongs to the same check.
        m_outboundCpus.push_back(::sched_getcpu());
        m_outboundThreads.push_back(static_cast<int>(::gettid()));
        return m_endOnOutbound;
    }
    // An empty hook brings back direct delivery. An answer already being handled keeps the copy it
    // took.
    void SetAnswerHook(AnswerHook hook) {
        std::lock_guard lock(m_mutex);
        m_answerHook = std::move(hook);
    }
    void EndFlowsOnOutboundData(bool end) {
        std::lock_guard lock(m_mutex);
        m_endOnOutbound = end;
    }
    std::vector<std::string> Answers() {
        std::lock_guard lock(m_mutex);
        return m_answers;
    }
    std::vector<std::string> OutboundChecks() {
        std::lock_guard lock(m_mutex);
        return m_outbound;
    }
    // The thread each outbound check ran on (the flow's relay thread), in order.
    std::vector<int> OutboundCheckThreads() {
        std::lock_guard lock(m_mutex);
        return m_outboundThreads;
    }
    // The CPU each outbound check ran on (the flow's relay thread's), in order.
    std::vector<int> OutboundCheckCpus() {
        std::lock_guard lock(m_mutex);
        return m_outboundCpus;
    }
    void handleNoPacketTunnelInterface() override { ++noInterface; }
    void sendFlowInfo(int32_t, const boost::asio::ip::address&, uint16_t) override { ++flowInfos; }
    bool flowLoggingEnabled() override { return flowLogging; }
    void sendNewFlowLog(int64_t, const std::string& protocol, const boost::asio::ip::address& dstIp, uint16_t dstPort,
                        int32_t, std::optional<uint32_t> owner) override {
        std::lock_guard lock(m_mutex);
        m_flowLogs.push_back(protocol + " " + dstIp.to_string() + ":" + std::to_string(dstPort));
        // Built from the entry just added, so both lists stay the same length and in the same
        // order.
        m_flowLogOwners.push_back(m_flowLogs.back() + (owner ? " uid " + std::to_string(*owner) : " no owner"));
    }
    void SetDeNat(std::optional<boost::asio::ip::address> ip) {
        std::lock_guard lock(m_mutex);
        m_deNatIp = ip;
    }
    std::vector<std::string> Asked() {
        std::lock_guard lock(m_mutex);
        return m_asked;
    }
    std::vector<std::string> FlowLogs() {
        std::lock_guard lock(m_mutex);
        return m_flowLogs;
    }
    // The flow logs with the owner each was sent with ("udp 10.0.0.2:53 uid 65534", "... no owner").
    std::vector<std::string> FlowLogOwners() {
        std::lock_guard lock(m_mutex);
        return m_flowLogOwners;
    }

    // Tests read these directly and without the mutex while other threads may be adding to them,
    // hence the atomics.
    std::atomic<int> noInterface{0};
    std::atomic<int> flowInfos{0};
    std::atomic<int> udpPidLookups{0};
    std::atomic<int> quickPidLookups{0};
    std::atomic<bool> flowLogging{false};

private:
    // The caller must already hold m_mutex; locking it again here would deadlock.
    FlowDecision Lookup(uint16_t port) {
        auto found = m_decisions.find(port);
        if (found != m_decisions.end()) return found->second;
        FlowDecision passthru;
        passthru.action = config::eActionPassthru;
        return passthru;
    }
    std::mutex m_mutex;
    std::map<uint16_t, FlowDecision> m_decisions;
    std::vector<std::string> m_asked;
    std::optional<int32_t> m_quickPid;
    std::vector<std::string> m_flowLogs;
    std::vector<std::string> m_flowLogOwners;
    std::optional<boost::asio::ip::address> m_deNatIp;
    AnswerHook m_answerHook;
    std::vector<std::string> m_answers;
    std::vector<int> m_tcpLookupCpus;
    std::vector<std::string> m_outbound;
    std::vector<int> m_outboundCpus;
    std::vector<int> m_outboundThreads;
    bool m_endOnOutbound = false;
    bool m_holdUdp = false;
    std::condition_variable m_released;
};

// An empty remoteIp leaves the decision without an address. Other text must be a valid IP address,
// since make_address throws on anything else.
inline FlowDecision Decision(config::RouterAction action, bool failOpen = true, std::string remoteIp = "") {
    FlowDecision decision;
    decision.action = action;
    decision.failOpen = failOpen;
    if (!remoteIp.empty()) decision.remoteIp = boost::asio::ip::make_address(remoteIp);
    return decision;
}

}  // namespace veyra::provider::test
