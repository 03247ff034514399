#pragma once
// A rule trie plus the list of every inserted entry in insertion order.

#include <cstdint>
#include <tuple>
#include <vector>

#include "config/routing/Trie.h"
#include "util/ip_us/IpAddr.h"

namespace veyra::config {

class IpEndpointVec {
public:
    struct Entry {
        util::IP::IpAddr_t address;
        uint16_t port = 0;
        uint16_t prefixLength = 0;
    };

    void Insert(const util::IP::IpAddr_t& address, uint16_t port, uint16_t prefixLength);
    void Clear();
    bool Contains(const util::IP::IpAddr_t& address, uint16_t port) const;
    std::vector<Entry> Entries() const;

private:
    IpEndpointTrie m_trie;
    mutable RwLock m_listLock;
    std::vector<Entry> m_entries;
};

}  // namespace veyra::config
