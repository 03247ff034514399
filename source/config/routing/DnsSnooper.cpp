/*
 * Pairs each DNS request of a client with the core's routing decision and the server's answer, and
 * lets the answer go on once both are there. SnoopDns queues a record and asks the core;
 * WatchForDnsResponse adds the answer and RoutingDecision the verdict, and whichever comes second
 * runs FinishProcessingDnsResponse. That step learns the addresses, may edit or empty the answer,
 * and prepares its delivery. m_lock guards the waiting list, the TCP assemblies and the two
 * address lists; deliveries and listener notices are collected under it and carried out after its
 * release. ReleaseExpired clears out requests whose decision or answer never came.
 */
#include "config/routing/DnsSnooper.h"

#include <algorithm>

#include "config/routing/TraceText.h"
#include "config/routing/UdpChecksum.h"
#include "kcomm/Command.h"
#include "logging/TraceLog.h"
#include "text/AsciiText.h"
#include "util/packet_us/PacketHeaders.h"

namespace veyra::config {

using util::AutoBuffer;
using util::IP::IpAddr_t;
using namespace dns;

// One waiting request, later joined by its answer. requestId links it to the core's decision,
// transactionId with the two endpoints to the server's answer. An empty response means no answer
// has arrived, and decided tells whether the four flags after it that come from the core or the
// answer can be acted on.
struct DnsSnooper::DnsRecord {
    std::string domain;
    // Seconds on m_clock; 0 marks a record whose check could not be sent, which makes it overdue
    // at once.
    uint32_t expiry = 0;
    uint16_t transactionId = 0;
    uint16_t requestId = 0;
    IpAddr_t serverAddress;
    bool decided = false;
    bool bypass = false;
    bool alwaysTunnel = false;
    bool neverResolve = false;
    bool svcbSeen = false;
    AutoBuffer response;
    // This and the offsets below index into response, so they are set together with it in
    // WatchForDnsResponse.
    uint32_t messageOffset = 0;
    uint32_t answersOffset = 0;
    std::vector<Answer> addresses;
    std::vector<Answer> cnames;
    uint64_t tag = 0;
    uint32_t protocol = util::IP::kProtoUDP;
    IpAddr_t clientAddress;
    uint16_t clientPort = 0;
    uint32_t startCondition = 0;
};

namespace {

bool SameEndpoint(const IpAddr_t& a, uint16_t aPort, const IpAddr_t& b, uint16_t bPort) {
    return aPort == bPort && IpKey::From(a) == IpKey::From(b);
}

bool SameAddress(const IpAddr_t& a, const IpAddr_t& b) { return a.version == b.version && a == b; }

// The name is the domain or lies below it (letter case aside).
bool IsAtOrBelow(const std::string& name, const std::string& domain) {
    // "a.example.com" lies below "example.com" because the tail matches and a dot stands before
    // it; "badexample.com" has the same tail but a 'd' there and does not match. An empty domain
    // matches nothing.
    if (domain.empty() || name.size() < domain.size()) return false;
    const std::string tail = name.substr(name.size() - domain.size());
    return ascii::EqualsNoCase(tail, domain) &&
           (name.size() == domain.size() || name[name.size() - domain.size() - 1] == '.');
}

// An invalid server address tells that the buffer is a whole IP packet, whose header will supply
// the address; payloadOnly is not looked at then.
uint32_t StartConditionFor(const IpAddr_t& serverAddress, bool payloadOnly) {
    if (!serverAddress.IsValid()) return eWholeIpPacket;
    return payloadOnly ? ePayloadOnly : eUdpHeader;
}

}  // namespace

DnsBypassTrie::~DnsBypassTrie() { ClearNodes(); }

// The nodes form a doubly linked chain in order of learning, from m_oldest to m_newest. The node's
// links are overwritten, so it must not be in the chain already.
void DnsBypassTrie::Append(DnsBypassIp* node) noexcept {
    node->newer = nullptr;
    node->older = m_newest;
    if (m_newest) m_newest->newer = node;
    m_newest = node;
    if (!m_oldest) m_oldest = node;
}

// Each neighbour, or the end of the chain where there is none, is pointed past the node. Taking B
// out of A-B-C joins A and C; taking out the only node leaves both ends null.
void DnsBypassTrie::Unchain(DnsBypassIp* node) noexcept {
    (node->older ? node->older->newer : m_oldest) = node->newer;
    (node->newer ? node->newer->older : m_newest) = node->older;
    node->older = node->newer = nullptr;
}

// These two hooks keep the chain in step with the trie. Learn relies on it: its loop ends only
// because m_oldest moves on when a node is detached. The cast is needed as the links are stored in
// the node itself.
void DnsBypassTrie::OnAttached(const DnsBypassIp& node) { Append(const_cast<DnsBypassIp*>(&node)); }

void DnsBypassTrie::OnDetached(const DnsBypassIp& node) { Unchain(const_cast<DnsBypassIp*>(&node)); }

// The existing node stays in the trie and takes over the new expiry, domain and restored mark. It
// moves to the newest end of the chain, so an address learned again is among the last to be
// dropped for room. The new node is deleted, so a caller must not use its pointer after inserting
// it.
void DnsBypassTrie::OnDuplicate(DnsBypassIp* newNode, DnsBypassIp* existing) {
    existing->tag = newNode->tag;
    existing->domain = std::move(newNode->domain);
    existing->restored = newNode->restored;
    Unchain(existing);
    Append(existing);
    delete newNode;
}

// Takes over the node. The returned pointer may be an older node for the same address, which is
// why it is the one compared below. Addresses pushed out for room are added to dropped so the
// caller can report them.
DnsBypassIp* DnsBypassTrie::Learn(DnsBypassIp* node, uint32_t expiry, std::vector<util::IP::IpAddr_t>& dropped) {
    DnsBypassIp* kept = InsertNode(node, expiry);
    while (Count() > m_maxEntries && m_oldest && m_oldest != kept) {
        // The address is copied out before the node is deleted.
        dropped.push_back(m_oldest->Address());
        delete Detach(m_oldest);
    }
    return kept;
}

DnsSnooper::DnsSnooper(const SecondsClock& clock) : m_clock(clock) {}

DnsSnooper::~DnsSnooper() = default;

// Taken under m_lock because FinishProcessingDnsResponse reads the names while holding it.
void DnsSnooper::SetServiceHostNames(std::vector<std::string> names) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_serviceHostNames = std::move(names);
}

// Whole names are compared, letter case aside; a name below a listed one does not match. The
// caller holds m_lock.
bool DnsSnooper::IsServiceHostName(const std::string& domain) const {
    return std::any_of(m_serviceHostNames.begin(), m_serviceHostNames.end(),
                       [&](const std::string& name) { return !name.empty() && ascii::EqualsNoCase(name, domain); });
}

