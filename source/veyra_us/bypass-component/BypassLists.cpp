/*
 * Turns policy documents into one merged set of lists. The text of each source is kept under its
 * number behind a reader/writer lock, and a merge parses the texts afresh with small readers, one
 * per value shape, then appends the results key by key. A reader returns false at the first value
 * of the wrong shape; that false travels up to ParseBypassListsJson, which turns it into EINVAL
 * and discards the half-filled record. Since parsing waits for the merge, a malformed text is
 * accepted when it is set and shows up only when the lists are merged.
 */
#include "veyra_us/bypass-component/BypassLists.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <mutex>
#include <stdexcept>

#include "logging/DiagnosticLogUS.h"
#include "logging/TraceLog.h"

namespace veyra {

namespace {

namespace json = boost::json;

// Syntax errors and wrong value kinds share this one code, so the parser's own error detail does
// not reach the caller.
boost::system::error_code Invalid() { return {EINVAL, boost::system::generic_category()}; }

// On failure `out` may already hold the elements before the bad one, so callers pass a scratch
// list and drop it when this returns false.
bool ReadStringList(const json::value& value, StringList& out) {
    const json::array* array = value.if_array();
    if (array == nullptr) return false;
    out.reserve(array->size());
    for (const json::value& element : *array) {
        const json::string* text = element.if_string();
        if (text == nullptr) return false;
        // Copying by length keeps a NUL character inside a JSON string from cutting the entry
        // short.
        out.emplace_back(text->data(), text->size());
    }
    return true;
}

// A required text member of an element object: absent leaves it empty; anything but a string fails.
bool ReadText(const json::object& object, const char* key, std::string& out) {
    const json::value* value = object.if_contains(key);
    if (value == nullptr) return true;
    const json::string* text = value->if_string();
    if (text == nullptr) return false;
    out.assign(text->data(), text->size());
    return true;
}

// An optional text member: absent or null counts as absent.
bool ReadOptionalText(const json::object& object, const char* key, std::optional<std::string>& out) {
    const json::value* value = object.if_contains(key);
    if (value == nullptr || value->is_null()) return true;
    const json::string* text = value->if_string();
    if (text == nullptr) return false;
    out.emplace(text->data(), text->size());
    return true;
}

// An element without "executablePath" is kept with an empty path, while a null path fails because
// null is not a string. For "codeSigner" and "sha256" null is allowed and leaves the member unset.
bool ReadExecutables(const json::value& value, std::vector<ExecutableBypass>& out) {
    const json::array* array = value.if_array();
    if (array == nullptr) return false;
    for (const json::value& element : *array) {
        const json::object* object = element.if_object();
        if (object == nullptr) return false;
        ExecutableBypass entry;
        if (!ReadText(*object, "executablePath", entry.executablePath) ||
            !ReadOptionalText(*object, "codeSigner", entry.codeSigner) ||
            !ReadOptionalText(*object, "sha256", entry.sha256)) {
            return false;
        }
        out.push_back(std::move(entry));
    }
    return true;
}

// A missing "host" or "ip" does not fail here; the entry keeps an empty text, and
// ProcessSplitDnsList skips such entries one by one instead of losing the whole document.
bool ReadSplitDns(const json::value& value, std::vector<SplitDnsEntry>& out) {
    const json::array* array = value.if_array();
    if (array == nullptr) return false;
    for (const json::value& element : *array) {
        const json::object* object = element.if_object();
        if (object == nullptr) return false;
        SplitDnsEntry entry;
        if (!ReadText(*object, "host", entry.host) || !ReadText(*object, "ip", entry.ip)) return false;
        out.push_back(std::move(entry));
    }
    return true;
}

// Accepts integers from 0 to 65535: 443 passes, while -1, 65536, "443" and 443.0 (parsed as a
// double) each fail the whole document.
bool ReadPorts(const json::value& value, std::vector<uint16_t>& out) {
    const json::array* array = value.if_array();
    if (array == nullptr) return false;
    for (const json::value& element : *array) {
        if (const int64_t* signedValue = element.if_int64()) {
            // The range has to be checked before the cast, which would otherwise wrap 65536 to
            // port 0.
            if (*signedValue < 0 || *signedValue > 65535) return false;
            out.push_back(static_cast<uint16_t>(*signedValue));
        } else if (const uint64_t* unsignedValue = element.if_uint64()) {
            if (*unsignedValue > 65535) return false;
            out.push_back(static_cast<uint16_t>(*unsignedValue));
        } else {
            return false;
        }
    }
    return true;
}

// Reads one member that must be a list of strings; null counts as absent.
bool ReadOptionalStringList(const json::object& object, const char* key, std::optional<StringList>& out) {
    const json::value* value = object.if_contains(key);
    if (value == nullptr || value->is_null()) return true;
    StringList list;
    if (!ReadStringList(*value, list)) return false;
    // Assigned only after the whole array was read, so a failure leaves the member absent, and an
    // empty array makes it present but empty.
    out = std::move(list);
    return true;
}

// The same absent, null and failure handling as ReadOptionalStringList for lists of other element
// types; `reader` does the element checks and T follows from the type of `out`.
template <typename T, typename Reader>
bool ReadOptionalList(const json::object& object, const char* key, std::optional<std::vector<T>>& out, Reader reader) {
    const json::value* value = object.if_contains(key);
    if (value == nullptr || value->is_null()) return true;
    std::vector<T> list;
    if (!reader(*value, list)) return false;
    out = std::move(list);
    return true;
}

// Stops at the first bad member, leaving those read earlier filled in, so the record is usable
// only when this returns true. Keys not named here are ignored rather than rejected.
bool ReadDocument(const json::object& document, MergedBypassLists& lists) {
    if (!ReadOptionalStringList(document, "bypassIpAddresses", lists.bypassIpAddresses) ||
        !ReadOptionalStringList(document, "bypassDomains", lists.bypassDomains) ||
        !ReadOptionalList(document, "bypassExecutables", lists.bypassExecutables, ReadExecutables) ||
        !ReadOptionalStringList(document, "interceptIpAddresses", lists.interceptIpAddresses) ||
        !ReadOptionalStringList(document, "interceptDomains", lists.interceptDomains) ||
        !ReadOptionalList(document, "splitDNS", lists.splitDNS, ReadSplitDns) ||
        !ReadOptionalStringList(document, "tunnelIpAddresses", lists.tunnelIpAddresses) ||
        !ReadOptionalStringList(document, "tunnelDomains", lists.tunnelDomains) ||
        !ReadOptionalStringList(document, "neverResolveDomains", lists.neverResolveDomains) ||
        !ReadOptionalStringList(document, "markIpAddresses", lists.markIpAddresses) ||
        !ReadOptionalList(document, "bypassPorts", lists.bypassPorts, ReadPorts)) {
        return false;
    }
    // The properties must come as one JSON string holding text; a nested object under this key
    // fails the document.
    const json::value* properties = document.if_contains("unparsedProperties");
    if (properties != nullptr && !properties->is_null()) {
        const json::string* text = properties->if_string();
        if (text == nullptr) return false;
        lists.unparsedProperties.emplace(text->data(), text->size());
    }
    return true;
}

// For the log line only: absent and empty both give 0, a difference the merge itself does keep.
template <typename T>
size_t Count(const std::optional<std::vector<T>>& list) {
    return list ? list->size() : 0;
}

// Moves the elements out of `source`, so their contents must not be read after this call. Order is
// kept and duplicates are not removed: ["a.com"] followed by ["b.com", "a.com"] gives ["a.com",
// "b.com", "a.com"].
template <typename T>
void Append(std::optional<std::vector<T>>& merged, std::optional<std::vector<T>>& source) {
    if (!source) return;
    if (!merged) merged.emplace();
    merged->insert(merged->end(), std::make_move_iterator(source->begin()), std::make_move_iterator(source->end()));
}

// `format` must take a string, an int and a string, in that order, to match the arguments passed
// on.
void WriteDiagnostic(const char* format, const char* name, int error, const char* text) {
    try {
        logging::DiagnosticLogUS::Instance().Log(true, format, name, error, text);
    } catch (const std::logic_error&) {
        // No diagnostic log in this process (tools, tests): the trace line below still tells.
    }
}

}  // namespace

boost::system::error_code ParseBypassListsJson(const std::string& text, MergedBypassLists& lists) {
    // Clearing first means the caller never keeps lists of an earlier parse when this one fails.
    lists = MergedBypassLists{};
    if (text.empty()) return {};
    boost::system::error_code error;
    json::value document = json::parse(text, error);
    if (error) return Invalid();
    const json::object* object = document.if_object();
    // Parsing goes into a separate record that replaces `lists` only on full success; a root that
    // is not an object, such as [], fails like a bad member.
    MergedBypassLists parsed;
    if (object == nullptr || !ReadDocument(*object, parsed)) return Invalid();
    lists = std::move(parsed);
    return {};
}

const char* BypassListSourceName(int source) noexcept {
    switch (source) {
        case eTolkBypassList:
            return "Tolk Bypass list";
        case eStaticBypassList:
            return "Static bypass list";
        case eAdditionalBypassList:
            return "** Additional bypassUrl";
        default:
            return "Unknown Bypass List";
    }
}

// Replaces the source's earlier text as a whole. Setting an empty text keeps the map entry, which
// then merges as a success without lists.
void BypassListTexts::SetBypassListText(int source, std::string text) {
    std::unique_lock lock(m_listTextsMutex);
    m_listTexts[source] = std::move(text);
}

// Returns a copy, so the caller can use it after the lock is gone.
std::string BypassListTexts::GetBypassListText(int source) const {
    std::shared_lock lock(m_listTextsMutex);
    auto found = m_listTexts.find(source);
    return found == m_listTexts.end() ? std::string() : found->second;
}

void BypassListTexts::GetMergedBypassListsFromJson(MergedBypassLists& merged, std::string& unparsedProperties) const {
    merged = MergedBypassLists{};
    unparsedProperties.clear();
    // Held through all the parsing, so one merge sees a consistent set of texts; a call to
    // SetBypassListText waits until it is done.
    std::shared_lock lock(m_listTextsMutex);
    // The map iterates by ascending source number, so the lookup service's entries (1) come before
    // the static ones (2) and the additional ones (3) in each merged list.
    for (const auto& [source, text] : m_listTexts) {
        const char* name = BypassListSourceName(source);
        MergedBypassLists lists;
        const boost::system::error_code error = ParseBypassListsJson(text, lists);
        if (error) {
            const std::string message = error.message();
            // A static list that does not parse is only traced at info level; a failure of another
            // source also goes to the diagnostic log and is traced as an error.
            if (source == eStaticBypassList) {
                VEYRA_TRACE(logging::eLogInfo, "%s failed parsing with error (%d): %s", name, error.value(),
                            message.c_str());
            } else {
                WriteDiagnostic("%s failed parsing with error (%d): %s", name, error.value(), message.c_str());
                VEYRA_TRACE(logging::eLogError, "%s failed parsing with error (%d): %s", name, error.value(),
                            message.c_str());
            }
            continue;
        }
        VEYRA_TRACE(logging::eLogNotice,
                    "%s: IP bypass count: %zu, Domain bypass count: %zu, IP intercept count: %zu, Domain intercept "
                    "count: %zu, Executable bypass count: %zu, Split DNS count: %zu, Tunnel IP count: %zu, Tunnel "
                    "Domain Count: %zu, NeverResolve Domain Count: %zu, MarkIpAddresses count: %zu, bypassPorts "
                    "count: %zu",
                    name, Count(lists.bypassIpAddresses), Count(lists.bypassDomains), Count(lists.interceptIpAddresses),
                    Count(lists.interceptDomains), Count(lists.bypassExecutables), Count(lists.splitDNS),
                    Count(lists.tunnelIpAddresses), Count(lists.tunnelDomains), Count(lists.neverResolveDomains),
                    Count(lists.markIpAddresses), Count(lists.bypassPorts));
        // If this source is missing or did not parse, the line is not reached for it and the
        // properties stay empty from the clear at the top.
        if (source == eTolkBypassList) unparsedProperties = lists.unparsedProperties.value_or(std::string());
        Append(merged.bypassIpAddresses, lists.bypassIpAddresses);
        Append(merged.bypassDomains, lists.bypassDomains);
        Append(merged.bypassExecutables, lists.bypassExecutables);
        Append(merged.interceptIpAddresses, lists.interceptIpAddresses);
        Append(merged.interceptDomains, lists.interceptDomains);
        Append(merged.splitDNS, lists.splitDNS);
        Append(merged.tunnelIpAddresses, lists.tunnelIpAddresses);
        Append(merged.tunnelDomains, lists.tunnelDomains);
        Append(merged.neverResolveDomains, lists.neverResolveDomains);
        Append(merged.markIpAddresses, lists.markIpAddresses);
        Append(merged.bypassPorts, lists.bypassPorts);
    }
}

}  // namespace veyra
