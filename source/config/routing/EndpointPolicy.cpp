/*
 * Builds the fixed-size IP and forward-port rule records, and turns the channel's payload readers
 * into calls that fill the routing engine's own types. A builder appends its record only once it
 * is complete, so an error return leaves the rule list as it was. Most readers parse into a local
 * record and copy it out on success, so a refused payload leaves their outputs untouched.
 */
#include "config/routing/EndpointPolicy.h"

#include <cstring>
#include <new>

#include "kcomm/CommandPayloads.h"
#include "logging/TraceLog.h"
#include "util/error_us/ApplicationCategory.h"

namespace veyra::config {

using util::AutoBuffer;
using util::IP::IpAddr_t;

boost::system::error_code EndpointPolicy::AddIPRule(Rules& rules, const IpAddr_t& address, uint32_t numSubnetBits,
                                                    RuleAction action) {
    const uint32_t limit = address.version == 6 ? 128u : 32u;
    if (numSubnetBits > limit || address.version == 0) {
        VEYRA_TRACE(3, "Invalid numSubnetBits");
        return util::MakeErrorCode(util::eInvalidParameter);
    }
    std::shared_ptr<AutoBuffer> record;
    try {
        record = std::make_shared<AutoBuffer>(kIpRuleSize);
    } catch (const std::bad_alloc&) {
    }
    // The swallowed bad_alloc leaves the pointer null, so running out of memory comes back as an
    // error code and not as an exception.
    if (!record || record->Size() != kIpRuleSize) {
        VEYRA_TRACE(3, "allocation of AutoBuffer failed");
        return util::MakeErrorCode(util::eObjectNotCreated);
    }
    // Zeroed first so that no byte of the record is left undefined, whatever part of the address
    // field gets written.
    std::memset(record->Data(), 0, kIpRuleSize);
    record->Set32bitField(0, action, false);
    record->SerializeIpAddr(4, address);
    record->Set8bitField(21, static_cast<uint8_t>(numSubnetBits));
    rules.push_back(std::move(record));
    return {};
}

// The 4-byte action and the 2-byte port fill all 6 bytes, so no zeroing is needed.
boost::system::error_code EndpointPolicy::AddForwardRule(Rules& rules, uint16_t port) {
    std::shared_ptr<AutoBuffer> record;
    try {
        record = std::make_shared<AutoBuffer>(kForwardRuleSize);
    } catch (const std::bad_alloc&) {
    }
    if (!record || record->Size() != kForwardRuleSize) {
        VEYRA_TRACE(3, "allocation of AutoBuffer failed");
        return util::MakeErrorCode(util::eObjectNotCreated);
    }
    record->Set32bitField(0, ForwardPort, false);
    record->Set16bitField(4, port, false);
    rules.push_back(std::move(record));
    return {};
}

// The command payloads' own readers decide what a payload holds: the routing engine accepts
// exactly what the provider end of the channel accepts.

bool ReadIpRule(const AutoBuffer& payload, IpRule& rule) {
    kcomm::IpRuleRecord record;
    if (!kcomm::ReadIpRuleRecord(&payload, record)) return false;
    rule.action = static_cast<uint32_t>(record.action);
    rule.address = record.address;
    rule.prefixLength = record.prefixBits;
    return true;
}

bool ReadForwardPortRule(const AutoBuffer& payload, uint32_t& action, uint16_t& first, uint16_t& last) {
    if (payload.Size() < 4) return false;
    // Read ahead of the full check so that the caller learns the action even when the layout is
    // refused; below four bytes it stays unset.
    action = payload.Get32bitField(0, false);
    kcomm::ForwardPortRecord record;
    if (!kcomm::ReadForwardPortRecord(&payload, record)) return false;
    first = record.firstPort;
    last = record.lastPort;
    return true;
}

bool ReadBypassPorts(const AutoBuffer& payload, std::vector<uint16_t>& ports) {
    // Emptied first, so ports from an earlier call never mix with these.
    ports.clear();
    return kcomm::ReadBypassPorts(&payload, ports);
}

bool ReadSplitDnsPayload(const AutoBuffer& payload, IpAddr_t& target, std::string& domain) {
    kcomm::SplitDnsRecord record;
    if (!kcomm::ReadSplitDns(&payload, record)) return false;
    target = record.server;
    domain = std::move(record.domain);
    return true;
}

bool ReadRoutingDecision(const AutoBuffer& payload, uint16_t& id, bool& bypass, bool& alwaysTunnel,
                         bool& neverResolve) {
    kcomm::RoutingDecisionAnswer answer;
    if (!kcomm::ReadRoutingDecision(&payload, answer)) return false;
    id = answer.requestId;
    bypass = answer.bypass;
    alwaysTunnel = answer.alwaysTunnel;
    neverResolve = answer.neverResolve;
    return true;
}

bool ReadRemoveDomainBypass(const AutoBuffer& payload, std::vector<IpAddr_t>& addresses) {
    addresses.clear();
    return kcomm::ReadRemoveDomainBypass(&payload, addresses);
}

bool ReadHookInbound(const AutoBuffer& payload, IpAddr_t& address, uint16_t& port) {
    kcomm::Endpoint endpoint;
    if (!kcomm::ReadHookInbound(&payload, endpoint)) return false;
    address = endpoint.address;
    port = endpoint.port;
    return true;
}

}  // namespace veyra::config
