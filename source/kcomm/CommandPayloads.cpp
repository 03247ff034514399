/*
 * Packs command records into flat byte buffers and unpacks them again at fixed offsets, so a
 * writer and its reader must change together. Writers start from a zeroed buffer of the computed
 * size and fill in fields. Readers check size, counts and text ends before they trust an offset,
 * then fill the caller's output. The last argument of the multi-byte field calls picks the byte
 * order: true for network order, false for host order, and both sides must pass the same value.
 * Nothing is kept between calls. Process records 103 and 104 are only written here; their readers
 * are GetAddProcessInfoData and GetRemoveProcessInfoData.
 */
#include "kcomm/CommandPayloads.h"

#include <cstring>

#include "logging/TraceLog.h"

namespace veyra::kcomm {
namespace {

using util::AutoBuffer;

// A zero-filled buffer, so that the bytes a layout leaves unset are defined.
AutoBuffer Zeroed(uint32_t size) {
    AutoBuffer buffer(size);
    // Text writers rely on these zeros for the terminating NUL, which they never store themselves.
    // An empty buffer skips the call, as there is nothing to clear.
    if (size != 0) std::memset(buffer.Data(), 0, size);
    return buffer;
}

// Null is tested first, so callers may dereference the payload once this returns true.
bool HasExactly(const AutoBuffer* payload, uint32_t size) { return payload != nullptr && payload->Size() == size; }

// The NUL-terminated text at offset whose NUL lies within the payload and at most maxLength
// bytes after the offset; nextOffset gets the offset after the NUL.
bool ReadText(const AutoBuffer& payload, uint32_t offset, uint32_t maxLength, std::string& text, uint32_t& nextOffset) {
    // Also keeps the subtraction below from wrapping when the offset lies past the end.
    if (offset >= payload.Size()) return false;
    const uint32_t room = payload.Size() - offset;
    // One byte more than maxLength is searched, so a text of exactly maxLength characters still
    // finds its NUL. With 10 bytes, offset 2 and maxLength 255, room is 8 and only those 8 bytes
    // are searched.
    const uint32_t scan = room < maxLength + 1 ? room : maxLength + 1;
    const auto* start = payload.Data() + offset;
    const void* nul = std::memchr(start, 0, scan);
    if (nul == nullptr) return false;
    const auto length = static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - start);
    text.assign(reinterpret_cast<const char*>(start), length);
    // "abc" at offset 2 has length 3 and its NUL at 5, so the next field starts at 6. Readers
    // whose text comes last compare this with the payload size to refuse trailing bytes.
    nextOffset = offset + length + 1;
    return true;
}

// The limit follows the address family, so the address must be read before its prefix is judged:
// 64 bits pass for IPv6 and fail for IPv4. Zero passes for both.
bool PrefixFits(const IpAddr& address, uint8_t bits) { return bits <= (address.address.is_v4() ? 32 : 128); }

IpAddr MakeIpv4(uint32_t hostOrder) { return IpAddr(boost::asio::ip::address_v4(hostOrder)); }

}  // namespace

// The room check comes before decoding, so on false the address keeps its old value.
bool ReadAddressField(const AutoBuffer& payload, uint32_t offset, IpAddr& address) {
    if (!payload.HasRoom(offset, kAddressFieldSize)) return false;
    address = payload.DeserializeIpAddr(offset);
    return true;
}

// Bytes 0-3 hold the action, 4-20 the address field and 21 the prefix length, 22 in all. The
// prefix is written unchecked; ReadIpRuleRecord is where one too long for its family is refused.
AutoBuffer MakeIpRuleRecord(const IpRuleRecord& rule) {
    AutoBuffer buffer = Zeroed(kIpRuleRecordSize);
    buffer.Set32bitField(0, static_cast<uint32_t>(rule.action), false);
    buffer.SerializeIpAddr(4, rule.address);
    buffer.Set8bitField(21, rule.prefixBits);
    return buffer;
}

