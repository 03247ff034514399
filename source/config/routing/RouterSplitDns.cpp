// Split DNS: the domain tables, the per-request records, the redirection of requests to a chosen
// DNS server and back, the truncated-answer queue, and the router's two DNS entry points.
#include <algorithm>

#include "config/routing/Router.h"
#include "config/routing/TraceText.h"
#include "logging/TraceLog.h"
#include "util/packet_us/PacketHeaders.h"

namespace veyra::config {

using util::AutoBuffer;
using util::IP::IpAddr_t;

namespace {

// Both addresses are brought to IpKey form and compared there, the same form DequeueTruncatedBitQ
// uses to match clients.
bool SameAddress(const IpAddr_t& a, const IpAddr_t& b) { return IpKey::From(a) == IpKey::From(b); }

// Whether split DNS is in use; traced when it is not (the request-record calls then do nothing).
bool SplitDnsModeled(const Router& router) {
    // The answer is a snapshot: the table's lock is released before the caller goes on, so the
    // table can be emptied right after. Callers still have to cope with a look-up that finds no
    // target.
    if (router.IsSplitDnsInUse()) return true;
    VEYRA_TRACE(6, "Split Dns is not modeled");
    return false;
}

// The key of a client's request record.
IpEndpoint RecordKey(const Router& router, const IpAddr_t& client, uint16_t clientPort, uint16_t transactionId) {
    // The identifier, not the client port, goes into the key, so a record is found again only when
    // the same port and transaction id are given to GetDnsIdentifier. In the flow variant the
    // transaction id alone tells a client's requests apart.
    return IpEndpoint(client, router.GetDnsIdentifier(clientPort, transactionId), 0);
}

// The identifier of a client's request record, as the record calls take it: an identifier of 0 is
// traced, and the record is kept under it all the same.
uint16_t CheckedIdentifier(const Router& router, const IpAddr_t& client, uint16_t clientPort, uint16_t transactionId) {
    const uint16_t identifier = router.GetDnsIdentifier(clientPort, transactionId);
    if (identifier == 0) {
        VEYRA_TRACE(3, "Dns Identifier is 0 for ip:srcPort = %s, transactionId 0x%x",
                    EndpointText(client, clientPort).c_str(), transactionId);
    }
    return identifier;
}

// Hands the request record under `key` to `use` while the records are locked; false when there is none.
template <typename Use>
bool WithRecord(IpEndpointTrie& records, const IpEndpoint& key, Use&& use) {
    // The hold is exclusive because some callers write to the record. The reference given to `use`
    // must not outlive the call, since another thread may remove the record once the lock is
    // released; callers copy the fields they need.
    ExclusiveHold hold(records.Lock());
    // The cast relies on the records being SplitDnsIpEndPoint objects, the type that
    // AddSplitDnsInfo inserts. Inserting another type would break every user of this helper.
    auto* record = static_cast<SplitDnsIpEndPoint*>(records.Find(key, 0));
    if (!record) return false;
    use(*record);
    return true;
}

}  // namespace

// Domain tables.

void Router::AddSplitDns(const AutoBuffer& payload) {
    IpAddr_t target;
    std::string domain;
    // A payload that can't be read leaves the table as it was. The target isn't checked for
    // validity here, unlike in AddExemptSplitDns; UpdateSplitDnsInfo tests it after the look-up.
    if (!ReadSplitDnsPayload(payload, target, domain)) return;
    VEYRA_TRACE(7, "Adding split dns domain %s and ip %s", domain.c_str(), AddressText(target).c_str());
    ExclusiveHold hold(m_splitTableLock);
    m_splitTable.Insert(domain, target);
}

void Router::AddExemptSplitDns(const AutoBuffer& payload) {
    IpAddr_t target;
    std::string domain;
    if (!ReadSplitDnsPayload(payload, target, domain)) return;
    VEYRA_TRACE(7, "Adding split dns domain %s and ip %s", domain.c_str(), AddressText(target).c_str());
    // DomainInExemptTable recognises a listed domain by the valid address its look-up returns, so
    // an entry without a valid address could never count as exempt.
    if (!target.IsValid()) return;
    ExclusiveHold hold(m_exemptTableLock);
    m_exemptTable.Insert(domain, target);
}

// An empty table also makes IsSplitDnsInUse false, so the request-record calls do nothing until
// domains are added again. The exempt table and the records already held aren't touched.
void Router::ClearSplitDns() {
    ExclusiveHold hold(m_splitTableLock);
    m_splitTable.Clear();
}

void Router::ReplaceSplitDns(const std::vector<AutoBuffer>& records) {
    // The new table is filled without the lock, so look-ups go on using the old one while the
    // payloads are parsed.
    DomainTable table;
    for (const AutoBuffer& payload : records) {
        IpAddr_t target;
        std::string domain;
        // One unreadable record doesn't stop the others. If none can be read, the table ends up
        // empty and split DNS is off.
        if (!ReadSplitDnsPayload(payload, target, domain)) continue;
        VEYRA_TRACE(7, "Adding split dns domain %s and ip %s", domain.c_str(), AddressText(target).c_str());
        table.Insert(domain, target);
    }
    {
        ExclusiveHold hold(m_splitTableLock);
        // After the swap the old entries are in `table`, which is declared outside this block.
        // They are freed after the lock is released, so look-ups don't wait for that.
        std::swap(m_splitTable, table);
    }
}

bool Router::IsSplitDnsInUse() const {
    SharedHold hold(m_splitTableLock);
    // Losing authentication turns split DNS off without clearing the table, so it works again with
    // the same domains once authentication returns.
    return !m_splitTable.Empty() && IsAuthenticated();
}

IpAddr_t Router::LookupSplitDns(const std::string& domain) const {
    SharedHold hold(m_splitTableLock);
    return m_splitTable.Lookup(domain);
}

bool Router::IsSplitDnsServer(const IpAddr_t& server) const {
    SharedHold hold(m_splitTableLock);
    return m_splitTable.HasTarget(server);
}

bool Router::DomainInExemptTable(const std::string& domain) const {
    SharedHold hold(m_exemptTableLock);
    return m_exemptTable.Lookup(domain).IsValid();
}

// Request records.

void Router::AddSplitDnsInfo(const IpAddr_t& client, uint16_t clientPort, uint16_t transactionId) {
    if (!SplitDnsModeled(*this)) return;
    VEYRA_TRACE(7, "Adding split Dns Info, ip:srcPort = %s, transactionId 0x%x",
                EndpointText(client, clientPort).c_str(), transactionId);
    const uint16_t identifier = CheckedIdentifier(*this, client, clientPort, transactionId);
    // The time is read once, so the sweep and the new expiry use the same second.
    const uint32_t now = Clock().Now();
    ExclusiveHold hold(m_splitRecords.Lock());
    // Expired records are swept here only when the count has reached 4096; below that, lapsed ones
    // may stay in the store. If the sweep frees nothing, the request isn't recorded and so isn't
    // redirected.
    if (m_splitRecords.Count() >= kMaxSplitDnsRecords) m_splitRecords.SweepExpired(now);
    if (m_splitRecords.Count() >= kMaxSplitDnsRecords) {
        VEYRA_TRACE(3, "Too many split dns requests, not recording %s", EndpointText(client, clientPort).c_str());
        return;
    }
    auto* record = new SplitDnsIpEndPoint(client, identifier);
    // Nothing else owns the record yet, so it must be deleted here; further down the pointer is
    // handed to InsertNode.
    if (record->Version() == 0) {
        delete record;
        return;
    }
    // An existing record stays as it is, but lives on.
    IpEndpoint* held = m_splitRecords.InsertNode(record, now == 0 ? 0 : now + kSplitDnsRecordLifetime);
    // The tag holds the second of expiry. A request recorded at 1000 gets 1120, and a repeat at
    // 1050 moves that to 1170. At clock 0 an existing record keeps its tag.
    if (held && now != 0) held->tag = now + kSplitDnsRecordLifetime;
}

bool Router::SplitDnsIpInfo(const IpAddr_t& client, uint16_t clientPort, uint16_t transactionId, IpAddr_t& clientServer,
                            IpAddr_t& target) {
    if (!SplitDnsModeled(*this)) return false;
    const IpEndpoint key(client, CheckedIdentifier(*this, client, clientPort, transactionId), 0);
    // Both addresses are copied under one hold, so they belong to the same state of the record.
    // True means only that a record exists: either address may still be invalid. On false the
    // outputs are left unchanged.
    return WithRecord(m_splitRecords, key, [&](const SplitDnsIpEndPoint& record) {
        clientServer = record.clientDnsServer;
        target = record.targetDnsServer;
    });
}

bool Router::RemoveSplitDnsInfo(const IpAddr_t& client, uint16_t clientPort, uint16_t transactionId) {
    if (!SplitDnsModeled(*this)) return false;
    const IpEndpoint key(client, CheckedIdentifier(*this, client, clientPort, transactionId), 0);
    VEYRA_TRACE(7, "Deleting split dns info %s, transactionId 0x%x", EndpointText(client, clientPort).c_str(),
                transactionId);
    const bool removed = m_splitRecords.Remove(key);
    // This is no error: HandleDnsResponse tries the removal for every UDP response, including
    // those whose request was never recorded.
    if (!removed) {
        VEYRA_TRACE(7, "Split Dns %s with transactionId 0x%x was not in the list",
                    EndpointText(client, clientPort).c_str(), transactionId);
    }
    return removed;
}

// Chooses the target server for a request already recorded by AddSplitDnsInfo; it never creates a
// record. Each early return leaves the record's target as it was, so a fresh request stays with
// the server the client asked.
void Router::UpdateSplitDnsInfo(const IpAddr_t& client, uint16_t clientPort, const std::string* domain,
                                uint32_t protocol, bool tcpComplete, uint16_t transactionId) {
    const std::string local = EndpointText(client, clientPort);
    if (protocol == util::IP::kProtoTCP && !tcpComplete) {
        VEYRA_TRACE(6, "DNS over TCP is incomplete for local: %s transactionId 0x%x", local.c_str(), transactionId);
        return;
    }
    // SnoopDns passes null when it found no name; such a request is looked up as the root name.
    const std::string name = domain ? *domain : std::string(".");
    if (GetDriverOpMode() == eModeBlock) {
        // The exempt table counts only in block mode, where a listed domain keeps the client's own
        // server even if the split table has a target for it.
        if (DomainInExemptTable(name)) {
            VEYRA_TRACE(6, "Skip splitDns for domain %s transactionId 0x%x in fail close mode", name.c_str(),
                        transactionId);
            return;
        }
        VEYRA_TRACE(6, "Either domain doesn't exist or ip is not valid for transactionId 0x%x", transactionId);
    }
    const IpAddr_t target = LookupSplitDns(name);
    if (!target.IsValid()) {
        VEYRA_TRACE(6, "Target Dstip is invalid for local: %s transactionId 0x%x", local.c_str(), transactionId);
        return;
    }
    // With ZTNA disabled, a target that is a mark address is not used, so the query isn't
    // redirected to it.
    if (m_disableZTNA.load(std::memory_order_relaxed) && m_rules.IsMarkIp(target)) {
        VEYRA_TRACE(7, "Ignoring splitDns for domain %s, as %s is markIpAddr and ZTNA is disabled by user",
                    name.c_str(), AddressText(target).c_str());
        return;
    }
    VEYRA_TRACE(6, "UpdateSplitDnsInfo of local: %s, targetDstIp: %s, domain: %s, transactionId: 0x%x", local.c_str(),
                AddressText(target).c_str(), name.c_str(), transactionId);
    const IpEndpoint key = RecordKey(*this, client, clientPort, transactionId);
    const bool found = WithRecord(m_splitRecords, key, [&](SplitDnsIpEndPoint& record) {
        // A TCP record may already have a target that UpdateTCPDnsData took from the
        // truncated-answer queue. A difference is only traced; the target just looked up replaces
        // the stored one.
        if (protocol == util::IP::kProtoTCP && record.targetDnsServer.IsValid() &&
            !SameAddress(record.targetDnsServer, target)) {
            VEYRA_TRACE(4, "Stored TargetDstip %s is different then %s", AddressText(record.targetDnsServer).c_str(),
                        AddressText(target).c_str());
        }
        record.targetDnsServer = target;
    });
    if (!found) {
        VEYRA_TRACE(6, "Ignoring UpdateSplitDnsInfo from %s transactionId 0x%x", local.c_str(), transactionId);
    }
}

// Redirection.

IpAddr_t Router::NatDnsReq(const IpAddr_t& client, uint16_t clientPort, uint16_t transactionId) {
    IpAddr_t clientServer;
    IpAddr_t target;
    // The result is invalid both when there is no record and when the record has no target yet, so
    // callers need only one test.
    if (!SplitDnsIpInfo(client, clientPort, transactionId, clientServer, target)) {
        VEYRA_TRACE(6, "Dns Nat ip not available for %s transactionId 0x%x", EndpointText(client, clientPort).c_str(),
                    transactionId);
        return {};
    }
    return target;
}

IpAddr_t Router::DeNatDnsResponse(const IpAddr_t& client, uint16_t clientPort, uint16_t transactionId,
                                  const IpAddr_t& server) {
    IpAddr_t clientServer;
    IpAddr_t target;
    if (!SplitDnsIpInfo(client, clientPort, transactionId, clientServer, target)) {
        VEYRA_TRACE(6, "Dns Denat ip not available for %s transactionId 0x%x", EndpointText(client, clientPort).c_str(),
                    transactionId);
        return {};
    }
    if (!server.IsValid()) {
        VEYRA_TRACE(6, "Ignore dns denat ip as original dnsServerIp is not Valid");
        return {};
    }
    if (clientServer.IsValid() && target.IsValid() && !SameAddress(clientServer, server)) {
        VEYRA_TRACE(6, "DeNat packet remoteIp from %s to %s for transactionId 0x%x\n", AddressText(target).c_str(),
                    AddressText(clientServer).c_str(), transactionId);
        return clientServer;
    }
    return {};
}

void Router::UpdateUDPDnsData(const IpAddr_t& client, uint16_t clientPort, const IpAddr_t& server,
                              uint16_t /*serverPort*/, IpAddr_t& redirect, AutoBuffer& packet, uint16_t transactionId) {
    if (!SplitDnsModeled(*this)) return;
    const std::string local = EndpointText(client, clientPort);
    const IpEndpoint key = RecordKey(*this, client, clientPort, transactionId);
    const bool found = WithRecord(m_splitRecords, key, [&](SplitDnsIpEndPoint& record) {
        // An empty packet is traced but the record is still updated and `redirect` still set,
        // which matters for flows that arrive without packet data.
        if (packet.Empty()) {
            VEYRA_TRACE(3, "Ignoring UpdateUDPDnsData as data is empty from %s transactionId 0x%x", local.c_str(),
                        transactionId);
        }
        // DeNatDnsResponse later needs this address to make the answer appear to come from the
        // server the client asked.
        record.clientDnsServer = server;
        redirect = record.targetDnsServer;
    });
    if (!found) {
        VEYRA_TRACE(6, "Ignoring UpdateUDPDnsData from %s transactionId 0x%x", local.c_str(), transactionId);
        return;
    }
    // An address of the other IP version wouldn't fit the packet's header, so the packet is left
    // alone then; `redirect` still carries the target to the caller.
    if (redirect.IsValid() && !SameAddress(redirect, server) && redirect.version == server.version) {
        RewriteDestination(packet, redirect);
        VEYRA_TRACE(6, "Changed packet dstIp from %s to %s with transactionId 0x%x\n", AddressText(server).c_str(),
                    AddressText(redirect).c_str(), transactionId);
    }
}

void Router::UpdateTCPDnsData(const IpAddr_t& client, uint16_t clientPort, const IpAddr_t& server,
                              uint16_t /*serverPort*/, IpAddr_t& redirect, AutoBuffer& packet) {
    if (!SplitDnsModeled(*this)) return;
    if (client.version == 6) {
        VEYRA_TRACE(6, "SplitDns is not supported for v6 local: %s", EndpointText(client, clientPort).c_str());
        return;
    }
    IpAddr_t clientServer;
    IpAddr_t target;
    // TCP records are kept under transaction id 0, because a connection opens before any DNS
    // message has been seen. A missing record is created and read again; that can still fail, for
    // example when the store is full.
    if (!SplitDnsIpInfo(client, clientPort, 0, clientServer, target)) {
        AddSplitDnsInfo(client, clientPort, 0);
        if (!SplitDnsIpInfo(client, clientPort, 0, clientServer, target)) {
            VEYRA_TRACE(3, "DNS Info should exist from %s to %s", EndpointText(client, clientPort).c_str(),
                        AddressText(server).c_str());
            return;
        }
    }
    // Later packets take the target stored in the record, so the connection keeps going to the
    // server chosen at its start.
    redirect = target;
    if (IsSynPacket(packet)) {
        VEYRA_TRACE(6, "DNS TCP first packet from %s to %s", EndpointText(client, clientPort).c_str(),
                    AddressText(server).c_str());
        // A repeated SYN keeps the target already stored. Taking from the queue again would use up
        // an entry meant for another connection, or find none.
        if (redirect.IsValid()) {
            VEYRA_TRACE(6, "DNS TCP packets coming more than once from %s to %s",
                        EndpointText(client, clientPort).c_str(), AddressText(server).c_str());
        } else {
            // A client usually retries over TCP after a truncated UDP answer. The name isn't known
            // at the SYN, so the server that gave the truncated answer is taken from the queue,
            // matched by client address alone because the retry has a new source port.
            redirect = DequeueTruncatedBitQ(client);
        }
        WithRecord(m_splitRecords, RecordKey(*this, client, clientPort, 0), [&](SplitDnsIpEndPoint& record) {
            record.clientDnsServer = server;
            record.targetDnsServer = redirect;
        });
    }
    if (redirect.IsValid() && !SameAddress(redirect, server)) {
        RewriteDestination(packet, redirect);
        VEYRA_TRACE(6, "Changed packet dstIp from %s to %s\n", AddressText(server).c_str(),
                    AddressText(redirect).c_str());
    }
}

void Router::EnqueueTruncatedQ(const IpAddr_t& client, uint16_t clientPort, uint16_t transactionId) {
    // The target is read from the request's record, so this must run before RemoveSplitDnsInfo.
    const IpAddr_t target = NatDnsReq(client, clientPort, transactionId);
    if (!target.IsValid()) {
        VEYRA_TRACE(3, "targetIp is not valid for %s", EndpointText(client, clientPort).c_str());
        return;
    }
    VEYRA_TRACE(3, "Enqueue truncated bit UDP DNS response from %s", EndpointText(client, clientPort).c_str());
    const uint32_t now = Clock().Now();
    std::lock_guard<std::mutex> hold(m_truncatedLock);
    // At 256 entries the oldest makes room, since it is the closest to expiring.
    if (m_truncated.size() >= kMaxTruncatedEntries) m_truncated.pop_front();
    m_truncated.push_back(TruncatedEntry{IpKey::From(client), target, now + kTruncatedLifetime});
}

IpAddr_t Router::DequeueTruncatedBitQ(const IpAddr_t& client) {
    const IpKey key = IpKey::From(client);
    const uint32_t now = Clock().Now();
    std::lock_guard<std::mutex> hold(m_truncatedLock);
    for (auto it = m_truncated.begin(); it != m_truncated.end();) {
        // An entry queued at second 100 has expiry 103: it is still handed out at 103 and dropped
        // at 104. Expired entries of other clients met on the way are dropped too.
        if (it->expiry < now) {
            VEYRA_TRACE(7, "Ignoring expired truncatedBit Target Ip %s", AddressText(it->target).c_str());
            it = m_truncated.erase(it);
            continue;
        }
        if (it->client == key) {
            // The target is copied first because erase destroys the entry. Each entry is handed
            // out once, so two truncated answers can serve two TCP retries.
            const IpAddr_t target = it->target;
            m_truncated.erase(it);
            return target;
        }
        ++it;
    }
    return {};
}

std::size_t Router::TruncatedQueueSize() const {
    // Expired entries count until a dequeue passes over them or the bound pushes them out.
    std::lock_guard<std::mutex> hold(m_truncatedLock);
    return m_truncated.size();
}

// DNS entry points.

bool Router::SnoopDns(DnsDelegate& delegate, AutoBuffer& buffer, IpAddr_t& server, bool payloadOnly, uint32_t protocol,
                      const IpAddr_t& client, uint16_t clientPort, uint16_t& transactionId) {
    std::string domain;
    bool tcpComplete = false;
    bool serviceDomain = false;
    // The snooper must run first: it fills in the domain, the transaction id and the flags that
    // the split-DNS steps below depend on. Its result alone is returned.
    const bool watched = m_snooper.SnoopDns(delegate, buffer, server, payloadOnly, protocol, client, clientPort, domain,
                                            tcpComplete, transactionId, serviceDomain);
    if (serviceDomain) {
        VEYRA_TRACE(7, "Skip split dns for %s as its a service domain", domain.c_str());
        return watched;
    }
    // The record has to exist before UpdateSplitDnsInfo, which only fills in the target of an
    // existing one.
    AddSplitDnsInfo(client, clientPort, transactionId);
    if (!server.IsValid()) server = util::IP::GetDestinationIp(buffer);
    UpdateSplitDnsInfo(client, clientPort, domain.empty() ? nullptr : &domain, protocol, tcpComplete, transactionId);
    return watched;
}

bool Router::HandleDnsResponse(DnsDelegate& delegate, AutoBuffer& buffer, IpAddr_t& server, bool payloadOnly,
                               uint32_t protocol, uint64_t tag, const IpAddr_t& client, uint16_t clientPort,
                               bool& tcpComplete) {
    bool truncated = false;
    uint16_t transactionId = 0;
    if (!server.IsValid() && protocol == util::IP::kProtoUDP) {
        // A whole packet from a split-DNS server: it is made to come from the server the client
        // asked before anything else looks at it.
        uint32_t offset = 0;
        // On success `offset` is at the DNS message, whose first 16 bits are the transaction id
        // needed to find the request's record.
        if (dns::ParseToDnsRecord(buffer, offset, dns::eWholeIpPacket, protocol)) {
            const IpAddr_t source = util::IP::GetSourceIp(buffer);
            const IpAddr_t original = DeNatDnsResponse(client, clientPort, buffer.Get16bitField(offset, true), source);
            if (original.IsValid() && original.version == source.version) RewriteSource(buffer, original);
        }
    }
    const bool taken = m_snooper.WatchForDnsResponse(delegate, buffer, server, payloadOnly, protocol, tag, client,
                                                     clientPort, tcpComplete, truncated, transactionId);
    // The queue entry must be made before the removal below, because its target comes from the
    // record being removed.
    if (truncated) EnqueueTruncatedQ(client, clientPort, transactionId);
    // A UDP request is finished with its response. A TCP record stays, since later packets of the
    // connection still need its target; it goes in a sweep after its lifetime.
    if (protocol == util::IP::kProtoUDP) RemoveSplitDnsInfo(client, clientPort, transactionId);
    return taken;
}

}  // namespace veyra::config
