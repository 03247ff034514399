/*
 * Assembles what a connected tunnel needs from the service and runs the checks on its packets.
 * MakeServiceTunnelServices prepares the objects that tunnels share, and the function it returns
 * builds the rest for one tunnel: ports, desktop services, in-tunnel services, and an object that
 * is both the tunnel's control interface and its packet hooks. Leaving packets must pass a sign-in
 * check until the user has authenticated; arriving ones are offered to the splice and watched for
 * a pod's success reply. The packet paths reach components through weak references kept per
 * thread, so a component may disappear between two packets.
 */
#include "veyra_us/component-wiring/ServiceTunnelServices.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "config/ConfigCoordinator.h"
#include "config/UninstallTokenAndPrivacy.h"
#include "dns/DnsCacheFlusher.h"
#include "logging/TraceLog.h"
#include "util/buffer_us/AutoBuffer.h"
#include "util/codesign_us/CodeSigningChecks.h"
#include "util/consoleuser_us/ConsoleUserInfo.h"
#include "util/ip_us/IpAddr.h"
#include "util/obfuscation_us/Obfuscation.h"
#include "util/packet_us/PacketHeaders.h"
#include "util/pcap_us/PcapWriter.h"
#include "util/preferences_us/Preferences.h"
#include "util/stats-collector_us/StatsCollector.h"
#include "util/sysinfo_us/SystemInfo.h"
#include "util/userinfo_us/UserInfo.h"
#include "util/wildcard_us/FileWildcard.h"
#include "veyra_us/bypass-component/BypassComponent.h"
#include "veyra_us/component-wiring/PacketPathSettings.h"
#include "veyra_us/component-wiring/ServiceBlockNotifications.h"
#include "veyra_us/component-wiring/ServiceBypassComponent.h"
#include "veyra_us/component-wiring/ServiceCDQComponent.h"
#include "veyra_us/component-wiring/ServiceEventPosting.h"
#include "veyra_us/component-wiring/ServiceProxyComm.h"
#include "veyra_us/component-wiring/TunnelMtuFollower.h"
#include "veyra_us/connection-manager/VeyrConnectionManagerDelegate.h"
#include "veyra_us/identity-cache_dsk/IdentityCacheImpl_dsk.h"
#include "veyra_us/interceptor-comm/InterceptorCommImpl.h"
#include "veyra_us/openvpn-comm/OpenVPNComm.h"
#include "veyra_us/openvpn-comm/in-tunnel/ClientContextDocument.h"
#include "veyra_us/openvpn-comm/in-tunnel/InTunnelAdapters.h"
#include "veyra_us/openvpn-comm/in-tunnel/InTunnelServices.h"
#include "veyra_us/openvpn-comm/in-tunnel/ServiceHttpClients.h"
#include "veyra_us/openvpn-comm_dsk/TunnelDesktopServices.h"
#include "veyra_us/orchestrator/ComponentCoordinator.h"
#include "veyra_us/rtstats/ReportableEvents.h"