bool ReadIpRuleRecord(const AutoBuffer* payload, IpRuleRecord& rule) {
    if (!HasExactly(payload, kIpRuleRecordSize)) return false;
    rule.action = static_cast<config::RuleAction>(payload->Get32bitField(0, false));
    if (!ReadAddressField(*payload, 4, rule.address)) return false;
    rule.prefixBits = payload->Get8bitField(21);
    // The record is already filled in when this fails, so a caller must not use it after false.
    return PrefixFits(rule.address, rule.prefixBits);
}

// The action alone decides the layout. Any action but ForwardPortRange gives the 6-byte form, and
// lastPort is then not sent.
AutoBuffer MakeForwardPortRecord(const ForwardPortRecord& rule) {
    const bool range = rule.action == config::RuleAction::ForwardPortRange;
    AutoBuffer buffer = Zeroed(range ? kForwardPortRangeRecordSize : kForwardPortRecordSize);
    buffer.Set32bitField(0, static_cast<uint32_t>(rule.action), false);
    buffer.Set16bitField(4, rule.firstPort, false);
    if (range) buffer.Set16bitField(6, rule.lastPort, false);
    return buffer;
}

bool ReadForwardPortRecord(const AutoBuffer* payload, ForwardPortRecord& rule) {
    if (payload == nullptr) return false;
    if (payload->Size() != kForwardPortRecordSize && payload->Size() != kForwardPortRangeRecordSize) return false;
    rule.action = static_cast<config::RuleAction>(payload->Get32bitField(0, false));
    rule.firstPort = payload->Get16bitField(4, false);
    // A single port reads back as a range of one, so port 80 gives 80 to 80 and nothing stale
    // stays in lastPort.
    rule.lastPort = rule.firstPort;
    if (payload->Size() == kForwardPortRangeRecordSize) {
        rule.lastPort = payload->Get16bitField(6, false);
        // Size and action must agree: 8 bytes only with ForwardPortRange, 6 only with ForwardPort.
        // A reversed range such as 90 to 80 is refused, while equal ends pass.
        return rule.action == config::RuleAction::ForwardPortRange && rule.firstPort <= rule.lastPort;
    }
    return rule.action == config::RuleAction::ForwardPort;
}

// A count in network order, then two bytes a port, also in network order. Three ports take 4 + 6 =
// 10 bytes, and an empty list is just the zero count.
AutoBuffer MakeBypassPorts(const std::vector<uint16_t>& ports) {
    AutoBuffer buffer = Zeroed(static_cast<uint32_t>(4 + 2 * ports.size()));
    buffer.Set32bitField(0, static_cast<uint32_t>(ports.size()), true);
    for (std::size_t i = 0; i < ports.size(); ++i)
        buffer.Set16bitField(static_cast<uint32_t>(4 + 2 * i), ports[i], true);
    return buffer;
}

bool ReadBypassPorts(const AutoBuffer* payload, std::vector<uint16_t>& ports) {
    if (payload == nullptr || payload->Size() < 4) return false;
    const uint32_t count = payload->Get32bitField(0, true);
    // The division must come first, because 4 + 2 * count can wrap in 32 bits. A count of
    // 0x80000000 would give 4 and match a 4-byte payload; the first test refuses it, since no port
    // fits there. The second test then refuses spare bytes.
    if (count > (payload->Size() - 4) / 2 || payload->Size() != 4 + 2 * count) return false;
    ports.clear();
    ports.reserve(count);
    for (uint32_t i = 0; i < count; ++i) ports.push_back(payload->Get16bitField(4 + 2 * i, true));
    return true;
}

// The address field fills bytes 0-16, so the port starts at 17.
AutoBuffer MakeHookInbound(const Endpoint& endpoint) {
    AutoBuffer buffer = Zeroed(kHookInboundSize);
    buffer.SerializeIpAddr(0, endpoint.address);
    buffer.Set16bitField(17, endpoint.port, false);
    return buffer;
}

