#pragma once
// A split-DNS domain table: domain suffixes with their target servers. A look-up answers with the
// target of the longest table entry that is a suffix of the domain on a label boundary, letters
// compared without case; an entry for "" or "." answers for every domain.

#include <string>
#include <unordered_map>

#include "util/ip_us/IpAddr.h"

namespace veyra::config {

class DomainTable {
public:
    // "." + the domain reversed + "." (no extra leading dot when the domain ends with one), in
    // lower case: example.com and example.com. both give ".moc.elpmaxe.".
    static std::string MakeKey(const std::string& domain);

    // Keeps the target already stored for the key; false when it did.
    bool Insert(const std::string& domain, const util::IP::IpAddr_t& target);
    // The target, or an invalid (empty) address.
    util::IP::IpAddr_t Lookup(const std::string& domain) const;
    // Whether some domain of the table has this target.
    bool HasTarget(const util::IP::IpAddr_t& target) const;
    void Clear() { m_entries.clear(); }
    bool Empty() const { return m_entries.empty(); }
    std::size_t Size() const { return m_entries.size(); }

private:
    std::unordered_map<std::string, util::IP::IpAddr_t> m_entries;
};

}  // namespace veyra::config