namespace veyra::wiring {
namespace {

using namespace logging;
using util::AutoBuffer;

// A component as the packet paths find it: each thread keeps what it found, with the coordinator's
// generation at the time, and looks again only once that changed; a packet takes no lock. Only a weak
// reference is kept, so nothing here holds up a component's end.
template <typename Concrete, auto Getter>
std::shared_ptr<Concrete> FindCached() {
    struct Found {
        uint64_t generation = 0;
        std::weak_ptr<Concrete> component;
    };
    // Each combination of component type and getter has its own slot in each thread, so one
    // component's entry does not overwrite another's and no locking is needed.
    thread_local Found found;
    // Read before the look-up. If a component changes during the look-up, the older number is
    // stored, no longer matches, and the next call looks again; a number read afterwards could
    // mark an outdated result as current.
    const uint64_t generation = ComponentCoordinator::ComponentsGeneration();
    if (found.generation != generation) {
        // A failed look-up is kept as well: the empty reference is returned until the generation
        // moves, so a missing component does not cost a search for each packet.
        found.component = std::dynamic_pointer_cast<Concrete>(FindComponent(Getter));
        found.generation = generation;
    }
    // Gives null once the component has ended, even when the generation still matches. The strong
    // reference returned keeps it alive for the caller's use.
    return found.component.lock();
}

std::shared_ptr<InterceptorCommImpl> Interceptor() {
    return FindCached<InterceptorCommImpl, &ComponentCoordinator::GetInterceptorComm>();
}

std::shared_ptr<IdentityCacheImpl_dsk> IdentityCache() {
    return FindCached<IdentityCacheImpl_dsk, &ComponentCoordinator::GetIdentityCache>();
}

std::shared_ptr<ServiceBypassComponent> Bypass() {
    return FindCached<ServiceBypassComponent, &ComponentCoordinator::GetBypassComponent>();
}

std::shared_ptr<ServiceCDQComponent> DirectOrCloud() {
    return FindCached<ServiceCDQComponent, &ComponentCoordinator::GetCDQComponent>();
}

std::string Text(const util::IP::IpAddr_t& address) { return util::IP::IpAddrToString(address); }

// Has no state of its own, so one instance can be shared by several tunnels. When there is no
// interceptor, commands are dropped and questions get an empty or false answer, or "PC" as the
// platform type.
class CoordinatorInterceptorPort final : public openvpn::TunnelInterceptorPort {
public:
    void SendSetAuthenticated(bool authenticated) override {
        if (const auto interceptor = Interceptor()) interceptor->SendSetAuthenticated(authenticated);
    }
    void NotifyUser(const std::string& title, const std::string& message, const std::string& detail,
                    const std::string& user) override {
        if (const auto interceptor = Interceptor()) interceptor->NotifyUser(title, message, detail, user);
    }
    void SendSettingsUsedByUI(const std::string& user) override {
        if (const auto interceptor = Interceptor()) interceptor->SendSettingsUsedByUI(user);
    }
    void SendAuthRequired(const std::string& url, const std::string& user) override {
        if (const auto interceptor = Interceptor()) interceptor->SendAuthRequired(url, user);
    }
    std::vector<std::string> GetAddrsForDomain(const std::string& domain, bool resolve) override {
        std::vector<std::string> texts;
        const auto interceptor = Interceptor();
        if (!interceptor) return texts;
        // The tunnel's own requests and checks (pod details, the sign-on check, the probes) go where
        // the system's resolver says, never where an application's lookup was answered; without
        // a lookup, the snooped map answers (it holds only the machine's resolvers' answers).
        std::vector<util::IP::IpAddr_t> addresses;
        if (resolve)
            interceptor->ResolveServiceHost(domain, addresses, true);
        else
            interceptor->GetAddrsForDomain(domain, addresses, false, true);
        for (const auto& address : addresses) texts.push_back(Text(address));
        return texts;
    }
    bool GetEndpointThroughTunnel(const std::string& host, uint16_t port, std::string& address) override {
        const auto interceptor = Interceptor();
        if (!interceptor) return false;
        util::IP::IpAddr_t found;
        uint16_t outPort = 0;
        // A true result is an error here, whereas this method returns true for success, hence the
        // reversed answer.
        if (interceptor->GetEndpointThroughTunnel(0, host, port, found, outPort)) return false;
        address = Text(found);
        return !address.empty();
    }
    void AddSpeedtestPid(pid_t pid) override {
        if (const auto interceptor = Interceptor()) interceptor->AddSpeedtestPid(static_cast<uint32_t>(pid));
    }
    void RemoveSpeedtestPid(pid_t pid, const std::string& sourceAddress, uint16_t sourcePort) override {
        const auto interceptor = Interceptor();
        if (!interceptor) return;
        boost::system::error_code error;
        // With an error argument make_address does not throw on bad text. An address that cannot
        // be parsed becomes a default one below, so the process is still taken off the list.
        const auto parsed = boost::asio::ip::make_address(sourceAddress, error);
        interceptor->RemoveSpeedtestPid(static_cast<uint32_t>(pid),
                                        error ? util::IP::IpAddr_t() : util::IP::IpAddr_t(parsed), sourcePort);
    }
    std::string GetPlatformType() override {
        const auto interceptor = Interceptor();
        return interceptor ? interceptor->GetPlatformType() : std::string("PC");
    }
    std::string GetAgentType() override {
        const auto interceptor = Interceptor();
        return interceptor ? interceptor->GetAgentType() : std::string();
    }
};

// The packet's source endpoint (TCP or UDP; port 0 otherwise).
void SourceEndpoint(const AutoBuffer& packet, util::IP::IpAddr_t& address, uint16_t& port) {
    address = util::IP::GetSourceIp(packet);
    const uint8_t protocol = util::IP::GetProtocol(packet);
    // 6 and 17 are the IP protocol numbers of TCP and UDP. For ICMP, for example, the port stays 0
    // and an identity look-up is made with the address and port 0.
    port = protocol == 6    ? util::IP::GetTcpSourcePort(packet, true)
           : protocol == 17 ? util::IP::GetUdpSourcePort(packet, true)
                            : 0;
}

// The process that owns the packet's source endpoint: 0 when the identity cache does not know it.
uint32_t PacketPid(const std::shared_ptr<IdentityCacheImpl_dsk>& cache, const AutoBuffer& packet) {
    if (!cache) return 0;
    util::IP::IpAddr_t address;
    uint16_t port = 0;
    SourceEndpoint(packet, address, port);
    std::shared_ptr<util::ProcessInfoBase_dsk> info;
    // An error and a missing record both give 0, so callers have to treat 0 as an unknown process
    // and not as a pid.
    if (cache->GetProcInfo(address, port, info) || !info) return 0;
    return info->GetPid();
}

// "HTTP/<d>.<d> 2xx" at the start of a status line.
bool IsSuccessStatusLine(const uint8_t* data, std::size_t length) {
    // The data is not zero-terminated, so the view sets the bound for the index checks that
    // follow. Twenty bytes are enough, as "HTTP/1.1 200" takes 12.
    const std::string_view text(reinterpret_cast<const char*>(data), std::min<std::size_t>(length, 20));
    const auto isDigit = [&](std::size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };
    const auto digits = [&](std::size_t& at) {
        // Moves the caller's position past a run of digits and fails when there is none, so a
        // version such as "HTTP/.1" is refused.
        const std::size_t first = at;
        while (isDigit(at)) ++at;
        return at > first;
    };
    if (text.substr(0, 5) != "HTTP/") return false;
    std::size_t at = 5;
    // The bound is tested before the dot is read, and the dot is stepped over in the same test.
    // For "HTTP/1.1 200" the position goes from 5 to 6, over the dot to 7, and ends at 8.
    if (!digits(at) || at >= text.size() || text[at++] != '.' || !digits(at)) return false;
    // From position 8 four more characters are needed: the space, the 2 and two digits, so at
    // least 12 in all. "HTTP/1.1 302" fails on the 3 at position 9, and "HTTP/2 200" has already
    // failed for lack of a dot.
    if (text.size() < at + 4 || text[at] != ' ' || text[at + 1] != '2') return false;
    return isDigit(at + 2) && isDigit(at + 3);
}

// One object answers two callers: the owner of the tunnel through TunnelServices and the packet
// path through TunnelPacketHooks. m_inTunnel and m_settings are used without a test and must not
// be null; m_desktop, m_user and m_mtu may be null and are tested before use.
class ServiceTunnelServices final : public TunnelServices,
                                    public openvpn::TunnelPacketHooks,
                                    public std::enable_shared_from_this<ServiceTunnelServices> {
public:
    ServiceTunnelServices(std::shared_ptr<openvpn::InTunnelServices> inTunnel,
                          std::shared_ptr<openvpn::TunnelDesktopServices> desktop,
                          std::shared_ptr<openvpn::TunnelSettings> settings, std::shared_ptr<util::UserInfo> user,
                          uint32_t tunnelId, std::shared_ptr<TunnelMtuFollower> mtu)
        : m_inTunnel(std::move(inTunnel)),
          m_desktop(std::move(desktop)),
          m_settings(std::move(settings)),
          m_user(std::move(user)),
          m_tunnelId(tunnelId),
          m_mtu(std::move(mtu)) {}

    // --- TunnelServices ---
    void DoCheckAuthRequest() override { m_inTunnel->DoCheckAuthRequest(); }
    void RetrievePodStats() override {
        (void)m_inTunnel->RetrievePodStats();
        // Runs after each stats request whatever its outcome, since the result above is discarded.
        ReviewThroughputEventFrequency();
    }
    bool IsSamlAuthSatisfied() const override { return m_inTunnel->IsSamlAuthSatisfied(); }
    bool IsSamlStateKnown() const override { return m_inTunnel->IsSamlStateKnown(); }
    bool IsClientContextComplete() const override { return m_inTunnel->ClientContextFlag(); }
    void AppendStatusMessages(std::vector<NotifierMessage>& messages, uint32_t udpStatus) override {
        // The three calls fill one list in turn, which fixes the order of the messages. They are
        // then added behind what the caller's vector already holds.
        std::vector<openvpn::InTunnelServices::StatusMessage> lines;
        m_inTunnel->GetTunnelInfoJSON(lines, static_cast<int>(udpStatus));
        m_inTunnel->AppendUnavailableFeatureMessages(lines);
        m_inTunnel->AppendAcceleratedModeError(lines);
        for (auto& line : lines) messages.push_back({line.type, std::move(line.text)});
    }
    std::string GetNotificationServiceStatus() override { return m_inTunnel->GetNotificationServiceStatus(); }
    void PostDisconnectEvent(const std::string& additionalInfo, const std::string& uiUser,
                             const std::string& disconnectReason, const std::string& disableReason,
                             bool postNow) override {
        m_inTunnel->PostDisconnectEvent(additionalInfo, uiUser, disconnectReason, disableReason, postNow);
    }
    void StopClientContextMonitor() override { m_inTunnel->StopClientContextMonitor(); }
    EventPostResult PostReportableEvents(const std::string& document) override {
        return m_inTunnel->PostReportableEvents(document);
    }
    void Close(const RelayedFlows& relayed) override {
        // The services are closed first but still used afterwards, for the closing lines and for
        // stopping the local proxy, so those calls have to work on closed services.
        m_inTunnel->Close();
        m_inTunnel->LogConnectionLine(false);
        m_inTunnel->LogConnectionStats(false);
        if (m_desktop) m_desktop->CheckForVeyraHostFileRemove_dsk();
        // The counterpart of the TunnelUp made when the services were built; it has to carry the
        // same tunnel id.
        if (m_mtu) m_mtu->TunnelDown(m_tunnelId);
        ResetRelayedFlows(relayed);
        // A proxy that relays for this tunnel's session ends with it.
        m_inTunnel->StopLocalProxyIfRunning();
    }
    // The flows the proxy relayed through this tunnel can carry nothing more: reset at once
    // instead of left to their keepalive. Those another tunnel carries (another account's, or
    // the tunnel's successor's) stay.
    void ResetRelayedFlows(const RelayedFlows& relayed) override {
        // Without an interceptor there is nobody to reset the flows, so the call ends without a
        // log line.
        const auto live = Interceptor();
        if (!live) return;
        switch (relayed.whose) {
            case RelayedFlows::Whose::nobody:
                VEYRA_TRACE(eLogInfo, "Tunnel#%u carries no relayed flows: another tunnel carries them", m_tunnelId);
                return;
            case RelayedFlows::Whose::everyone:
                // No uid means no restriction to one account: the reset covers the relayed flows
                // of everyone.
                live->SendResetTunnelledFlows(std::nullopt);
                return;
            case RelayedFlows::Whose::oneUser:
                // Only the first user counts. An empty list or an unknown account must not reach
                // the call as an empty uid, because that is how a reset for everyone is asked for;
                // this is why the failure has a branch of its own.
                if (const auto uid = relayed.users.empty() ? std::nullopt : AccountUid(relayed.users.front())) {
                    live->SendResetTunnelledFlows(*uid);
                } else {
                    // Flows that cannot be told apart from another account's stay.
                    VEYRA_TRACE(eLogWarning, "Tunnel#%u: its user's account is unknown, no relayed flows reset",
                                m_tunnelId);
                }
                return;
            case RelayedFlows::Whose::allButUsers: {
                // No uid together with a list means everyone except the listed accounts: two users
                // with uids 1000 and 1001 give the list {1000, 1001}, and flows of other accounts
                // are reset.
                std::vector<uint32_t> keep;
                for (const auto& user : relayed.users)
                    if (const auto uid = AccountUid(user)) keep.push_back(*uid);
                live->SendResetTunnelledFlows(std::nullopt, keep);
                return;
            }
        }
    }

    // --- TunnelPacketHooks ---
    bool CheckForSaml(const AutoBuffer& packet) override {
        // Decides whether a packet may enter the tunnel before its user has signed on: true lets
        // it pass, false drops it. The first rule that matches ends the check, so the process,
        // domain and pod look-ups are reached only by packets that the earlier rules left open.
        // With the system-browser setting on, every packet passes here.
        const SignInSettings signIn = ReadSignInSettings();
        if (signIn.systemBrowser) return true;
        // The cheap rule first: an authenticated user (or a tunnel without SAML) passes at once.
        if (m_inTunnel->IsSamlAuthSatisfied()) return true;
        // A false flag means that the snapshot knows the setting to be empty, so the read is
        // spared. A true flag can also mean that it is not known, so the text is still read and
        // tested for being empty.
        const std::string assigned =
            signIn.assigned ? m_settings->GetString(kAssignedUser, std::string()) : std::string();
        // The login list is asked for only when a user is assigned. With nobody logged in there is
        // no one to complete a sign-on, so the packet passes.
        if (!assigned.empty() && NobodyLoggedIn()) return true;
        const util::IP::IpAddr_t destination = util::IP::GetDestinationIp(packet);
        if (util::IP::IsServiceAddr(destination)) {
            VEYRA_TRACE(eLogInfo, "Skip saml check for internal addr: %s", Text(destination).c_str());
            return true;
        }
        const auto cache = IdentityCache();
        const uint32_t pid = PacketPid(cache, packet);
        // The service's own requests pass, among them those the sign-on itself depends on.
        if (pid != 0 && pid == static_cast<uint32_t>(::getpid())) return true;
        const auto interceptor = Interceptor();
        // These are the processes that RegisterSignInProcess added on an earlier packet to a pod,
        // so from then on their traffic to other destinations passes too.
        if (interceptor && interceptor->IsSamlAuthPid(pid)) {
            VEYRA_TRACE(eLogInfo, "Allowing auth related packet on tunnelId %u to %s from pid:%u", m_tunnelId,
                        Text(destination).c_str(), pid);
            return true;
        }
        const auto bypass = Bypass();
        if (bypass && bypass->Component().IsAlwaysTunnelIpAddress(destination)) {
            VEYRA_TRACE(eLogInfo, "Skip saml check for always tunnel addr: %s", Text(destination).c_str());
            return true;
        }
        if (interceptor && bypass) {
            std::set<std::string> domains;
            // One address can serve several names, so the interceptor returns the set of names it
            // has seen for it. A single always-tunnel name among them is enough.
            interceptor->GetSnoopedDomainsForAddress(destination, domains);
            for (const auto& domain : domains) {
                if (bypass->IsAlwaysTunnelDomain(domain)) {
                    VEYRA_TRACE(eLogInfo, "Skip saml check for always tunnel domain:%s addr: %s", domain.c_str(),
                                Text(destination).c_str());
                    return true;
                }
            }
        }
        // The pods are listed as text, so the address is compared in the form that Text gives it.
        const std::string destinationText = Text(destination);
        const auto pods = m_inTunnel->GetPodAddresses();
        if (std::find(pods.begin(), pods.end(), destinationText) != pods.end()) {
            // This packet passes whether or not the process gets registered; registering only
            // decides about its later packets to other destinations.
            RegisterSignInProcess(cache, interceptor, packet, pid, assigned);
            VEYRA_TRACE(eLogInfo, "Allowing auth related packet on tunnelId %u to %s", m_tunnelId,
                        destinationText.c_str());
            return true;
        }
        const uint8_t protocol = util::IP::GetProtocol(packet);
        // From here on the packet is dropped. Port, path and user are gathered for the log line
        // alone, and the port is 0 for protocols without ports.
        const int port = (protocol == 6 || protocol == 17) ? util::IP::GetDestinationPort(packet, true) : 0;
        std::string path;
        if (cache && pid != 0) cache->GetProcPath(pid, path);
        const std::string user = m_user ? m_user->GetName() : std::string();
        VEYRA_TRACE(eLogInfo,
                    "Dropping packet on tunnelId %u to %s:%d as user: %s  pid:%u from process: %s (Not authenticated)",
                    m_tunnelId, destinationText.c_str(), port, user.empty() ? "<UNKNOWN>" : user.c_str(), pid,
                    path.empty() ? "<UNKNOWN>" : path.c_str());
        return false;
    }

    void CheckForSpeedtest(const AutoBuffer& packet) override {
        if (m_desktop) m_desktop->CheckForSpeedtest_dsk(packet.Data(), packet.Size());
    }

    bool IsMarkIpAddress(const AutoBuffer& packet) override {
        const auto bypass = Bypass();
        return bypass && bypass->Component().IsMarkIpAddress(util::IP::GetDestinationIp(packet));
    }

    // True tells the caller that the splice has taken the packet. The watch for the success reply
    // only reads the packet and returns false whatever it finds.
    bool OnInboundPacket(AutoBuffer& packet) override {
        // The direct-or-cloud component takes the packets of its spliced streams and gives the
        // answers to its query sockets the endpoint they connected to.
        if (const auto cdq = DirectOrCloud(); cdq && cdq->CheckTcpSplice(packet)) return true;
        // The 2xx watch: only while the user has not authenticated after a redirect.
        if (m_inTunnel->IsSamlAuthSatisfied() || !m_inTunnel->IsRedirectSeen()) return false;
        // Only TCP is of interest, and 20 bytes is the shortest IPv4 header, which has to be
        // present before its length field is used.
        if (util::IP::GetProtocol(packet) != 6 || packet.Size() < 20) return false;
        // The low four bits of the first byte count 32-bit words: 0x45 gives 5 * 4 = 20 bytes. The
        // next test makes sure that a minimal TCP header follows, so its byte 12 can be read.
        const std::size_t ipHeader = static_cast<std::size_t>(packet.Data()[0] & 0x0f) * 4;
        if (packet.Size() < ipHeader + 20) return false;
        // The high four bits of byte 12 in the TCP header are its length in words: 0x50 gives 5 *
        // 4 = 20. With a 20-byte IP header the payload then starts at offset 40.
        const std::size_t tcpHeader = static_cast<std::size_t>(packet.Data()[ipHeader + 12] >> 4) * 4;
        const std::size_t payload = ipHeader + tcpHeader;
        // More than 20 payload bytes are required. With both headers at 20 bytes, a packet of 60
        // bytes is passed over and one of 61 is examined. Bare acknowledgements end here, before
        // the pod list is fetched.
        if (packet.Size() <= payload + 20) return false;
        const auto pods = m_inTunnel->GetPodAddresses();
        const std::string source = Text(util::IP::GetSourceIp(packet));
        // Only a reply from a pod counts; a 2xx from another web server says nothing about the
        // sign-on.
        if (std::find(pods.begin(), pods.end(), source) == pods.end()) return false;
        if (IsSuccessStatusLine(packet.Data() + payload, packet.Size() - payload)) {
            VEYRA_TRACE(eLogNotice, "2xx received for SAML auth");
            m_inTunnel->OnPodSuccessSeen();
        }
        return false;
    }

    void CapturePacket(const AutoBuffer& packet) override {
        // The writer exists while a capture runs ("startPCAP" to "stopPCAP").
        if (const auto writer = FindCached<util::pcap::Writer, &ComponentCoordinator::GetPCAPWriter>())
            writer->WritePacket(packet);
    }

private:
    // The uid of the user's login account; none when the account is not known.
    static std::optional<uint32_t> AccountUid(const std::shared_ptr<util::UserInfo>& user) {
        // An unknown account is an empty result and not 0, because 0 is a valid uid and callers
        // would act on it.
        if (!user) return std::nullopt;
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        // A look-up that finds no account returns 0 with a null pointer, so the return value alone
        // does not prove a match.
        if (::getpwnam_r(user->GetOSUserName().c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
            found == nullptr)
            return std::nullopt;
        return found->pw_uid;
    }

    static bool NobodyLoggedIn() {
        std::set<std::string> users;
        util::GetUsersCurrentlyLoggedIn(users);
        return users.empty();
    }

    // A process of the tunnel's user (the status application, the endpoint-protection product) that
    // talks to the pod host may send all its traffic before the user has authenticated.
    void RegisterSignInProcess(const std::shared_ptr<IdentityCacheImpl_dsk>& cache,
                               const std::shared_ptr<InterceptorCommImpl>& interceptor, const AutoBuffer& packet,
                               uint32_t pid, const std::string& assigned) {
        // Both components and a known process are needed; otherwise nothing is registered, and a
        // later packet to the pod brings another try.
        if (!cache || !interceptor || pid == 0) return;
        // With an assigned user the comparison of names is skipped. Otherwise the owner of the
        // packet's source endpoint must have the same name as the tunnel's user, and a failed
        // look-up counts as a different user.
        bool sameUser = !assigned.empty();
        if (!sameUser && m_user) {
            util::IP::IpAddr_t address;
            uint16_t port = 0;
            SourceEndpoint(packet, address, port);
            boost::system::error_code error;
            const auto owner = cache->GetUserInfo(address, port, error);
            sameUser = !error && owner && owner->GetName() == m_user->GetName();
        }
        if (!sameUser) return;
        // Packets can reach this point on several threads; the lock makes look-up, match and
        // registration one step for this tunnel.
        std::lock_guard lock(m_registerLock);
        std::string path;
        cache->GetProcPath(pid, path);
        // Without a path no pattern can be tested. The pid stays unregistered, so the process's
        // next packet to a pod tries again.
        if (path.empty()) return;
        for (const auto& pattern : interceptor->GetApplicationPaths()) {
            // The program must also match one of the interceptor's application patterns. The first
            // match registers the pid and ends the search.
            if (util::FileWildcardMatch(pattern, path)) {
                VEYRA_TRACE(eLogNotice, "Setting pid for auth process on tunnelId %u to %u", m_tunnelId, pid);
                interceptor->AddSamlAuthPid(pid);
                return;
            }
        }
    }

    std::shared_ptr<openvpn::InTunnelServices> m_inTunnel;
    std::shared_ptr<openvpn::TunnelDesktopServices> m_desktop;
    // The two settings the sign-in check reads on every packet, read again only when the settings'
    // generation changed (at once after a change; see TunnelSettings::Generation).
    struct SignInSettings {
        bool systemBrowser = false;
        bool assigned = true;  // "x-assignedUser" may be set (false: it is not)
    };
    // The keys outlive the packet: no string is made for each one.
    static inline const std::string kSamlSystemBrowser = "samlSystemBrowser";
    static inline const std::string kAssignedUser = "x-assignedUser";
    SignInSettings ReadSignInSettings() {
        // The generation in the high bits, the two answers in the low two (0: none kept).
        const uint64_t generation = m_settings->Generation();
        // Generation and answers share one atomic word, so a thread cannot combine the number of
        // one generation with the answers of another, and no lock is needed.
        const uint64_t kept = m_signInSettings.load(std::memory_order_acquire);
        // Generation 0 has to be excluded: the initial word 0 shifted by two is also 0 and would
        // pass for a stored pair of false answers.
        if (generation != 0 && kept >> 2 == generation) return {(kept & 1) != 0, (kept & 2) != 0};
        // The settings are read after the generation. If they change in between, the answers are
        // stored under the older number, and the next packet reads them again.
        SignInSettings read;
        read.systemBrowser = m_settings->GetBool(kSamlSystemBrowser, false);
        // Without a generation the user is read where it is needed, as it always was.
        if (generation == 0) return read;
        read.assigned = !m_settings->GetString(kAssignedUser, std::string()).empty();
        // Bit 0 holds the browser answer, bit 1 the assigned one. Generation 5 with only the
        // assigned user set gives 5 * 4 + 2 = 22; read back, 22 >> 2 is 5, bit 0 is clear and bit
        // 1 is set. Threads that read at the same time may each store their result, the last one
        // staying.
        m_signInSettings.store(generation << 2 | (read.assigned ? 2 : 0) | (read.systemBrowser ? 1 : 0),
                               std::memory_order_release);
        return read;
    }

    std::shared_ptr<openvpn::TunnelSettings> m_settings;
    std::atomic<uint64_t> m_signInSettings{0};
    std::shared_ptr<util::UserInfo> m_user;
    const uint32_t m_tunnelId;
    std::shared_ptr<TunnelMtuFollower> m_mtu;
    std::mutex m_registerLock;
};

openvpn::DesktopPorts MakeDesktopPorts(const std::shared_ptr<openvpn::TunnelSettings>& settings,
                                       const std::shared_ptr<openvpn::TunnelInterceptorPort>& interceptor,
                                       const std::shared_ptr<openvpn::ServiceScheduler>& scheduler,
                                       const std::shared_ptr<TunnelReporter>& reporter,
                                       const std::shared_ptr<openvpn::LocalProxyControl>& localProxy) {
    // The objects handed in are shared with the in-tunnel services built later, while the
    // callbacks capture nothing and find the components they need when called.
    openvpn::DesktopPorts ports;
    ports.settings = settings;
    ports.interceptor = interceptor;
    ports.scheduler = scheduler;
    ports.reporter = reporter;
    ports.launcher = openvpn::MakeProgramLauncher();
    ports.localProxy = localProxy;
    ports.takeSpeedtestRequest = []() -> std::optional<config::SpeedtestRequest> {
        const auto coordinator = config::ConfigCoordinator::GetInstance(false);
        if (!coordinator) return std::nullopt;
        std::optional<config::SpeedtestRequest> request;
        coordinator->GetSpeedtestRequest(request);
        // Cleared as soon as it has been read, so that one request does not start a second test.
        // When there was none, nothing is cleared.
        if (request) coordinator->ClearSpeedtestRequest();
        return request;
    };
    ports.findPacketOwner = [](const uint8_t* data, std::size_t length, pid_t& pid) {
        const AutoBuffer packet(data, static_cast<uint32_t>(length), true);
        const uint32_t owner = PacketPid(IdentityCache(), packet);
        // Written in both cases: an unknown owner gives pid 0 together with a false result.
        pid = static_cast<pid_t>(owner);
        return owner != 0;
    };
    ports.processPath = [](pid_t pid) {
        std::string path;
        // The path stays empty when there is no cache or when the process is not known to it.
        if (const auto cache = IdentityCache()) cache->GetProcPath(static_cast<uint32_t>(pid), path);
        return path;
    };
    // Only a program signed with the service's own certificates is taken for the speed-test tool.
    ports.signedLikeAgent = [](const std::string& path) { return util::crypto::VerifySignerWithSvcCert_dsk(path); };
    ports.resolve = [](const std::string& host, std::vector<std::string>& addresses) -> boost::system::error_code {
        addrinfo hints{};
        // Asking for IPv4 alone is what makes the cast to sockaddr_in below valid. Naming one
        // socket type keeps getaddrinfo from listing an address once for each type.
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        // The different resolver failures are all reported as not found. No list is allocated on
        // failure, so there is nothing to free on this path.
        if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0)
            return util::MakeErrorCode(util::eNotFound);
        for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            // The socket structure holds the address in network order, while address_v4 takes a
            // host-order number: the bytes 1, 2, 3, 4 have to arrive as 0x01020304.
            addresses.push_back(Text(util::IP::IpAddr_t(boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr)))));
        }
        ::freeaddrinfo(found);
        return {};
    };
    ports.unobfuscate = [](const std::string& key, const std::string& iv, const std::string& text, std::string& plain) {
        return util::crypto::UnobfuscateString(key, iv, text, plain);
    };
    return ports;
}

}  // namespace

