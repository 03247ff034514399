#include "linux/interception/NftInterceptionRules.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <nftables/libnftables.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "interception/KernelPassMerge.h"
#include "linux/interception/NftKernelPass.h"
#include "linux/netlink/RouteRequest.h"

namespace veyra::platform {

namespace {

boost::system::error_code LastError() { return {errno, boost::system::system_category()}; }

bool IsIpv6(const std::string& network) { return network.find(':') != std::string::npos; }

std::string Hex(uint32_t value) {
    std::ostringstream out;
    out << "0x" << std::hex << value;
    return out.str();
}

// The match of one include rule (without the mark statement).
std::string RuleMatch(const InterceptionRule& rule) {
    std::ostringstream out;
    out << (IsIpv6(rule.network) ? "ip6 daddr " : "ip daddr ") << rule.network << "/" << rule.prefix << " ";
    const char* protocol = rule.protocol == 6 ? "tcp" : rule.protocol == 17 ? "udp" : nullptr;
    if (rule.port != 0) {
        if (protocol != nullptr)
            out << protocol << " dport " << rule.port << " ";
        else
            out << "meta l4proto { tcp, udp } th dport " << rule.port << " ";
    } else {
        out << "meta l4proto " << (protocol != nullptr ? protocol : "{ tcp, udp }") << " ";
    }
    return out.str();
}

void AddU32(std::vector<uint8_t>& message, uint16_t type, uint32_t value) {
    netlink::AddRouteAttribute(message, type, &value, sizeof(value));
}

// The fwmark rule: marked packets look up the agent's table.
boost::system::error_code ChangeRule(bool add, int family, const InterceptionSettings& settings) {
    std::vector<uint8_t> message(NLMSG_SPACE(sizeof(fib_rule_hdr)));
    auto* header = reinterpret_cast<nlmsghdr*>(message.data());
    header->nlmsg_type = add ? RTM_NEWRULE : RTM_DELRULE;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_CREATE | NLM_F_EXCL : 0);
    auto* rule = static_cast<fib_rule_hdr*>(NLMSG_DATA(header));
    rule->family = static_cast<uint8_t>(family);
    rule->action = FR_ACT_TO_TBL;
    rule->table =
        settings.routeTable < 256 ? static_cast<uint8_t>(settings.routeTable) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
    AddU32(message, FRA_FWMARK, settings.interceptMark);
    AddU32(message, FRA_FWMASK, 0xffffffff);
    AddU32(message, FRA_PRIORITY, settings.rulePriority);
    AddU32(message, FRA_TABLE, settings.routeTable);
    return netlink::SendRouteRequest(message);
}

// The local default route of the agent's table: everything arrives on the machine itself.
boost::system::error_code ChangeRoute(bool add, int family, const InterceptionSettings& settings) {
    const unsigned int loopback = ::if_nametoindex("lo");
    if (loopback == 0) return LastError();
    std::vector<uint8_t> message(NLMSG_SPACE(sizeof(rtmsg)));
    auto* header = reinterpret_cast<nlmsghdr*>(message.data());
    header->nlmsg_type = add ? RTM_NEWROUTE : RTM_DELROUTE;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_CREATE | NLM_F_REPLACE : 0);
    auto* route = static_cast<rtmsg*>(NLMSG_DATA(header));
    route->rtm_family = static_cast<uint8_t>(family);
    route->rtm_dst_len = 0;
    route->rtm_table =
        settings.routeTable < 256 ? static_cast<uint8_t>(settings.routeTable) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
    route->rtm_protocol = RTPROT_BOOT;
    route->rtm_scope = RT_SCOPE_HOST;
    route->rtm_type = RTN_LOCAL;
    AddU32(message, RTA_TABLE, settings.routeTable);
    AddU32(message, RTA_OIF, loopback);
    return netlink::SendRouteRequest(message);
}

bool IsAbsent(const boost::system::error_code& error) {
    return error.value() == ENOENT || error.value() == ESRCH || error.value() == EAFNOSUPPORT;
}

