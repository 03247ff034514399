#pragma once
// The routing-policy document: the lists of one source, and the merge of all sources.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace veyra {

// One element of "bypassExecutables".
struct ExecutableBypass {
    std::string executablePath;
    std::optional<std::string> codeSigner;
    std::optional<std::string> sha256;
    bool operator==(const ExecutableBypass&) const = default;
};

// One element of "splitDNS": the domain ("_default_" for the default resolver) and its resolver.
struct SplitDnsEntry {
    std::string host;
    std::string ip;
    bool operator==(const SplitDnsEntry&) const = default;
};

using StringList = std::vector<std::string>;

// Every list is optional: absent (or null in the document) is not the same as present and empty.
// The members are declared in the order of the document's keys.
struct MergedBypassLists {
    std::optional<StringList> bypassIpAddresses;
    std::optional<StringList> bypassDomains;
    std::optional<std::vector<ExecutableBypass>> bypassExecutables;
    std::optional<StringList> interceptIpAddresses;
    std::optional<StringList> interceptDomains;
    std::optional<std::vector<SplitDnsEntry>> splitDNS;
    std::optional<StringList> tunnelIpAddresses;
    std::optional<StringList> tunnelDomains;
    std::optional<StringList> neverResolveDomains;
    std::optional<StringList> markIpAddresses;
    std::optional<std::vector<uint16_t>> bypassPorts;
    std::optional<std::string> unparsedProperties;
    bool operator==(const MergedBypassLists&) const = default;
};

// Parses one source text strictly: any syntax error or any value of another kind than the document
// allows fails the whole text with EINVAL (generic category) and leaves `lists` with all members
// absent. An empty text is not parsed: every list stays absent and the result is success.
[[nodiscard]] boost::system::error_code ParseBypassListsJson(const std::string& text, MergedBypassLists& lists);

// The policy sources and their texts.
enum BypassListSource : int {
    eTolkBypassList = 1,        // the lookup service's routing policy, or its cache
    eStaticBypassList = 2,      // the static list handed to Startup
    eAdditionalBypassList = 3,  // the lists of the setting "additionalBypassUrl"
};

// The name log lines give a source.
const char* BypassListSourceName(int source) noexcept;

// The source texts under their own lock; merges them into one record before every application.
class BypassListTexts {
public:
    void SetBypassListText(int source, std::string text);
    // Empty when the source has no text.
    [[nodiscard]] std::string GetBypassListText(int source) const;

    // Parses every source and appends each present list of a source that parsed to the merged list of
    // the same key (the merged member becomes present even when the appended list is empty). Only the
    // lookup service's source gives the unparsed properties. A failing source is dropped as a whole.
    void GetMergedBypassListsFromJson(MergedBypassLists& merged, std::string& unparsedProperties) const;

private:
    mutable std::shared_mutex m_listTextsMutex;
    std::map<int, std::string> m_listTexts;
};

}  // namespace veyra
