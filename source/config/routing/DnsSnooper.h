#pragma once
// Watches the DNS requests that the providers evaluate, asks the core for the domain's decision
// (bypass, always tunnel, never resolve), holds the answer until that decision has arrived, records
// the answer's addresses in two time-bound address tries, and hands the (possibly rewritten)
// answer back for delivery.

#include <atomic>
#include <cstdint>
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

// Answer addresses with an expiry; a re-learned address takes the new expiry.
class DnsBypassTrie : public util::Trie<DnsBypassIp> {
protected:
    void OnDuplicate(DnsBypassIp* newNode, DnsBypassIp* existing) override;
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
    void RemoveDomainBypass(const IpAddr_t& address);
    void ClearDomainBypass();
    void ClearAlwaysTunnel();

    void SetIPv6Blocking(bool on) { m_ipv6Blocking.store(on, std::memory_order_relaxed); }
    // The service's own host names, whose IPv4 answers become service-internal addresses.
    void SetServiceHostNames(std::vector<std::string> names);

    uint32_t WaitingCount() const { return m_waitingCount.load(std::memory_order_relaxed); }
    uint32_t TcpAssemblyCount() const { return m_requestTcp.Count() + m_responseTcp.Count(); }

private:
    struct DnsRecord;
    struct Delivery {
        util::AutoBuffer buffer;
        uint32_t startCondition = 0;
        IpAddr_t clientAddress;
        uint16_t clientPort = 0;
        uint32_t protocol = 0;
        uint64_t tag = 0;
    };
    enum class Assembly { eComplete, eIncomplete, eRefused };

    Assembly CollectTcp(DnsTcpTrie& trie, util::AutoBuffer& buffer, const IpAddr_t& clientAddress, uint16_t clientPort,
                        uint32_t now);
    // Under the lock: finishes a decided record that holds its response; the delivery is made by
    // the caller after the lock is released.
    void FinishProcessingDnsResponse(DnsDelegate& delegate, DnsRecord& record, std::vector<Delivery>& deliveries);
    void BuildReplacement(DnsRecord& record);
    static void Deliver(DnsDelegate& delegate, std::vector<Delivery>& deliveries);
    static Delivery UnchangedDelivery(DnsRecord& record);
    uint16_t NextRequestId();
    bool IsServiceHostName(const std::string& domain) const;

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
};

}  // namespace veyra::config
