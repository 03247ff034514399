/*
 * Works out which proxies to try for a URL, as an ordered list in which a default entry means a
 * direct connection. ProxiesForUrl builds the list from the configured settings and asks
 * IsProxyException whether the host goes without a manual proxy. Where a PAC URL is configured the
 * list names just that URL; ParsePacResult turns a PAC answer into entries of the same kind. The
 * functions share no state.
 */
#include <algorithm>
#include <cctype>
#include <sstream>

#include "proxy/SystemProxySettings.h"
#include "proxy/UrlHost.h"
#include "text/AsciiText.h"

namespace veyra::platform {

namespace {}  // namespace

const char* ProxyTypeText(ProxyType type) noexcept {
    switch (type) {
        case ProxyType::kNone:
            return "kCFProxyTypeNone";
        case ProxyType::kHTTP:
            return "kCFProxyTypeHTTP";
        case ProxyType::kHTTPS:
            return "kCFProxyTypeHTTPS";
        case ProxyType::kSOCKS:
            return "kCFProxyTypeSOCKS";
        case ProxyType::kAutoConfigurationURL:
            return "kCFProxyTypeAutoConfigurationURL";
        case ProxyType::kAutoConfigurationJavaScript:
            return "kCFProxyTypeAutoConfigurationJavaScript";
    }
    return "";
}

int ProxyEntryTypeId(const ProxyListEntry&) noexcept {
    // Every entry is the same kind of record (a proxy description).
    return 18;
}

// Case and blanks around an entry are ignored. An entry covers the domain itself and its
// subdomains, whether written example.com, .example.com or *.example.com.
bool IsProxyException(const std::vector<std::string>& exceptions, const std::string& host) {
    const std::string name = ascii::ToLower(host);
    for (std::string entry : exceptions) {
        entry = ascii::ToLower(entry);
        entry.erase(0, entry.find_first_not_of(" \t"));
        entry.erase(entry.find_last_not_of(" \t") + 1);
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (entry.rfind("*.", 0) == 0) entry.erase(0, 1);
        const std::string domain = entry[0] == '.' ? entry.substr(1) : entry;
        if (name == domain) return true;
        if (name.size() > domain.size() && name.compare(name.size() - domain.size(), domain.size(), domain) == 0 &&
            name[name.size() - domain.size() - 1] == '.')
            return true;
    }
    return false;
}

std::vector<ProxyListEntry> ProxiesForUrl(const SystemProxyConfig& config, const std::string& url) {
    std::vector<ProxyListEntry> list;
    // A PAC URL wins over the manual proxies, and the exceptions are not consulted for it.
    if (!config.autoConfigUrl.empty()) {
        ProxyListEntry entry;
        entry.type = ProxyType::kAutoConfigurationURL;
        entry.autoConfigUrl = config.autoConfigUrl;
        list.push_back(entry);
        return list;
    }
    const auto [scheme, host] = SplitUrl(url);
    if (!IsProxyException(config.exceptions, host)) {
        // Schemes other than https use the HTTP proxy. A SOCKS proxy, where set, comes after it as
        // the second choice.
        const auto& manual = scheme == "https" ? config.https : config.http;
        if (manual && !manual->host.empty())
            list.push_back({scheme == "https" ? ProxyType::kHTTPS : ProxyType::kHTTP, manual->host, manual->port, {}});
        if (config.socks && !config.socks->host.empty())
            list.push_back({ProxyType::kSOCKS, config.socks->host, config.socks->port, {}});
    }
    if (list.empty()) list.push_back({});
    return list;
}

// Items keep their order, and a malformed one is skipped without failing the rest: "PROXY
// a.example:8080; DIRECT" gives an HTTP entry, then a direct one. The list is empty when no item
// is usable.
std::vector<ProxyListEntry> ParsePacResult(const std::string& result) {
    std::vector<ProxyListEntry> list;
    std::stringstream items(result);
    std::string item;
    while (std::getline(items, item, ';')) {
        std::istringstream words(item);
        std::string keyword, address;
        if (!(words >> keyword)) continue;
        keyword = ascii::ToLower(keyword);
        if (keyword == "direct") {
            list.push_back({});
            continue;
        }
        if (!(words >> address)) continue;
        ProxyListEntry entry;
        if (keyword == "proxy" || keyword == "http")
            entry.type = ProxyType::kHTTP;
        else if (keyword == "https")
            entry.type = ProxyType::kHTTPS;
        else if (keyword == "socks" || keyword == "socks4" || keyword == "socks5")
            entry.type = ProxyType::kSOCKS;
        else
            continue;
        // The last colon splits off the port, so [::1]:1080 gives ::1 and 1080. An address without
        // a port is dropped.
        const auto colon = address.rfind(':');
        if (colon == std::string::npos || colon == 0) continue;
        entry.host = address.substr(0, colon);
        if (entry.host.front() == '[') {
            // An IPv6 address in brackets: the entry keeps the address alone.
            if (entry.host.size() < 3 || entry.host.back() != ']') continue;
            entry.host = entry.host.substr(1, entry.host.size() - 2);
        }
        if (entry.host.find_first_of("[]") != std::string::npos) continue;
        const std::string port = address.substr(colon + 1);
        // At most five digits, so the conversion cannot fail and only the upper bound is left to
        // check.
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) continue;
        entry.port = std::stod(port);
        if (entry.port > 65535) continue;
        list.push_back(entry);
    }
    return list;
}

}  // namespace veyra::platform