// The process's netfilter netlink sockets (descriptor numbers).
std::set<int> NetfilterSockets() {
    std::set<int> found;
    DIR* listing = ::opendir("/proc/self/fd");
    if (listing == nullptr) return found;
    while (dirent* entry = ::readdir(listing)) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        const int fd = std::atoi(entry->d_name);
        int domain = 0;
        int protocol = 0;
        socklen_t length = sizeof(domain);
        if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_NETLINK) continue;
        length = sizeof(protocol);
        if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) == 0 && protocol == NETLINK_NETFILTER)
            found.insert(fd);
    }
    ::closedir(listing);
    return found;
}

// Runs an nftables script on a context; the library's error text lands in diagnostic, its output
// in output.
boost::system::error_code RunNft(nft_ctx* context, const std::string& script, std::string& diagnostic,
                                 std::string* output) {
    const int result = ::nft_run_cmd_from_buffer(context, script.c_str());
    if (result != 0) {
        const char* text = ::nft_ctx_get_error_buffer(context);
        diagnostic = text != nullptr ? text : "";
        while (!diagnostic.empty() && (diagnostic.back() == '\n' || diagnostic.back() == ' ')) diagnostic.pop_back();
    } else if (output != nullptr) {
        const char* text = ::nft_ctx_get_output_buffer(context);
        *output = text != nullptr ? text : "";
    }
    return result == 0 ? boost::system::error_code{}
                       : boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
}

bool IsLoopbackRule(const InterceptionRule& rule) {
    return rule.network.rfind("127.", 0) == 0 || rule.network == "::1";
}

// An interface name as the kernel takes it, safe inside the script's quotes.
bool IsInterfaceName(const std::string& name) {
    if (name.empty() || name.size() >= IFNAMSIZ) return false;
    for (const char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
    return true;
}

constexpr const char* kFailClosedComment = "comment \"fail-closed\"";

// The fwmark rules and local routes of the settings, of both families; absent ones are no error.
boost::system::error_code RemovePolicyRouting(const InterceptionSettings& settings) {
    boost::system::error_code first;
    for (const int family : {AF_INET, AF_INET6}) {
        for (int guard = 0; guard < 16; ++guard) {
            const auto error = ChangeRule(false, family, settings);
            if (error) {
                if (!IsAbsent(error) && !first) first = error;
                break;
            }
        }
        const auto error = ChangeRoute(false, family, settings);
        if (error && !IsAbsent(error) && !first) first = error;
    }
    return first;
}

}  // namespace

