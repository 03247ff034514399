/*
 * Serves a tunnel's desktop side: it watches outbound packets for a local speed test asking to
 * bypass the tunnel, runs a speed test at a random moment within a requested window, and maintains
 * the agent's hosts file. A packet passes from a cheap byte check through the DNS cache and header
 * parsing to its owning process, whose signature decides whether the request counts. The hosts
 * file belongs to the whole process, so one lock guards its text and the count of tunnels that
 * created it; the last creator to leave removes it. Objects must come from Create, because the
 * scheduled task holds a weak reference.
 */
#include "veyra_us/openvpn-comm_dsk/TunnelDesktopServices.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "logging/TraceLog.h"
#include "text/AsciiText.h"
#include "util/http_us/HttpMessage.h"
#include "util/obfuscation_us/AtomicFile.h"
#include "util/sysinfo_us/SystemInfo.h"
#include "veyra_us/openvpn-comm/in-tunnel/InTunnelServices.h"

namespace veyra::openvpn {

std::string DefaultLauncherPath() {
    std::error_code error;
    // The link names the running executable, so a program at /opt/agent/bin/x yields
    // /opt/agent/bin/veyrad. If the link cannot be read, the launcher is looked for in /usr/sbin.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return ((error ? std::filesystem::path("/usr/sbin") : self.parent_path()) / "veyrad").string();
}

using namespace logging;

namespace {

// The process-wide hosts-file state: its lock, the count of tunnels that created the file and the
// text the agent last wrote to it.
struct HostFileState {
    std::mutex lock;
    unsigned creators = 0;
    // RepairVeyraHostFile_dsk compares the file with this text, so it changes only after a write
    // has succeeded or when the file is removed.
    std::string written;
};

HostFileState& HostFile() {
    // A function-local static is built on first use, and the language makes that first use safe
    // between threads, so callers need no set-up order.
    static HostFileState state;
    return state;
}

// The hosts file is read by other programs: it stays readable by all, as it always was.
constexpr mode_t kHostFileMode = 0644;

// The hosts file's whole new text, written beside it and renamed over it: a full disk or any other
// failure leaves the file as it was, never cut short.
bool ReplaceHostFile(const std::string& path, const std::string& text) {
    const char* step = nullptr;
    // A returned error that tests true means failure; step then names the stage that failed, and
    // may still be null.
    if (const auto error = util::WriteFileAtomically(path, text, kHostFileMode, &step)) {
        VEYRA_TRACE(eLogError, "Failed to write host file: %s (%s: %d - %s)", path.c_str(), step ? step : "",
                    error.value(), error.message().c_str());
        return false;
    }
    return true;
}

// The file's current text; empty when it cannot be read.
std::string ReadHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string HostLine(const std::string& address, const std::string& host) {
    char line[512];
    std::snprintf(line, sizeof line, "%-15s    %s\n", address.c_str(), host.c_str());
    return line;
}

// Where an IP packet's parts lie: false for anything but IPv4 or IPv6 (without extension headers)
// whose header fits; tcp: a TCP header fits within the packet's length as well.
struct PacketLayout {
    int version = 0;
    std::size_t ipHeader = 0;
    // Bytes of the packet that count, headers included: the smaller of what was handed in and what
    // the IP header declares. Later bounds checks use this and not the buffer length.
    std::size_t total = 0;
    std::size_t tcpHeader = 0;
    bool tcp = false;
};

// Checks each length before reading the bytes it covers, so any n is accepted, zero included. A
// true result with tcp false still means that the IP header, and so both addresses, can be read.
bool LayOut(const uint8_t* p, std::size_t n, PacketLayout& layout) {
    if (n < 1) return false;
    layout.version = p[0] >> 4;
    uint8_t protocol = 0;
    if (layout.version == 4) {
        if (n < 20) return false;
        // The low four bits count 32-bit words: a first byte of 0x45 gives version 4 and 5 * 4 =
        // 20 header bytes. Values below 5 are refused below, since the fixed header alone takes
        // 20.
        layout.ipHeader = (p[0] & 0x0F) * 4u;
        layout.total = std::min<std::size_t>(n, (static_cast<std::size_t>(p[2]) << 8) | p[3]);
        if (layout.ipHeader < 20 || layout.total < layout.ipHeader) return false;
        protocol = p[9];
    } else if (layout.version == 6) {
        if (n < 40) return false;
        layout.ipHeader = 40;
        // The IPv6 length field leaves out the fixed 40-byte header, unlike the IPv4 one, so it is
        // added: a field of 100 gives 140, cut to n if fewer bytes are present.
        layout.total = std::min<std::size_t>(n, 40 + ((static_cast<std::size_t>(p[4]) << 8) | p[5]));
        protocol = p[6];
    } else {
        return false;
    }
    // Protocol 6 is TCP. Another protocol, or a packet too short for the 20 fixed TCP bytes, is
    // still a valid layout, only without tcp set; this test also keeps the read of TCP byte 12
    // below in bounds.
    if (protocol != 6 || layout.total < layout.ipHeader + 20) return true;
    // The upper four bits of TCP byte 12 count 32-bit words, options included: 0x80 gives 8 * 4 =
    // 32 bytes before the payload.
    layout.tcpHeader = (p[layout.ipHeader + 12] >> 4) * 4u;
    layout.tcp = layout.tcpHeader >= 20 && layout.total >= layout.ipHeader + layout.tcpHeader;
    return true;
}

// The destination address text, the source address text and port, and the TCP payload of an IP
// packet; false for anything but TCP over IPv4 or IPv6 (without extension headers).
bool SplitTcpPacket(const uint8_t* p, std::size_t n, std::string& dst, std::string& src, uint16_t& srcPort,
                    std::string& payload, bool& isTcp) {
    // Cleared first, so it holds a definite value on every return. For a packet that is not TCP
    // the function still returns true with both addresses set, but leaves srcPort and payload
    // untouched; callers must test isTcp.
    isTcp = false;
    PacketLayout layout;
    if (!LayOut(p, n, layout)) return false;
    char text[INET6_ADDRSTRLEN] = {};
    // The version selects the offsets: IPv4 has the source at byte 12 and the destination at 16,
    // IPv6 has them at 8 and 24.
    const bool v4 = layout.version == 4;
    ::inet_ntop(v4 ? AF_INET : AF_INET6, p + (v4 ? 16 : 24), text, sizeof text);
    dst = text;
    ::inet_ntop(v4 ? AF_INET : AF_INET6, p + (v4 ? 12 : 8), text, sizeof text);
    src = text;
    if (!layout.tcp) return true;
    isTcp = true;
    const uint8_t* tcp = p + layout.ipHeader;
    srcPort = static_cast<uint16_t>((tcp[0] << 8) | tcp[1]);
    // The length comes from the declared total, so link-layer padding after the packet is left
    // out: a total of 60 with two 20-byte headers gives 20 payload bytes, and a bare
    // acknowledgement gives an empty payload.
    payload.assign(reinterpret_cast<const char*>(tcp + layout.tcpHeader),
                   layout.total - layout.ipHeader - layout.tcpHeader);
    return true;
}

// The request line of the pod's sign-on check, which a speed-test check's payload begins with.
constexpr std::string_view kCheckRequestStart = "HEAD /api/v1/check_auth HTTP/";

// Whether an IP packet is TCP whose payload begins with that line (in any case), as the check
// would find it after SplitTcpPacket: read for every packet sent, before the DNS cache is asked
// and without making a text.
bool StartsWithCheckRequest(const uint8_t* p, std::size_t n) {
    PacketLayout layout;
    if (!LayOut(p, n, layout) || !layout.tcp) return false;
    const std::size_t start = layout.ipHeader + layout.tcpHeader;
    // The line start is 29 characters long, so with two 20-byte headers a packet under 69 bytes is
    // turned away here, before the comparison could read past its end.
    if (layout.total < start + kCheckRequestStart.size()) return false;
    return ascii::EqualsNoCase(std::string_view(reinterpret_cast<const char*>(p + start), kCheckRequestStart.size()),
                               kCheckRequestStart);
}

}  // namespace

std::string GetVeyraHostFilePath() {
    return (std::filesystem::path(util::GetApplicationDataDirectory()) / "veyra-hosts").string();
}

// The constructor is private, so std::make_shared cannot reach it. Shared ownership is required:
// ScheduleSpeedtest_dsk calls weak_from_this, which gives an empty pointer for an object no
// shared_ptr owns.
std::shared_ptr<TunnelDesktopServices> TunnelDesktopServices::Create(TunnelFacts facts, DesktopPorts ports) {
    return std::shared_ptr<TunnelDesktopServices>(new TunnelDesktopServices(std::move(facts), std::move(ports)));
}

TunnelDesktopServices::TunnelDesktopServices(TunnelFacts facts, DesktopPorts ports)
    : m_facts(std::move(facts)), m_ports(std::move(ports)), m_random(std::random_device{}()) {}

TunnelDesktopServices::~TunnelDesktopServices() = default;

void TunnelDesktopServices::SeedForTest(uint32_t seed) {
    // Drawing a delay changes the generator too, so seeding takes the same lock as
    // ScheduleSpeedtest_dsk.
    std::lock_guard lock(m_speedtestLock);
    m_random.seed(seed);
}

// With the setting off every tunnel passes. With it on, a tunnel fails only when it has a user and
// that user is interactive.
bool TunnelDesktopServices::PassesMultipleUsersRule() const {
    if (!m_ports.settings->GetBool("multipleConcurrentUsers", false)) return true;
    return !m_facts.hasUser || !m_facts.interactiveUser;
}

// Runs for each outbound packet, so the tests go from cheap to costly: fixed bytes, cached
// addresses, copied payload, parsed headers, and last the owner and its signature. A failed test
// ends the work without touching the interceptor's list of speed-test processes.
void TunnelDesktopServices::CheckForSpeedtest_dsk(const uint8_t* packet, std::size_t length) {
    if (!m_ports.interceptor) return;
    // Only a TCP packet with payload can be the check: the others (the acknowledgements of a
    // download, every UDP packet) are passed over before the DNS cache is asked, as they would be
    // after it.
    if (!StartsWithCheckRequest(packet, length)) return;
    const std::vector<std::string> podCheck = m_ports.interceptor->GetAddrsForDomain(
        m_ports.settings->GetString(kPodCheckHostSetting, kDefaultPodCheckHost), false);
    if (podCheck.empty()) return;
    std::string dst, src, payload;
    uint16_t srcPort = 0;
    bool tcp = false;
    if (!SplitTcpPacket(packet, length, dst, src, srcPort, payload, tcp)) return;
    // Addresses are compared as text, so a cached address matches only if it is spelled the way
    // inet_ntop spells it.
    if (std::find(podCheck.begin(), podCheck.end(), dst) == podCheck.end()) return;
    if (!tcp || payload.empty()) return;
    std::string startLine, headerBlock;
    if (!util::http::SplitHttpMessage(payload, startLine, headerBlock)) {
        VEYRA_TRACE(eLogInfo, "GetFirstLineAndHeaders failed");
        return;
    }
    if (!ascii::StartsWithNoCase(startLine, std::string(kCheckRequestStart))) return;
    auto headers = std::make_shared<util::HeaderMap>();
    std::istringstream in(headerBlock);
    util::http::ParseHttpHeaders(in, headers);
    auto found = headers->find("X-Bypass-VeyrAgent");
    // An ordinary sign-on check lacks this header and changes nothing. A header with a false value
    // is different: it withdraws a bypass granted earlier.
    if (found == headers->end()) return;
    const bool bypass = ServiceStringToBool(found->second);
    VEYRA_TRACE(eLogInfo, "Bypass speedtest %s", bypass ? "1" : "0");
    pid_t pid = 0;
    if (!m_ports.findPacketOwner || !m_ports.findPacketOwner(packet, length, pid)) {
        VEYRA_TRACE(eLogInfo, "Not able to find pid");
        return;
    }
    // Only a process signed as the agent is may ask for the bypass; no setting waives this.
    const std::string path = m_ports.processPath ? m_ports.processPath(pid) : std::string();
    // A missing lookup function, an unknown path and a failed signature check all end in refusal.
    if (path.empty() || !m_ports.signedLikeAgent || !m_ports.signedLikeAgent(path)) {
        VEYRA_TRACE(eLogInfo, "Pid %s certificate doesn't match with service certificate", std::to_string(pid).c_str());
        return;
    }
    // Adding needs the process alone; removal also passes the source address and port of the
    // connection that carried the request.
    if (bypass)
        m_ports.interceptor->AddSpeedtestPid(pid);
    else
        m_ports.interceptor->RemoveSpeedtestPid(pid, src, srcPort);
}

void TunnelDesktopServices::ScheduleSpeedtest_dsk() {
    // Tested before the request is taken, because taking clears it: a tunnel that fails the rule
    // leaves the request pending in the configuration.
    if (!PassesMultipleUsersRule()) return;
    if (!m_ports.takeSpeedtestRequest) return;
    const std::optional<config::SpeedtestRequest> request = m_ports.takeSpeedtestRequest();
    if (!request) return;
    // Keeps the window between 1 second and one day. The lower bound matters because the draw
    // below uses window - 1, which would wrap round for zero.
    const uint32_t window = request->value == 0 ? 1 : std::min<uint32_t>(request->value, 86400);
    std::lock_guard lock(m_speedtestLock);
    // The tunnel's own generator; the process-wide one is never reseeded.
    const int64_t delay = std::uniform_int_distribution<uint32_t>(0, window - 1)(m_random) + 1;
    if (!m_ports.scheduler) return;
    m_lastDelay = delay;
    const std::string token = request->text;
    // The task must not keep the services alive: if they are gone when it fires, lock() gives null
    // and nothing runs.
    std::weak_ptr<TunnelDesktopServices> weak = weak_from_this();
    VEYRA_TRACE(eLogNotice, "Scheduling a speedtest in %lld seconds for tunnel %u", static_cast<long long>(delay),
                m_facts.tunnelId);
    m_speedtestTask = m_ports.scheduler->Schedule(std::chrono::seconds(delay), false, [weak, token] {
        if (auto self = weak.lock()) self->RunSpeedtest(token);
    });
}

int64_t TunnelDesktopServices::LastSpeedtestDelay() const {
    std::lock_guard lock(m_speedtestLock);
    return m_lastDelay;
}

void TunnelDesktopServices::RunSpeedtest(const std::string& obfuscated) {
    const std::string machineId = m_ports.settings->GetString("machineID", "");
    const std::string custId = std::to_string(m_ports.settings->GetU32("custID", 4294967295u));
    std::string token;
    if (!m_ports.unobfuscate) return;
    if (auto ec = m_ports.unobfuscate(machineId, custId, obfuscated, token)) {
        VEYRA_TRACE(eLogError, "unobfuscation failed for token %s", ec.message().c_str());
        return;
    }
    if (token.empty()) {
        VEYRA_TRACE(eLogError, "Will not run speedtest, unobfuscated token is empty");
        return;
    }
    if (token.find('"') != std::string::npos) {
        VEYRA_TRACE(eLogError, "token contains double quotes and presents a security risk, speedtest will not be run");
        return;
    }
    VEYRA_TRACE(eLogInfo, "About to execute speedtest");
    const std::string launcher = m_ports.settings->GetString(kLauncherPathSetting, DefaultLauncherPath());
    if (m_ports.launcher)
        m_ports.launcher->RunAndWait({launcher, "--speedtest", "--auto"}, {{"SPEEDTEST_TOKEN", token}});
}

// Success covers the skipped cases too: no region, a proxy, the users rule or a failed lookup.
// Only an exception gives an error, invalid_argument. The stats are reported first, so they are
// logged even when the hosts file is left alone.
boost::system::error_code TunnelDesktopServices::AddSpeedtestToHostFile_dsk(const RTStatsComponent::PodStats& stats) {
    try {
        if (m_ports.reporter) m_ports.reporter->LogStats(stats);
        const std::string region = stats.region.value_or("");
        if (region.empty()) return {};
        if (m_facts.proxy || !PassesMultipleUsersRule()) return {};
        const std::string host =
            region + "." + m_ports.settings->GetString(kSpeedtestDomainSetting, kDefaultSpeedtestDomain);
        std::vector<std::string> addresses;
        boost::system::error_code ec = m_ports.resolve
                                           ? m_ports.resolve(host, addresses)
                                           : boost::system::errc::make_error_code(boost::system::errc::not_supported);
        if (ec) {
            VEYRA_TRACE(eLogWarning, "Failed to resolve '%s' with error: %s %d", host.c_str(), ec.message().c_str(),
                        ec.value());
            return {};
        }
        // Only the first resolved address is used, under the fixed alias and not the regional name
        // that was looked up.
        if (!addresses.empty())
            AppendToVeyraHostFile_dsk(addresses.front(),
                                      m_ports.settings->GetString(kSpeedtestAliasSetting, kDefaultSpeedtestAlias));
        return {};
    } catch (const std::exception& e) {
        VEYRA_TRACE(eLogWarning, "Error parsing pod stats: %s", e.what());
        return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    }
}

void TunnelDesktopServices::WriteHostInfoToFile(std::ostream& out, const std::string& address,
                                                const std::string& host) {
    // Nothing is written for an empty address; AppendToVeyraHostFile_dsk recognises this by the
    // stream staying empty.
    if (address.empty()) {
        VEYRA_TRACE(eLogError, "Empty IP Address for host: %s", host.c_str());
        return;
    }
    out << HostLine(address, host);
    out.flush();
}

// Starts the file afresh with the datacenter line alone, dropping whatever it held, and counts
// this tunnel as a creator. CheckForVeyraHostFileRemove_dsk later gives that count back.
void TunnelDesktopServices::PrepareVeyraHostFile_dsk() {
    if (m_facts.datapodAddress.empty()) {
        VEYRA_TRACE(eLogInfo, "No IP address on tunnel %u. Skip Veyra Host file preparation.", m_facts.tunnelId);
        return;
    }
    if (m_facts.proxy) {
        VEYRA_TRACE(eLogInfo, "Proxy configured. Skip Veyra Host file preparation.");
        return;
    }
    const std::string path = GetVeyraHostFilePath();
    VEYRA_TRACE(eLogInfo, "Tunnel %u creating %s file", m_facts.tunnelId, "veyra-hosts");
    bool opened = false;
    {
        HostFileState& state = HostFile();
        std::lock_guard lock(state.lock);
        std::ostringstream text;
        WriteHostInfoToFile(text, m_facts.datapodAddress,
                            m_ports.settings->GetString(kDatacenterAliasSetting, kDefaultDatacenterAlias));
        if (ReplaceHostFile(path, text.str())) {
            // The remembered text and the count follow a successful replacement, so a failed write
            // leaves the record matching the old file.
            state.written = text.str();
            ++state.creators;
            opened = true;
        } else {
            VEYRA_TRACE(eLogError, "Failed to create host file: %s", path.c_str());
        }
    }
    if (opened) m_createdHostFile = true;
}

void TunnelDesktopServices::AppendToVeyraHostFile_dsk(const std::string& address, const std::string& host) {
    if (m_facts.proxy) {
        VEYRA_TRACE(eLogInfo, "Proxy configured. Skip writing to Veyra Host file.");
        return;
    }
    VEYRA_TRACE(eLogDebug, "Tunnel %u appending %s to %s", m_facts.tunnelId, host.c_str(), "veyra-hosts");
    const std::string path = GetVeyraHostFilePath();
    HostFileState& state = HostFile();
    std::lock_guard lock(state.lock);
    std::ostringstream line;
    WriteHostInfoToFile(line, address, host);
    if (line.str().empty()) return;
    // The line is added to what the file holds now; the file is replaced whole.
    const std::string text = ReadHostFile(path) + line.str();
    if (!ReplaceHostFile(path, text)) {
        VEYRA_TRACE(eLogError, "Failed to open host file: %s", path.c_str());
        return;
    }
    // Only the agent's own line is recorded. Foreign text read from the file was written back
    // above but stays out of the record, so the next repair removes it.
    state.written += line.str();
}

// Removes the file whatever the creator count, which it leaves unchanged. Clearing the record
// keeps RepairVeyraHostFile_dsk from bringing the file back.
void TunnelDesktopServices::RemoveVeyraHostFile_dsk() {
    VEYRA_TRACE(eLogInfo, "Removing %s file", "veyra-hosts");
    HostFileState& state = HostFile();
    std::lock_guard lock(state.lock);
    std::error_code ec;
    std::filesystem::remove(GetVeyraHostFilePath(), ec);
    state.written.clear();
}

void TunnelDesktopServices::CheckForVeyraHostFileRemove_dsk() {
    if (!m_createdHostFile) {
        VEYRA_TRACE(eLogInfo, "Tunnel %u did not create host file. Skipping remove operation.", m_facts.tunnelId);
        return;
    }
    // Cleared before the count is lowered, so a second call returns early and cannot give back
    // another tunnel's share.
    m_createdHostFile = false;
    HostFileState& state = HostFile();
    std::lock_guard lock(state.lock);
    if (state.creators == 0) return;
    // The comparison uses the count before it is lowered: with two creators it goes from 2 to 1
    // and the file stays, and the next call takes it from 1 to 0 and removes it.
    if (state.creators-- == 1) {
        VEYRA_TRACE(eLogInfo, "Tunnel %u removing %s file", m_facts.tunnelId, "veyra-hosts");
        std::error_code ec;
        std::filesystem::remove(GetVeyraHostFilePath(), ec);
        state.written.clear();
    }
}

// False means that no creator is left, nothing is recorded, the file already matches, or the
// rewrite failed.
bool TunnelDesktopServices::RepairVeyraHostFile_dsk() {
    HostFileState& state = HostFile();
    std::lock_guard lock(state.lock);
    if (state.creators == 0 || state.written.empty()) return false;
    const std::string path = GetVeyraHostFilePath();
    // A deleted or unreadable file reads as empty, which differs from the non-empty record, so it
    // is written again as well.
    if (ReadHostFile(path) == state.written) return false;
    VEYRA_TRACE(eLogWarning, "The %s file was changed outside the agent; rewriting it", "veyra-hosts");
    return ReplaceHostFile(path, state.written);
}

void TunnelDesktopServices::StartProxyComm_dsk() {
    if (m_ports.localProxy) m_ports.localProxy->Start(m_facts.tunnelId);
}

}  // namespace veyra::openvpn
