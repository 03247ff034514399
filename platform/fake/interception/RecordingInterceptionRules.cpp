/*
 * Keeps an in-memory picture of the interception rules: an apply replaces it or, when it fails,
 * empties, keeps or blocks it according to the fail-closed setting. Learned addresses live beside
 * it in a map from direction and address to an expiry time, and a successful apply leaves them in
 * place. An empty state means nothing is installed, which the learning, forgetting and listing
 * calls check first. One mutex guards the whole picture.
 */
#include "fake/interception/RecordingInterceptionRules.h"

#include <algorithm>
#include <set>
#include <sstream>

#include "interception/KernelPassMerge.h"

namespace veyra::platform {

boost::system::error_code RecordingInterceptionRules::Apply(const InterceptionSettings& settings,
                                                            std::string& diagnostic) {
    std::lock_guard lock(m_mutex);
    ++m_applies;
    // nftables refuses a rule whose network is none.
    if (!m_fail)
        for (const auto& rule : settings.rules)
            if (!IsValidNetwork({rule.network, rule.prefix})) {
                // A failure set beforehand wins, since this check runs only without one; a bad
                // network then takes the same path as a set failure.
                m_fail = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
                m_failText = "the nftables ruleset was refused";
            }
    if (m_fail) {
        const auto error = m_fail;
        diagnostic = m_failText;
        // The failure is used up here, so the next apply succeeds unless its own rules are bad.
        m_fail = {};
        if (!settings.failClosed) {
            m_state.clear();
            m_kernelPass = {};
            m_learned.clear();
        } else if (m_state.empty() || !m_failClosed) {
            // Fail-closed rules in force stay; without any, blocking ones take their place.
            m_state = {"table inet " + settings.tableName + " blocking"};
            // Lets InstalledFailClosed report true for the blocking state, and makes a further
            // fail-closed failure keep that state.
            m_failClosed = true;
            m_kernelPass = {};
        }
        return error;
    }
    m_state.clear();
    std::ostringstream mark;
    // The mark is written in hexadecimal and the table in decimal: mark 16 with table 100 gives
    // "rule fwmark 0x10 lookup 100".
    mark << std::hex << settings.interceptMark;
    const std::string table = std::to_string(settings.routeTable);
    m_state.push_back("table inet " + settings.tableName + " tcp " + std::to_string(settings.tcpPort) + " udp " +
                      std::to_string(settings.udpPort));
    m_state.push_back("rule fwmark 0x" + mark.str() + " lookup " + table);
    m_state.push_back("route local default dev lo table " + table);
    m_failClosed = settings.failClosed;
    // Replaced only on success, so after a failed apply or a removal LastRules still gives the
    // earlier rules.
    m_lastRules.clear();
    for (const auto& rule : settings.rules)
        m_lastRules.push_back(rule.network + "/" + std::to_string(rule.prefix) + " " + std::to_string(rule.port) + " " +
                              std::to_string(rule.protocol));
    m_kernelPass = MergedKernelPass(settings.kernelPass);
    return {};
}

boost::system::error_code RecordingInterceptionRules::Remove(const InterceptionSettings&) {
    std::lock_guard lock(m_mutex);
    m_state.clear();
    m_kernelPass = {};
    m_learned.clear();
    return {};
}

// Must run with m_mutex held. Nothing expires on a timer; Learn and the two listings call this
// first, so expired addresses neither use up room nor appear.
void RecordingInterceptionRules::DropExpiredLocked() {
    const auto now = std::chrono::steady_clock::now();
    for (auto entry = m_learned.begin(); entry != m_learned.end();)
        entry = entry->second <= now ? m_learned.erase(entry) : std::next(entry);
}

// Checks the whole batch before storing any of it, so a bad address or a full set refuses the
// batch and leaves the live addresses as they were. Refused calls still count in LearnCount.
boost::system::error_code RecordingInterceptionRules::Learn(const InterceptionSettings&,
                                                            const std::vector<LearnedAddress>& addresses) {
    std::lock_guard lock(m_mutex);
    ++m_learns;
    if (m_state.empty()) return boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory);
    for (const auto& address : addresses)
        if (!IsAddressText(address.address) || address.address.find('/') != std::string::npos)
            return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    DropExpiredLocked();
    // Room is counted apart for each direction and address family, a colon telling IPv6 from IPv4.
    std::map<std::pair<bool, bool>, std::size_t> counts;  // (to the proxy, IPv6)
    for (const auto& [key, until] : m_learned) ++counts[{key.first, key.second.find(':') != std::string::npos}];
    std::set<std::pair<bool, std::string>> added;
    for (const auto& address : addresses) {
        const std::pair<bool, std::string> key{address.toProxy, address.address};
        // An address already held, or repeated within the batch, takes no new room, so renewals
        // work even in a full set.
        if (m_learned.count(key) != 0 || !added.insert(key).second) continue;
        if (++counts[{address.toProxy, address.address.find(':') != std::string::npos}] > kMaxLearned)
            return boost::system::errc::make_error_code(boost::system::errc::no_buffer_space);
    }
    const auto now = std::chrono::steady_clock::now();
    for (const auto& address : addresses) {
        // A time of 0 becomes 1 second and one above kMaxLearnedSeconds is cut to it; if the batch
        // repeats an address, its last entry decides.
        const uint32_t seconds = std::clamp<uint32_t>(address.seconds, 1, kMaxLearnedSeconds);
        // A renewed address takes its new time, as an element added anew does.
        m_learned[{address.toProxy, address.address}] = now + std::chrono::seconds(seconds);
    }
    return {};
}

