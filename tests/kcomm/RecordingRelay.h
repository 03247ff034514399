/*
 * Stands in for the provider's operations so that a test can run the dispatcher without a driver.
 * Operations it overrides turn their arguments into a line of text and pass it to Record, which
 * stores it and then tells the onCall hook; tests read the lines back through Calls(). Queries
 * aren't recorded: they answer with a fixed value or from sets the test fills. SendCommand is
 * both, as it records the send and then returns a result chosen by the test or hands over to the
 * real channel. Tests compare the lines literally, so changing a format here means changing their
 * expectations.
 */
#pragma once
// A provider end that records every operation the dispatcher asks of it, one line each.

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kcomm/ChannelEnds.h"

namespace veyra::kcomm::test {

class RecordingRelay : public ProviderChannelRelay {
public:
    // Returns a copy made under the lock, so a test can walk through it while other threads go on
    // recording.
    std::vector<std::string> Calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    // What SendCommand returns while useChannel is false. The default value means success.
    boost::system::error_code sendResult;
    // Endpoints as "address:port".
    std::set<std::string> knownProxies;
    // Sends through the channel (ProviderChannelRelay) instead of answering sendResult.
    bool useChannel = false;
    // Filled by the test, with keys in the same form as knownProxies. AddInboundIntercept only
    // records a line and adds nothing here.
    std::set<std::string> inboundIntercepts;
    // The payload of the latest SendCommand, empty when it had none. Reading it takes no lock, so
    // do that after the send has finished.
    util::AutoBuffer lastPayload;
    // Called after each recorded operation, on the thread that asked for it (set before use).
    std::function<void(const std::string&)> onCall;

