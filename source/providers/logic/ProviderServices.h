#pragma once
// What the provider logic needs of its surroundings, passed in by whoever wires it: the packet
// tunnel's writer and settings (the providers' exported functions), the core's identity cache,
// and a clock for the start wait and the ageing of attribution entries.

#include <boost/system/error_code.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "util/buffer_us/AutoBuffer.h"
#include "util/ip_us/IpAddr.h"

namespace veyra::provider {

class PacketTunnelHooks {
public:
    virtual ~PacketTunnelHooks() = default;
    // Queues one packet for the packet tunnel (protocol as GetProtocol answers it).
    virtual void WriteInboundPacket(const util::AutoBuffer& packet, uint8_t protocol) = 0;
    // Re-applies the transparent proxy's settings; false when no transparent proxy is registered.
    virtual bool ChangeTunnelSettings(bool includeRules, uint16_t clientProxyPort) = 0;
    // The MTU of the tunnels' traffic; a packet tunnel without a device of its own ignores it.
    virtual void SetTunnelMtu(uint16_t /*mtu*/) {}
    // The tunnel that carried the transparent proxy's relays of the user's flows (none: of
    // everyone's but those of the users kept) is gone or goes next: they are reset; nothing
    // without a transparent proxy.
    virtual void ResetTunnelledFlows(std::optional<uint32_t> /*uid*/, const std::vector<uint32_t>& /*keep*/) {}
};

class ProcessInfoSink {
public:
    virtual ~ProcessInfoSink() = default;
    // Records that the local endpoint of that protocol (6 TCP, 17 UDP) belongs to the pid.
    [[nodiscard]] virtual boost::system::error_code AddProcInfo(uint8_t protocol, const util::IP::IpAddr_t& address,
                                                                uint16_t port, uint32_t pid) = 0;
    // Records that the kernel names the endpoint's socket as the uid's (held by pid, 0 when unknown):
    // the endpoint's user is the uid's; untilRemoved: kept until RemoveProcInfo, also past the
    // process. A sink that keeps no users records the pid alone.
    [[nodiscard]] virtual boost::system::error_code AddSocketOwner(uint8_t protocol, const util::IP::IpAddr_t& address,
                                                                   uint16_t port, uint32_t pid, uint32_t /*uid*/,
                                                                   bool /*untilRemoved*/) {
        return AddProcInfo(protocol, address, port, pid);
    }
    // Forgets the endpoint: its connection has ended.
    [[nodiscard]] virtual boost::system::error_code RemoveProcInfo(uint8_t protocol, const util::IP::IpAddr_t& address,
                                                                   uint16_t port) = 0;
};

// The connection manager as the provider reaches it when the packet tunnel has no interface.
class ConnectionControl {
public:
    static constexpr int kTunnelFailed = 10;
    virtual ~ConnectionControl() = default;
    virtual bool HasSystemTunnel() = 0;
    // Closes the tunnels; the flags ask for a new lookup and a user notice.
    virtual void RestartConnection(bool newLookup, bool notify) = 0;
    virtual void SetTunnelMode(int mode, int reason, int detail) = 0;
    // The status sent to the notifiers carries "No packet tunnel provider interface found" until
    // the next change to a mode other than the failed one.
    virtual void SetNoPacketTunnelInterface() = 0;
};

// Monotonic milliseconds, and a wait on a condition against that clock.
class ProviderClock {
public:
    virtual ~ProviderClock() = default;
    virtual int64_t NowMs() = 0;
    // Waits until done() holds or the clock reaches deadlineMs; the lock is held when done() is
    // asked. True when done() holds at the end.
    virtual bool WaitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, int64_t deadlineMs,
                           const std::function<bool()>& done) = 0;
};

// The steady clock.
ProviderClock& GetSteadyProviderClock();

}  // namespace veyra::provider
