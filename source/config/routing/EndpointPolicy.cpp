#include "config/routing/EndpointPolicy.h"

#include <cstring>
#include <new>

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
    if (!record || record->Size() != kIpRuleSize) {
        VEYRA_TRACE(3, "allocation of AutoBuffer failed");
        return util::MakeErrorCode(util::eObjectNotCreated);
    }
    std::memset(record->Data(), 0, kIpRuleSize);
    record->Set32bitField(0, action, false);
    record->SerializeIpAddr(4, address);
    record->Set8bitField(21, static_cast<uint8_t>(numSubnetBits));
    rules.push_back(std::move(record));
    return {};
}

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

bool ReadIpRule(const AutoBuffer& payload, IpRule& rule) {
    if (payload.Size() < EndpointPolicy::kIpRuleSize) return false;
    rule.action = payload.Get32bitField(0, false);
    rule.address = payload.DeserializeIpAddr(4);
    rule.prefixLength = payload.Get8bitField(21);
    return true;
}

bool ReadForwardPortRule(const AutoBuffer& payload, uint32_t& action, uint16_t& first, uint16_t& last) {
    if (payload.Size() < 4) return false;
    action = payload.Get32bitField(0, false);
    if (action == ForwardPort && payload.Size() >= EndpointPolicy::kForwardRuleSize) {
        first = last = payload.Get16bitField(4, false);
        return true;
    }
    if (action == ForwardPortRange && payload.Size() >= EndpointPolicy::kForwardRangeSize) {
        first = payload.Get16bitField(4, false);
        last = payload.Get16bitField(6, false);
        return true;
    }
    return false;
}

bool ReadBypassPorts(const AutoBuffer& payload, std::vector<uint16_t>& ports) {
    ports.clear();
    if (payload.Size() < 4) return false;
    const uint32_t count = payload.Get32bitField(0, true);
    if (count > (payload.Size() - 4) / 2) return false;
    ports.reserve(count);
    for (uint32_t i = 0; i < count; ++i) ports.push_back(payload.Get16bitField(4 + 2 * i, true));
    return true;
}

bool ReadSplitDnsPayload(const AutoBuffer& payload, IpAddr_t& target, std::string& domain) {
    if (payload.Size() <= AutoBuffer::kSerializedIpAddrSize) return false;
    target = payload.DeserializeIpAddr(0);
    const char* text = reinterpret_cast<const char*>(payload.Data() + AutoBuffer::kSerializedIpAddrSize);
    const std::size_t room = payload.Size() - AutoBuffer::kSerializedIpAddrSize;
    domain.assign(text, strnlen(text, room));
    return true;
}

bool ReadRoutingDecision(const AutoBuffer& payload, uint16_t& id, bool& bypass, bool& alwaysTunnel,
                         bool& neverResolve) {
    if (payload.Size() < 5) return false;
    id = payload.Get16bitField(0, false);
    bypass = payload.Get8bitField(2) != 0;
    alwaysTunnel = payload.Get8bitField(3) != 0;
    neverResolve = payload.Get8bitField(4) != 0;
    return true;
}

bool ReadRemoveDomainBypass(const AutoBuffer& payload, std::vector<IpAddr_t>& addresses) {
    addresses.clear();
    if (payload.Size() < 4) return false;
    const uint32_t count = payload.Get32bitField(0, true);
    if (count > (payload.Size() - 4) / AutoBuffer::kSerializedIpAddrSize) return false;
    addresses.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        addresses.push_back(payload.DeserializeIpAddr(4 + AutoBuffer::kSerializedIpAddrSize * i));
    }
    return true;
}

bool ReadHookInbound(const AutoBuffer& payload, IpAddr_t& address, uint16_t& port) {
    if (payload.Size() < AutoBuffer::kSerializedIpAddrSize + 2) return false;
    address = payload.DeserializeIpAddr(0);
    port = payload.Get16bitField(AutoBuffer::kSerializedIpAddrSize, false);
    return true;
}

bool ReadByte(const AutoBuffer& payload, uint8_t& value) {
    if (payload.Size() < 1) return false;
    value = payload.Get8bitField(0);
    return true;
}

bool ReadHostPort(const AutoBuffer& payload, uint16_t& port) {
    if (payload.Size() < 2) return false;
    port = payload.Get16bitField(0, false);
    return true;
}

}  // namespace veyra::config