boost::system::error_code RecordingInterceptionRules::Forget(const InterceptionSettings&, bool toProxy,
                                                             const std::string& address) {
    std::lock_guard lock(m_mutex);
    if (m_state.empty()) return boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory);
    for (auto entry = m_learned.begin(); entry != m_learned.end();) {
        // An empty address matches every learned address of the given direction; the other
        // direction is untouched.
        const bool match = entry->first.first == toProxy && (address.empty() || entry->first.second == address);
        entry = match ? m_learned.erase(entry) : std::next(entry);
    }
    return {};
}

boost::system::error_code RecordingInterceptionRules::ForgetSome(const InterceptionSettings&,
                                                                 const std::vector<LearnedAddress>& addresses) {
    std::lock_guard lock(m_mutex);
    if (m_state.empty()) return boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory);
    // An address that is not held is skipped without an error.
    for (const auto& address : addresses) m_learned.erase({address.toProxy, address.address});
    return {};
}

std::optional<KernelPassListing> RecordingInterceptionRules::ListKernelPass(const InterceptionSettings&) {
    std::lock_guard lock(m_mutex);
    if (m_state.empty()) return std::nullopt;
    DropExpiredLocked();
    KernelPassListing listing;
    listing.pass = m_kernelPass;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [key, until] : m_learned) {
        // Rounds the remaining time up to whole seconds, so 1500 ms is listed as 2 and 1 ms as 1,
        // not 0.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        listing.learned.push_back({key.second, key.first, static_cast<uint32_t>((left + 999) / 1000)});
    }
    return listing;
}

std::vector<std::string> RecordingInterceptionRules::KernelPassLines() {
    std::lock_guard lock(m_mutex);
    DropExpiredLocked();
    std::vector<std::string> lines;
    const auto network = [](const PassNetwork& n) { return n.network + "/" + std::to_string(n.prefix); };
    const auto ports = [](const PortRange& r) {
        return r.first == r.last ? std::to_string(r.first) : std::to_string(r.first) + "-" + std::to_string(r.last);
    };
    for (const auto& n : m_kernelPass.toProxy) lines.push_back("proxy " + network(n));
    for (const auto& n : m_kernelPass.passed) lines.push_back("pass " + network(n));
    for (const auto& r : m_kernelPass.tcpPorts) lines.push_back("tcp " + ports(r));
    for (const auto& r : m_kernelPass.udpPorts) lines.push_back("udp " + ports(r));
    if (m_kernelPass.learnedPass) lines.push_back("learned pass");
    // The map sorts by direction first, false before true, so pass lines come before proxy lines,
    // each group in text order of the address.
    for (const auto& [key, until] : m_learned)
        lines.push_back("learned " + key.second + (key.first ? " proxy" : " pass"));
    return lines;
}

int RecordingInterceptionRules::LearnCount() {
    std::lock_guard lock(m_mutex);
    return m_learns;
}

void RecordingInterceptionRules::FailNextApply(boost::system::error_code error, std::string diagnostic) {
    std::lock_guard lock(m_mutex);
    m_fail = error;
    m_failText = std::move(diagnostic);
}

std::optional<bool> RecordingInterceptionRules::InstalledFailClosed(const InterceptionSettings&) {
    std::lock_guard lock(m_mutex);
    // m_failClosed can be left over from rules since removed, so the empty state is checked first.
    if (m_state.empty()) return std::nullopt;
    return m_failClosed;
}

std::vector<std::string> RecordingInterceptionRules::State() {
    std::lock_guard lock(m_mutex);
    return m_state;
}

std::vector<std::string> RecordingInterceptionRules::LastRules() {
    std::lock_guard lock(m_mutex);
    return m_lastRules;
}

}  // namespace veyra::platform
