/*
 * Builds the part of an nftables table that decides which connections the kernel passes without
 * the agent, and reads listings of its sets back. KernelPassSets writes the sets from the settings
 * and the learned addresses, and KernelPassChain writes the rules that look them up by name, so
 * the two texts belong in one table. ParseSetElements cuts a listing into elements, whose values
 * ParseNetwork and ParsePorts turn back into networks and port ranges. The functions share no
 * state; what ties them together is the set names, which are spelled out in several places and
 * must stay the same in all of them.
 */
#include "linux/interception/NftKernelPass.h"

#include <sstream>

namespace veyra::platform::nft {

namespace {

// A colon occurs in IPv6 text only, so this also works on an address with a prefix length.
bool IsIpv6(const std::string& address) { return address.find(':') != std::string::npos; }

std::string Hex(uint32_t value) {
    std::ostringstream out;
    out << "0x" << std::hex << value;
    return out.str();
}

// An nftables address set holds one family, so a mixed list is read twice, once for each value of
// v6.
std::string Networks(const std::vector<PassNetwork>& networks, bool v6) {
    std::ostringstream out;
    bool first = true;
    for (const auto& network : networks) {
        if (IsIpv6(network.network) != v6) continue;
        out << (first ? "" : ", ") << network.network << "/" << network.prefix;
        first = false;
    }
    return out.str();
}

// A range of one port is written as a single number: 443 to 443 gives "443", 8000 to 8100 gives
// "8000-8100".
std::string Ports(const std::vector<PortRange>& ranges) {
    std::ostringstream out;
    bool first = true;
    for (const auto& range : ranges) {
        out << (first ? "" : ", ") << range.first;
        if (range.last != range.first) out << "-" << range.last;
        first = false;
    }
    return out.str();
}

void IntervalSet(std::ostringstream& out, const std::string& name, const char* type, const std::string& elements) {
    out << "  set " << name << " {\n    type " << type << "\n    flags interval\n    auto-merge\n";
    if (!elements.empty()) out << "    elements = { " << elements << " }\n";
    out << "  }\n";
}

// Elements carry their own timeout, so a rebuilt table goes on with the time that was left. The
// set has no interval flag and therefore takes single addresses, not networks.
void LearnedSet(std::ostringstream& out, const std::string& name, const char* type,
                const std::vector<LearnedAddress>& learned, bool toProxy, bool v6) {
    out << "  set " << name << " {\n    type " << type << "\n    flags timeout\n    size "
        << InterceptionRules::kMaxLearned << "\n";
    std::ostringstream elements;
    bool first = true;
    for (const auto& address : learned) {
        // An entry whose time has run out is not added again.
        if (address.toProxy != toProxy || IsIpv6(address.address) != v6 || address.seconds == 0) continue;
        elements << (first ? "" : ", ") << address.address << " timeout " << address.seconds << "s";
        first = false;
    }
    if (!first) out << "    elements = { " << elements.str() << " }\n";
    out << "  }\n";
}

// Seconds of an nftables time text ("1d2h3m4s532ms"), rounded up.
uint32_t Seconds(const std::string& text) {
    uint64_t milliseconds = 0;
    uint64_t number = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            number = number * 10 + static_cast<uint64_t>(c - '0');
            continue;
        }
        // "ms" has to be tested before the minutes, or "532ms" would count as 532 minutes.
        if (c == 'm' && i + 1 < text.size() && text[i + 1] == 's') {
            milliseconds += number;
            ++i;
        } else if (c == 'd') {
            milliseconds += number * 86400000;
        } else if (c == 'h') {
            milliseconds += number * 3600000;
        } else if (c == 'm') {
            milliseconds += number * 60000;
        } else if (c == 's') {
            milliseconds += number * 1000;
        }
        number = 0;
    }
    // Rounding up keeps an element with a fraction of a second left from reading as 0:
    // "1m30s500ms" is 90500 ms and gives 91.
    return static_cast<uint32_t>((milliseconds + 999) / 1000);
}

}  // namespace

std::vector<std::pair<std::string, PolicySet>> PolicySets() {
    return {{"proxy4", PolicySet::eProxy4}, {"proxy6", PolicySet::eProxy6},    {"pass4", PolicySet::ePass4},
            {"pass6", PolicySet::ePass6},   {"tcppass", PolicySet::eTcpPorts}, {"udppass", PolicySet::eUdpPorts}};
}

// Returns an empty name for text that is no address and for a network, since the learned sets hold
// single addresses.
std::string LearnedSetFor(const std::string& address, bool toProxy) {
    if (!IsAddressText(address) || address.find('/') != std::string::npos) return {};
    return std::string(toProxy ? "learnedproxy" : "learnedpass") + (IsIpv6(address) ? "6" : "4");
}

std::vector<std::string> LearnedSets(bool toProxy) {
    const std::string kind = toProxy ? "learnedproxy" : "learnedpass";
    return {kind + "4", kind + "6"};
}

