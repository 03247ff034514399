#pragma once
// Watches the DNS requests that the providers evaluate, asks the core for the domain's decision
// (bypass, always tunnel, never resolve), holds the answer until that decision has arrived, records
// the answer's addresses in two time-bound address tries, and hands the (possibly rewritten)
// answer back for delivery.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/routing/DnsDelegate.h"
#include "config/routing/DnsMessage.h"
#include "config/routing/ElapsedSeconds.h"
#include "config/routing/IpEndpoint.h"
#include "config/routing/RwLock.h"
#include "config/routing/Trie.h"
#include "util/buffer_us/AutoBuffer.h"
#include "util/ip_us/IpAddr.h"

namespace veyra::config {

// Answer addresses with an expiry; a re-learned address takes the new expiry (and domain) and
// becomes the newest. At most kMaxEntries at once: beyond it the one learned longest ago goes
// (its address is handed back, so that whoever was told of it can forget it too).
class DnsBypassTrie : public util::Trie<DnsBypassIp> {
public:
    static constexpr uint32_t kMaxEntries = 16384;
    ~DnsBypassTrie() override;
    // Takes the node (as InsertNode does); the oldest entries beyond the bound are deleted and their
    // addresses appended to dropped.
    DnsBypassIp* Learn(DnsBypassIp* node, uint32_t expiry, std::vector<util::IP::IpAddr_t>& dropped);
    // The least recently learned entry (null: none).
    DnsBypassIp* Oldest() const noexcept { return m_oldest; }
    void SetMaxEntries(uint32_t max) noexcept { m_maxEntries = max; }

protected:
    void OnDuplicate(DnsBypassIp* newNode, DnsBypassIp* existing) override;
    void OnAttached(const DnsBypassIp& node) override;
    void OnDetached(const DnsBypassIp& node) override;

private:
    void Append(DnsBypassIp* node) noexcept;
    void Unchain(DnsBypassIp* node) noexcept;
    DnsBypassIp* m_oldest = nullptr;
    DnsBypassIp* m_newest = nullptr;
    uint32_t m_maxEntries = kMaxEntries;
};

// An address the snooper learned: of a bypassed domain (bypass) or one the cloud must always see
// (an always-tunnelled domain's, a service host's), with how long the snooper keeps it at least.
struct LearnedIp {
    util::IP::IpAddr_t address;
    bool bypass = false;
    uint32_t seconds = 0;
};

// Told of the addresses the snooper learns, before the answer that carries them is delivered, and
// of those it forgets.
class LearnedAddressListener {
public:
    virtual ~LearnedAddressListener() = default;
    virtual void Learned(const std::vector<LearnedIp>& addresses) = 0;
    // One address of the kind, or all of them (address null).
    virtual void Forgotten(bool bypass, const util::IP::IpAddr_t* address) = 0;
};

class DnsSnooper {
public:
    using IpAddr_t = util::IP::IpAddr_t;

    static constexpr uint32_t kRecordLifetime = 60;
    static constexpr uint32_t kHoldTime = 1800;
    static constexpr uint32_t kRefreshTime = 180;
    static constexpr uint32_t kLearnedExtra = 300;
    // Bounds of the DNS-over-TCP reassembly: connections collected at once, their lifetime.
    static constexpr uint32_t kMaxTcpAssemblies = 1024;
    static constexpr uint32_t kTcpAssemblyLifetime = 30;
    // Waiting requests kept at once; the oldest beyond it are released.
    static constexpr uint32_t kMaxWaiting = 8192;
    // The time a learned address the cloud must always see is told with: it stays until forgotten.
    static constexpr uint32_t kForever = 0xFFFFFFFFu;
    // Addresses learned from one answer at most (the first ones; the answer itself is delivered
    // whole), and the longest time one is kept whatever the answer's time to live: a week.
    static constexpr uint32_t kMaxLearnedPerAnswer = 64;
    static constexpr uint32_t kMaxLearnedSeconds = 7 * 86400;

    // A learned address as kept across a restart: of a bypassed domain (bypass) or one the cloud
    // must always see, the domain that taught it, and the seconds it has left.
    struct LearnedEntry {
        IpAddr_t address;
        bool bypass = false;
        std::string domain;
        uint32_t secondsLeft = 0;
    };

    explicit DnsSnooper(const SecondsClock& clock);
    ~DnsSnooper();
    DnsSnooper(const DnsSnooper&) = delete;
    DnsSnooper& operator=(const DnsSnooper&) = delete;

    // An outbound request; true when it is being watched (or a TCP request is still incomplete).
    bool SnoopDns(DnsDelegate& delegate, util::AutoBuffer& buffer, IpAddr_t& serverAddress, bool payloadOnly,
                  uint32_t protocol, const IpAddr_t& clientAddress, uint16_t clientPort, std::string& domain,
                  bool& tcpComplete, uint16_t& transactionId, bool& serviceDomain);
    // An inbound response; true when the snooper has taken it over (the caller must not deliver it).
    bool WatchForDnsResponse(DnsDelegate& delegate, util::AutoBuffer& buffer, IpAddr_t& serverAddress, bool payloadOnly,
                             uint32_t protocol, uint64_t tag, const IpAddr_t& clientAddress, uint16_t clientPort,
                             bool& tcpComplete, bool& truncated, uint16_t& transactionId);
    // The core's answer to the check with this request id.
    void RoutingDecision(DnsDelegate& delegate, uint16_t id, bool bypass, bool alwaysTunnel, bool neverResolve);
    // Delivers, unchanged, every held response whose request has outlived its lifetime, and drops
    // the other expired requests. Returns the number of responses delivered.
    uint32_t ReleaseExpired(DnsDelegate& delegate);