// The caller holds m_lock until the record with the new id is in m_waiting; otherwise two requests
// could be given the same id.
uint16_t DnsSnooper::NextRequestId() {
    // An id that no waiting request carries, so that a decision reaches exactly one request.
    for (int tries = 0; tries < 0x10000; ++tries) {
        const uint16_t id = m_nextRequestId++;
        const bool used = std::any_of(m_waiting.begin(), m_waiting.end(),
                                      [id](const std::unique_ptr<DnsRecord>& r) { return r->requestId == id; });
        if (!used) return id;
    }
    return m_nextRequestId++;
}

// Adds the received bytes to the assembly of the client's endpoint. Only eComplete changes buffer,
// which then holds the whole message with its length prefix; for the other results it stays as it
// came. Requests and responses use separate tries, so both directions of a connection can be
// collected at once. The caller holds m_lock.
DnsSnooper::Assembly DnsSnooper::CollectTcp(DnsTcpTrie& trie, AutoBuffer& buffer, const IpAddr_t& clientAddress,
                                            uint16_t clientPort, uint32_t now) {
    const IpEndpoint key(clientAddress, clientPort, 0);
    if (key.Version() == 0) return Assembly::eRefused;
    auto* entry = static_cast<AutoBufferIpEndPoint*>(trie.FindLive(key, now, 0));
    if (!entry) {
        // Expired assemblies are cleared out only when the limit is reached. If that makes no
        // room, the new endpoint is refused while those already collecting carry on.
        if (trie.Count() >= kMaxTcpAssemblies) trie.SweepExpired(now);
        if (trie.Count() >= kMaxTcpAssemblies) {
            VEYRA_TRACE(3, "Too many incomplete DNS over TCP messages, not collecting for %s", key.ToString().c_str());
            return Assembly::eRefused;
        }
        entry = static_cast<AutoBufferIpEndPoint*>(
            trie.InsertNode(new AutoBufferIpEndPoint(clientAddress, clientPort), now + kTcpAssemblyLifetime));
        if (!entry) {
            VEYRA_TRACE(3, "pAb is not present.");
            return Assembly::eIncomplete;
        }
    }
    // When the bytes cannot be added the assembly has a gap, so it is discarded as a whole.
    if (!buffer.Empty() && !entry->data.Append(buffer.Data(), buffer.Size())) {
        delete trie.Detach(entry);
        return Assembly::eRefused;
    }
    const AutoBuffer& collected = entry->data;
    if (collected.Size() < 2) {
        VEYRA_TRACE(3, "DnsTcp data size is less then 2.");
        return Assembly::eIncomplete;
    }
    // The prefix does not count itself. A prefix of 29 means 31 bytes in all: a first piece of 20
    // is incomplete, and 11 more complete it.
    const uint32_t expected = uint32_t{collected.Get16bitField(0, true)} + 2u;
    if (collected.Size() < expected) return Assembly::eIncomplete;
    if (collected.Size() > expected) {
        // More bytes than one message: this connection never completes one; stop collecting.
        VEYRA_TRACE(7, "Dns TCP addr %s was removed", key.ToString().c_str());
        delete trie.Detach(entry);
        return Assembly::eRefused;
    }
    // The data is moved out first, because deleting the entry would free it.
    buffer = std::move(entry->data);
    delete trie.Detach(entry);
    VEYRA_TRACE(7, "Dns TCP addr %s was removed", key.ToString().c_str());
    return Assembly::eComplete;
}