std::string BuildInterceptionRuleset(const InterceptionSettings& settings, bool replacesOwned,
                                     const std::vector<LearnedAddress>& learned) {
    const std::string table = "inet " + settings.tableName;
    const std::string mark = Hex(settings.interceptMark);
    const std::string passConn = Hex(settings.passConnMark);
    const std::string divertConn = Hex(settings.divertConnMark);
    const std::string agentMark = Hex(settings.agentMark);
    std::ostringstream out;
    // Creating and deleting first replaces a table that an earlier run left, in one transaction.
    out << "add table " << table << (replacesOwned ? " { flags owner; }" : "") << "\n";
    out << "delete table " << table << "\n";
    out << "table " << table << " {\n";
    // The cleanup after a killed agent reads the mode back from here.
    out << "  " << (settings.failClosed ? kFailClosedComment : "comment \"fail-open\"") << "\n";
    // Fail-open rules live exactly as long as the connection that installed them.
    if (!settings.failClosed) out << "  flags owner\n";
    out << nft::KernelPassSets(settings, learned);
    out << nft::KernelPassChain(settings);
    out << "  chain output {\n";
    out << "    type route hook output priority mangle; policy accept;\n";
    out << "    meta mark " << agentMark << " return\n";
    // Loopback rules (the agent's local proxy port) come before loopback traffic is skipped.
    for (const auto& rule : settings.rules) {
        if (IsLoopbackRule(rule)) out << "    " << RuleMatch(rule) << "meta mark set " << mark << " return\n";
    }
    // Loopback by its index, which never changes (cheaper than the name, which each packet would copy).
    out << "    oif \"lo\" return\n";
    // A flow the kernel passed at its start stays passed (also across a restart of the agent, and
    // whatever the policy says meanwhile); one diverted at its start stays diverted.
    out << "    ct mark and " << passConn << " == " << passConn << " return\n";
    out << "    ct mark and " << divertConn << " == 0x0 jump kernel_pass\n";
    for (const auto& rule : settings.rules) {
        if (IsLoopbackRule(rule)) continue;
        if (IsIpv6(rule.network) && !settings.ipv6) continue;
        out << "    " << RuleMatch(rule) << "meta mark set " << mark << " ct mark set ct mark or " << divertConn
            << " return\n";
    }
    // Beyond this point: what was not diverted and is dropped, except traffic that never leaves the
    // link (neighbour discovery, multicast and broadcast, DHCP).
    if (settings.failClosed || !settings.ipv6) {
        out << "    ip6 daddr { fe80::/10, ff00::/8 } return\n";
        out << "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert, mld-listener-report, "
               "mld2-listener-report } return\n";
        out << "    ip daddr { 224.0.0.0/4, 255.255.255.255 } return\n";
    }
    if (!settings.ipv6) {
        for (const auto& rule : settings.rules)
            if (IsIpv6(rule.network) && !IsLoopbackRule(rule)) out << "    " << RuleMatch(rule) << "drop\n";
    }
    if (settings.failClosed) {
        for (const auto& rule : settings.rules) {
            if (IsLoopbackRule(rule) || rule.port != 0 || rule.protocol != 0) continue;
            out << "    " << (IsIpv6(rule.network) ? "ip6 daddr " : "ip daddr ") << rule.network << "/" << rule.prefix
                << " meta l4proto != { tcp, udp } drop\n";
        }
    }
    out << "  }\n";
    // A marked packet that would leave by another interface than loopback was not diverted (its
    // socket is bound to a device); and the tunnel device carries only the agent's own sockets.
    out << "  chain postrouting {\n";
    out << "    type filter hook postrouting priority filter; policy accept;\n";
    out << "    meta mark " << mark << " oifname != \"lo\" drop\n";
    if (!settings.tunnelInterface.empty())
        out << "    oifname \"" << settings.tunnelInterface << "\" meta mark != " << agentMark << " drop\n";
    out << "  }\n";
    out << "  chain prerouting {\n";
    out << "    type filter hook prerouting priority mangle; policy accept;\n";
    // Every packet that arrives passes here: what was not diverted leaves at the first rule.
    out << "    meta mark != " << mark << " accept\n";
    out << "    meta nfproto ipv4 meta mark " << mark << " meta l4proto tcp tproxy ip to 127.0.0.1:" << settings.tcpPort
        << " accept\n";
    out << "    meta nfproto ipv4 meta mark " << mark << " meta l4proto udp tproxy ip to 127.0.0.1:" << settings.udpPort
        << " accept\n";
    if (settings.ipv6) {
        out << "    meta nfproto ipv6 meta mark " << mark
            << " meta l4proto tcp tproxy ip6 to [::1]:" << settings.tcpPort << " accept\n";
        out << "    meta nfproto ipv6 meta mark " << mark
            << " meta l4proto udp tproxy ip6 to [::1]:" << settings.udpPort << " accept\n";
    }
    // Fail-closed rules outlive the listeners (a stopped or killed agent): what no listener takes is
    // dropped, neither answered by another local socket of its port nor refused, so that its sender
    // tries again and reaches the listeners of the next start.
    if (settings.failClosed) out << "    meta mark " << mark << " drop\n";
    out << "  }\n";
    out << "}\n";
    return out.str();
}