void ServiceStatisticsReporter::LogStats(const StatsRecord& record) {
    // The visitor picks the LogStats overload for the type that the record holds, so a type added
    // to the variant without a matching overload does not compile.
    std::visit([](const auto& value) { util::LogStats(value); }, record);
}

void ServiceStatisticsReporter::PostEvent(const ReportableEventRecord& event, bool immediately) {
    // Kept as a pending event for the event receiver, then posted.
    if (!events::EventsWanted()) return;
    // Recorded before the post is requested, so that the post can already include this event. When
    // events are not wanted, the return above skips both steps.
    std::visit([](const auto& value) { events::LogPendingEventInfo(value); }, event);
    RequestEventPost(immediately);
}

std::shared_ptr<openvpn::TunnelInterceptorPort> CreateCoordinatorInterceptorPort() {
    return std::make_shared<CoordinatorInterceptorPort>();
}

std::shared_ptr<openvpn::TunnelSettings> MakePacketPathSettings(std::shared_ptr<openvpn::TunnelSettings> settings) {
    // A change made through the configuration is seen by the next packet; an edit of the preferences
    // file by another process within a second.
    return std::make_shared<PacketPathSettings>(std::move(settings), PacketPathSettings::PacketPathKeys(),
                                                std::chrono::seconds(1), nullptr,
                                                &config::ConfigCoordinator::ChangeCount);
}

