#pragma once
// Payload layouts of the core/provider commands: a writer that builds each payload and a reader
// that checks the payload's size and layout before it reads a byte. A payload is the whole content
// of one AutoBuffer (no header, no length prefix); a command without payload passes null.
//
// Readers take the payload or null and return false, with the output left in an unspecified state,
// when the payload is missing, shorter or longer than its layout, or its texts lack their
// terminating NUL; they never log (the command handlers name the refused command).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kcomm/RuleAction.h"
#include "util/buffer_us/AutoBuffer.h"
#include "util/ip_us/IpAddr.h"

namespace veyra::kcomm {

using IpAddr = util::IP::IpAddr_t;

// Kind byte plus sixteen address bytes (IPv4: host-order word in bytes 1-4).
constexpr uint32_t kAddressFieldSize = 17;
constexpr uint32_t kIpRuleRecordSize = 22;
constexpr uint32_t kForwardPortRecordSize = 6;
constexpr uint32_t kForwardPortRangeRecordSize = 8;
constexpr uint32_t kHookInboundSize = 19;
constexpr uint32_t kProcessInfoSize = 23;
constexpr uint32_t kRemoveProcessInfoSize = 35;
constexpr uint32_t kPidEndpointSize = 23;
constexpr uint32_t kPidBypassDecisionSize = 24;
constexpr uint32_t kRoutingDecisionSize = 5;
constexpr uint32_t kProxyRecordSize = 19;
constexpr uint32_t kLogRecordSize = 80;
// Longest domain name carried by 203, 204, 207 and 216 (without its NUL).
constexpr uint32_t kMaxDomainNameLength = 255;
// Longest service-domain text of 450 (without its NUL).
constexpr uint32_t kMaxServiceDomainTextLength = 4096;
// Most addresses a 203 payload carries.
constexpr uint32_t kMaxDomainAddresses = 255;

// 108, 113, 115, 117, 121, 123, 124.
struct IpRuleRecord {
    config::RuleAction action = config::RuleAction::Bypass;
    IpAddr address;
    uint8_t prefixBits = 0;
};

// 111: action ForwardPort (6 bytes, one port) or ForwardPortRange (8 bytes).
struct ForwardPortRecord {
    config::RuleAction action = config::RuleAction::ForwardPort;
    uint16_t firstPort = 0;
    uint16_t lastPort = 0;
};

struct Endpoint {
    IpAddr address;
    uint16_t port = 0;
};

// 103 (host order), 209 and 213 (pid and port BE).
struct PidEndpoint {
    uint32_t pid = 0;
    IpAddr address;
    uint16_t port = 0;
};

// 104.
struct ProcessEnd {
    IpAddr address;
    uint16_t port = 0;
    uint64_t outboundBytes = 0;
    uint64_t inboundBytes = 0;
};

// 203.
struct DomainAddresses {
    std::string domain;
    std::vector<IpAddr> addresses;
};

// 204.
struct DomainBypassCheck {
    uint16_t requestId = 0;
    std::string name;
};

// 205.
struct RoutingDecisionAnswer {
    uint16_t requestId = 0;
    bool bypass = false;
    bool alwaysTunnel = false;
    bool neverResolve = false;
};

// 207 and 216.
struct SplitDnsRecord {
    IpAddr server;
    std::string domain;
};

// 210.
struct PidBypassDecision {
    PidEndpoint endpoint;
    bool bypass = false;
};

// Writers.
util::AutoBuffer MakeIpRuleRecord(const IpRuleRecord& rule);
util::AutoBuffer MakeForwardPortRecord(const ForwardPortRecord& rule);
util::AutoBuffer MakeBypassPorts(const std::vector<uint16_t>& ports);
util::AutoBuffer MakeHookInbound(const Endpoint& endpoint);
util::AutoBuffer MakeRemoveDomainBypass(const std::vector<IpAddr>& addresses);
util::AutoBuffer MakeFlag(bool value);
util::AutoBuffer MakeDriverOperationMode(uint8_t mode);
util::AutoBuffer MakeDomainAddresses(const DomainAddresses& answer);
util::AutoBuffer MakeDomainBypassCheck(const DomainBypassCheck& check);
util::AutoBuffer MakeRoutingDecision(const RoutingDecisionAnswer& answer);
util::AutoBuffer MakeSplitDns(const SplitDnsRecord& record);
util::AutoBuffer MakeProcessInfo(const PidEndpoint& info);
util::AutoBuffer MakeRemoveProcessInfo(const ProcessEnd& end);
util::AutoBuffer MakePidEndpoint(const PidEndpoint& endpoint);
util::AutoBuffer MakePidBypassDecision(const PidBypassDecision& decision);
util::AutoBuffer MakeProxiesInfo(const std::vector<Endpoint>& proxies);
util::AutoBuffer MakeClientProxyPort(uint16_t port);
// The MTU, two bytes in host order.
util::AutoBuffer MakeTunnelMtu(uint16_t mtu);
// Whose relayed flows: a byte 1 and the uid (four bytes in host order) for one user's, a byte 0
// and four zero bytes for everyone's; for everyone's but those of the users kept (without uid, keep
// not empty), a byte 2, their count (four bytes in host order, at most kMaxKeptFlowUsers) and their
// uids (four bytes each, in host order). A longer keep list is not sent: the payload is empty.
constexpr uint32_t kMaxKeptFlowUsers = 4096;
util::AutoBuffer MakeTunnelledFlowsReset(std::optional<uint32_t> uid, const std::vector<uint32_t>& keep = {});
// The text and its terminating NUL.
util::AutoBuffer MakeServiceDomainBypass(const std::string& text);
// eForgetDomainAddresses and eKeepDomainAddresses: the domains joined by "," with a terminating NUL, at
// most kMaxForgetDomainsTextLength characters a payload. A longer list goes whole in several payloads,
// in order, each but the last ending with "," (more follows); at least one payload, empty for no
// domains. A domain that holds a "," or that no payload could hold is left out (and traced).
constexpr uint32_t kMaxForgetDomainsTextLength = 65536;
std::vector<util::AutoBuffer> MakeForgetDomainAddresses(const std::vector<std::string>& domains);

// Readers.
[[nodiscard]] bool ReadIpRuleRecord(const util::AutoBuffer* payload, IpRuleRecord& rule);
[[nodiscard]] bool ReadForwardPortRecord(const util::AutoBuffer* payload, ForwardPortRecord& rule);
[[nodiscard]] bool ReadBypassPorts(const util::AutoBuffer* payload, std::vector<uint16_t>& ports);
[[nodiscard]] bool ReadHookInbound(const util::AutoBuffer* payload, Endpoint& endpoint);
[[nodiscard]] bool ReadRemoveDomainBypass(const util::AutoBuffer* payload, std::vector<IpAddr>& addresses);
// One byte; true in value when nonzero.
[[nodiscard]] bool ReadFlag(const util::AutoBuffer* payload, bool& value);
[[nodiscard]] bool ReadDriverOperationMode(const util::AutoBuffer* payload, uint8_t& mode);
// An entry of another kind than 4 or 6, or one cut short, ends the list; the entries before it
// are kept.
[[nodiscard]] bool ReadDomainAddresses(const util::AutoBuffer* payload, DomainAddresses& answer);
[[nodiscard]] bool ReadDomainBypassCheck(const util::AutoBuffer* payload, DomainBypassCheck& check);
[[nodiscard]] bool ReadRoutingDecision(const util::AutoBuffer* payload, RoutingDecisionAnswer& answer);
[[nodiscard]] bool ReadSplitDns(const util::AutoBuffer* payload, SplitDnsRecord& record);
[[nodiscard]] bool ReadPidEndpoint(const util::AutoBuffer* payload, PidEndpoint& endpoint);
[[nodiscard]] bool ReadPidBypassDecision(const util::AutoBuffer* payload, PidBypassDecision& decision);
// Whole 19-byte records; a tail shorter than a record is ignored.
[[nodiscard]] bool ReadProxiesInfo(const util::AutoBuffer* payload, std::vector<Endpoint>& proxies);
[[nodiscard]] bool ReadClientProxyPort(const util::AutoBuffer* payload, uint16_t& port);
[[nodiscard]] bool ReadTunnelledFlowsReset(const util::AutoBuffer* payload, std::optional<uint32_t>& uid);
// The same; keep gets the users whose flows stay (empty for one user's or everyone's).
[[nodiscard]] bool ReadTunnelledFlowsReset(const util::AutoBuffer* payload, std::optional<uint32_t>& uid,
                                           std::vector<uint32_t>& keep);
[[nodiscard]] bool ReadTunnelMtu(const util::AutoBuffer* payload, uint16_t& mtu);
[[nodiscard]] bool ReadServiceDomainBypass(const util::AutoBuffer* payload, std::string& text);
// more (when given): the payload ends with "," and the list goes on in the next one.
[[nodiscard]] bool ReadForgetDomainAddresses(const util::AutoBuffer* payload, std::vector<std::string>& domains,
                                             bool* more = nullptr);

// The 17-byte address field at offset; false when it does not fit.
[[nodiscard]] bool ReadAddressField(const util::AutoBuffer& payload, uint32_t offset, IpAddr& address);

}  // namespace veyra::kcomm