std::string BuildBlockingRuleset(const InterceptionSettings& settings, bool replacesOwned) {
    const std::string table = "inet " + settings.tableName;
    std::ostringstream out;
    out << "add table " << table << (replacesOwned ? " { flags owner; }" : "") << "\n";
    out << "delete table " << table << "\n";
    out << "table " << table << " {\n";
    out << "  " << kFailClosedComment << "\n";
    out << "  chain output {\n";
    out << "    type filter hook output priority filter; policy accept;\n";
    out << "    meta mark " << Hex(settings.agentMark) << " return\n";
    out << "    oif \"lo\" return\n";
    out << "    ct mark and " << Hex(settings.passConnMark) << " == " << Hex(settings.passConnMark) << " return\n";
    out << "    ip6 daddr { fe80::/10, ff00::/8 } return\n";
    out << "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert, mld-listener-report, "
           "mld2-listener-report } return\n";
    out << "    ip daddr { 224.0.0.0/4, 255.255.255.255 } return\n";
    // Only what nftables surely takes: a rule whose network is none is left out.
    for (const auto& rule : settings.rules) {
        if (IsLoopbackRule(rule) || !IsValidNetwork({rule.network, rule.prefix})) continue;
        if (rule.port == 0 && rule.protocol == 0)
            out << "    " << (IsIpv6(rule.network) ? "ip6 daddr " : "ip daddr ") << rule.network << "/" << rule.prefix
                << " drop\n";
        else
            out << "    " << RuleMatch(rule) << "drop\n";
    }
    out << "  }\n";
    out << "}\n";
    return out.str();
}

// One nftables context, kept open: its netlink socket owns the fail-open table.
struct NftInterceptionRules::Connection {
    nft_ctx* context = nullptr;
    ~Connection() {
        if (context != nullptr) ::nft_ctx_free(context);
    }
};

NftInterceptionRules::NftInterceptionRules() = default;
NftInterceptionRules::~NftInterceptionRules() = default;

boost::system::error_code NftInterceptionRules::Open(std::string& diagnostic) {
    std::lock_guard lock(m_lock);
    return OpenLocked(diagnostic);
}

boost::system::error_code NftInterceptionRules::OpenLocked(std::string& diagnostic) {
    if (m_connection) return {};
    const auto tooHigh = [&diagnostic](int fd) {
        diagnostic = "the nftables socket would take descriptor " + std::to_string(fd) + ", at or above FD_SETSIZE (" +
                     std::to_string(FD_SETSIZE) +
                     "), which the nftables library cannot wait on; no connection was opened";
        return boost::system::error_code{EMFILE, boost::system::system_category()};
    };
    // The library ends the process when it cannot open its socket, and waits on the socket with
    // select(), which takes only descriptors below FD_SETSIZE (a higher one is written past the
    // descriptor set, and the process is aborted). A socket of the same kind tells both beforehand:
    // the library's takes the lowest free number as well.
    const int probe = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (probe < 0) {
        const auto error = LastError();
        diagnostic = "no descriptor for the nftables socket: " + error.message();
        return error;
    }
    ::close(probe);
    if (probe >= FD_SETSIZE) return tooHigh(probe);
    // The context's socket must not reach programs this process starts: one that outlived it
    // would keep the table.
    const std::set<int> before = NetfilterSockets();
    auto connection = std::make_unique<Connection>();
    connection->context = ::nft_ctx_new(NFT_CTX_DEFAULT);
    if (connection->context == nullptr)
        return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
    int highest = -1;
    for (const int fd : NetfilterSockets()) {
        if (before.count(fd) != 0) continue;
        (void)::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
        highest = std::max(highest, fd);
    }
    // Another thread took the low number meanwhile: the context goes unused.
    if (highest >= FD_SETSIZE) return tooHigh(highest);
    ::nft_ctx_buffer_output(connection->context);
    ::nft_ctx_buffer_error(connection->context);
    m_connection = std::move(connection);
    return {};
}

boost::system::error_code NftInterceptionRules::Run(const std::string& script, std::string& diagnostic,
                                                    std::string* output) {
    std::lock_guard lock(m_lock);
    if (auto error = OpenLocked(diagnostic)) return error;
    return RunNft(m_connection->context, script, diagnostic, output);
}

bool NftInterceptionRules::Owns(const std::string& tableName) {
    std::lock_guard lock(m_ownedLock);
    return m_ownedTables.count(tableName) != 0;
}

void NftInterceptionRules::SetOwned(const std::string& tableName, bool owned) {
    std::lock_guard lock(m_ownedLock);
    if (owned)
        m_ownedTables.insert(tableName);
    else
        m_ownedTables.erase(tableName);
}