// Returns true when the request was queued, when it repeats one already waiting, or when a TCP
// message is still incomplete; for TCP, tcpComplete tells the last case apart. False means the
// request is not tracked. With serviceDomain set, that is because the name is one of the service's
// own.
bool DnsSnooper::SnoopDns(DnsDelegate& delegate, AutoBuffer& buffer, IpAddr_t& serverAddress, bool payloadOnly,
                          uint32_t protocol, const IpAddr_t& clientAddress, uint16_t clientPort, std::string& domain,
                          bool& tcpComplete, uint16_t& transactionId, bool& serviceDomain) {
    serviceDomain = false;
    tcpComplete = false;
    domain.clear();
    const uint32_t now = m_clock.Now();
    const uint32_t start = StartConditionFor(serverAddress, payloadOnly);
    if (protocol == util::IP::kProtoTCP) {
        // Over TCP only the payload framing is handled; packets with headers are not reassembled
        // here.
        if (start != ePayloadOnly) {
            VEYRA_TRACE(7, "ParseToDnsRecord failed during snoop");
            return false;
        }
        Assembly state;
        {
            // The lock covers only the assembly. Parsing works on the caller's own buffer and
            // needs none.
            std::lock_guard<std::mutex> hold(m_lock);
            state = CollectTcp(m_requestTcp, buffer, clientAddress, clientPort, now);
        }
        if (state == Assembly::eIncomplete) {
            VEYRA_TRACE(7, "TCP DNS is incomplete.");
            return true;
        }
        if (state == Assembly::eRefused) return false;
        tcpComplete = true;
    }
    uint32_t offset = 0;
    if (!ParseToDnsRecord(buffer, offset, start, protocol)) {
        VEYRA_TRACE(7, "ParseToDnsRecord failed during snoop");
        return false;
    }
    Request request;
    const RequestStatus status = ParseRequest(buffer, offset, request);
    transactionId = request.transactionId;
    switch (status) {
        case RequestStatus::eOk:
            break;
        case RequestStatus::eNotStandardQuery:
            VEYRA_TRACE(7, "Request is not a standard dns query");
            return false;
        case RequestStatus::eNotOneQuestion:
            VEYRA_TRACE(7, "DNS query had more than one question");
            return false;
        case RequestStatus::eSizeError:
            VEYRA_TRACE(7, "Size error on DNS request, transaction 0x%x", transactionId);
            return false;
        case RequestStatus::eNoName:
            VEYRA_TRACE(7, "No domain name present in DNS request, tranxaction 0x%x", transactionId);
            return false;
        case RequestStatus::eWrongType:
            VEYRA_TRACE(7, "DNS request not an A/AAAA/SVCB/HTTPS record, transaction 0x%x", transactionId);
            return false;
        case RequestStatus::eWrongClass:
            VEYRA_TRACE(7, "Not an internet address requested in DNS request, transaction 0x%x", transactionId);
            return false;
    }
    // Only the whole-packet framing gets here without an address, so there is an IP header to read
    // the destination from.
    if (!serverAddress.IsValid()) serverAddress = util::IP::GetDestinationIp(buffer);
    domain = request.domain;

    auto record = std::make_unique<DnsRecord>();
    record->domain = request.domain;
    record->expiry = now + kRecordLifetime;
    record->transactionId = request.transactionId;
    record->serverAddress = serverAddress;
    record->clientAddress = clientAddress;
    record->clientPort = clientPort;
    record->protocol = protocol;

    // The shared pointer keeps this list alive during the walk even if the delegate switches to a
    // new one. The whole name must match an entry; names below it are tracked normally.
    if (const auto list = delegate.GetServiceDomainBypass()) {
        std::size_t begin = 0;
        // With "a,b" the entries are taken from 0 to 1 and from 2 to 3, then begin becomes 4, past
        // the size of 3, and the loop ends. Empty entries between commas are skipped.
        while (begin <= list->size()) {
            std::size_t end = list->find(',', begin);
            if (end == std::string::npos) end = list->size();
            const std::string entry = list->substr(begin, end - begin);
            if (!entry.empty() && ascii::EqualsNoCase(entry, request.domain)) {
                VEYRA_TRACE(7, "Ignoring snoop on DNS request for %s", request.domain.c_str());
                serviceDomain = true;
                return false;
            }
            begin = end + 1;
        }
    }

    std::vector<Delivery> released;
    uint16_t requestId = 0;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_lastActivity.store(now, std::memory_order_relaxed);
        int seen = 0;
        // A client that resends would otherwise start a second check. Only the five newest
        // requests are compared, which bounds the work; a repeat of an older one gets a record of
        // its own.
        for (auto it = m_waiting.rbegin(); it != m_waiting.rend() && seen < 5; ++it, ++seen) {
            const DnsRecord& other = **it;
            if (other.transactionId == record->transactionId && SameAddress(other.serverAddress, serverAddress) &&
                SameEndpoint(other.clientAddress, other.clientPort, clientAddress, clientPort)) {
                VEYRA_TRACE(7, "Ignore duplicate DNS request for transaction 0x%x", record->transactionId);
                return true;
            }
        }
        // Keep the list bounded: the oldest requests beyond the limit are released.
        while (m_waiting.size() >= kMaxWaiting) {
            DnsRecord& oldest = *m_waiting.front();
            // A request that already has its answer gets it delivered unchanged. One without an
            // answer is just dropped, and its answer will later find no record and pass through.
            if (!oldest.response.Empty()) released.push_back(UnchangedDelivery(oldest));
            m_waiting.pop_front();
        }
        requestId = NextRequestId();
        record->requestId = requestId;
        m_waiting.push_back(std::move(record));
        // Copy of the list size that can be read without taking m_lock; it is refreshed wherever
        // the list changes.
        m_waitingCount.store(static_cast<uint32_t>(m_waiting.size()), std::memory_order_relaxed);
        VEYRA_TRACE(7, "DnsRecord waiting count %u", static_cast<unsigned>(m_waiting.size()));
    }
    // Done after the lock is released, because this calls the listener and the delegate.
    Deliver(delegate, released);

    VEYRA_TRACE(7, "Checking for bypass 0x%x domain %s\n", requestId, request.domain.c_str());
    // The payload is the two-byte request id and the name with its NUL: "a.example" with 9
    // characters makes 2 + 9 + 1 = 12 bytes.
    AutoBuffer payload(static_cast<uint32_t>(2 + request.domain.size() + 1));
    payload.Set16bitField(0, requestId, false);
    payload.SetData(2, request.domain.c_str(), static_cast<uint32_t>(request.domain.size() + 1));
    // The record is queued and the lock released before the question is sent. The decision may
    // arrive before this call returns, and RoutingDecision must then be able to take the lock and
    // find the record.
    const auto error = delegate.SendCommandFromDns(kcomm::eCheckDomainBypass, &payload);
    if (error) {
        VEYRA_TRACE(3, "Failed to send DNS bypass check to userspace, error = %d", error.value());
        std::lock_guard<std::mutex> hold(m_lock);
        // No decision will come, so the record is made overdue: an answer then passes unchanged,
        // and ReleaseExpired can remove the record. It is looked up again by id because the lock
        // was released in between and the record may be gone.
        for (auto& waiting : m_waiting) {
            if (waiting->requestId == requestId && !waiting->decided) waiting->expiry = 0;
        }
    }
    return true;
}

// Moves the answer out of the record, so the record is of no further use and each caller discards
// it afterwards. FinishProcessingDnsResponse uses it as well, after its edits; "unchanged" refers
// only to what this function does.
DnsSnooper::Delivery DnsSnooper::UnchangedDelivery(DnsRecord& record) {
    Delivery delivery;
    delivery.buffer = std::move(record.response);
    delivery.startCondition = record.startCondition;
    delivery.clientAddress = record.clientAddress;
    delivery.clientPort = record.clientPort;
    delivery.protocol = record.protocol;
    delivery.tag = record.tag;
    return delivery;
}

void DnsSnooper::SetLearnedAddressListener(std::shared_ptr<LearnedAddressListener> listener) {
    std::lock_guard<std::mutex> hold(m_listenerLock);
    m_listener = std::move(listener);
}

// An empty check is stored as null, and then no answer is set aside because of its sender. The
// check is held through a shared pointer so that WatchForDnsResponse can take a reference under
// the lock and run it without the lock.
void DnsSnooper::SetAnswerSenderCheck(AnswerSenderCheck check) {
    auto held = check ? std::make_shared<const AnswerSenderCheck>(std::move(check)) : nullptr;
    std::lock_guard<std::mutex> hold(m_senderCheckLock);
    m_senderCheck = std::move(held);
}

// Returns a shared reference, so the listener stays alive during a call even when
// SetLearnedAddressListener replaces it meanwhile.
std::shared_ptr<LearnedAddressListener> DnsSnooper::Listener() const {
    std::lock_guard<std::mutex> hold(m_listenerLock);
    return m_listener;
}

// Puts the node, which it takes over, into the list told.bypass selects, and records what the
// listener must hear. The caller holds m_lock and later passes both vectors to Tell.
void DnsSnooper::LearnInto(DnsBypassIp* node, uint32_t expiry, const LearnedIp& told, std::vector<LearnedIp>& learned,
                           std::vector<ForgottenIp>& forgotten) {
    std::vector<IpAddr_t> dropped;
    (told.bypass ? m_domainAddresses : m_alwaysTunnelAddresses).Learn(node, expiry, dropped);
    for (const IpAddr_t& address : dropped) {
        VEYRA_TRACE(7, "%s dropped from the %s list for room", AddressText(address).c_str(),
                    told.bypass ? "domain bypass" : "always tunnel");
        // An address learned earlier in this batch may be the one pushed out. Its notice is
        // withdrawn, or the listener would end up keeping an address the list no longer has. The
        // same address in the other list is left alone.
        learned.erase(std::remove_if(learned.begin(), learned.end(),
                                     [&](const LearnedIp& l) {
                                         return l.bypass == told.bypass && SameAddress(l.address, address);
                                     }),
                      learned.end());
        forgotten.push_back({told.bypass, address});
    }
    learned.push_back(told);
}