    // The line holds the command's number and the payload size, 0 for a null payload: "SendCommand
    // 109 19". It is recorded before lastPayload is updated, so an onCall hook still sees the
    // payload of the send before.
    boost::system::error_code SendCommand(Command c, const util::AutoBuffer* p) override {
        Record("SendCommand " + std::to_string(c) + " " + std::to_string(p ? p->Size() : 0));
        {
            // Locked apart from Record, which takes the same non-recursive mutex itself and would
            // deadlock if called with it held.
            std::lock_guard lock(m_mutex);
            lastPayload = p ? *p : util::AutoBuffer();
        }
        return useChannel ? ProviderChannelRelay::SendCommand(c, p) : sendResult;
    }

// The line is the method's name as written, so renaming an operation also changes the text that
// tests expect.
#define VEYRA_REC0(name) \
    void name() override { Record(#name); }
// Keeps the size and not the bytes, as in "AddNetBypass 22". Two different payloads of one size
// give the same line.
#define VEYRA_REC_BUF(name) \
    void name(const util::AutoBuffer& b) override { Record(std::string(#name " ") + std::to_string(b.Size())); }
#define VEYRA_REC_BOOL(name) \
    void name(bool v) override { Record(std::string(#name " ") + (v ? "1" : "0")); }
    // The last argument is left out of the line; the second number is the tag, as in
    // "SendPacketToDriver 40 3".
    void SendPacketToDriver(const util::AutoBuffer& b, int tag, int) override {
        Record("SendPacketToDriver " + std::to_string(b.Size()) + " " + std::to_string(tag));
    }
    VEYRA_REC_BUF(InjectInbound)
    VEYRA_REC_BOOL(SetDriverUnload)
    bool GetInterceptMode() override { return false; }
    void AddVeyrInternalAddr(const IpAddr& a) override { Record("AddVeyrInternalAddr " + util::IP::IpAddrToString(a)); }
    // Records without running the base class's mode handling; a test that needs that handling
    // overrides this again.
    void SetDriverOperationMode(uint8_t m) override { Record("SetDriverOperationMode " + std::to_string(m)); }
    bool IsLogRoutingDecision() override { return false; }
    void RemovePidBypass(uint32_t pid, const IpAddr& a, uint16_t port) override {
        Record("RemovePidBypass " + std::to_string(pid) + " " + util::IP::IpAddrToString(a) + " " +
               std::to_string(port));
    }
    // Reports success, so callers go on as if the settings had been applied.
    bool ChangeTunnelSettings(bool v) override {
        Record(std::string("ChangeTunnelSettings ") + (v ? "1" : "0"));
        return true;
    }
    // The address and port are left out: "PIDBypassDecision 5 1".
    void PIDBypassDecision(const uint32_t& pid, const IpAddr&, const uint16_t&, bool b) override {
        Record("PIDBypassDecision " + std::to_string(pid) + (b ? " 1" : " 0"));
    }
    VEYRA_REC0(ClearDomainBypass)
    void RemoveDomainBypass(const IpAddr& a) override { Record("RemoveDomainBypass " + util::IP::IpAddrToString(a)); }
    VEYRA_REC0(CSSettingChanged)
    void RoutingDecision(uint16_t id, bool b, bool t, bool n) override {
        // The three flags are run together in parameter order: 9, true, false, true gives
        // "RoutingDecision 9 101".
        Record("RoutingDecision " + std::to_string(id) + " " + std::to_string(b) + std::to_string(t) +
               std::to_string(n));
    }
    VEYRA_REC_BOOL(SetInterceptMode)
    VEYRA_REC_BOOL(SetLogRoutingDecision)
    VEYRA_REC_BOOL(SetAuthenticated)
    VEYRA_REC_BUF(AddAlwaysTunnel)
    VEYRA_REC0(ClearAlwaysTunnelTrie)
    VEYRA_REC0(ClearMarkIpAddrs)
    VEYRA_REC0(ClearLocalSegments)
    VEYRA_REC0(ClearAlwaysTunnel)
    VEYRA_REC_BUF(AddNetBypass)
    VEYRA_REC_BUF(AddIPIntercept)
    VEYRA_REC_BUF(AddMarkIpAddr)
    VEYRA_REC_BUF(AddLocalSegment)
    VEYRA_REC_BUF(AddBypassPorts)
    VEYRA_REC_BUF(RemoveNetBypass)
    VEYRA_REC_BUF(RemoveIPIntercept)
    VEYRA_REC0(ClearNetBypass)
    VEYRA_REC0(ClearIPIntercept)
    VEYRA_REC0(ClearSplitDns)
    VEYRA_REC_BUF(AddSplitDns)
    VEYRA_REC_BUF(AddExemptSplitDns)
    void AddInboundIntercept(const IpAddr& a, uint16_t port) override {
        Record("AddInboundIntercept " + util::IP::IpAddrToString(a) + " " + std::to_string(port));
    }
    VEYRA_REC_BUF(AddKnownProxies)
    VEYRA_REC_BUF(AddForwardPortRange)
    VEYRA_REC_BOOL(ClearForwardPortRanges)
    VEYRA_REC_BUF(AddServiceDomainBypass)
    VEYRA_REC_BOOL(SetSendAllTraffic)
    VEYRA_REC_BOOL(SetDisableZTNA)
    void SetVeyrClientProxyPort(uint16_t port) override { Record("SetVeyrClientProxyPort " + std::to_string(port)); }
    void SetTunnelMtu(uint16_t mtu) override { Record("SetTunnelMtu " + std::to_string(mtu)); }
    // No uid is written as "all", and each kept user is appended in the order given: no uid with
    // 1000 and 1001 kept gives "ResetTunnelledFlows all but 1000 but 1001".
    void ResetTunnelledFlows(std::optional<uint32_t> uid, const std::vector<uint32_t>& keep) override {
        std::string kept;
        for (const uint32_t user : keep) kept += " but " + std::to_string(user);
        Record("ResetTunnelledFlows " + (uid ? std::to_string(*uid) : std::string("all")) + kept);
    }
    bool IsKnownProxy(const IpAddr& a, uint16_t port) override {
        // Compares text, so an entry must be spelled as IpAddrToString writes it; an IPv6 address
        // has no brackets, as in "::2:80". The set is read without the lock, so fill it before
        // other threads use the relay.
        return knownProxies.count(util::IP::IpAddrToString(a) + ":" + std::to_string(port)) != 0;
    }
    bool IsInboundIntercept(const IpAddr& a, uint16_t port) override {
        return inboundIntercepts.count(util::IP::IpAddrToString(a) + ":" + std::to_string(port)) != 0;
    }
    // Stays 0 even after SetVeyrClientProxyPort, which only records its value.
    uint16_t GetVeyrClientProxyPort() override { return 0; }
    void AddDiscoveredProxy(const IpAddr& a, uint16_t port) override {
        Record("AddDiscoveredProxy " + util::IP::IpAddrToString(a) + " " + std::to_string(port));
    }
#undef VEYRA_REC0
#undef VEYRA_REC_BUF
#undef VEYRA_REC_BOOL

private:
    // The lock is released before the hook runs, so the hook may call Calls() without a deadlock
    // and finds the new line already there.
    void Record(std::string line) {
        {
            std::lock_guard lock(m_mutex);
            m_calls.push_back(line);
        }
        if (onCall) onCall(line);
    }
    // Mutable so that the const Calls() can lock it.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

}  // namespace veyra::kcomm::test
