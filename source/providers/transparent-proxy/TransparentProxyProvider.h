#pragma once
// The transparent-proxy provider: installs the interception of the machine's outbound TCP and UDP
// flows (the include rules), accepts each intercepted flow on its listeners with the flow's
// original destination, reports new flows to the flow log and hands each flow to its flow core.

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "interception/ConnectionEvents.h"
#include "interception/InterceptionRules.h"
#include "providers/flow-core/PassThroughProviderCore.h"
#include "providers/transparent-proxy/FlowBudget.h"
#include "providers/transparent-proxy/TproxyUdpFlow.h"
#include "util/threading_us/LoopWatch.h"

namespace veyra::provider {

struct SocketIdentity;
class KernelPassUpkeep;

class TransparentProxyProvider {
public:
    struct Dependencies {
        FlowBridge* bridge = nullptr;
        std::shared_ptr<platform::InterceptionRules> rules;  // null: the system's
        std::function<std::optional<std::string>()> resolvedTunnelInterface;
        std::function<std::optional<std::string>()> storedTunnelInterface;
        // The routing engine's failure mode (null: fail open). The rules follow it within a second.
        std::function<bool()> failOpen;
        // Names, marks, table and listener ports (0: chosen by the system) of the interception; an
        // empty tunnelInterface is the stored tunnel interface.
        platform::InterceptionSettings interception;
        UdpFlowCopier::Limits udpLimits;
        TcpFlowCopier::Limits tcpLimits;
        std::size_t maxUdpFlows = 1024;
        // The bytes UDP flows hold queued while their copiers have not read them: per flow, per user, in all.
        QueuedDatagramBytes::Limits udpQueueLimits;
        // Relayed flows at once, in all and per user; unset: what fits the descriptor limit.
        std::optional<FlowBudget::Limits> flowLimits;
        // How long accepting pauses when the process is out of descriptors.
        std::chrono::milliseconds acceptPause{200};
        // How long a DNS answer may wait for its routing decision.
        std::chrono::milliseconds dnsDecisionWait{1000};
        // Threads that relay TCP flows, each flow on one of them; 0: one per CPU the process may
        // run on (at most kMaxRelayThreads).
        std::size_t relayThreads = 0;
        // Each relay thread kept on its share of the process's CPUs, and a new connection taken by
        // the thread of the CPU it came from (moved to the thread with the fewest flows when its own
        // relays two more than that one). Saves the cross-CPU wake-ups of a new flow's accept and
        // of its answer's way to the application. A thread that moves bulk data (in the kernel,
        // through a pipe) runs on any of the CPUs while it does. False: threads anywhere,
        // connections spread by the kernel's hash.
        bool relaysOnApplicationCpus = true;
        // What the routing policy passes whatever process asks, decided by the kernel (null: the
        // kernel passes nothing and every intercepted flow reaches the listeners). Asked on the
        // provider's queue once a second and after KernelPassChanged; a change is installed in one
        // transaction.
        std::function<platform::KernelPass()> kernelPass;
        // The kernel's connection events, read while flow logging is on so that what the kernel
        // passes is still logged (null: the system's).
        std::shared_ptr<platform::ConnectionEvents> connectionEvents;
        // The service's watch over its traffic loops (null: none): the queue, the delivery thread
        // and each relay thread report to it from a timer on their context.
        std::shared_ptr<util::LoopWatch> loops = nullptr;
    };
    static constexpr std::size_t kMaxRelayThreads = 16;

    explicit TransparentProxyProvider(Dependencies dependencies);
    ~TransparentProxyProvider();
    TransparentProxyProvider(const TransparentProxyProvider&) = delete;
    TransparentProxyProvider& operator=(const TransparentProxyProvider&) = delete;

    // Opens the listeners and installs the interception with the 24 include rules. Fails, with
    // nothing left behind, when a listener cannot be opened or the rules cannot be applied.
    boost::system::error_code StartProxy();
    // Stops every copier and closes the listeners. Fail-open rules are removed; fail-closed ones
    // (the failure mode as it is now) stay and block until the next start replaces them.
    void StopProxy(int reason);
    bool IsStarted();

    // Re-applies the rules (no rules at all when includeRules is false). The agent's proxy port is
    // never captured: its clients reach the local proxy themselves. Scheduled; true at once.
    bool HandleChangeTunnelSettings(bool includeRules, uint16_t clientProxyPort);
    // The settings the rules are built from.
    platform::InterceptionSettings MakeSettings(bool includeRules, uint16_t clientProxyPort);
    // The process-wide entry through which the core re-applies the settings; false while no
    // transparent proxy is started.
    static bool ChangeTunnelSettings(bool includeRules, uint16_t clientProxyPort);

