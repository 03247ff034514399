// The snooped domain/address cache, the service hosts' addresses and endpoints through a tunnel.

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "kcomm/InterceptorCommNxt.h"
#include "logging/TraceLog.h"
#include "util/error_us/ApplicationCategory.h"
#include "veyra_us/interceptor-comm/InterceptorCommImpl.h"
#include "veyra_us/interceptor-comm/RoutingLogQueue.h"

namespace veyra {

using boost::system::error_code;
using logging::eLogError;
using logging::eLogInfo;
using logging::eLogWarning;

namespace {

// Remembers which addresses were seen for which domain, in two maps: domain to addresses under
// m_domainLock and address to domains under m_addressLock. Each map has a use list with the newest
// entry in front, from whose back entries are dropped when the map is full, and entries past their
// lifetime count as absent. Reports are parsed, stored in both maps one lock after the other, then
// queued for the routing log. Look-ups by domain can fall back to a resolver, while endpoints for
// a tunnel skip the cache and ask the resolver directly.
error_code ResolveWithAsio(const std::string& host, bool ipv4Only, std::vector<util::IP::IpAddr_t>& addresses) {
    try {
        boost::asio::io_context context;
        boost::asio::ip::tcp::resolver resolver(context);
        error_code error;
        const auto results = ipv4Only ? resolver.resolve(boost::asio::ip::tcp::v4(), host, "", error)
                                      : resolver.resolve(host, "", error);
        if (error) return error;
        for (const auto& entry : results) addresses.emplace_back(entry.endpoint().address());
        return {};
    } catch (const boost::system::system_error& failure) {
        // Without a descriptor for the reactor the look-up fails; nothing else does.
        return failure.code();
    }
}

}  // namespace

// The payload is the domain, a zero byte, a count byte, then the entries: a type byte of 6 or 4
// followed by 16 or 4 address bytes. For a three-letter domain with one IPv4 address the zero is
// at 3, the count at 4 and the entry at 5 to 9, 10 bytes in all.
void InterceptorCommImpl::AddSnoopedAddresses(const util::AutoBuffer* payload) {
    if (payload == nullptr || payload->Empty()) {
        VEYRA_TRACE(eLogWarning, "autobuffer is empty");
        return;
    }
    const uint32_t size = payload->Size();
    const auto* bytes = payload->Data();
    // The scan stops at the buffer's end when no zero byte is found; then there is no room for a
    // count, no address is read and nothing is stored.
    uint32_t n = 0;
    while (n < size && bytes[n] != 0) ++n;
    const std::string domain(reinterpret_cast<const char*>(bytes), n);
    std::vector<util::IP::IpAddr_t> addresses;
    // Computed in 64 bits so the sum cannot wrap; it makes sure that the count byte lies inside
    // the buffer.
    if (static_cast<uint64_t>(n) + 1 < size) {
        const uint32_t count = bytes[n + 1];
        uint64_t offset = static_cast<uint64_t>(n) + 2;
        // The count is only an upper limit. The buffer's end also stops the loop, so a count
        // larger than the data does no harm.
        for (uint32_t i = 0; i < count && offset < size; ++i) {
            const uint8_t type = bytes[offset];
            if (type == 6) {
                // An entry needs 17 bytes, the type and 16 address bytes. One that is cut short
                // ends the parsing, and the addresses read before it are kept.
                if (offset + 17 > size) break;
                boost::asio::ip::address_v6::bytes_type raw;
                std::copy(bytes + offset + 1, bytes + offset + 17, raw.begin());
                addresses.emplace_back(boost::asio::ip::address(boost::asio::ip::address_v6(raw)));
                offset += 17;
            } else if (type == 4) {
                if (offset + 5 > size) break;
                boost::asio::ip::address_v4::bytes_type raw;
                std::copy(bytes + offset + 1, bytes + offset + 5, raw.begin());
                addresses.emplace_back(boost::asio::ip::address(boost::asio::ip::address_v4(raw)));
                offset += 5;
            } else {
                // The length of an unknown type is not known, so the next entry cannot be found
                // and parsing stops here.
                VEYRA_TRACE(eLogWarning, "Invalid IP type:%u", static_cast<unsigned>(type));
                break;
            }
        }
    }
    // A report without a usable address leaves the cache and the routing log untouched.
    if (!addresses.empty()) AddSnoopedAddresses(domain, addresses);
}

// Both maps are updated with the same time, but under separate locks that are not held together. A
// reader can therefore briefly find the new addresses of a domain before the reverse map knows of
// them.
void InterceptorCommImpl::AddSnoopedAddresses(const std::string& domain,
                                              const std::vector<util::IP::IpAddr_t>& addresses) {
    const auto now = Now();
    {
        std::lock_guard lock(m_domainLock);
        auto it = m_domainMap.find(domain);
        // An entry whose age equals the lifetime is already expired. Its map entry and its node in
        // the use list go together, and the domain is then treated as new, log lines included.
        if (it != m_domainMap.end() && now - it->second.stored >= m_deps.snoopedEntryLifetime) {
            m_domainUse.erase(it->second.use);
            m_domainMap.erase(it);
            it = m_domainMap.end();
        }
        if (it == m_domainMap.end()) {
            // Only a domain that is new to the cache is logged; a refresh of a known one stays
            // silent.
            for (const auto& address : addresses) {
                const std::string text = util::IP::IpAddrToString(address);
                VEYRA_TRACE(eLogInfo, "Snooped address %s for domain %s", text.c_str(), domain.c_str());
                if (m_deps.logSnoopedPair) m_deps.logSnoopedPair(domain, text);
            }
            // Full: the least recently used domain goes first.
            while (!m_domainUse.empty() && m_domainMap.size() >= m_deps.maxSnoopedDomains) {
                // The map entry goes first because its key is read from the list node that the
                // next line destroys.
                m_domainMap.erase(m_domainUse.back());
                m_domainUse.pop_back();
            }
            // The node is made before the entry, so that the entry can store the iterator to it.
            m_domainUse.push_front(domain);
            m_domainMap[domain] = DomainEntry{addresses, now, m_domainUse.begin()};
        } else {
            // The new report replaces the old addresses; the two sets are not merged.
            it->second.addresses = addresses;
            it->second.stored = now;
            // Moving the node by splice keeps the iterator stored in the entry valid.
            m_domainUse.splice(m_domainUse.begin(), m_domainUse, it->second.use);
        }
    }
    {
        std::unique_lock lock(m_addressLock);
        // One number limits two things: the addresses in the map and the address-domain pairs over
        // all of them. With 1000 domains allowed, both limits are 4000.
        const std::size_t maxAddresses = m_deps.maxSnoopedDomains * 4;
        // At least 1, so that the domain just reported is not dropped again at once.
        const std::size_t maxPerAddress = std::max<std::size_t>(m_deps.maxDomainsPerAddress, 1);
        // Keeps m_addressDomainCount equal to the sum of all domain sets, and removes the use-list
        // node together with the map entry. The entry itself must go last, as the lines before it
        // read from it.
        const auto dropAddress = [this](std::map<std::string, AddressEntry>::iterator entry) {
            m_addressDomainCount -= entry->second.domains.size();
            m_addressUse.erase(entry->second.use);
            m_addressMap.erase(entry);
        };
        for (const auto& address : addresses) {
            const std::string key = util::IP::IpAddrToString(address);
            auto it = m_addressMap.find(key);
            if (it != m_addressMap.end() && now - it->second.stored >= m_deps.snoopedEntryLifetime) {
                dropAddress(it);
                it = m_addressMap.end();
            }
            if (it == m_addressMap.end()) {
                while (!m_addressUse.empty() && m_addressMap.size() >= maxAddresses)
                    dropAddress(m_addressMap.find(m_addressUse.back()));
                m_addressUse.push_front(key);
                it = m_addressMap.emplace(key, AddressEntry{{}, now, m_addressUse.begin()}).first;
            } else {
                // This refreshes the address as a whole. Its domains keep their own report times,
                // which is why they are checked for age separately below.
                it->second.stored = now;
                m_addressUse.splice(m_addressUse.begin(), m_addressUse, it->second.use);
            }
            auto& domains = it->second.domains;
            // The counter is lowered inside the predicate, once for each domain removed, so that
            // the sum stays right.
            std::erase_if(domains, [&](const auto& entry) {
                const bool expired = now - entry.second.reported >= m_deps.snoopedEntryLifetime;
                if (expired) --m_addressDomainCount;
                return expired;
            });
            auto [reported, added] = domains.try_emplace(domain);
            // The running number gives a strict order even when two reports carry the same time. A
            // domain already known is renewed here and skips the limits below, since nothing grew.
            reported->second = {now, ++m_addressReports};
            if (!added) continue;
            // The new pair may push the total over its limit; the last loop then drops whole
            // addresses from the back of the use list. It stops when one is left, and the current
            // address is at the front, so the entry in use here survives.
            ++m_addressDomainCount;
            // Full: the domain reported longest ago goes first.
            if (domains.size() > maxPerAddress) {
                // A linear search for the lowest number. With a limit of 2, numbers 5 and 9
                // present and 12 just added, the domain with 5 goes; the new one has the highest
                // number and is not chosen.
                auto oldest = domains.begin();
                for (auto d = domains.begin(); d != domains.end(); ++d)
                    if (d->second.order < oldest->second.order) oldest = d;
                domains.erase(oldest);
                --m_addressDomainCount;
            }
            // All addresses together: the least recently reported addresses go first.
            while (m_addressDomainCount > maxAddresses && m_addressUse.size() > 1)
                dropAddress(m_addressMap.find(m_addressUse.back()));
        }
    }
    // Done after both locks are released, so building and queueing the record does not hold up
    // readers. Refreshes are queued as well as new domains.
    std::vector<std::string> texts;
    for (const auto& address : addresses) texts.push_back(util::IP::IpAddrToString(address));
    QueueRoutingLogItem(RoutingLogItem::eDomainResolved, SerializeDomainRecord(domain, texts));
}

// On a cache hit the output is replaced. On a miss without resolve, or when the resolver fails, it
// keeps what the caller passed in. Resolved addresses are not stored here; ResolveServiceDomains
// does that itself.
void InterceptorCommImpl::GetAddrsForDomain(const std::string& domain, std::vector<util::IP::IpAddr_t>& addresses,
                                            bool resolve, bool ipv4Only) {
    std::vector<util::IP::IpAddr_t> cached;
    {
        // An exclusive lock even for a look-up, because a hit moves the domain to the front of the
        // use list and an expired entry is erased.
        std::lock_guard lock(m_domainLock);
        const auto it = m_domainMap.find(domain);
        if (it != m_domainMap.end()) {
            if (Now() - it->second.stored >= m_deps.snoopedEntryLifetime) {
                m_domainUse.erase(it->second.use);
                m_domainMap.erase(it);
            } else {
                cached = it->second.addresses;
                m_domainUse.splice(m_domainUse.begin(), m_domainUse, it->second.use);
            }
        }
    }
    // Filters the copy, so the cache keeps its IPv6 addresses. A domain with IPv6 addresses only
    // becomes a miss here and goes on to the resolver if that is allowed.
    if (ipv4Only) {
        std::erase_if(cached, [](const util::IP::IpAddr_t& a) { return a.version != 4; });
    }
    if (!cached.empty()) {
        VEYRA_TRACE(eLogInfo, "Got addr for domain %s from cache", domain.c_str());
        addresses = std::move(cached);
        return;
    }
    if (!resolve) return;
    ResolveServiceHost(domain, addresses, ipv4Only);
}

// Uses the resolver supplied in m_deps when there is one, otherwise the system's through Asio.
// Results are collected in a local list first, so a failure leaves the caller's addresses as they
// were.
void InterceptorCommImpl::ResolveServiceHost(const std::string& host, std::vector<util::IP::IpAddr_t>& addresses,
                                             bool ipv4Only) {
    std::vector<util::IP::IpAddr_t> resolved;
    const auto error =
        m_deps.resolve ? m_deps.resolve(host, ipv4Only, resolved) : ResolveWithAsio(host, ipv4Only, resolved);
    if (error) {
        VEYRA_TRACE(eLogError, "ResolveHostOrIp failed with (%d)%s", error.value(), error.message().c_str());
        return;
    }
    VEYRA_TRACE(eLogInfo, "Got addr for domain %s from ResolveHostOrIp", host.c_str());
    addresses = std::move(resolved);
}

// Takes the lock shared, so it changes nothing: expired entries are passed over and left for
// AddSnoopedAddresses to remove, and the use order stays. An unknown or expired address leaves the
// caller's set as it was; a known one replaces its content.
void InterceptorCommImpl::GetSnoopedDomainsForAddress(const util::IP::IpAddr_t& address,
                                                      std::set<std::string>& domains) {
    const auto now = Now();
    std::shared_lock lock(m_addressLock);
    const auto it = m_addressMap.find(util::IP::IpAddrToString(address));
    if (it == m_addressMap.end() || now - it->second.stored >= m_deps.snoopedEntryLifetime) return;
    domains.clear();
    // The address can be fresh through one domain while another domain's report is too old, so
    // each is checked by its own time.
    for (const auto& [domain, reported] : it->second.domains)
        if (now - reported.reported < m_deps.snoopedEntryLifetime) domains.insert(domain);
}

// Puts the configured service hosts into both maps, so that GetSnoopedDomainsForAddress can name
// them by address. The pod host is looked up for IPv4 only, the client id host for both families,
// and an empty host name is skipped.
void InterceptorCommImpl::ResolveServiceDomains() {
    for (const auto& [host, ipv4Only] : {std::pair{m_deps.podHost, true}, std::pair{m_deps.clientIdHost, false}}) {
        if (host.empty()) continue;
        std::vector<util::IP::IpAddr_t> addresses;
        GetAddrsForDomain(host, addresses, true, ipv4Only);
        AddSnoopedAddresses(host, addresses);
    }
}

// Takes the first IPv4 address and returns the port unchanged; the tunnel id serves only the log
// line. On failure neither output is written.
error_code InterceptorCommImpl::GetEndpointThroughTunnelHelper(uint32_t tunnelId, const std::string& host,
                                                               uint16_t port, util::IP::IpAddr_t& address,
                                                               uint16_t& outPort) {
    // A request of the agent's own: where its host is, the system's resolver says.
    std::vector<util::IP::IpAddr_t> addresses;
    ResolveServiceHost(host, addresses, true);
    // A failed look-up and an answer without addresses both end here, as a failure leaves the list
    // empty.
    if (addresses.empty()) {
        VEYRA_TRACE(eLogWarning, "Couldn't resolve %s:%d on tunnel %d", host.c_str(), static_cast<int>(port),
                    static_cast<int>(tunnelId));
        return util::MakeErrorCode(util::eNotFound);
    }
    address = addresses.front();
    outPort = port;
    return {};
}

// Fills in the endpoint a caller should connect to in order to reach the host through the tunnel.
// The in-process channel gets the helper as a callback; with any other channel the helper runs
// here and the result may then be mapped to a service stream.
error_code InterceptorCommImpl::GetEndpointThroughTunnel(uint32_t tunnelId, const std::string& host, uint16_t port,
                                                         util::IP::IpAddr_t& address, uint16_t& outPort) {
    // The in-process channel end: the caller connects straight to the resolved address through a
    // socket bound to the tunnel interface; no service stream is made for it.
    if (auto* nxt = dynamic_cast<app::InterceptorCommNxt*>(m_deps.channel.get())) {
        return nxt->GetEndpointThroughTunnel(
            tunnelId, host, port, address, outPort,
            [this](uint32_t tunnel, const std::string& name, uint16_t p, util::IP::IpAddr_t& a, uint16_t& out) {
                return GetEndpointThroughTunnelHelper(tunnel, name, p, a, out);
            });
    }
    if (auto error = GetEndpointThroughTunnelHelper(tunnelId, host, port, address, outPort)) return error;
    auto cdq = m_deps.peers ? m_deps.peers->GetCDQComponent() : nullptr;
    util::IP::IpAddr_t mapped;
    uint16_t mappedPort = 0;
    // The mapped endpoint goes into locals, so without a component, or when no stream is made, the
    // resolved address and port are returned unchanged and the call still succeeds.
    if (cdq && cdq->NewServiceStreamCtrl(address, outPort, tunnelId, mapped, mappedPort)) {
        VEYRA_TRACE(eLogInfo, "Mapped endpoint %s:%d on tunnel %d to %s:%d", util::IP::IpAddrToString(address).c_str(),
                    static_cast<int>(outPort), static_cast<int>(tunnelId), util::IP::IpAddrToString(mapped).c_str(),
                    static_cast<int>(mappedPort));
        // Overwritten only after the log line above, which shows both the original and the mapped
        // endpoint.
        address = mapped;
        outPort = mappedPort;
    }
    return {};
}

}  // namespace veyra