boost::system::error_code NftInterceptionRules::Failed(const InterceptionSettings& settings,
                                                       boost::system::error_code error, std::string& diagnostic) {
    if (!settings.failClosed) {
        (void)Remove(settings);
        return error;
    }
    // Fail-closed rules never go with a failed apply: those in force stay (a transaction that was
    // refused changed nothing), and without any the intercepted networks are blocked.
    if (InstalledFailClosed(settings).value_or(false)) {
        diagnostic += "; the fail-closed rules in force stay";
        return error;
    }
    std::string blocking;
    if (auto refused = Run(BuildBlockingRuleset(settings, Owns(settings.tableName)), blocking)) {
        diagnostic += "; no blocking rules could be installed: " + (blocking.empty() ? refused.message() : blocking);
        return error;
    }
    SetOwned(settings.tableName, false);
    diagnostic += "; blocking fail-closed rules were installed in their place";
    return error;
}

boost::system::error_code NftInterceptionRules::Apply(const InterceptionSettings& settings, std::string& diagnostic) {
    std::lock_guard change(m_changeLock);
    diagnostic.clear();
    if (!settings.tunnelInterface.empty() && !IsInterfaceName(settings.tunnelInterface)) {
        diagnostic = "invalid tunnel interface name";
        return Failed(settings, boost::system::errc::make_error_code(boost::system::errc::invalid_argument),
                      diagnostic);
    }
    // The table (also one a killed run left) is replaced in one transaction, and the policy rule and
    // route stay in place: a change of the rules leaves no moment in which marked packets have no
    // way to the listeners (they would be dropped on their way out), and rules a killed fail-closed
    // run left block until the new ones hold.
    InterceptionSettings installed = settings;
    installed.kernelPass = MergedKernelPass(settings.kernelPass);
    const std::vector<LearnedAddress> learned = LiveLearned(settings.tableName);
    if (auto error = Run(BuildInterceptionRuleset(installed, Owns(settings.tableName), learned), diagnostic)) {
        if (diagnostic.empty()) diagnostic = "the nftables ruleset was refused";
        return Failed(settings, error, diagnostic);
    }
    SetOwned(settings.tableName, !installed.failClosed);
    std::vector<int> families{AF_INET};
    if (installed.ipv6) families.push_back(AF_INET6);
    for (const int family : families) {
        boost::system::error_code error = ChangeRoute(true, family, installed);
        if (!error) error = ChangeRule(true, family, installed);
        if (!error || error.value() == EEXIST) continue;  // the same rule of an earlier apply
        // IPv6 that cannot be brought back to the listeners (switched off on loopback, or
        // altogether) is not let through undecided: its traffic is dropped instead.
        if (family == AF_INET6 && (error.value() == EACCES || error.value() == EAFNOSUPPORT)) {
            (void)ChangeRoute(false, AF_INET6, installed);
            installed.ipv6 = false;
            if (auto reinstalled =
                    Run(BuildInterceptionRuleset(installed, Owns(settings.tableName), learned), diagnostic)) {
                if (diagnostic.empty()) diagnostic = "the nftables ruleset was refused";
                return Failed(settings, reinstalled, diagnostic);
            }
            SetOwned(settings.tableName, !installed.failClosed);
            diagnostic = "IPv6 cannot be diverted (policy routing: " + error.message() +
                         "); IPv6 traffic to the intercepted networks is dropped";
            return {};
        }
        diagnostic = std::string(family == AF_INET ? "IPv4" : "IPv6") + " policy routing failed: " + error.message();
        return Failed(settings, error, diagnostic);
    }
    return {};
}

std::optional<bool> NftInterceptionRules::InstalledFailClosed(const InterceptionSettings& settings) {
    std::string diagnostic;
    std::string listing;
    if (Run("list table inet " + settings.tableName + "\n", diagnostic, &listing)) return std::nullopt;
    return listing.find(kFailClosedComment) != std::string::npos;
}

boost::system::error_code NftInterceptionRules::Remove(const InterceptionSettings& settings) {
    std::lock_guard change(m_changeLock);
    boost::system::error_code first = RemovePolicyRouting(settings);
    std::string diagnostic;
    const std::string table = "inet " + settings.tableName;
    const std::string add = "add table " + table + (Owns(settings.tableName) ? " { flags owner; }\n" : "\n");
    if (auto error = Run(add + "delete table " + table + "\n", diagnostic); error && !first)
        first = error;
    else if (!error)
        SetOwned(settings.tableName, false);
    std::lock_guard lock(m_learnedLock);
    m_learned.erase(settings.tableName);
    return first;
}