// Called without m_lock, as the listener's code runs here.
void DnsSnooper::Tell(const std::vector<ForgottenIp>& forgotten, const std::vector<LearnedIp>& learned) {
    if (forgotten.empty() && learned.empty()) return;
    auto listener = Listener();
    if (!listener) return;
    // What was dropped first: an address dropped and learned again in the same batch stays learned.
    for (const ForgottenIp& gone : forgotten) listener->Forgotten(gone.bypass, &gone.address);
    if (!learned.empty()) listener->Learned(learned);
}

// The listener hears of the addresses before the answer is sent on, so it knows them before the
// client can start using them. The caller must have released m_lock.
void DnsSnooper::Deliver(DnsDelegate& delegate, std::vector<Delivery>& deliveries) {
    for (Delivery& d : deliveries) {
        Tell(d.forgotten, d.learned);
        // A bare payload has no packet headers, so it returns through the client's flow; both
        // header framings go to the packet writer.
        if (d.startCondition == ePayloadOnly) {
            delegate.SendDNSStreamToDriver(d.buffer, d.clientAddress, d.clientPort, d.protocol);
        } else {
            delegate.SendPacketFromDns(d.buffer, 1, d.tag);
        }
    }
    deliveries.clear();
}

// Returns the number of answers delivered, not of requests removed: a request that expires without
// an answer is erased silently.
uint32_t DnsSnooper::ReleaseExpired(DnsDelegate& delegate) {
    const uint32_t now = m_clock.Now();
    std::vector<Delivery> released;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        for (auto it = m_waiting.begin(); it != m_waiting.end();) {
            DnsRecord& record = **it;
            // A record is kept through the second it expires in. While the clock reads 0 nothing
            // is released.
            if (now != 0 && record.expiry < now) {
                VEYRA_TRACE(7, "Deleting expired DNS waiting request for %s", record.domain.c_str());
                if (!record.response.Empty()) released.push_back(UnchangedDelivery(record));
                it = m_waiting.erase(it);
            } else {
                ++it;
            }
        }
        m_waitingCount.store(static_cast<uint32_t>(m_waiting.size()), std::memory_order_relaxed);
        m_requestTcp.SweepExpired(now);
        m_responseTcp.SweepExpired(now);
    }
    const auto count = static_cast<uint32_t>(released.size());
    Deliver(delegate, released);
    return count;
}

// True means the caller must not forward the data: the answer is held here, it is a duplicate, or
// its TCP message is still incomplete. False leaves it to the caller to pass on. When the answer
// is held, buffer comes back empty; after a completed TCP message that is not held, it contains
// the whole message.
bool DnsSnooper::WatchForDnsResponse(DnsDelegate& delegate, AutoBuffer& buffer, IpAddr_t& serverAddress,
                                     bool payloadOnly, uint32_t protocol, uint64_t tag, const IpAddr_t& clientAddress,
                                     uint16_t clientPort, bool& tcpComplete, bool& truncated, uint16_t& transactionId) {
    truncated = false;
    // Quick way out for traffic that cannot matter here, taken before any parsing or locking.
    if (WaitingCount() == 0 && !m_ipv6Blocking.load(std::memory_order_relaxed)) return false;
    const uint32_t now = m_clock.Now();
    const uint32_t start = StartConditionFor(serverAddress, payloadOnly);
    if (protocol == util::IP::kProtoTCP) {
        if (start != ePayloadOnly) {
            VEYRA_TRACE(7, "ParseToDnsRecord failed during watchfordnsresponse");
            return false;
        }
        Assembly state;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            state = CollectTcp(m_responseTcp, buffer, clientAddress, clientPort, now);
        }
        if (state == Assembly::eIncomplete) {
            VEYRA_TRACE(7, "TCP DNS is incomplete.");
            tcpComplete = false;
            return true;
        }
        if (state == Assembly::eRefused) return false;
        tcpComplete = true;
    }
    uint32_t offset = 0;
    if (!ParseToDnsRecord(buffer, offset, start, protocol)) {
        VEYRA_TRACE(7, "ParseToDnsRecord failed during watchfordnsresponse");
        return false;
    }
    Response response;
    const ResponseStatus status = ParseResponse(buffer, offset, protocol, response);
    transactionId = response.transactionId;
    truncated = response.truncated;
    // For a whole packet the answering server is the source address in the IP header.
    if (!serverAddress.IsValid()) serverAddress = util::IP::GetSourceIp(buffer);
    // The server the answer came from (a split-DNS server's answer is made the asked server's below).
    bool senderTrusted = true;
    {
        std::shared_ptr<const AnswerSenderCheck> check;
        {
            // Only the pointer is copied under this lock; the check itself runs outside it.
            std::lock_guard<std::mutex> hold(m_senderCheckLock);
            check = m_senderCheck;
        }
        if (check) senderTrusted = (*check)(serverAddress);
    }
    const IpAddr_t sender = serverAddress;
    // The request was filed under the server the client asked. An answer from a split-DNS server
    // has to be mapped back to that address, or no record would match below. The real sender is
    // kept for the trace.
    const IpAddr_t denat = delegate.DeNatDnsResponse(clientAddress, clientPort, transactionId, serverAddress);
    if (denat.IsValid()) serverAddress = denat;

    std::vector<Delivery> deliveries;
    bool result = false;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_lastActivity.store(now, std::memory_order_relaxed);
        bool duplicate = false;
        auto found = m_waiting.end();
        // The search also clears overdue records it passes, handing on any answers they hold, but
        // it stops at the match. The match is tested before the expiry, so an overdue request can
        // still be paired with its own answer.
        for (auto it = m_waiting.begin(); it != m_waiting.end();) {
            DnsRecord& record = **it;
            const bool match =
                record.transactionId == transactionId && SameAddress(record.serverAddress, serverAddress) &&
                SameEndpoint(record.clientAddress, record.clientPort, clientAddress, clientPort) &&
                (response.questionName.empty() || ascii::EqualsNoCase(record.domain, response.questionName));
            // A matching record that already has an answer only marks a duplicate; the search goes
            // on, since another matching request may still lack one.
            if (match && record.response.Empty()) {
                found = it;
                break;
            }
            if (match) duplicate = true;
            if (record.expiry < now) {
                VEYRA_TRACE(7, "Deleting expired DNS waiting request for %s", record.domain.c_str());
                if (!record.response.Empty()) deliveries.push_back(UnchangedDelivery(record));
                it = m_waiting.erase(it);
                continue;
            }
            ++it;
        }
        if (found == m_waiting.end() && duplicate) {
            VEYRA_TRACE(7, "Dropping duplicate dns response, transaction 0x%x", transactionId);
            // The first answer is already held for the client, so reporting true keeps this copy
            // from being forwarded.
            result = true;
        } else {
            bool held = false;
            switch (status) {
                case ResponseStatus::eOk:
                    break;
                case ResponseStatus::eNonStandard:
                    VEYRA_TRACE(7, "Nonstandard response %d, transaction 0x%x", response.flags, transactionId);
                    if (truncated) VEYRA_TRACE(7, "Truncated Bit is true for transaction 0x%x", transactionId);
                    break;
                case ResponseStatus::eRcode:
                    VEYRA_TRACE(7, "DNS Response code %d, passing thru, transaction 0x%x", response.rcode,
                                transactionId);
                    break;
                case ResponseStatus::eNotOneQuestion:
                    VEYRA_TRACE(7, "DNS response to request with more than one question, transaction 0x%x",
                                transactionId);
                    break;
                case ResponseStatus::eNoAnswers:
                    VEYRA_TRACE(7, "No answers in DNS response, transaction 0x%x", transactionId);
                    break;
                case ResponseStatus::eSizeError:
                    VEYRA_TRACE(7, "DNS response size error, transaction 0x%x", transactionId);
                    break;
                case ResponseStatus::eWrongQuestionType:
                    VEYRA_TRACE(7, "DNS response non-A/AAAA/SVCB/HTTPS record question, transaction 0x%x",
                                transactionId);
                    break;
                case ResponseStatus::eAddressLength:
                    VEYRA_TRACE(7, "DNS %s record length wrong, transaction 0x%x", response.badLengthType,
                                transactionId);
                    break;
            }
            if (found == m_waiting.end()) {
                if (status == ResponseStatus::eOk) {
                    VEYRA_TRACE(7, "No waiting request for dns response, transaction 0x%x", transactionId);
                }
            } else if (status == ResponseStatus::eOk && !senderTrusted) {
                VEYRA_TRACE(7,
                            "DNS response for %s from %s, not a server the machine uses: passed as it came, "
                            "nothing learned, transaction 0x%x",
                            (*found)->domain.c_str(), AddressText(sender).c_str(), transactionId);
            } else if (status == ResponseStatus::eOk) {
                DnsRecord& record = **found;
                if (response.svcbSeen) {
                    VEYRA_TRACE(7, "Found SVCB/HTTPS record - preventing resolution, transaction 0x%x", transactionId);
                }
                if (response.addresses.empty() && !response.svcbSeen) {
                    VEYRA_TRACE(7, "No IPs in DNS response, transaction 0x%x", transactionId);
                } else if (!record.decided && record.expiry < now) {
                    // The decision can no longer arrive (its check failed or it is overdue): the
                    // answer goes to the client unchanged instead of waiting for nothing.
                    VEYRA_TRACE(7, "No decision for transaction 0x%x, passing the response unchanged", transactionId);
                } else {
                    VEYRA_TRACE(7, "Good DNS response, transaction 0x%x", transactionId);
                    // From here on the record owns the message. The offsets found by the parser
                    // stay valid because the bytes move as a whole.
                    record.response = std::move(buffer);
                    buffer.Clear();
                    record.addresses = std::move(response.addresses);
                    record.cnames = std::move(response.cnames);
                    record.svcbSeen = response.svcbSeen;
                    record.tag = tag;
                    record.protocol = protocol;
                    record.messageOffset = offset;
                    record.answersOffset = response.questionEnd;
                    record.clientAddress = clientAddress;
                    record.clientPort = clientPort;
                    record.startCondition = start;
                    held = true;
                    // The decision came first, so this answer completes the pair. The record is
                    // taken off the list before it is finished, so nothing else can find it.
                    // Without a decision it stays queued until RoutingDecision or expiry.
                    if (record.decided) {
                        VEYRA_TRACE(7, "Dns response watcher finishes processing for transaction 0x%x\n",
                                    transactionId);
                        std::unique_ptr<DnsRecord> owned = std::move(*found);
                        m_waiting.erase(found);
                        FinishProcessingDnsResponse(delegate, *owned, deliveries);
                    }
                }
            }
            // An answer that is not held goes on through the caller, which ends the wait. A
            // decision arriving later finds no record and is ignored.
            if (found != m_waiting.end() && !held) m_waiting.erase(found);
            result = held;
        }
        m_waitingCount.store(static_cast<uint32_t>(m_waiting.size()), std::memory_order_relaxed);
    }
    Deliver(delegate, deliveries);
    return result;
}

