// Process information from the providers, the bypassed pids and the per-process bypass decision.

#include "kcomm/CommandPayloads.h"
#include "kcomm/CommandQueue.h"
#include "logging/TraceLog.h"
#include "process/ProcessTable.h"
#include "util/error_us/ApplicationCategory.h"
#include "veyra_us/interceptor-comm/InterceptorCommImpl.h"

namespace veyra {

using boost::system::error_code;
using logging::eLogError;
using logging::eLogInfo;
using logging::eLogWarning;

namespace {

std::string Text(const util::IP::IpAddr_t& address) { return util::IP::IpAddrToString(address); }

// The version test comes first because to_v4 on an Asio address that is not IPv4 throws. The value
// matched is 255.255.255.255.
bool IsTestRecordAddress(const util::IP::IpAddr_t& address) {
    return address.version == 4 && address.address.to_v4().to_uint() == 0xFFFFFFFFu;
}

util::IP::IpAddr_t NoAddress() { return util::IP::IpAddr_t(boost::asio::ip::address_v4()); }

}  // namespace

// Folds pid 0 and a failed read into 0, which HasPid takes as "start time unknown" and then goes
// by the pid alone.
uint64_t InterceptorCommImpl::ProcessStartTime(uint32_t pid) {
    uint64_t startTime = 0;
    if (pid == 0 || platform::GetProcessTable()->ReadStartTime(pid, startTime)) return 0;
    return startTime;
}

// A payload that does not parse is refused before the cache is touched. Otherwise the caller gets
// the cache's own result, and a missing cache is an error here, whereas RemoveProcessInfo_dsk
// reports success without one.
error_code InterceptorCommImpl::AddProcessInfo_dsk(const util::AutoBuffer* payload) {
    uint32_t pid = 0;
    util::IP::IpAddr_t address;
    uint16_t port = 0;
    if (!kcomm::GetAddProcessInfoData(payload, pid, address, port)) return util::MakeErrorCode(util::eInvalidParameter);
    VEYRA_TRACE(eLogInfo, "Adding proc info - ip: %s:%d, pid: %u", Text(address).c_str(), static_cast<int>(port), pid);
    // The all-ones record (pid, address and port) is just traced; it then goes on to the cache
    // like any other.
    if (pid == 0xFFFFFFFFu && IsTestRecordAddress(address) && port == 0xFFFF) {
        VEYRA_TRACE(eLogInfo, "Detected process info test packet addition");
    }
    if (auto cache = m_deps.peers ? m_deps.peers->GetIdentityCache() : nullptr)
        return cache->AddProcInfo(address, port, pid);
    VEYRA_TRACE(eLogWarning, "Could not add process info - no IdentityCache component");
    return util::MakeErrorCode(util::eTunnelInvalidState);
}

error_code InterceptorCommImpl::RemoveProcessInfo_dsk(const util::AutoBuffer* payload) {
    util::IP::IpAddr_t address;
    uint16_t port = 0;
    uint64_t first = 0;
    uint64_t second = 0;
    if (!kcomm::GetRemoveProcessInfoData(payload, address, port, first, second)) {
        return util::MakeErrorCode(util::eInvalidParameter);
    }
    VEYRA_TRACE(eLogInfo, "Removing proc info for %s:%u", Text(address).c_str(), static_cast<unsigned>(port));
    if (IsTestRecordAddress(address) && port == 0xFFFF) {
        VEYRA_TRACE(eLogInfo, "Detected process info test packet removal");
    }
    // The stream component hears of the end first, with the two 64-bit values from the payload
    // that the cache does not take. Either component may be absent without the other being
    // skipped.
    if (auto cdq = m_deps.peers ? m_deps.peers->GetCDQComponent() : nullptr)
        cdq->StreamEnded(address, port, first, second);
    if (auto cache = m_deps.peers ? m_deps.peers->GetIdentityCache() : nullptr)
        return cache->RemoveProcInfo(address, port);
    return {};
}

// The two pid sets are asked first, as they decide without knowing the executable. After that the
// decision rests on the path the identity cache has for the pid: an unknown path, or no bypass
// component, means no bypass.
bool InterceptorCommImpl::CheckForAppBypass_dsk(uint32_t pid, const util::IP::IpAddr_t& address, uint16_t port) {
    if (IsSamlAuthPid(pid)) {
        VEYRA_TRACE(eLogInfo, "SAML auth bypass - pid:%u", pid);
        return true;
    }
    if (IsSpeedtestPid(pid)) {
        VEYRA_TRACE(eLogInfo, "Speedtest bypass - pid:%u", pid);
        return true;
    }
    std::string path;
    if (auto cache = m_deps.peers ? m_deps.peers->GetIdentityCache() : nullptr) cache->GetProcPath(pid, path);
    if (path.empty()) return false;
    VEYRA_TRACE(eLogInfo, "Checking Executable Bypass for pid:%d ip:%s port:%d path:%s", static_cast<int>(pid),
                Text(address).c_str(), static_cast<int>(port), path.c_str());
    // The peers need no null test here: a non-empty path can only have come from the cache, which
    // was reached through them.
    auto bypass = m_deps.peers->GetBypassComponent();
    const bool decision = bypass && bypass->ShouldAppBeBypassed_dsk(path);
    VEYRA_TRACE(eLogInfo, "Executable %s be bypassed for pid:%d ip:%s port:%d path:%s",
                decision ? "should" : "should* NOT*", static_cast<int>(pid), Text(address).c_str(),
                static_cast<int>(port), path.c_str());
    return decision;
}

// Answers a provider's question about one endpoint with an ePIDBypassDecision that carries the
// same pid, address and port. The size is checked before the reads at fixed offsets: pid at 0,
// address field at 4, port at 21. A short payload, an unreadable address or pid 0 gets no reply.
void InterceptorCommImpl::HandleCheckPidBypass_dsk(const util::AutoBuffer* payload) {
    if (payload == nullptr || payload->Size() < kcomm::kPidEndpointSize) {
        VEYRA_TRACE(eLogError, "AutoBuffer was invalid");
        return;
    }
    kcomm::PidBypassDecision decision;
    decision.endpoint.pid = payload->Get32bitField(0, true);
    if (!kcomm::ReadAddressField(*payload, 4, decision.endpoint.address)) return;
    decision.endpoint.port = payload->Get16bitField(21, true);
    if (decision.endpoint.pid == 0) return;
    decision.bypass = CheckForAppBypass_dsk(decision.endpoint.pid, decision.endpoint.address, decision.endpoint.port);
    const auto reply = kcomm::MakePidBypassDecision(decision);
    (void)SendCommand(kcomm::ePIDBypassDecision, &reply);
}

void InterceptorCommImpl::SendRemovePidBypass(uint32_t pid, const util::IP::IpAddr_t& address, uint16_t port) {
    const auto payload = kcomm::MakePidEndpoint({pid, address, port});
    (void)SendCommand(kcomm::eRemovePIDBypass, &payload);
}

// Returns true for a pid new to the set. One already there has its start time replaced, sends
// nothing and gives false. The line is a format string that must take exactly one unsigned value,
// the pid.
bool InterceptorCommImpl::AddPid(PidSet& set, uint32_t pid, const char* line) {
    // Held across the send, so that the messages for one set go out in the order of its changes.
    // The lock is not recursive: nothing the send reaches on this thread may come back to the same
    // set.
    std::unique_lock lock(set.lock);
    VEYRA_TRACE(eLogInfo, line, pid);
    const uint64_t start = ProcessStartTime(pid);
    const auto [it, added] = set.pids.insert_or_assign(pid, start);
    (void)it;
    if (added && pid != 0) SendRemovePidBypass(pid, NoAddress(), 0);
    return added;
}

// Erases by pid alone, without comparing start times. A pid that is not in the set sends nothing,
// so a repeated removal has no effect.
bool InterceptorCommImpl::RemovePid(PidSet& set, uint32_t pid, const char* line, const util::IP::IpAddr_t& address,
                                    uint16_t port) {
    std::unique_lock lock(set.lock);
    if (set.pids.erase(pid) == 0) return false;
    VEYRA_TRACE(eLogInfo, line, pid);
    if (pid != 0) SendRemovePidBypass(pid, address, port);
    return true;
}

bool InterceptorCommImpl::HasPid(PidSet& set, uint32_t pid) {
    std::shared_lock lock(set.lock);
    const auto it = set.pids.find(pid);
    if (it == set.pids.end()) return false;
    // A pid that another process took over does not inherit the entry.
    if (it->second == 0) return true;
    const uint64_t now = ProcessStartTime(pid);
    // An entry made with start time 5000 matches while the pid still reads 5000; once the pid
    // reads 9000 it belongs to another process and the answer is false. A start time that cannot
    // be read now counts as a match.
    return now == 0 || now == it->second;
}

void InterceptorCommImpl::AddSamlAuthPid(uint32_t pid) { AddPid(m_samlPids, pid, "Adding SAML bypass pid: %u"); }

void InterceptorCommImpl::RemoveSamlAuthPid(uint32_t pid) {
    RemovePid(m_samlPids, pid, "Removed SAML bypass pid: %u", NoAddress(), 0);
}

bool InterceptorCommImpl::IsSamlAuthPid(uint32_t pid) { return HasPid(m_samlPids, pid); }

void InterceptorCommImpl::AddSpeedtestPid(uint32_t pid) {
    AddPid(m_speedtestPids, pid, "Adding speedtest bypass pid: %u");
}

// Passes on the caller's endpoint, unlike the SAML removal, which names none.
void InterceptorCommImpl::RemoveSpeedtestPid(uint32_t pid, const util::IP::IpAddr_t& address, uint16_t port) {
    RemovePid(m_speedtestPids, pid, "Removed speedtest bypass pid: %u", address, port);
}

bool InterceptorCommImpl::IsSpeedtestPid(uint32_t pid) { return HasPid(m_speedtestPids, pid); }

// Each pid is tried in both sets, since it may be in either, both or neither; a removal message
// goes out for each set that held it.
void InterceptorCommImpl::Handle(const ProcessIdCleanupHandler_dsk::EventType& pids) {
    VEYRA_TRACE(eLogInfo, "Cleanup pids from caches whose processes doesn't exist");
    for (const uint32_t pid : pids) {
        RemoveSamlAuthPid(pid);
        RemoveSpeedtestPid(pid, NoAddress(), 0);
    }
}

}  // namespace veyra