    bool IsBypassed(const IpAddr_t& address) { return IsBypassed(IpKey::From(address)); }
    bool IsBypassed(const IpKey& key);
    bool IsAlwaysTunneled(const IpAddr_t& address) { return IsAlwaysTunneled(IpKey::From(address)); }
    bool IsAlwaysTunneled(const IpKey& key);
    void AddDomainBypassIp(const IpAddr_t& address);
    void AddAlwaysTunnelDomainIp(const IpAddr_t& address);
    // Removes the address and every other address learned for the domain that taught it.
    void RemoveDomainBypass(const IpAddr_t& address);
    // Removes every bypassed address learned for one of the domains or a name below one of them.
    void ForgetDomains(const std::vector<std::string>& domains);
    // The policy's domains as they now stand: addresses restored from an earlier run stay for them
    // (and names below them) only. Until then a clear of the bypassed addresses leaves the restored
    // ones. A long list comes in parts: each part keeps its domains' restored addresses, and the
    // last forgets those that no part kept.
    void KeepDomains(const std::vector<std::string>& domains, bool last = true);
    // The live learned addresses of both kinds; and such entries taken back (as learned now, each
    // with its time left, at most a week; the listener is told).
    std::vector<LearnedEntry> Learned();
    void Restore(const std::vector<LearnedEntry>& entries);
    void ClearDomainBypass();
    void ClearAlwaysTunnel();

    // Null: nobody is told.
    void SetLearnedAddressListener(std::shared_ptr<LearnedAddressListener> listener);

    // Whether an answer that came from this server may teach the agent: its addresses, the core's
    // domain map, the listener. An answer from any other server goes to the application as it came
    // (neither held nor rewritten) and nothing is learned from it. Null: every server may.
    using AnswerSenderCheck = std::function<bool(const IpAddr_t& server)>;
    void SetAnswerSenderCheck(AnswerSenderCheck check);

    void SetIPv6Blocking(bool on) { m_ipv6Blocking.store(on, std::memory_order_relaxed); }
    // The service's own host names, whose IPv4 answers become service-internal addresses.
    void SetServiceHostNames(std::vector<std::string> names);

    uint32_t WaitingCount() const { return m_waitingCount.load(std::memory_order_relaxed); }
    uint32_t TcpAssemblyCount() const { return m_requestTcp.Count() + m_responseTcp.Count(); }
    // The learned addresses held of each kind, expired ones not yet swept included.
    uint32_t DomainAddressCount() const { return m_domainAddresses.Count(); }
    uint32_t AlwaysTunnelAddressCount() const { return m_alwaysTunnelAddresses.Count(); }

private:
    struct DnsRecord;
    // An address of the kind that a table dropped for room.
    struct ForgottenIp {
        bool bypass = false;
        IpAddr_t address;
    };
    struct Delivery {
        util::AutoBuffer buffer;
        uint32_t startCondition = 0;
        IpAddr_t clientAddress;
        uint16_t clientPort = 0;
        uint32_t protocol = 0;
        uint64_t tag = 0;
        std::vector<ForgottenIp> forgotten;  // told before the answer goes, before learned
        std::vector<LearnedIp> learned;      // told before the answer goes
    };
    enum class Assembly { eComplete, eIncomplete, eRefused };

    Assembly CollectTcp(DnsTcpTrie& trie, util::AutoBuffer& buffer, const IpAddr_t& clientAddress, uint16_t clientPort,
                        uint32_t now);
    // Under the lock: finishes a decided record that holds its response; the delivery is made by
    // the caller after the lock is released.
    void FinishProcessingDnsResponse(DnsDelegate& delegate, DnsRecord& record, std::vector<Delivery>& deliveries);
    void BuildReplacement(DnsRecord& record);
    void Deliver(DnsDelegate& delegate, std::vector<Delivery>& deliveries);
    std::shared_ptr<LearnedAddressListener> Listener() const;
    static Delivery UnchangedDelivery(DnsRecord& record);
    uint16_t NextRequestId();
    bool IsServiceHostName(const std::string& domain) const;
    // The expiry of an address learned now for ttlTerm more seconds, within a week.
    uint32_t CappedExpiry(uint32_t expiry, uint32_t now) const;
    // Tells the listener of addresses removed from the bypassed ones.
    void TellForgotten(const std::vector<IpAddr_t>& addresses);
    // Under the lock: learns the node into the table of told's kind and appends told to learned; the
    // addresses the table drops for room go to forgotten and out of learned (this same batch may
    // have learned them).
    void LearnInto(DnsBypassIp* node, uint32_t expiry, const LearnedIp& told, std::vector<LearnedIp>& learned,
                   std::vector<ForgottenIp>& forgotten);
    void Tell(const std::vector<ForgottenIp>& forgotten, const std::vector<LearnedIp>& learned);

    const SecondsClock& m_clock;
    mutable std::mutex m_lock;
    DnsBypassTrie m_domainAddresses;
    DnsBypassTrie m_alwaysTunnelAddresses;
    std::list<std::unique_ptr<DnsRecord>> m_waiting;  // oldest first
    std::atomic<uint32_t> m_waitingCount{0};
    std::atomic<uint32_t> m_lastActivity{0};
    std::atomic<bool> m_ipv6Blocking{false};
    uint16_t m_nextRequestId = 0;
    std::vector<std::string> m_serviceHostNames;
    DnsTcpTrie m_requestTcp;
    DnsTcpTrie m_responseTcp;
    mutable std::mutex m_listenerLock;
    std::shared_ptr<LearnedAddressListener> m_listener;
    mutable std::mutex m_senderCheckLock;
    std::shared_ptr<const AnswerSenderCheck> m_senderCheck;
};

}  // namespace veyra::config