// Matches on the request id that SnoopDns sent, not on the DNS transaction id, which the client
// chooses and which may repeat. Only an undecided record is taken, so a second decision for the
// same id has no effect.
void DnsSnooper::RoutingDecision(DnsDelegate& delegate, uint16_t id, bool bypass, bool alwaysTunnel,
                                 bool neverResolve) {
    VEYRA_TRACE(7, "Deciding domain bypass 0x%x - Bypass: %s, Always Tunnel: %s, NeverResolve: %s \n", id,
                bypass ? "true" : "false", alwaysTunnel ? "true" : "false", neverResolve ? "true" : "false");
    std::vector<Delivery> deliveries;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        auto it = std::find_if(m_waiting.begin(), m_waiting.end(),
                               [id](const std::unique_ptr<DnsRecord>& r) { return !r->decided && r->requestId == id; });
        if (it == m_waiting.end()) {
            // Common and of an account's making (its answer came from a server that teaches nothing,
            // or its request was released): not worth a warning per query.
            VEYRA_TRACE(7,
                        "We want to bypass a domain, but we no longer have a record for it that matches its DNS "
                        "transaction id 0x%x",
                        id);
            return;
        }
        DnsRecord& record = **it;
        record.bypass = bypass;
        record.alwaysTunnel = alwaysTunnel;
        record.neverResolve = neverResolve;
        record.decided = true;
        // When the answer is here already, this decision completes the pair. Otherwise the flags
        // wait in the record for WatchForDnsResponse.
        if (!record.response.Empty()) {
            VEYRA_TRACE(7, "Bypass decision finishes dns response processing for transaction 0x%x\n",
                        record.transactionId);
            // Ownership is taken before the erase, which would otherwise destroy the record still
            // in use.
            std::unique_ptr<DnsRecord> owned = std::move(*it);
            m_waiting.erase(it);
            m_waitingCount.store(static_cast<uint32_t>(m_waiting.size()), std::memory_order_relaxed);
            FinishProcessingDnsResponse(delegate, *owned, deliveries);
        }
    }
    Deliver(delegate, deliveries);
}

