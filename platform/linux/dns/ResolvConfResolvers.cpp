/*
 * Keeps a cached list of the machine's DNS servers and tells whether a given address is one of
 * them. Both queries take m_mutex and go through Refresh, which compares file stamps and calls
 * Read only when one differs; Read parses the files and replaces m_servers. Refresh and Read take
 * no lock themselves, so they must run with m_mutex held. The default instance is built once and
 * keeps its stamps and list between calls.
 */
#include "linux/dns/ResolvConfResolvers.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "logging/TraceLog.h"
#include "service/ReplaceableService.h"

namespace veyra::platform {

namespace {

// The resolver library's own limit of name servers.
constexpr std::size_t kResolverLibraryServers = 3;

bool IsResolvedStub(const boost::asio::ip::address& address) {
    return address == boost::asio::ip::make_address("127.0.0.53") ||
           address == boost::asio::ip::make_address("127.0.0.54");
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void AddOnce(std::vector<boost::asio::ip::address>& list, const boost::asio::ip::address& address) {
    if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(address);
}

}  // namespace

ResolvConfResolvers::ResolvConfResolvers(Files files, std::chrono::milliseconds recheck, Clock clock)
    : m_files(std::move(files)), m_recheck(recheck), m_clock(std::move(clock)) {}

std::vector<boost::asio::ip::address> ResolvConfResolvers::ParseNameServers(std::string_view text, std::size_t limit) {
    std::vector<boost::asio::ip::address> servers;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (servers.size() < limit && std::getline(lines, line)) {
        std::istringstream words(line);
        std::string keyword, value;
        // Only an exact first word counts, so a line starting with "#nameserver" is passed over,
        // and whatever follows the address is ignored.
        if (!(words >> keyword) || keyword != "nameserver" || !(words >> value)) continue;
        // An IPv6 scope ("fe80::1%eth0") names an interface; the address alone is compared.
        if (const auto scope = value.find('%'); scope != std::string::npos) value.resize(scope);
        boost::system::error_code error;
        const auto address = boost::asio::ip::make_address(value, error);
        if (error || address.is_unspecified()) continue;
        AddOnce(servers, PlainResolverAddress(address));
    }
    return servers;
}

// A file that stat cannot reach gives the default stamp, so one that stays missing compares equal
// and causes no new read.
ResolvConfResolvers::Stamp ResolvConfResolvers::StampOf(const std::string& path) {
    struct stat info {};
    Stamp stamp;
    if (::stat(path.c_str(), &info) != 0) return stamp;
    stamp.exists = true;
    stamp.device = info.st_dev;
    stamp.inode = info.st_ino;
    stamp.size = info.st_size;
    // One number for both parts: 2 s and 5 ns become 2000000005, so two writes within the same
    // second can still differ.
    stamp.modified = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return stamp;
}

void ResolvConfResolvers::Refresh() {
    const auto now = m_clock ? m_clock() : std::chrono::steady_clock::now();
    if (m_checked && now - m_lastCheck < m_recheck) return;
    const Stamp conf = StampOf(m_files.resolvConf);
    const Stamp upstream = StampOf(m_files.resolvedUpstream);
    // The first pass counts as a change even when neither file exists: m_servers is still empty
    // and Read must put the fallback in it.
    const bool changed = !m_checked || !(conf == m_conf) || !(upstream == m_upstream);
    m_checked = true;
    m_lastCheck = now;
    // These stamps were taken before the read, so a write that lands in between shows as a change
    // at the next check.
    m_conf = conf;
    m_upstream = upstream;
    if (changed) Read();
}

void ResolvConfResolvers::Read() {
    std::vector<boost::asio::ip::address> servers =
        ParseNameServers(m_conf.exists ? ReadText(m_files.resolvConf) : std::string(), kResolverLibraryServers);
    // No name server: the resolver library asks the local machine.
    if (servers.empty()) servers.push_back(boost::asio::ip::make_address("127.0.0.1"));
    // The stub stays in the list and the upstream servers are added behind it, so both count as
    // resolvers of this machine.
    if (std::any_of(servers.begin(), servers.end(), IsResolvedStub) && m_upstream.exists) {
        for (const auto& address : ParseNameServers(ReadText(m_files.resolvedUpstream), SIZE_MAX))
            if (!IsResolvedStub(address)) AddOnce(servers, address);
    }
    if (servers != m_servers) {
        std::string text;
        for (const auto& address : servers) text += (text.empty() ? "" : " ") + address.to_string();
        VEYRA_TRACE(logging::eLogInfo, "The machine's DNS servers: %s", text.c_str());
    }
    m_servers = std::move(servers);
}

std::vector<boost::asio::ip::address> ResolvConfResolvers::Servers() {
    std::lock_guard lock(m_mutex);
    Refresh();
    return m_servers;
}

bool ResolvConfResolvers::IsSystemResolver(const boost::asio::ip::address& server) {
    // Converted as ParseNameServers converts its entries, so that both sides are compared in the
    // same form.
    const auto plain = PlainResolverAddress(server);
    std::lock_guard lock(m_mutex);
    Refresh();
    return std::find(m_servers.begin(), m_servers.end(), plain) != m_servers.end();
}

namespace {
constinit ReplaceableService<SystemResolvers> g_resolvers;
}  // namespace

std::shared_ptr<SystemResolvers> GetSystemResolvers() {
    static const std::shared_ptr<SystemResolvers> system = std::make_shared<ResolvConfResolvers>();
    return g_resolvers.Get(system);
}

void SetSystemResolvers(std::shared_ptr<SystemResolvers> resolvers) { g_resolvers.Set(std::move(resolvers)); }

}  // namespace veyra::platform