// All ten sets are declared even when they are empty, because a rule that names a missing set
// would keep the script from loading.
std::string KernelPassSets(const InterceptionSettings& settings, const std::vector<LearnedAddress>& learned) {
    const KernelPass& pass = settings.kernelPass;
    std::ostringstream out;
    IntervalSet(out, "proxy4", "ipv4_addr", Networks(pass.toProxy, false));
    IntervalSet(out, "proxy6", "ipv6_addr", Networks(pass.toProxy, true));
    IntervalSet(out, "pass4", "ipv4_addr", Networks(pass.passed, false));
    IntervalSet(out, "pass6", "ipv6_addr", Networks(pass.passed, true));
    IntervalSet(out, "tcppass", "inet_service", Ports(pass.tcpPorts));
    IntervalSet(out, "udppass", "inet_service", Ports(pass.udpPorts));
    LearnedSet(out, "learnedproxy4", "ipv4_addr", learned, true, false);
    LearnedSet(out, "learnedproxy6", "ipv6_addr", learned, true, true);
    LearnedSet(out, "learnedpass4", "ipv4_addr", learned, false, false);
    LearnedSet(out, "learnedpass6", "ipv6_addr", learned, false, true);
    return out.str();
}

std::string KernelPassChain(const InterceptionSettings& settings) {
    // The bit is or-ed in, so other bits of the connection mark survive: 0x1 with a pass mark of
    // 0x10 becomes 0x11.
    const std::string pass = "ct mark set ct mark or " + Hex(settings.passConnMark) + " accept\n";
    std::ostringstream out;
    out << "  chain kernel_pass {\n";
    // What the agent must see goes on to the include rules.
    out << "    meta l4proto != { tcp, udp } return\n";
    // Stands before the pass rules, so port 53 traffic reaches the include rules even when its
    // destination is a passed address. The protocol test above leaves only TCP and UDP, which both
    // have a port here.
    out << "    th dport 53 return\n";
    // The proxy sets are looked up before the pass sets, so an address found in both is not
    // passed.
    out << "    ip daddr @proxy4 return\n";
    out << "    ip daddr @learnedproxy4 return\n";
    out << "    ip6 daddr @proxy6 return\n";
    out << "    ip6 daddr @learnedproxy6 return\n";
    // IPv6 that cannot be diverted is dropped after the include rules, passed or not.
    if (!settings.ipv6) out << "    meta nfproto ipv6 return\n";
    out << "    ip daddr @pass4 " << pass;
    out << "    ip6 daddr @pass6 " << pass;
    // With learnedPass off the learned pass sets stay in the table but no rule consults them; the
    // learned proxy sets count either way.
    if (settings.kernelPass.learnedPass) {
        out << "    ip daddr @learnedpass4 " << pass;
        out << "    ip6 daddr @learnedpass6 " << pass;
    }
    out << "    meta l4proto tcp th dport @tcppass " << pass;
    out << "    meta l4proto udp th dport @udppass " << pass;
    out << "  }\n";
    return out.str();
}

// Gives an empty list when the listing has no elements, as for an empty set.
std::vector<ListedElement> ParseSetElements(const std::string& listing) {
    std::vector<ListedElement> elements;
    const auto open = listing.find("elements = {");
    if (open == std::string::npos) return elements;
    const auto close = listing.find('}', open);
    // 12 is the length of "elements = {"; without a closing brace the rest of the text is taken.
    std::string body = listing.substr(open + 12, close == std::string::npos ? std::string::npos : close - open - 12);
    std::istringstream items(body);
    std::string item;
    while (std::getline(items, item, ',')) {
        std::istringstream words(item);
        ListedElement element;
        if (!(words >> element.value)) continue;
        std::string word;
        while (words >> word) {
            if (word == "expires" && (words >> word)) element.seconds = Seconds(word);
        }
        elements.push_back(element);
    }
    return elements;
}

// A bare address becomes a network of one host, with prefix 32 or 128. On false, network is left
// as it was.
bool ParseNetwork(const std::string& text, PassNetwork& network) {
    if (!IsAddressText(text)) return false;
    const auto slash = text.find('/');
    network.network = text.substr(0, slash);
    network.prefix = slash != std::string::npos ? std::stoi(text.substr(slash + 1)) : (IsIpv6(text) ? 128 : 32);
    return true;
}

bool ParsePorts(const std::string& text, PortRange& range) {
    const auto dash = text.find('-');
    const std::string first = text.substr(0, dash);
    const std::string last = dash == std::string::npos ? first : text.substr(dash + 1);
    // Five digits at most keep stoul from overflowing; a second dash, as in "1-2-3", ends up in
    // the last part and is refused.
    for (const auto& part : {first, last})
        if (part.empty() || part.size() > 5 || part.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long a = std::stoul(first);
    const unsigned long b = std::stoul(last);
    if (a > 65535 || b > 65535) return false;
    range = {static_cast<uint16_t>(a), static_cast<uint16_t>(b)};
    return true;
}

}  // namespace veyra::platform::nft
