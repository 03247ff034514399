/*
 * Keeps each inserted rule twice: in a trie that answers Contains and in a list that Entries
 * copies out. The list has its own lock, so Insert and Clear change the trie first and the list
 * after it, not both as one step.
 */
#include "config/routing/IpEndpointVec.h"

#include "logging/TraceLog.h"

namespace veyra::config {

void IpEndpointVec::Insert(const util::IP::IpAddr_t& address, uint16_t port, uint16_t prefixLength) {
    VEYRA_TRACE(7, "Adding ipEndpoint %s/%u", util::IP::IpAddrToString(address).c_str(),
                static_cast<unsigned>(prefixLength));
    m_trie.Insert(new IpEndpoint(address, port, prefixLength), 0);
    ExclusiveHold hold(m_listLock);
    m_entries.push_back(Entry{address, port, prefixLength});
}

void IpEndpointVec::Clear() {
    m_trie.Clear();
    ExclusiveHold hold(m_listLock);
    m_entries.clear();
}

bool IpEndpointVec::Contains(const util::IP::IpAddr_t& address, uint16_t port) const {
    const IpKey key = IpKey::From(address);
    // An address that gives a key of version 0 has nothing to look up, so it matches no rule.
    if (key.version == 0) return false;
    return m_trie.Contains(IpEndpoint(key, port, key.FullLength()));
}

std::vector<IpEndpointVec::Entry> IpEndpointVec::Entries() const {
    SharedHold hold(m_listLock);
    return m_entries;
}

}  // namespace veyra::config