// Expects a record that has both its decision and its answer and is no longer in m_waiting; the
// caller holds m_lock. It adds one delivery, which carries the address notices along so that they
// are given after the lock is released.
void DnsSnooper::FinishProcessingDnsResponse(DnsDelegate& delegate, DnsRecord& record,
                                             std::vector<Delivery>& deliveries) {
    AutoBuffer& message = record.response;
    const uint32_t total = static_cast<uint32_t>(record.addresses.size());
    std::vector<LearnedIp> learned;
    std::vector<ForgottenIp> forgotten;
    bool hasV6 = false;
    for (const Answer& a : record.addresses) hasV6 = hasV6 || a.kind == 6;

    // 1. Tell the core the domain's addresses.
    if (total >= 256) {
        // The count travels in a single byte, so 255 addresses is the most that can be sent.
        VEYRA_TRACE(4, "Too many addresses (%u), eIPsForDomain will not be sent", total);
    } else if (total >= 1) {
        const bool serviceHost = IsServiceHostName(record.domain);
        // Name, NUL and count byte, then for each address a kind byte and 4 or 16 address bytes. A
        // 9-character name with one A and one AAAA record takes 11 + 5 + 17 = 33 bytes.
        uint32_t size = static_cast<uint32_t>(record.domain.size() + 1 + 1);
        for (const Answer& a : record.addresses) size += a.kind == 4 ? 5 : 17;
        AutoBuffer payload(size);
        uint32_t p = 0;
        payload.SetData(p, record.domain.c_str(), static_cast<uint32_t>(record.domain.size() + 1));
        p += static_cast<uint32_t>(record.domain.size() + 1);
        payload.Set8bitField(p++, static_cast<uint8_t>(total));
        for (const Answer& a : record.addresses) {
            const uint32_t width = a.kind == 4 ? 4 : 16;
            payload.Set8bitField(p++, static_cast<uint8_t>(a.kind));
            payload.SetData(p, message.Data() + a.offset + 10, width);
            p += width;
            // IPv4 addresses of the service's own hosts are reported to the delegate and, without
            // a time limit, to the listener as not bypassed. They are not entered in the
            // always-tunnel list here.
            if (serviceHost && a.kind == 4) {
                const IpAddr_t service(boost::asio::ip::address_v4(message.Get32bitField(a.offset + 10, true)));
                delegate.AddVeyrInternalAddr(service);
                learned.push_back({service, false, kForever});
            }
        }
        (void)delegate.SendCommandFromDns(kcomm::eIPsForDomain, &payload);
    }

    // 2. TTL alignment.
    uint32_t ttl = 0xFFFFFFFFu;
    bool ttlRewritten = false;
    // All address and CNAME records get the smallest TTL among them, so that no part of the answer
    // outlives another in the client's cache: 300, 60 and 120 become 60 each.
    if (!record.neverResolve && !record.svcbSeen && (record.bypass || record.alwaysTunnel)) {
        for (const Answer& a : record.addresses) ttl = std::min(ttl, GetAnswerTtl(message, a));
        for (const Answer& a : record.cnames) ttl = std::min(ttl, GetAnswerTtl(message, a));
        if (ttl == 0 || ttl == 0xFFFFFFFFu) {
            VEYRA_TRACE(7, "Invalid TTL seen for %s", record.domain.c_str());
            // Neither 0 nor the starting value gives a usable lifetime, so the shortest positive
            // one is used.
            ttl = 1;
        }
        for (const auto* list : {&record.addresses, &record.cnames}) {
            for (const Answer& a : *list) {
                // Only a real difference is written, so an answer whose TTLs already agree keeps
                // its checksum.
                if (GetAnswerTtl(message, a) != ttl) {
                    SetAnswerTtl(message, a, ttl);
                    ttlRewritten = true;
                }
            }
        }
    }

    // 3. Record the addresses (the first kMaxLearnedPerAnswer of them), for a week at most.
    bool allNetBypassed = true;
    const uint32_t lastActivity = m_lastActivity.load(std::memory_order_relaxed);
    // The learned address is meant to outlast the client's cached answer: the holding times are
    // added to the TTL, counted from the last DNS activity.
    const uint32_t expiry = CappedExpiry(ttl + lastActivity + kRefreshTime + kHoldTime, m_clock.Now());
    uint32_t taken = 0;
    if ((record.bypass || record.alwaysTunnel) && record.addresses.size() > kMaxLearnedPerAnswer)
        VEYRA_TRACE(4, "Only the first %u of %u addresses for %s are learned", kMaxLearnedPerAnswer,
                    static_cast<unsigned>(record.addresses.size()), record.domain.c_str());
    for (const Answer& a : record.addresses) {
        IpAddr_t address;
        if (a.kind == 4) {
            address = IpAddr_t(boost::asio::ip::address_v4(message.Get32bitField(a.offset + 10, true)));
        } else {
            boost::asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), message.Data() + a.offset + 10, bytes.size());
            address = IpAddr_t(boost::asio::ip::address_v6(bytes));
        }
        // Asked until the first address that is not net-bypassed. With no addresses at all, as in
        // an answer with only SVCB or HTTPS records, the value stays true.
        if (allNetBypassed) allNetBypassed = delegate.IsNetBypass(address);
        if (!record.bypass && !record.alwaysTunnel) continue;
        // The loop goes on rather than ending at the limit, because the net bypass test above has
        // to see the remaining addresses too.
        if (taken++ >= kMaxLearnedPerAnswer) continue;
        auto* node = new DnsBypassIp(address, a.offset, a.kind);
        node->domain = record.domain;
        // Bypass wins when both flags are set.
        if (record.bypass) {
            VEYRA_TRACE(7, "Adding %s for %s to domain bypass list", AddressText(address).c_str(),
                        record.domain.c_str());
            const uint32_t now = m_clock.Now();
            // The listener gets the time left, not the expiry: an expiry of 1000 at 940 is told as
            // 60. An expiry already reached is told as 1.
            LearnInto(node, expiry, {address, true, expiry > now ? expiry - now : 1}, learned, forgotten);
        } else {
            VEYRA_TRACE(7, "Adding %s for %s to always tunnel list", AddressText(address).c_str(),
                        record.domain.c_str());
            // The list entry expires, but the listener is told to keep the address without a time
            // limit.
            LearnInto(node, expiry, {address, false, kForever}, learned, forgotten);
        }
    }

    // 4. Checksum after a TTL change.
    if (ttlRewritten && record.protocol == util::IP::kProtoUDP && record.messageOffset != 0) {
        // Only framings with a UDP header have a checksum to renew; in a bare UDP payload the
        // message starts at 0 and the condition above skips it.
        if (record.startCondition == eWholeIpPacket) {
            util::IP::UpdateUdpChecksum(message);
        } else {
            // The UDP checksum also covers both IP addresses. They are not in this buffer, so they
            // come from the record, with the server as the sender.
            UpdateBareUdpChecksum(message, record.serverAddress, record.clientAddress);
        }
    }

    // 5. Whether the answer is replaced by an empty one.
    bool f;
    bool r;
    // f says that IPv6 addresses are a reason to empty the answer, r that the answer may stay
    // despite that. Outside selective intercept mode, an AAAA answer with blocking on, no bypass,
    // and one address that is not net-bypassed gives f true and r false, so it is replaced. In
    // selective mode the bypass flag counts the other way round: an AAAA answer of a bypassed
    // domain is replaced.
    if (!delegate.GetInterceptMode()) {
        f = hasV6 && m_ipv6Blocking.load(std::memory_order_relaxed);
        r = allNetBypassed || record.bypass;
    } else {
        f = hasV6;
        r = !record.bypass;
    }
    // A name that must not resolve is replaced in either mode. An always-tunnel domain loses its
    // answer as soon as it contains SVCB, HTTPS or IPv6 records.
    const bool replace = record.neverResolve || (record.svcbSeen && (!r || record.alwaysTunnel)) ||
                         (hasV6 && record.alwaysTunnel) || (f && !r);
    if (replace) {
        // In pass-through mode the answer is left as it is, apart from any TTL change made above.
        if (delegate.GetDriverOpMode() != eModePassthru) {
            VEYRA_TRACE(7, "Sending NXDOMAIN for transaction 0x%x", record.transactionId);
            BuildReplacement(record);
        } else {
            VEYRA_TRACE(7, "Allowing transaction 0x%x because we are passive", record.transactionId);
        }
    }
    // The message is moved into the delivery, so it must not be read from the record after this.
    // The notices are attached even when the answer was replaced.
    deliveries.push_back(UnchangedDelivery(record));
    deliveries.back().forgotten = std::move(forgotten);
    deliveries.back().learned = std::move(learned);
}