std::vector<LearnedAddress> NftInterceptionRules::LiveLearned(const std::string& tableName) {
    std::lock_guard lock(m_learnedLock);
    std::vector<LearnedAddress> live;
    auto found = m_learned.find(tableName);
    if (found == m_learned.end()) return live;
    const auto now = std::chrono::steady_clock::now();
    for (auto entry = found->second.begin(); entry != found->second.end();) {
        // A second short of the kernel's own time: never re-added beyond it.
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(entry->second - now).count() - 1;
        if (left <= 0) {
            entry = found->second.erase(entry);
            continue;
        }
        live.push_back({entry->first.second, entry->first.first, static_cast<uint32_t>(left)});
        ++entry;
    }
    return live;
}

boost::system::error_code NftInterceptionRules::Learn(const InterceptionSettings& settings,
                                                      const std::vector<LearnedAddress>& addresses) {
    const auto invalid = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    if (addresses.empty()) return {};
    std::lock_guard change(m_changeLock);
    for (const auto& address : addresses)
        if (nft::LearnedSetFor(address.address, address.toProxy).empty()) return invalid;
    const std::vector<LearnedAddress> live = LiveLearned(settings.tableName);
    std::map<std::pair<bool, std::string>, uint32_t> wanted;
    for (const auto& address : addresses) {
        const uint32_t seconds = std::clamp<uint32_t>(address.seconds, 1, kMaxLearnedSeconds);
        auto& entry = wanted[{address.toProxy, address.address}];
        entry = std::max(entry, seconds);
    }
    // Within the bound, per set, counting what stays.
    std::map<std::string, std::size_t> counts;
    std::set<std::pair<bool, std::string>> present;
    for (const auto& address : live) {
        ++counts[nft::LearnedSetFor(address.address, address.toProxy)];
        present.insert({address.toProxy, address.address});
    }
    for (const auto& [key, seconds] : wanted)
        if (present.count(key) == 0 && ++counts[nft::LearnedSetFor(key.second, key.first)] > kMaxLearned)
            return boost::system::errc::make_error_code(boost::system::errc::no_buffer_space);
    // A renewed address takes its new time (an element's time-out changes only when it is added anew).
    const std::string table = "inet " + settings.tableName;
    std::ostringstream script;
    for (const auto& [key, seconds] : wanted) {
        const std::string set = nft::LearnedSetFor(key.second, key.first);
        if (present.count(key) != 0)
            script << "delete element " << table << " " << set << " { " << key.second << " }\n";
        script << "add element " << table << " " << set << " { " << key.second << " timeout " << seconds << "s }\n";
    }
    std::string diagnostic;
    if (auto error = Run(script.str(), diagnostic)) return error;
    std::lock_guard lock(m_learnedLock);
    auto& memory = m_learned[settings.tableName];
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [key, seconds] : wanted) memory[key] = now + std::chrono::seconds(seconds);
    return {};
}

boost::system::error_code NftInterceptionRules::Forget(const InterceptionSettings& settings, bool toProxy,
                                                       const std::string& address) {
    std::lock_guard change(m_changeLock);
    const std::string table = "inet " + settings.tableName;
    std::string diagnostic;
    if (address.empty()) {
        std::string script;
        for (const auto& set : nft::LearnedSets(toProxy)) script += "flush set " + table + " " + set + "\n";
        if (auto error = Run(script, diagnostic)) return error;
        std::lock_guard lock(m_learnedLock);
        auto& memory = m_learned[settings.tableName];
        for (auto entry = memory.begin(); entry != memory.end();)
            entry = entry->first.first == toProxy ? memory.erase(entry) : std::next(entry);
        return {};
    }
    const std::string set = nft::LearnedSetFor(address, toProxy);
    if (set.empty()) return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    bool known = false;
    {
        std::lock_guard lock(m_learnedLock);
        auto& memory = m_learned[settings.tableName];
        known = memory.erase({toProxy, address}) != 0;
    }
    // An element the kernel let expire already is no error.
    if (known) (void)Run("delete element " + table + " " + set + " { " + address + " }\n", diagnostic);
    return {};
}

