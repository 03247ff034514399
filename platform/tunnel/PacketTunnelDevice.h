#pragma once
// The packet tunnel's device: a layer-3 interface that carries the tunnel address and no routes.
// Applying the settings creates and configures it; the opened device reads the packets that
// sockets bound to it send, and takes the packets written back to them.

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace veyra::platform {

struct TunnelNetworkSettings {
    std::string interfaceName = "veyra0";
    std::string tunnelRemoteAddress;  // the server the tunnel stands for (informational)
    std::string ipv4Address = "10.4.0.102";
    std::string ipv4SubnetMask = "255.255.255.255";
    // The device's MTU; 0 keeps the system's default. Sockets bound to the device take their
    // segment size from it, so it must not exceed what the tunnel carries.
    uint16_t mtu = 0;
};

class PacketTunnelDevice {
public:
    virtual ~PacketTunnelDevice() = default;
    virtual const std::string& InterfaceName() const = 0;
    // Blocks until at least one packet is there (appended to packets) or Shutdown was called.
    // An error once shut down (operation_aborted) or when the device failed.
    [[nodiscard]] virtual boost::system::error_code ReadPackets(std::vector<std::vector<uint8_t>>& packets) = 0;
    [[nodiscard]] virtual boost::system::error_code WritePacket(const uint8_t* data, std::size_t length) = 0;
    // Makes a waiting and every later ReadPackets return; safe from any thread.
    virtual void Shutdown() = 0;
};

class PacketTunnelPlatform {
public:
    virtual ~PacketTunnelPlatform() = default;
    // Creates (or takes over) the device, sets its address and brings it up. Null with error set
    // when any step failed; nothing is left configured then.
    virtual std::unique_ptr<PacketTunnelDevice> ApplySettings(const TunnelNetworkSettings& settings,
                                                              boost::system::error_code& error) = 0;
};

// The process-wide platform: the system's unless a test installed another.
std::shared_ptr<PacketTunnelPlatform> GetPacketTunnelPlatform();
void SetPacketTunnelPlatform(std::shared_ptr<PacketTunnelPlatform> platform);  // null restores the system's

}  // namespace veyra::platform