// Turns the held answer into an empty one to the same question. The header and question are kept,
// so the client still recognizes the reply by its transaction id.
void DnsSnooper::BuildReplacement(DnsRecord& record) {
    AutoBuffer& message = record.response;
    const uint32_t msg = record.messageOffset;
    // answersOffset is the end of the question, so this cuts off the answers and whatever follows
    // them.
    AutoBuffer cut(message.Data(), record.answersOffset);
    message = std::move(cut);
    // Response code 3 tells the client that the name does not exist; the upper four bits are kept,
    // so 0x80 becomes 0x83. In the other cases the code stays 0, which means only that there is no
    // record of the type asked for.
    if (record.neverResolve || record.svcbSeen) {
        message.Set8bitField(msg + 3, static_cast<uint8_t>((message.Get8bitField(msg + 3) & 0xF0u) | 3u));
    }
    // The answer, authority and additional counts must be 0 now that those sections are gone. The
    // question count before them stays as it is.
    message.Set16bitField(msg + 6, 0, true);
    message.Set16bitField(msg + 8, 0, true);
    message.Set16bitField(msg + 10, 0, true);
    if (record.protocol == util::IP::kProtoUDP && record.startCondition == eWholeIpPacket) {
        // The lengths are set first because the checksums cover them.
        util::IP::SetUdpLength(message, static_cast<uint16_t>(message.Size() - msg));
        util::IP::SetLengthToBufferSize(message);
        util::IP::UpdateUdpChecksum(message);
        util::IP::UpdateIpHeaderChecksum(message);
    } else if (record.protocol == util::IP::kProtoUDP && record.startCondition == eUdpHeader) {
        // The UDP header starts the buffer, and its length field at byte 4 counts the header too,
        // so the full size is written.
        message.Set16bitField(4, static_cast<uint16_t>(message.Size()), true);
        UpdateBareUdpChecksum(message, record.serverAddress, record.clientAddress);
    } else if (record.protocol == util::IP::kProtoTCP && record.startCondition == ePayloadOnly) {
        // The TCP prefix does not count its own two bytes.
        message.Set16bitField(0, static_cast<uint16_t>(message.Size() - 2), true);
    }
}

// An empty list or a key without an address version is answered before the clock and the lock are
// touched. The probe node serves only as a search key and does not enter the list.
bool DnsSnooper::IsBypassed(const IpKey& key) {
    if (m_domainAddresses.Count() == 0 || key.version == 0) return false;
    const DnsBypassIp probe(key);
    const uint32_t now = m_clock.Now();
    std::lock_guard<std::mutex> hold(m_lock);
    const bool found = m_domainAddresses.FindLive(probe, now, kRefreshTime) != nullptr;
    if (found) VEYRA_TRACE(7, "Found bypassed IP %s", AddressText(key.ToAddr()).c_str());
    return found;
}

bool DnsSnooper::IsAlwaysTunneled(const IpKey& key) {
    if (m_alwaysTunnelAddresses.Count() == 0 || key.version == 0) return false;
    const DnsBypassIp probe(key);
    const uint32_t now = m_clock.Now();
    std::lock_guard<std::mutex> hold(m_lock);
    const bool found = m_alwaysTunnelAddresses.FindLive(probe, now, kRefreshTime) != nullptr;
    if (found) VEYRA_TRACE(7, "Found always tunneled IP %s", AddressText(key.ToAddr()).c_str());
    return found;
}

// The limit is computed in 64 bits so that it cannot wrap. A later expiry is brought down to the
// limit, or to 0xFFFFFFFF if the limit itself exceeds 32 bits; an earlier one is returned as it
// is.
uint32_t DnsSnooper::CappedExpiry(uint32_t expiry, uint32_t now) const {
    const uint64_t limit = uint64_t{now} + kMaxLearnedSeconds;
    return expiry > limit ? static_cast<uint32_t>(std::min<uint64_t>(limit, 0xFFFFFFFFu)) : expiry;
}

// The entry has no domain, so ForgetDomains does not match it and RemoveDomainBypass takes out
// nothing beyond the address itself. Adding an address that is already listed renews it and clears
// its domain.
void DnsSnooper::AddDomainBypassIp(const IpAddr_t& address) {
    const uint32_t now = m_clock.Now();
    std::vector<LearnedIp> learned;
    std::vector<ForgottenIp> forgotten;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        LearnInto(new DnsBypassIp(address), now + kRefreshTime + kHoldTime + kLearnedExtra,
                  {address, true, kRefreshTime + kHoldTime + kLearnedExtra}, learned, forgotten);
    }
    Tell(forgotten, learned);
}

// The list entry gets the same lifetime as a bypass entry, while the listener is told to keep the
// address without a limit.
void DnsSnooper::AddAlwaysTunnelDomainIp(const IpAddr_t& address) {
    const uint32_t now = m_clock.Now();
    std::vector<LearnedIp> learned;
    std::vector<ForgottenIp> forgotten;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        LearnInto(new DnsBypassIp(address), now + kRefreshTime + kHoldTime + kLearnedExtra, {address, false, kForever},
                  learned, forgotten);
    }
    Tell(forgotten, learned);
}