bool ReadHookInbound(const AutoBuffer* payload, Endpoint& endpoint) {
    if (!HasExactly(payload, kHookInboundSize) || !ReadAddressField(*payload, 0, endpoint.address)) return false;
    endpoint.port = payload->Get16bitField(17, false);
    return true;
}

// A count in network order, then one 17-byte address field for each entry whatever its family: two
// addresses take 4 + 34 = 38 bytes.
AutoBuffer MakeRemoveDomainBypass(const std::vector<IpAddr>& addresses) {
    AutoBuffer buffer = Zeroed(static_cast<uint32_t>(4 + kAddressFieldSize * addresses.size()));
    buffer.Set32bitField(0, static_cast<uint32_t>(addresses.size()), true);
    for (std::size_t i = 0; i < addresses.size(); ++i)
        buffer.SerializeIpAddr(static_cast<uint32_t>(4 + kAddressFieldSize * i), addresses[i]);
    return buffer;
}

bool ReadRemoveDomainBypass(const AutoBuffer* payload, std::vector<IpAddr>& addresses) {
    if (payload == nullptr || payload->Size() < 4) return false;
    const uint32_t count = payload->Get32bitField(0, true);
    // As in ReadBypassPorts, the count is bounded by division before it is multiplied, so the
    // exact-size test cannot be met by a wrapped product. It also keeps each DeserializeIpAddr
    // below within the payload.
    if (count > (payload->Size() - 4) / kAddressFieldSize || payload->Size() != 4 + kAddressFieldSize * count)
        return false;
    addresses.clear();
    addresses.reserve(count);
    for (uint32_t i = 0; i < count; ++i) addresses.push_back(payload->DeserializeIpAddr(4 + kAddressFieldSize * i));
    return true;
}

AutoBuffer MakeFlag(bool value) {
    AutoBuffer buffer = Zeroed(1);
    buffer.Set8bitField(0, value ? 1 : 0);
    return buffer;
}

bool ReadFlag(const AutoBuffer* payload, bool& value) {
    if (!HasExactly(payload, 1)) return false;
    value = payload->Get8bitField(0) != 0;
    return true;
}

AutoBuffer MakeDriverOperationMode(uint8_t mode) {
    AutoBuffer buffer = Zeroed(1);
    buffer.Set8bitField(0, mode);
    return buffer;
}

// The byte is handed over as it stands, not folded to true or false as ReadFlag does, so judging
// the mode is left to the caller.
bool ReadDriverOperationMode(const AutoBuffer* payload, uint8_t& mode) {
    if (!HasExactly(payload, 1)) return false;
    mode = payload->Get8bitField(0);
    return true;
}

// The name, its NUL, a count byte, then entries whose size depends on the family. "a.io" with one
// IPv4 address takes 4 + 2 + 5 = 11 bytes: the name at 0-3, NUL at 4, count at 5, kind at 6 and
// address at 7-10.
AutoBuffer MakeDomainAddresses(const DomainAddresses& answer) {
    const auto nameLength = static_cast<uint32_t>(answer.domain.size());
    uint32_t size = nameLength + 2;
    // A kind byte plus 4 or 16 address bytes. This must match the steps by which offset moves in
    // the loop below, or the entries would not fill the buffer exactly.
    for (const auto& a : answer.addresses) size += a.address.is_v4() ? 5 : 17;
    AutoBuffer buffer = Zeroed(size);
    buffer.SetData(0, answer.domain.data(), nameLength);
    // The byte at nameLength is skipped and stays zero as the NUL of the name.
    buffer.Set8bitField(nameLength + 1, static_cast<uint8_t>(answer.addresses.size()));
    uint32_t offset = nameLength + 2;
    for (const auto& a : answer.addresses) {
        if (a.address.is_v4()) {
            buffer.Set8bitField(offset, 4);
            // These entries are packed by hand in network order, not with SerializeIpAddr, whose
            // fixed 17-byte field holds IPv4 in host order.
            buffer.Set32bitField(offset + 1, a.address.to_v4().to_uint(), true);
            offset += 5;
        } else {
            buffer.Set8bitField(offset, 6);
            const auto bytes = a.address.to_v6().to_bytes();
            buffer.SetData(offset + 1, bytes.data(), 16);
            offset += 17;
        }
    }
    return buffer;
}