boost::system::error_code NftInterceptionRules::ForgetSome(const InterceptionSettings& settings,
                                                           const std::vector<LearnedAddress>& addresses) {
    std::lock_guard change(m_changeLock);
    const std::string table = "inet " + settings.tableName;
    for (const auto& address : addresses)
        if (nft::LearnedSetFor(address.address, address.toProxy).empty())
            return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    // Only what is held still (a delete of an element the kernel no longer holds fails the whole
    // transaction): the ones whose time is nearly up are deleted one by one after it.
    const std::vector<LearnedAddress> live = LiveLearned(settings.tableName);
    std::set<std::pair<bool, std::string>> held;
    for (const auto& address : live) held.insert({address.toProxy, address.address});
    std::ostringstream script;
    std::vector<std::pair<bool, std::string>> late;
    {
        std::lock_guard lock(m_learnedLock);
        auto& memory = m_learned[settings.tableName];
        for (const auto& address : addresses) {
            const std::pair<bool, std::string> key{address.toProxy, address.address};
            const bool known = memory.erase(key) != 0;
            if (held.count(key) != 0)
                script << "delete element " << table << " " << nft::LearnedSetFor(key.second, key.first) << " { "
                       << key.second << " }\n";
            else if (known)
                late.push_back(key);
        }
    }
    std::string diagnostic;
    boost::system::error_code error;
    if (!script.str().empty()) error = Run(script.str(), diagnostic);
    if (error) {
        // One of them expired meanwhile: each on its own, an element already gone being no error.
        error = {};
        for (const auto& address : addresses) late.push_back({address.toProxy, address.address});
    }
    for (const auto& [toProxy, address] : late)
        (void)Run("delete element " + table + " " + nft::LearnedSetFor(address, toProxy) + " { " + address + " }\n",
                  diagnostic);
    return error;
}

std::optional<KernelPassListing> NftInterceptionRules::ListKernelPass(const InterceptionSettings& settings) {
    const std::string table = "inet " + settings.tableName;
    std::string diagnostic;
    std::string listing;
    KernelPassListing result;
    for (const auto& [name, kind] : nft::PolicySets()) {
        if (Run("list set " + table + " " + name + "\n", diagnostic, &listing)) return std::nullopt;
        for (const auto& element : nft::ParseSetElements(listing)) {
            if (kind == nft::PolicySet::eTcpPorts || kind == nft::PolicySet::eUdpPorts) {
                PortRange range;
                if (nft::ParsePorts(element.value, range))
                    (kind == nft::PolicySet::eTcpPorts ? result.pass.tcpPorts : result.pass.udpPorts).push_back(range);
                continue;
            }
            PassNetwork network;
            if (!nft::ParseNetwork(element.value, network)) continue;
            (kind == nft::PolicySet::eProxy4 || kind == nft::PolicySet::eProxy6 ? result.pass.toProxy
                                                                                : result.pass.passed)
                .push_back(network);
        }
    }
    for (const bool toProxy : {true, false}) {
        for (const auto& set : nft::LearnedSets(toProxy)) {
            if (Run("list set " + table + " " + set + "\n", diagnostic, &listing)) return std::nullopt;
            for (const auto& element : nft::ParseSetElements(listing))
                result.learned.push_back({element.value, toProxy, element.seconds});
        }
    }
    if (Run("list chain " + table + " kernel_pass\n", diagnostic, &listing)) return std::nullopt;
    result.pass.learnedPass = listing.find("@learnedpass4") != std::string::npos;
    result.pass = MergedKernelPass(result.pass);
    return result;
}

std::shared_ptr<InterceptionRules> GetInterceptionRules() {
    auto rules = std::make_shared<NftInterceptionRules>();
    // A connection that cannot be opened now is tried again, and its reason told, at the first call.
    std::string diagnostic;
    (void)rules->Open(diagnostic);
    return rules;
}

}  // namespace veyra::platform
