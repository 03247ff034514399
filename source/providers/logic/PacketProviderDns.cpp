// Inbound DNS answers that may wait for the core's routing decision, and proxy discovery.

#include "logging/TraceLog.h"
#include "providers/logic/PacketProvider.h"
#include "text/AsciiText.h"

namespace veyra::provider {

namespace IP = util::IP;
using util::AutoBuffer;

// Reads the transaction id that ties an answer to its query: bytes 0 and 1 over UDP, bytes 2 and 3
// over TCP. A message too short for it gives false and leaves id untouched, and the callers then
// neither hold nor match that message.
bool PacketProvider::DnsId(const AutoBuffer& message, int protocol, uint16_t& id) {
    // DNS over TCP carries a two-byte length before the message.
    const uint32_t offset = protocol == 6 ? 2 : 0;
    if (!message.HasRoom(offset, 2)) return false;
    id = message.Get16bitField(offset, true);
    return true;
}

// Shared first half of the blocking and the asynchronous path. It returns either a finished result
// (hold false) or a wait entry already in m_dnsMap (hold true), which the caller must later take
// out again. remote is taken by value because the router may rewrite it, and a rewritten sender
// comes back through deNatIp, also when the answer is held.
PacketProvider::DnsPrepared PacketProvider::PrepareDnsAnswer(const uint8_t* data, std::size_t length, IpAddr remote,
                                                             uint16_t remotePort, const IpAddr& local,
                                                             uint16_t localPort, int protocol,
                                                             std::optional<boost::asio::ip::address>& deNatIp) {
    DnsPrepared prepared;
    AutoBuffer original;
    // The size is checked before it is narrowed to 32 bits; null, empty or oversized input leaves
    // original empty.
    if (data != nullptr && length != 0 && length <= AutoBuffer::kMaxSize)
        original.reset(data, static_cast<uint32_t>(length));
    // Until the router has been asked, each early return hands back this unchanged copy.
    prepared.result = original;
    FlowRouter* router = m_deps.router;
    if (router == nullptr) return prepared;
    if (router->GetDriverOpMode() == config::eModePassthru) {
        VEYRA_TRACE(logging::eLogInfo, "Return HandleInboundDnsData as OpMode is eModePassthru");
        return prepared;
    }
    if (remotePort != 53) return prepared;
    if (original.Empty()) {
        VEYRA_TRACE(logging::eLogError, "CopyPacketToData() failed");
        return prepared;
    }
    uint16_t id = 0;
    // Without an id there is no key under which a decision could find the answer, so it is passed
    // on unheld.
    if (!DnsId(original, protocol, id)) return prepared;
    // The router works on its own copy, so original still has the bytes as they came for the
    // unhandled UDP case.
    AutoBuffer buffer(original);
    const DnsKey key{Key(local, localPort), protocol == 6 ? 6 : 17, id};
    auto wait = std::make_shared<DnsResponseWait>();
    {
        std::lock_guard lock(m_dnsMutex);
        // At the limit of 4096 entries a new key is refused, but a key already present may still
        // be replaced, since that does not make the map grow.
        if (m_dnsMap.size() >= kMaxHeldDnsAnswers && m_dnsMap.find(key) == m_dnsMap.end()) {
            VEYRA_TRACE(logging::eLogWarning, "%zu DNS answers wait for decisions, answer delivered as it came",
                        m_dnsMap.size());
            return prepared;
        }
        // The entry has to be in the map before the router sees the answer: the decision may
        // arrive through SendDNSStreamToDriver while HandleDnsResponse is still running, and would
        // find nothing to wake otherwise. A repeated key replaces the earlier entry, whose owner
        // still has its own reference.
        m_dnsMap[key] = wait;
    }
    const std::string remoteText = IP::IpAddrToString(remote);
    VEYRA_TRACE(logging::eLogDebug, "watchfordnsresponse from %s:%u to %s:%u on %d", remoteText.c_str(),
                static_cast<unsigned>(remotePort), IP::IpAddrToString(local).c_str(), static_cast<unsigned>(localPort),
                protocol);
    bool waitFlag = true;
    const IpAddr before = remote;
    const bool handled = router->HandleDnsResponse(buffer, remote, protocol, local, localPort, waitFlag);
    // A changed, valid sender means the application must see the answer coming from that address
    // instead of the real server.
    if (remote.IsValid() && remote != before) {
        deNatIp = remote.address;
        VEYRA_TRACE(logging::eLogInfo, "Changing remoteIp from %s to %s due to splitDns", remoteText.c_str(),
                    IP::IpAddrToString(remote).c_str());
    }
    if (!handled) {
        VEYRA_TRACE(logging::eLogWarning, "bypass DNS response");
        ForgetDnsWait(key, wait);
        // For TCP the buffer handed to the router goes on, for UDP the untouched original.
        prepared.result = protocol == 6 ? buffer : original;
        return prepared;
    }
    // The router took the answer and asks for no wait, so the empty result tells the caller to
    // deliver nothing now.
    if (!waitFlag) {
        ForgetDnsWait(key, wait);
        prepared.result = AutoBuffer();
        return prepared;
    }
    prepared.hold = true;
    // This is the fallback that gets delivered if no decision comes in time or the decision
    // carries no bytes.
    prepared.result = buffer;
    prepared.key = key;
    prepared.wait = std::move(wait);
    return prepared;
}

// Compares the entry as well as the key: a later answer with the same client endpoint, protocol
// and id may have replaced this one, and its entry must stay.
void PacketProvider::ForgetDnsWait(const DnsKey& key, const std::shared_ptr<DnsResponseWait>& wait) {
    std::lock_guard lock(m_dnsMutex);
    const auto it = m_dnsMap.find(key);
    if (it != m_dnsMap.end() && it->second == wait) m_dnsMap.erase(it);
}

std::size_t PacketProvider::HeldDnsAnswerCount() {
    std::lock_guard lock(m_dnsMutex);
    return m_dnsMap.size();
}

// Blocking form: the calling thread sleeps on the entry's condition until SendDNSStreamToDriver
// sets delivered or the deadline passes, then removes the entry itself.
AutoBuffer PacketProvider::HandleInboundDnsData(const uint8_t* data, std::size_t length, const IpAddr& remote,
                                                uint16_t remotePort, const IpAddr& local, uint16_t localPort,
                                                int protocol, std::optional<boost::asio::ip::address>& deNatIp) {
    DnsPrepared prepared = PrepareDnsAnswer(data, length, remote, remotePort, local, localPort, protocol, deNatIp);
    if (!prepared.hold) return prepared.result;
    auto& wait = prepared.wait;
    AutoBuffer result;
    {
        // Only this answer's own lock is held while waiting; other flows go on.
        std::unique_lock lock(wait->lock);
        // The deadline is a point in time on the provider's clock: starting at 10,000 ms it is
        // 11,000 ms. A decision that came while the answer was being prepared has already set
        // delivered, which the predicate tests.
        const int64_t deadline = m_clock.NowMs() + kDnsDecisionWaitMs;
        const bool delivered = m_clock.WaitUntil(wait->condition, lock, deadline, [&] { return wait->delivered; });
        if (!delivered)
            VEYRA_TRACE(logging::eLogWarning,
                        "HandleInboundDnsData timedout, while waiting for decision coming from RoutingDecision thread");
        result = delivered && !wait->answer.Empty() ? wait->answer : prepared.result;
    }
    // Runs after the entry's lock is released, so m_dnsMutex and an entry's lock are not held
    // together. A decision arriving from now on finds no entry and is dropped.
    ForgetDnsWait(prepared.key, wait);
    return result;
}

// Asynchronous form: the callback is parked in the entry, and whoever moves it out under the
// entry's lock, the decision or Expire, makes the one delivery.
std::shared_ptr<DnsAnswerHold> PacketProvider::HandleInboundDnsDataAsync(const uint8_t* data, std::size_t length,
                                                                         const IpAddr& remote, uint16_t remotePort,
                                                                         const IpAddr& local, uint16_t localPort,
                                                                         int protocol, DnsAnswerDelivery deliver) {
    std::optional<boost::asio::ip::address> deNatIp;
    DnsPrepared prepared = PrepareDnsAnswer(data, length, remote, remotePort, local, localPort, protocol, deNatIp);
    if (!prepared.hold) {
        deliver(std::move(prepared.result), std::move(deNatIp));
        return nullptr;
    }
    auto wait = prepared.wait;
    bool deliverNow = false;
    {
        std::lock_guard lock(wait->lock);
        // The entry is already visible to SendDNSStreamToDriver, so these fields are filled under
        // its lock. owner is a plain pointer, so the provider must outlive a hold that can still
        // expire.
        wait->owner = this;
        wait->key = prepared.key;
        wait->original = prepared.result;
        wait->deNatIp = deNatIp;
        // The decision may have come while the snooper still held the answer.
        if (wait->delivered)
            deliverNow = true;
        else
            wait->deliver = std::move(deliver);
    }
    // The decision found no callback to take and only set delivered, so the delivery falls to this
    // thread. It is made outside the lock, and deliver has not been moved from on this branch.
    if (deliverNow) {
        ForgetDnsWait(prepared.key, wait);
        deliver(wait->answer.Empty() ? prepared.result : wait->answer, std::move(deNatIp));
        return nullptr;
    }
    // No timer is started here: the entry stays in the map until a decision arrives or the caller
    // calls Expire, so the caller has to keep the hold and see to its timeout.
    return wait;
}

void PacketProvider::DnsResponseWait::Expire() {
    DnsAnswerDelivery take;
    AutoBuffer answer;
    std::optional<boost::asio::ip::address> deNat;
    {
        std::lock_guard guard(lock);
        // An empty callback means that the decision or an earlier Expire has already taken the
        // delivery.
        if (!deliver) return;
        take = std::move(deliver);
        // A moved-from std::function has an unspecified value, so it is cleared explicitly; the
        // emptiness test above depends on that.
        deliver = nullptr;
        delivered = true;
        answer = original;
        deNat = deNatIp;
    }
    VEYRA_TRACE(logging::eLogWarning,
                "HandleInboundDnsData timedout, while waiting for decision coming from RoutingDecision thread");
    if (owner != nullptr) {
        std::lock_guard guard(owner->m_dnsMutex);
        const auto it = owner->m_dnsMap.find(key);
        // Erases the map's entry just when it is still this object, as a newer answer may have
        // taken over the key.
        if (it != owner->m_dnsMap.end() && it->second.get() == this) owner->m_dnsMap.erase(it);
    }
    // Called with no lock held and with local copies, so the callback may call back into the
    // provider.
    take(std::move(answer), std::move(deNat));
}

// Receives the core's decision for a held answer. The entry is found by the client endpoint,
// protocol and the id read from the answer itself, so the core has to keep the id of the answer it
// was given.
void PacketProvider::SendDNSStreamToDriver(const AutoBuffer& answer, const IpAddr& local, uint16_t localPort,
                                           int protocol) {
    uint16_t id = 0;
    std::shared_ptr<DnsResponseWait> wait;
    DnsKey key;
    if (DnsId(answer, protocol, id)) {
        std::lock_guard lock(m_dnsMutex);
        key = DnsKey{Key(local, localPort), protocol == 6 ? 6 : 17, id};
        const auto it = m_dnsMap.find(key);
        // The copied shared pointer keeps the entry alive once m_dnsMutex is released, even if its
        // waiter times out and removes it meanwhile.
        if (it != m_dnsMap.end()) wait = it->second;
    }
    // Reached for an id that cannot be read, or for a decision whose entry is gone, for example
    // after the timeout. The bytes are dropped, as the application has been given the fallback by
    // then or was never waiting.
    if (!wait) {
        char endpoint[IP::kIpStringBufferSize] = {};
        IP::IpEndpointToString(endpoint, local, localPort);
        VEYRA_TRACE(logging::eLogWarning, "LocalEndpoint %s not found in dnsMap for %s", endpoint,
                    std::to_string(protocol).c_str());
        return;
    }
    DnsAnswerDelivery take;
    AutoBuffer deliver;
    std::optional<boost::asio::ip::address> deNat;
    {
        std::lock_guard lock(wait->lock);
        wait->answer = answer;
        wait->delivered = true;
        // A callback is present for an asynchronous hold that has not been delivered. For a
        // blocking waiter it is empty, and setting delivered plus the notification below is what
        // passes the answer on.
        if (wait->deliver) {
            take = std::move(wait->deliver);
            wait->deliver = nullptr;
            deliver = answer.Empty() ? wait->original : answer;
            deNat = wait->deNatIp;
        }
    }
    VEYRA_TRACE(logging::eLogInfo, "Updating packet with size %d", static_cast<int>(answer.Size()));
    wait->condition.notify_all();
    if (take) {
        // Just the asynchronous case removes the entry here; a blocking waiter does so after
        // waking.
        ForgetDnsWait(key, wait);
        take(std::move(deliver), std::move(deNat));
    }
}

bool PacketProvider::CheckForProxyRequest(const AutoBuffer& data) {
    VEYRA_TRACE(logging::eLogInfo, "Checking for discovered Proxy");
    // Nine bytes are "CONNECT " and at least one character of a target.
    if (data.Size() < 9) return false;
    const std::string_view text(reinterpret_cast<const char*>(data.Data()), data.Size());
    return ascii::StartsWithNoCase(text, "GET http://") || ascii::StartsWithNoCase(text, "CONNECT ");
}

// Records the time of discovery under pid and endpoint, after dropping expired entries and, if 256
// are still left, the oldest one, so the map stays within its limit.
bool PacketProvider::AddDiscoveredProxy(uint32_t pid, const IpAddr& address, uint16_t port) {
    const int64_t now = m_clock.NowMs();
    std::lock_guard lock(m_proxyMutex);
    for (auto it = m_discoveredProxies.begin(); it != m_discoveredProxies.end();)
        it = now - it->second > kDiscoveredProxyLifetimeMs ? m_discoveredProxies.erase(it) : std::next(it);
    if (m_discoveredProxies.size() >= kMaxDiscoveredProxies) {
        // The oldest entry makes room.
        auto oldest = m_discoveredProxies.begin();
        for (auto it = m_discoveredProxies.begin(); it != m_discoveredProxies.end(); ++it)
            if (it->second < oldest->second) oldest = it;
        m_discoveredProxies.erase(oldest);
    }
    m_discoveredProxies[{pid, Key(address, port)}] = now;
    return true;
}

// The age counts from the discovery and a look-up does not renew it. An entry exactly 600,000 ms
// old still counts; one millisecond later it is erased here and reported as unknown.
bool PacketProvider::IsDiscoveredProxyFor(uint32_t pid, const IpAddr& address, uint16_t port) {
    const int64_t now = m_clock.NowMs();
    std::lock_guard lock(m_proxyMutex);
    const auto it = m_discoveredProxies.find({pid, Key(address, port)});
    if (it == m_discoveredProxies.end()) return false;
    if (now - it->second > kDiscoveredProxyLifetimeMs) {
        m_discoveredProxies.erase(it);
        return false;
    }
    return true;
}

// Learns proxies from what a process sends: the tests run in order, the first that applies ends
// the search, and true is returned just when an endpoint was recorded.
bool PacketProvider::CheckOutboundData(const uint8_t* data, std::size_t length, const IpAddr& dst, uint16_t port,
                                       int32_t pid, const IpAddr& src, uint16_t srcPort, bool firstData) {
    if (data == nullptr || length == 0 || length > AutoBuffer::kMaxSize) {
        VEYRA_TRACE(logging::eLogError, "CopyPacketToData() failed");
        return false;
    }
    FlowRouter* router = m_deps.router;
    if (router == nullptr) return false;
    const AutoBuffer buffer(data, static_cast<uint32_t>(length));
    // The destination's text, for the trace alone.
    char d[IP::kIpStringBufferSize] = {};
    if (logging::TraceEnabled().load(std::memory_order_relaxed)) IP::IpAddrToString(d, dst);
    VEYRA_TRACE(logging::eLogInfo, "Checking for discovered proxy for %s:%d.", d, port);
    if (router->GetDriverOpMode() == config::eModePassthru) {
        VEYRA_TRACE(logging::eLogInfo, "Return CheckOutboundData as OpMode is eModePassthru");
        return false;
    }
    // Comes before the first-data test so that later pieces of a DNS stream are snooped too.
    if (port == 53) (void)router->SnoopDnsStream(buffer, dst, src, srcPort);
    auto relay = Relay();
    // In intercept mode just the listed addresses are looked at; otherwise all but the bypassed
    // networks are.
    const bool selective = router->GetInterceptMode();
    if (!firstData) {
        VEYRA_TRACE(logging::eLogInfo, "Skip Proxy check for %s:%d as its not first packet", d, port);
    } else if (selective && !router->IsIPIntercept(dst)) {
        VEYRA_TRACE(logging::eLogInfo, "Skip Proxy check for %s:%d due to Intercept Mode", d, port);
    } else if (!selective && router->IsNetBypass(dst)) {
        VEYRA_TRACE(logging::eLogInfo, "Skip Proxy check for %s:%d due to Ipbypass", d, port);
    } else if (IsPidBypass(pid)) {
        VEYRA_TRACE(logging::eLogInfo, "Skip Proxy check for %s:%d due to Pidbypass", d, port);
    } else if (IP::IsLocalHostAddr(dst) && relay && port == relay->GetVeyrClientProxyPort()) {
        VEYRA_TRACE(logging::eLogInfo, "Skip Proxy check for %s:%d due to GetVeyrClientProxyPort", d, port);
    } else if ((relay && relay->IsKnownProxy(dst, port)) ||
               IsDiscoveredProxyFor(static_cast<uint32_t>(pid), dst, port)) {
        VEYRA_TRACE(logging::eLogInfo, "Skip Proxy check for %s:%d due to known proxy", d, port);
    } else if (router->IsMarkIpAddr(dst)) {
        VEYRA_TRACE(logging::eLogInfo, "Mark Ip Addr, no further proxy stream detection needed for %s", d);
    } else if (IP::IsServiceAddr(dst) || router->IsVeyrInternalAddr(dst)) {
        VEYRA_TRACE(logging::eLogDebug, "Veyr Internal Address, no further proxy stream detection needed ");
    } else if (IP::IsLoopbackAddr(dst) || !CheckForProxyRequest(buffer)) {
        // nothing to learn
    } else {
        VEYRA_TRACE(logging::eLogInfo, "AddDiscoveredProxy for %s:%d", d, port);
        // The same conversion of pid is used for the look-up above, so both build the same key
        // even for a negative pid.
        return AddDiscoveredProxy(static_cast<uint32_t>(pid), dst, port);
    }
    return false;
}

}  // namespace veyra::provider