bool ReadDomainAddresses(const AutoBuffer* payload, DomainAddresses& answer) {
    if (payload == nullptr) return false;
    uint32_t offset = 0;
    if (!ReadText(*payload, 0, kMaxDomainNameLength, answer.domain, offset)) return false;
    if (!payload->HasRoom(offset, 1)) return false;
    const uint8_t count = payload->Get8bitField(offset++);
    // An answer that announces no addresses is refused. One that announces some but breaks off at
    // its first entry still returns true with an empty list, so callers must allow for that.
    if (count == 0) return false;
    answer.addresses.clear();
    for (uint8_t i = 0; i < count; ++i) {
        // The count is only an upper bound. Room is tested before the kind byte and again before
        // the address bytes, so a count larger than the content ends the loop early without
        // reading past the end.
        if (!payload->HasRoom(offset, 1)) break;
        const uint8_t kind = payload->Get8bitField(offset);
        if (kind == 4 && payload->HasRoom(offset + 1, 4)) {
            answer.addresses.push_back(MakeIpv4(payload->Get32bitField(offset + 1, true)));
            offset += 5;
        } else if (kind == 6 && payload->HasRoom(offset + 1, 16)) {
            boost::asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), payload->Data() + offset + 1, bytes.size());
            answer.addresses.push_back(IpAddr(boost::asio::ip::address_v6(bytes)));
            offset += 17;
        } else {
            break;
        }
    }
    return true;
}

// The request id, the name and its NUL: "a.io" takes 2 + 4 + 1 = 7 bytes. The id is in host order.
AutoBuffer MakeDomainBypassCheck(const DomainBypassCheck& check) {
    const auto nameLength = static_cast<uint32_t>(check.name.size());
    AutoBuffer buffer = Zeroed(nameLength + 3);
    buffer.Set16bitField(0, check.requestId, false);
    buffer.SetData(2, check.name.data(), nameLength);
    return buffer;
}

bool ReadDomainBypassCheck(const AutoBuffer* payload, DomainBypassCheck& check) {
    // Three bytes are the id and the NUL of an empty name, which this reader accepts.
    if (payload == nullptr || payload->Size() < 3) return false;
    check.requestId = payload->Get16bitField(0, false);
    uint32_t end = 0;
    return ReadText(*payload, 2, kMaxDomainNameLength, check.name, end) && end == payload->Size();
}

// The request id in host order, then one byte for each of the three flags, in the order
// ReadRoutingDecision takes them.
AutoBuffer MakeRoutingDecision(const RoutingDecisionAnswer& answer) {
    AutoBuffer buffer = Zeroed(kRoutingDecisionSize);
    buffer.Set16bitField(0, answer.requestId, false);
    buffer.Set8bitField(2, answer.bypass ? 1 : 0);
    buffer.Set8bitField(3, answer.alwaysTunnel ? 1 : 0);
    buffer.Set8bitField(4, answer.neverResolve ? 1 : 0);
    return buffer;
}

bool ReadRoutingDecision(const AutoBuffer* payload, RoutingDecisionAnswer& answer) {
    if (!HasExactly(payload, kRoutingDecisionSize)) return false;
    answer.requestId = payload->Get16bitField(0, false);
    answer.bypass = payload->Get8bitField(2) != 0;
    answer.alwaysTunnel = payload->Get8bitField(3) != 0;
    answer.neverResolve = payload->Get8bitField(4) != 0;
    return true;
}

// The fixed-size address goes first, so the domain always starts at 17 and needs no length field.
// "a.io" takes 17 + 4 + 1 = 22 bytes.
AutoBuffer MakeSplitDns(const SplitDnsRecord& record) {
    const auto nameLength = static_cast<uint32_t>(record.domain.size());
    AutoBuffer buffer = Zeroed(kAddressFieldSize + nameLength + 1);
    buffer.SerializeIpAddr(0, record.server);
    buffer.SetData(kAddressFieldSize, record.domain.data(), nameLength);
    return buffer;
}

