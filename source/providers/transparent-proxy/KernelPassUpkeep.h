#pragma once
// The kernel pass of a started transparent proxy: what the routing policy passes whatever process
// asks is installed with the rules when it changes (asked once a second and soon after a change),
// the addresses learned from DNS answers go into the kernel's sets, and while flow logging is on the
// connections the kernel passes are read from its connection events and logged as the proxy's own
// flows are.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "interception/ConnectionEvents.h"
#include "interception/InterceptionRules.h"
#include "providers/flow-core/FlowBridge.h"
#include "providers/flow-core/PassThroughProviderCore.h"
#include "sockowner/SocketOwnerLookup.h"

namespace veyra::provider {

class KernelPassUpkeep {
public:
    struct Dependencies {
        // Where the pass is installed and the connection events are read (the provider's queue),
        // and where a passed connection's flow log is made (the thread that decides new flows).
        boost::asio::io_context* queue = nullptr;
        boost::asio::io_context* delivery = nullptr;
        FlowBridge* bridge = nullptr;
        std::shared_ptr<platform::InterceptionRules> rules;
        // What the routing policy passes (null: the kernel passes nothing).
        std::function<platform::KernelPass()> kernelPass;
        std::shared_ptr<platform::ConnectionEvents> events;
        std::shared_ptr<PassThroughProviderCore> core;
        // The settings in force (none once the proxy stops), and a change of them: false when it was
        // refused, the earlier settings then staying in force.
        std::function<std::optional<platform::InterceptionSettings>()> applied;
        std::function<bool(const platform::InterceptionSettings&)> apply;
        // The id of a new flow, and its flow log (owner: the socket's owner uid, none when not known).
        std::function<int64_t()> nextFlowId;
        std::function<void(int64_t flowId, const char* protocol, const boost::asio::ip::address& address, uint16_t port,
                           int32_t pid, std::optional<uint32_t> owner)>
            logNewFlow;
    };
    // Passed connections whose log lines wait at most; the kernel's events beyond it are not logged.
    static constexpr std::size_t kMaxRecordsWaiting = 4096;
    // Learned addresses to the proxy beyond what the kernel's sets hold go to the proxy as the
    // network around them (IPv4 /16, IPv6 /32): at most this many such networks per family, then
    // the wider one (/8).
    static constexpr std::size_t kMaxOverflowNetworks = 4096;

    explicit KernelPassUpkeep(Dependencies dependencies);
    ~KernelPassUpkeep();
    KernelPassUpkeep(const KernelPassUpkeep&) = delete;
    KernelPassUpkeep& operator=(const KernelPassUpkeep&) = delete;

    // The pass to install with settings of the policy's pass: with the networks of the learned
    // addresses to the proxy that the kernel's sets could not hold.
    platform::KernelPass Installable(platform::KernelPass policy) const;
    // On the queue: installs the pass when the policy's differs from the installed one.
    void Check();
    // The routing policy changed: the pass is checked again soon (changes close together are
    // installed as one).
    void Changed();
    // Addresses learned from DNS answers, in the kernel before this returns; false when the kernel
    // took none (their flows then reach the listeners, which decide them as before). Each set of the
    // kernel holds at most kMaxLearned: a passed address beyond it takes the place of the one
    // learned longest ago (that one's flows go to the proxy again); an address to the proxy beyond it
    // goes to the proxy with its network (installed with the next check, which is scheduled at
    // once), so that no fill of a set takes the pass of any other flow away. A passed address the
    // kernel already holds for at least half the time asked is not renewed (each DNS answer names
    // its addresses again): the kernel passes it while it holds it, the listeners decide its flows
    // after that, as they decide any address the kernel does not hold, unless a later answer came
    // once less was left and renewed it. An address to the proxy is renewed by every answer.
    bool Learn(const std::vector<platform::LearnedAddress>& addresses);
    // Forgets one learned address of the kind, or all of them (address empty).
    void Forget(bool toProxy, const std::string& address);
    // On the queue: reads the kernel's new passed connections while flow logging is on.
    void WatchConnectionEvents();
    // Nothing more is scheduled after this returns (any thread); then, on the queue, the timer and
    // the connection events are closed.
    void Stop();
    void CloseOnQueue();

private:
    void ReadConnectionEvents();
    // On the delivery thread: the flow log and the routing decision of a flow the kernel passed.
    void RecordPassedConnection(const platform::NewConnection& connection);
    // Runs f on the queue unless stopped.
    void Post(std::function<void()> f);

    // What the kernel's learned sets hold, as this process put it there.
    struct LearnedEntry {
        std::chrono::steady_clock::time_point until;
        uint64_t order = 0;  // of the last learning
    };
    using LearnedKey = std::pair<bool, std::string>;  // to the proxy, address
    // The kernel's set of the address kind: to the proxy, IPv6.
    static int SetOf(const LearnedKey& key);
    void DropExpiredLocked(std::chrono::steady_clock::time_point now);
    void EraseLocked(const LearnedKey& key);
    // Adds the network around an address to the proxy that no set holds; true when it is new.
    bool OverflowLocked(const std::string& address, std::chrono::steady_clock::time_point until);

    Dependencies m_deps;
    mutable std::mutex m_lock;  // m_stopped
    bool m_stopped = false;
    std::atomic<bool> m_checkDue{false};
    mutable std::mutex m_learnedLock;  // what follows
    std::map<LearnedKey, LearnedEntry> m_learned;
    std::map<uint64_t, LearnedKey> m_learnedOrder[4];  // per set, oldest first
    uint64_t m_nextOrder = 0;
    // Networks of addresses to the proxy beyond the sets, until when.
    std::map<std::pair<std::string, int>, std::chrono::steady_clock::time_point> m_overflow;
    bool m_overflowNoted = false;
    // On the queue.
    std::unique_ptr<boost::asio::steady_timer> m_checkTimer;
    std::unique_ptr<boost::asio::posix::stream_descriptor> m_eventsWatch;
    bool m_eventsOpen = false;
    bool m_eventsFailed = false;
    // Passed connections waiting for their log lines on the delivery thread (bounded).
    std::atomic<std::size_t> m_recordsWaiting{0};
    std::unique_ptr<platform::SocketTable> m_deliveryDiag;  // the delivery thread's
};

}  // namespace veyra::provider
