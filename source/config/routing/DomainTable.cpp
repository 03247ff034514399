#include "config/routing/DomainTable.h"

#include <algorithm>

#include "text/AsciiText.h"

namespace veyra::config {

std::string DomainTable::MakeKey(const std::string& domain) {
    std::string reversed(domain.rbegin(), domain.rend());
    for (char& c : reversed) c = ascii::Lower(c);
    std::string key;
    key.reserve(reversed.size() + 2);
    if (reversed.empty() || reversed.front() != '.') key.push_back('.');
    key += reversed;
    if (key.back() != '.') key.push_back('.');
    return key;
}

bool DomainTable::Insert(const std::string& domain, const util::IP::IpAddr_t& target) {
    return m_entries.emplace(MakeKey(domain), target).second;
}

util::IP::IpAddr_t DomainTable::Lookup(const std::string& domain) const {
    if (m_entries.empty()) return {};
    const std::string key = MakeKey(domain);
    // Every prefix of the key that ends with a dot is a suffix of the domain on a label boundary;
    // the longest one in the table wins.
    for (std::size_t end = key.size(); end > 0; --end) {
        if (key[end - 1] != '.') continue;
        const auto found = m_entries.find(key.substr(0, end));
        if (found != m_entries.end()) return found->second;
    }
    return {};
}

bool DomainTable::HasTarget(const util::IP::IpAddr_t& target) const {
    if (!target.IsValid()) return false;
    return std::any_of(m_entries.begin(), m_entries.end(), [&](const auto& entry) {
        return entry.second.version == target.version && entry.second == target;
    });
}

}  // namespace veyra::config