bool ReadSplitDns(const AutoBuffer* payload, SplitDnsRecord& record) {
    if (payload == nullptr || !ReadAddressField(*payload, 0, record.server)) return false;
    uint32_t end = 0;
    // The NUL must be the last byte of the payload, so spare bytes and a NUL inside the name are
    // both refused. So is an empty domain, unlike in ReadDomainBypassCheck.
    return ReadText(*payload, kAddressFieldSize, kMaxDomainNameLength, record.domain, end) && end == payload->Size() &&
           !record.domain.empty();
}

// Same offsets and size as MakePidEndpoint, but pid and port are in host order here. The two
// payloads cannot stand in for each other, and a size check would not tell them apart.
AutoBuffer MakeProcessInfo(const PidEndpoint& info) {
    AutoBuffer buffer = Zeroed(kProcessInfoSize);
    buffer.Set32bitField(0, info.pid, false);
    buffer.SerializeIpAddr(4, info.address);
    buffer.Set16bitField(21, info.port, false);
    return buffer;
}

// Address at 0, port at 17, outbound bytes at 19 and inbound bytes at 27, ending at 35. The
// counters are not aligned, so they should be reached through the field calls and not by a cast.
AutoBuffer MakeRemoveProcessInfo(const ProcessEnd& end) {
    AutoBuffer buffer = Zeroed(kRemoveProcessInfoSize);
    buffer.SerializeIpAddr(0, end.address);
    buffer.Set16bitField(17, end.port, false);
    buffer.Set64bitField(19, end.outboundBytes, false);
    buffer.Set64bitField(27, end.inboundBytes, false);
    return buffer;
}

// The network-order twin of MakeProcessInfo.
AutoBuffer MakePidEndpoint(const PidEndpoint& endpoint) {
    AutoBuffer buffer = Zeroed(kPidEndpointSize);
    buffer.Set32bitField(0, endpoint.pid, true);
    buffer.SerializeIpAddr(4, endpoint.address);
    buffer.Set16bitField(21, endpoint.port, true);
    return buffer;
}

bool ReadPidEndpoint(const AutoBuffer* payload, PidEndpoint& endpoint) {
    if (!HasExactly(payload, kPidEndpointSize)) return false;
    endpoint.pid = payload->Get32bitField(0, true);
    if (!ReadAddressField(*payload, 4, endpoint.address)) return false;
    endpoint.port = payload->Get16bitField(21, true);
    return true;
}

// The first 23 bytes repeat the MakePidEndpoint layout with the decision added at 23, so a change
// to one layout belongs in the other too.
AutoBuffer MakePidBypassDecision(const PidBypassDecision& decision) {
    AutoBuffer buffer = Zeroed(kPidBypassDecisionSize);
    buffer.Set32bitField(0, decision.endpoint.pid, true);
    buffer.SerializeIpAddr(4, decision.endpoint.address);
    buffer.Set16bitField(21, decision.endpoint.port, true);
    buffer.Set8bitField(23, decision.bypass ? 1 : 0);
    return buffer;
}

bool ReadPidBypassDecision(const AutoBuffer* payload, PidBypassDecision& decision) {
    if (!HasExactly(payload, kPidBypassDecisionSize)) return false;
    decision.endpoint.pid = payload->Get32bitField(0, true);
    if (!ReadAddressField(*payload, 4, decision.endpoint.address)) return false;
    decision.endpoint.port = payload->Get16bitField(21, true);
    decision.bypass = payload->Get8bitField(23) != 0;
    return true;
}

// No count is stored; the reader derives it from the size. An empty list therefore gives a buffer
// of zero bytes.
AutoBuffer MakeProxiesInfo(const std::vector<Endpoint>& proxies) {
    AutoBuffer buffer = Zeroed(static_cast<uint32_t>(kProxyRecordSize * proxies.size()));
    for (std::size_t i = 0; i < proxies.size(); ++i) {
        const auto offset = static_cast<uint32_t>(kProxyRecordSize * i);
        buffer.SerializeIpAddr(offset, proxies[i].address);
        buffer.Set16bitField(offset + kAddressFieldSize, proxies[i].port, true);
    }
    return buffer;
}