// Reports removals from the bypass list only, hence the fixed true. It is called after m_lock has
// been released.
void DnsSnooper::TellForgotten(const std::vector<IpAddr_t>& addresses) {
    auto listener = Listener();
    if (!listener) return;
    for (const auto& address : addresses) listener->Forgotten(true, &address);
}

void DnsSnooper::RemoveDomainBypass(const IpAddr_t& address) {
    const DnsBypassIp key(address);
    // The address asked for is reported to the listener even when the list does not hold it.
    std::vector<IpAddr_t> removed{address};
    {
        std::lock_guard<std::mutex> hold(m_lock);
        DnsBypassIp* node = m_domainAddresses.RemoveEntry(key);
        // The domain is copied before the node is deleted, as it is needed to find the related
        // entries.
        const std::string domain = node ? node->domain : std::string();
        delete node;
        // The domain's other answers (a name often has several, with different addresses) go too.
        if (!domain.empty()) {
            // Matches are collected first and detached afterwards, so the trie is not changed
            // while ForEach walks it.
            std::vector<DnsBypassIp*> same;
            m_domainAddresses.ForEach([&](DnsBypassIp& other) {
                if (ascii::EqualsNoCase(other.domain, domain)) same.push_back(&other);
            });
            for (DnsBypassIp* other : same) {
                removed.push_back(other->Address());
                delete m_domainAddresses.Detach(other);
            }
        }
    }
    TellForgotten(removed);
}

// Removes bypass entries learned for one of the domains or for a name below it. Always-tunnel
// entries are not affected.
void DnsSnooper::ForgetDomains(const std::vector<std::string>& domains) {
    std::vector<IpAddr_t> removed;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        std::vector<DnsBypassIp*> matching;
        m_domainAddresses.ForEach([&](DnsBypassIp& node) {
            for (const auto& domain : domains)
                if (IsAtOrBelow(node.domain, domain)) {
                    // Stopping at the first match keeps a node from being collected twice, which
                    // would delete it twice below.
                    matching.push_back(&node);
                    break;
                }
        });
        for (DnsBypassIp* node : matching) {
            removed.push_back(node->Address());
            delete m_domainAddresses.Detach(node);
        }
    }
    if (!removed.empty()) VEYRA_TRACE(7, "Forgot %zu addresses of removed domains", removed.size());
    TellForgotten(removed);
}

// Gives the time left instead of the expiry, so that Restore can apply it to whatever its clock
// reads then. Entries that have run out are left out.
std::vector<DnsSnooper::LearnedEntry> DnsSnooper::Learned() {
    const uint32_t now = m_clock.Now();
    std::vector<LearnedEntry> entries;
    std::lock_guard<std::mutex> hold(m_lock);
    for (auto* trie : {&m_domainAddresses, &m_alwaysTunnelAddresses}) {
        // Oldest first, so that a restore keeps the same order.
        for (const DnsBypassIp* node = trie->Oldest(); node; node = node->newer)
            if (node->tag > now)
                entries.push_back({node->Address(), trie == &m_domainAddresses, node->domain, node->tag - now});
    }
    return entries;
}

// Enters saved addresses in the order given, oldest first as Learned returns them, so the ones
// dropped for room are again the oldest. Entries with an invalid address or no time left are
// skipped.
void DnsSnooper::Restore(const std::vector<LearnedEntry>& entries) {
    const uint32_t now = m_clock.Now();
    std::vector<LearnedIp> learned;
    std::vector<ForgottenIp> forgotten;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        for (const auto& entry : entries) {
            if (!entry.address.IsValid() || entry.secondsLeft == 0) continue;
            auto* node = new DnsBypassIp(entry.address);
            node->domain = entry.domain;
            // Only bypass entries get the mark. It protects them from ClearDomainBypass until
            // KeepDomains has compared them with the policy.
            node->restored = entry.bypass;
            // The saved time is limited before it is added, so a very large value cannot wrap the
            // sum into an early expiry.
            const uint32_t expiry = CappedExpiry(now + std::min(entry.secondsLeft, kMaxLearnedSeconds), now);
            LearnInto(node, expiry, {entry.address, entry.bypass, entry.bypass ? expiry - now : kForever}, learned,
                      forgotten);
        }
    }
    if (learned.empty() && forgotten.empty()) return;
    VEYRA_TRACE(6, "Restored %zu learned addresses", learned.size());
    Tell(forgotten, learned);
}

void DnsSnooper::ClearDomainBypass() {
    // Addresses restored from an earlier run wait for the policy's domains (KeepDomains).
    std::vector<IpAddr_t> removed;
    // Stays true when no entry carries the restored mark, including when the list is empty; then
    // the whole list can be cleared in one go.
    bool all = true;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        std::vector<DnsBypassIp*> others;
        m_domainAddresses.ForEach([&](DnsBypassIp& node) {
            if (node.restored)
                all = false;
            else
                others.push_back(&node);
        });
        if (all) {
            m_domainAddresses.ClearNodes();
        } else {
            for (DnsBypassIp* node : others) {
                removed.push_back(node->Address());
                delete m_domainAddresses.Detach(node);
            }
        }
    }
    if (!all) {
        // With restored entries remaining, the listener must hear of each removed address by
        // itself, as a notice for the whole list would drop the kept ones too.
        TellForgotten(removed);
        return;
    }
    // A null address stands for the whole bypass list.
    if (auto listener = Listener()) listener->Forgotten(true, nullptr);
}

// Can be called with the domains in several parts. Each call confirms the restored entries that
// match; only the call with last set removes those still unconfirmed, so an early part does not
// discard entries that a later part would keep. Entries without the restored mark are ignored.
void DnsSnooper::KeepDomains(const std::vector<std::string>& domains, bool last) {
    std::vector<IpAddr_t> removed;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        std::vector<DnsBypassIp*> gone;
        m_domainAddresses.ForEach([&](DnsBypassIp& node) {
            if (!node.restored) return;
            // A confirmed entry loses its mark and is from then on an ordinary one, which
            // ClearDomainBypass will remove.
            const bool kept = std::any_of(domains.begin(), domains.end(),
                                          [&](const std::string& domain) { return IsAtOrBelow(node.domain, domain); });
            if (kept)
                node.restored = false;
            else if (last)
                gone.push_back(&node);
        });
        for (DnsBypassIp* node : gone) {
            removed.push_back(node->Address());
            delete m_domainAddresses.Detach(node);
        }
    }
    if (!removed.empty()) VEYRA_TRACE(7, "Forgot %zu restored addresses of domains no longer bypassed", removed.size());
    TellForgotten(removed);
}

// Clears restored entries as well, since the restored mark is set only for bypass entries. The
// listener gets one notice for the whole list, after the lock is released.
void DnsSnooper::ClearAlwaysTunnel() {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_alwaysTunnelAddresses.ClearNodes();
    }
    if (auto listener = Listener()) listener->Forgotten(false, nullptr);
}

}  // namespace veyra::config