    // The tunnel that carried the relays of tunnelled TCP flows is gone, or goes next (the agent
    // stops): they are reset on both sides at once, of the user's sockets (none: of everyone's but
    // those of the users kept; a flow whose user the kernel did not name is never kept).
    // Waits up to wait for the resets to be done; the number of flows reset (0 while stopped).
    std::size_t ResetTunnelledFlows(std::optional<uint32_t> uid,
                                    std::chrono::milliseconds wait = std::chrono::milliseconds(500)) {
        return ResetTunnelledFlows(uid, {}, wait);
    }
    std::size_t ResetTunnelledFlows(std::optional<uint32_t> uid, const std::vector<uint32_t>& keep,
                                    std::chrono::milliseconds wait = std::chrono::milliseconds(500));

    // The routing policy changed: the kernel pass is asked again soon (changes close together are
    // installed as one).
    void KernelPassChanged();
    // Addresses learned from DNS answers, in the kernel before this returns; false when the kernel
    // took none (their flows then reach the listeners, which decide them as before).
    bool Learn(const std::vector<platform::LearnedAddress>& addresses);
    // Forgets one learned address of the kind, or all of them (address empty).
    void Forget(bool toProxy, const std::string& address);

    // The fixed include rules, in order.
    static std::vector<platform::InterceptionRule> FixedIncludeRules();

    // What a stopped or killed agent left under the settings' names: fail-open rules are removed
    // (with nothing to divert to they would take the machine's network), fail-closed ones stay and
    // block until the agent runs again, unless force. The outcome, for the operator, in report;
    // false when something could not be removed.
    static bool RemoveLeftInterception(platform::InterceptionRules& rules,
                                       const platform::InterceptionSettings& settings, bool force, std::string& report);
    uint16_t TcpPort();
    uint16_t UdpPort();
    std::shared_ptr<PassThroughProviderCore> Core();
    // The flow budget while started (null otherwise).
    std::shared_ptr<FlowBudget> Budget();
    // The bytes the UDP flows hold queued, in all and of one user's flows (none: flows of unknown
    // owners), and the datagrams dropped for a full queue; zeros while stopped.
    struct UdpQueueState {
        std::size_t queued = 0;
        std::size_t queuedOfUser = 0;
        uint64_t dropped = 0;
    };
    UdpQueueState UdpQueue(std::optional<uint32_t> uid);

private:
    struct Runtime;
    struct TcpListener;
    // The start, in its order: the relay threads' contexts, the listeners (IPv4, then IPv6 on the
    // same ports when the machine has it), the flow core with the flows' budget, and once the rules
    // are applied, the threads.
    void OpenRelays(Runtime& runtime);
    boost::system::error_code OpenTcpListeners(Runtime& runtime, const boost::asio::ip::address& address,
                                               uint16_t port);
    boost::system::error_code OpenListeners(Runtime& runtime);
    void MakeFlowCore(Runtime& runtime);
    void StartThreads(Runtime& runtime);
    // On a relay thread: accepts the listener's next connection; an accepted one is placed in the
    // budget and on a relay thread, then handed to the flow core.
    void AcceptNext(Runtime* rt, TcpListener* listener);
    void HandleAccepted(Runtime* rt, TcpListener* listener, boost::asio::ip::tcp::socket socket);
    // On the queue: receives the listener's waiting datagrams (a burst at a time); each goes to
    // the flow of its application socket, or starts a new flow, decided there when its owner is
    // found at once and on the delivery thread otherwise.
    void ReceiveNext(Runtime* rt, boost::asio::ip::udp::socket* listener);
    void HandleDatagram(Runtime* rt, Bytes data, const boost::asio::ip::udp::endpoint& application,
                        const boost::asio::ip::udp::endpoint& destination);
    void StartUdpFlow(Runtime* rt, Bytes data, const boost::asio::ip::udp::endpoint& application,
                      const boost::asio::ip::udp::endpoint& destination, std::shared_ptr<void> budget,
                      const std::optional<SocketIdentity>& owner);
    // On the queue: applies changed settings and records them; a failure is traced and leaves the
    // earlier rules in force (false).
    bool ApplyChange(const platform::InterceptionSettings& settings);
    // Re-applies the rules when the failure mode changed, then looks again in a second.
    void WatchFailMode(Runtime* rt);
    // The kernel pass's upkeep while started (null otherwise).
    std::shared_ptr<KernelPassUpkeep> KernelPass();
    // owner: the uid the kernel names as the socket's owner (none: not known).
    void CheckForLoggingNewFlow(int64_t flowId, const char* protocol, const boost::asio::ip::address& address,
                                uint16_t port, int32_t pid, std::optional<uint32_t> owner);

    Dependencies m_deps;
    std::mutex m_startStopLock;
    std::mutex m_mutex;  // m_runtime
    std::unique_ptr<Runtime> m_runtime;
};

}  // namespace veyra::provider