bool ReadProxiesInfo(const AutoBuffer* payload, std::vector<Endpoint>& proxies) {
    proxies.clear();
    if (payload == nullptr) return false;
    // Rounds down: 40 bytes give two records and leave two bytes unread. An empty payload is a
    // valid empty list, whereas null returns false.
    const uint32_t count = payload->Size() / kProxyRecordSize;
    proxies.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        Endpoint proxy;
        const uint32_t offset = kProxyRecordSize * i;
        proxy.address = payload->DeserializeIpAddr(offset);
        proxy.port = payload->Get16bitField(offset + kAddressFieldSize, true);
        proxies.push_back(proxy);
    }
    return true;
}

namespace {
// The shared two-byte layout of the proxy port and the tunnel MTU. Changing the byte order here
// changes both commands.
AutoBuffer MakeHost16(uint16_t value) {
    AutoBuffer buffer = Zeroed(2);
    buffer.Set16bitField(0, value, false);
    return buffer;
}

bool ReadHost16(const AutoBuffer* payload, uint16_t& value) {
    if (!HasExactly(payload, 2)) return false;
    value = payload->Get16bitField(0, false);
    return true;
}
}  // namespace

AutoBuffer MakeClientProxyPort(uint16_t port) { return MakeHost16(port); }

bool ReadClientProxyPort(const AutoBuffer* payload, uint16_t& port) { return ReadHost16(payload, port); }

AutoBuffer MakeTunnelMtu(uint16_t mtu) { return MakeHost16(mtu); }

bool ReadTunnelMtu(const AutoBuffer* payload, uint16_t& mtu) { return ReadHost16(payload, mtu); }

AutoBuffer MakeTunnelledFlowsReset(std::optional<uint32_t> uid, const std::vector<uint32_t>& keep) {
    // A given uid wins, and keep is then ignored. Only a reset for everyone can carry exceptions.
    if (!uid && !keep.empty()) {
        if (keep.size() > kMaxKeptFlowUsers) {
            VEYRA_TRACE(logging::eLogError, "A reset of tunnelled flows that keeps %zu users is not sent", keep.size());
            // The list is not cut to the limit, since a shortened one would also reset flows of
            // users the caller wants kept. ReadTunnelledFlowsReset refuses an empty payload.
            return AutoBuffer();
        }
        const auto count = static_cast<uint32_t>(keep.size());
        // Three kept users take 5 + 12 = 17 bytes, with uids at 5, 9 and 13.
        AutoBuffer buffer = Zeroed(5 + 4 * count);
        buffer.Data()[0] = 2;
        buffer.Set32bitField(1, count, false);
        for (uint32_t i = 0; i < count; ++i) buffer.Set32bitField(5 + 4 * i, keep[i], false);
        return buffer;
    }
    AutoBuffer buffer = Zeroed(5);
    // The kind byte is what separates user 0 from everyone, because both carry zero in the uid
    // bytes.
    buffer.Data()[0] = uid ? 1 : 0;
    buffer.Set32bitField(1, uid.value_or(0), false);
    return buffer;
}

bool ReadTunnelledFlowsReset(const AutoBuffer* payload, std::optional<uint32_t>& uid, std::vector<uint32_t>& keep) {
    // Five bytes are the shortest form, and cover the kind and the word after it whatever the kind
    // is.
    if (payload == nullptr || payload->Size() < 5) return false;
    const uint8_t kind = payload->Data()[0];
    if (kind == 2) {
        const uint32_t count = payload->Get32bitField(1, false);
        // The limit is tested before the product is formed, so it cannot wrap: 4096 users give
        // 16389 bytes. A zero count is refused, as a reset without exceptions has its own kind, 0.
        if (count == 0 || count > kMaxKeptFlowUsers || !HasExactly(payload, 5 + 4 * count)) return false;
        uid.reset();
        keep.clear();
        for (uint32_t i = 0; i < count; ++i) keep.push_back(payload->Get32bitField(5 + 4 * i, false));
        return true;
    }
    if (!HasExactly(payload, 5) || kind > 1) return false;
    uid = kind == 1 ? std::optional<uint32_t>(payload->Get32bitField(1, false)) : std::nullopt;
    keep.clear();
    return true;
}