std::shared_ptr<openvpn::TunnelPacketHooks> MakeServicePacketHooks(
    std::shared_ptr<openvpn::InTunnelServices> inTunnel, std::shared_ptr<openvpn::TunnelDesktopServices> desktop,
    std::shared_ptr<openvpn::TunnelSettings> settings, std::shared_ptr<util::UserInfo> user, uint32_t tunnelId) {
    // The packet hooks alone, without an MTU follower: the null pointer makes Close leave out that
    // step. The settings are used as given and are not wrapped in a snapshot here.
    return std::make_shared<ServiceTunnelServices>(std::move(inTunnel), std::move(desktop), std::move(settings),
                                                   std::move(user), tunnelId, nullptr);
}

TunnelServicesMaker MakeServiceTunnelServices(ServiceTunnelServicesOptions options) {
    // The packet paths read their few settings from a snapshot, never from the preferences file.
    options.settings = MakePacketPathSettings(options.settings);
    // Created once and captured by the returned function, so the tunnels it serves share them. For
    // the MTU follower this is essential, since it has to know all connected tunnels to choose a
    // value for the one device.
    auto interceptor = CreateCoordinatorInterceptorPort();
    auto reporter = std::make_shared<ServiceStatisticsReporter>();
    auto diagnostics = openvpn::MakeDiagnosticLogLines();
    // The packet tunnel's device follows the connected tunnels' MTU.
    auto mtu = std::make_shared<TunnelMtuFollower>([](uint16_t value) {
        if (const auto live = Interceptor()) live->SendTunnelMtu(value);
    });
    return [options, interceptor, reporter, diagnostics, mtu](
               const std::shared_ptr<openvpn::OpenVPNComm>& tunnel,
               const VeyrConnectionInfo& info) -> std::shared_ptr<TunnelServices> {
        // No tunnel gives no services, so the caller has to expect a null result.
        if (!tunnel) return nullptr;
        const openvpn::TunnelFacts facts = tunnel->GetServiceFacts();
        std::shared_ptr<openvpn::ServiceScheduler> scheduler;
        {
            // Held only while the scheduler is taken from the coordinator. Without a coordinator
            // the scheduler stays null and is passed on like that.
            std::shared_lock lock(ComponentCoordinator::GetInstanceMutex());
            if (ComponentCoordinator* coordinator = ComponentCoordinator::GetInstance())
                scheduler = openvpn::MakeServiceScheduler(coordinator->GetScheduler());
        }
        // The local proxy (accelerated mode) for this tunnel's session.
        auto proxyTunnel = std::make_shared<InTunnelProxyCommTunnel>(tunnel->GetUser());
        auto localProxy = CreateTunnelLocalProxy(tunnel->GetStatsQueue(), proxyTunnel);
        // Has to exist before the in-tunnel ports are filled, as several of their callbacks refer
        // to it.
        auto desktop = openvpn::TunnelDesktopServices::Create(
            facts, MakeDesktopPorts(options.settings, interceptor, scheduler, reporter, localProxy));

        openvpn::InTunnelPorts ports;
        ports.settings = options.settings;
        ports.rootPreferences = std::make_shared<openvpn::RootOwnedPreferences>(
            util::Preferences::Create(util::kVeyraAppKey),
            util::GetApplicationDataDirectory() + "/" + util::kVeyraAppKey, diagnostics);
        ports.interceptor = interceptor;
        ports.diagnostics = diagnostics;
        ports.scheduler = scheduler;
        // Requests made through this client are bound to the interceptor port and the id of this
        // tunnel, so it cannot be shared like the reporter.
        ports.http = openvpn::MakeServiceHttp(interceptor, facts.tunnelId, nullptr);
        ports.reporter = reporter;
        ports.system = openvpn::MakeSystemClientContext(options.settings);
        ports.localProxy = localProxy;
        ports.notifications = MakeServiceBlockNotifications({options.settings, scheduler, options.trustedRootsFile});
        ports.flushDnsCache = [] {
            if (const auto flusher = platform::GetDnsCacheFlusher()) flusher->FlushCaches();
        };
        // A borrowed pointer: the delegate has to live as long as the services that ask it.
        // Without one the answer is that no shutdown is under way.
        VeyrConnectionManagerDelegate* delegate = options.delegate;
        ports.isShuttingDown = [delegate] { return delegate != nullptr && delegate->IsShuttingDown(); };
        // The callbacks hold the desktop services weakly, so the in-tunnel services do not prolong
        // their life, and a call that comes after their end does nothing.
        std::weak_ptr<openvpn::TunnelDesktopServices> weakDesktop = desktop;
        ports.scheduleSpeedtest = [weakDesktop] {
            if (const auto live = weakDesktop.lock()) live->ScheduleSpeedtest_dsk();
        };
        ports.startProxyComm = [weakDesktop] {
            if (const auto live = weakDesktop.lock()) live->StartProxyComm_dsk();
        };
        ports.addSpeedtestToHostFile = [weakDesktop](const RTStatsComponent::PodStats& stats) {
            if (const auto live = weakDesktop.lock()) (void)live->AddSpeedtestToHostFile_dsk(stats);
        };
        ports.requestBypassListCheck = [] {
            if (const auto bypass = Bypass()) bypass->RequestBypassListCheck();
        };
        ports.setClientInfoResponse = [](const std::string& response) {
            if (const auto bypass = Bypass()) bypass->SetClientInfoResponse(response);
        };
        // Captures its own copy of the connection information, so names are looked up as they were
        // when the tunnel connected. An address without a name gives an empty string.
        ports.datapodNameForAddress = [info](const std::string& address) {
            std::string name;
            info.GetDatapodNameForAddress(address, name);
            return name;
        };
        auto settings = options.settings;
        ports.assignedUser = [settings] { return settings->GetString("x-assignedUser", ""); };
        ports.reportingAllowed = [] { return config::IsReportingAllowed(config::GetReportingPrivacySetting()); };
        ports.packetCaptureActive = [] { return FindComponent(&ComponentCoordinator::GetPCAPWriter) != nullptr; };

        std::shared_ptr<util::UserInfo> user = tunnel->GetUser();
        // The ports are moved in, so they must be complete by now and cannot be read afterwards.
        auto inTunnel = openvpn::InTunnelServices::Create(facts, user, std::move(ports));
        // From here on the proxy's requests for a new client context reach this tunnel; until now
        // they did nothing.
        proxyTunnel->Attach(inTunnel);
        // The accelerated connections go to the datapod this tunnel reached.
        if (const auto proxy = FindComponent(&ComponentCoordinator::GetProxyComm)) {
            std::string name;
            info.GetDatapodNameForAddress(facts.datapodAddress, name);
            // The name is preferred, and the plain address serves when none is known. The proxy is
            // shared by the process, so the tunnel built last determines its upstream.
            proxy->SetUpstreamAddress(name.empty() ? facts.datapodAddress : name);
        }
        // The interceptor hears at once whether this tunnel's traffic may pass.
        inTunnel->SendAuthenticatedToKern(inTunnel->IsSamlAuthSatisfied());
        auto services =
            std::make_shared<ServiceTunnelServices>(inTunnel, desktop, options.settings, user, facts.tunnelId, mtu);
        // Installed only when the object is complete, since packets may call it from this moment.
        // The tunnel's hooks and the services returned below are the same object.
        tunnel->SetPacketHooks(services);
        // Matched by the TunnelDown in Close under the same id.
        mtu->TunnelUp(facts.tunnelId, tunnel->GetTunMtu());
        // The tunnel has signed on: its connection line, its connect event and the agent hosts file. Its connection
        // record is written once, by the pod-details request, which adds the tunnel's region.
        inTunnel->LogConnectionLine(true);
        // A proxied connection names the proxy's host and port. Otherwise the text gives the
        // transport and the configured port: TCP with dpPort unset reads "Connected via TCP (port
        // 443)".
        inTunnel->PostConnectEvent(
            facts.proxy ? "Connected via PROXY (" + facts.proxy->host + ":" + std::to_string(facts.proxy->port) + ")"
                        : std::string("Connected via ") + (facts.tcp ? "TCP" : "UDP") + " (port " +
                              std::to_string(options.settings->GetU32("dpPort", 443)) + ")");
        // The hosts file is left alone in one case only: several users may be connected at once
        // and this tunnel belongs to an interactive one. A tunnel without a user still prepares
        // it.
        if (!options.settings->GetBool("multipleConcurrentUsers", false) || !user || !user->IsInteractive())
            desktop->PrepareVeyraHostFile_dsk();
        return services;
    };
}

}  // namespace veyra::wiring