bool ReadTunnelledFlowsReset(const AutoBuffer* payload, std::optional<uint32_t>& uid) {
    std::vector<uint32_t> keep;
    // For callers that cannot take exceptions. With kind 2 the uid is empty, just as for everyone,
    // so accepting it would lose the users to be kept.
    return ReadTunnelledFlowsReset(payload, uid, keep) && keep.empty();
}

AutoBuffer MakeServiceDomainBypass(const std::string& text) {
    AutoBuffer buffer;
    buffer.SetString(text.c_str());
    return buffer;
}

std::vector<AutoBuffer> MakeForgetDomainAddresses(const std::vector<std::string>& domains) {
    // Starting with one empty text is what guarantees a payload even when no domain is given or
    // all are left out.
    std::vector<std::string> texts(1);
    for (const auto& domain : domains) {
        if (domain.empty()) continue;
        // Room for the domain and the "," that says more follows.
        if (domain.find(',') != std::string::npos || domain.size() + 1 > kMaxForgetDomainsTextLength) {
            VEYRA_TRACE(logging::eLogWarning, "A domain of %zu characters is left out of the domain list",
                        domain.size());
            continue;
        }
        std::string& text = texts.back();
        // Counts the comma before the domain and one that may have to follow it. With 65000
        // characters in the text, a domain of 534 gives 65536 and still fits; one of 535 starts
        // the next payload. Each open text thus keeps a spare character for its closing comma.
        if (!text.empty() && text.size() + 1 + domain.size() + 1 > kMaxForgetDomainsTextLength) {
            // The comma has to be added before push_back, which may move the strings and leave the
            // reference text dangling.
            text += ',';  // more follows
            texts.push_back(domain);
            continue;
        }
        if (!text.empty()) text += ',';
        text += domain;
    }
    std::vector<AutoBuffer> payloads(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) payloads[i].SetString(texts[i].c_str());
    return payloads;
}

bool ReadForgetDomainAddresses(const AutoBuffer* payload, std::vector<std::string>& domains, bool* more) {
    if (payload == nullptr || payload->Empty() || payload->Size() > kMaxForgetDomainsTextLength + 1) return false;
    std::string text;
    uint32_t end = 0;
    // The first NUL must also be the last byte, so a text with a NUL inside is refused before
    // domains is touched.
    if (!ReadText(*payload, 0, kMaxForgetDomainsTextLength, text, end) || end != payload->Size()) return false;
    domains.clear();
    std::size_t begin = 0;
    // "a.io,b.io," gives two domains: begin moves from 0 to 5 to 10, where the piece is empty and
    // skipped, then to 11, which ends the loop. An empty text yields no domains.
    while (begin <= text.size()) {
        std::size_t comma = text.find(',', begin);
        if (comma == std::string::npos) comma = text.size();
        if (comma > begin) domains.push_back(text.substr(begin, comma - begin));
        begin = comma + 1;
    }
    if (more) *more = !text.empty() && text.back() == ',';
    return true;
}

bool ReadServiceDomainBypass(const AutoBuffer* payload, std::string& text) {
    // The size limit leaves room for 4096 characters and the NUL. A lone NUL is accepted as an
    // empty text, but a payload of no bytes is not.
    if (payload == nullptr || payload->Empty() || payload->Size() > kMaxServiceDomainTextLength + 1) return false;
    uint32_t end = 0;
    return ReadText(*payload, 0, kMaxServiceDomainTextLength, text, end) && end == payload->Size();
}

}  // namespace veyra::kcomm
