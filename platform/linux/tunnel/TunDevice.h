#pragma once
// The packet tunnel on a Linux TUN device (IFF_TUN | IFF_NO_PI), configured over rtnetlink. The
// device belongs to the open descriptor: closing it removes the interface with its address.

#include "tunnel/PacketTunnelDevice.h"

namespace veyra::platform {

class LinuxPacketTunnelPlatform final : public PacketTunnelPlatform {
public:
    std::unique_ptr<PacketTunnelDevice> ApplySettings(const TunnelNetworkSettings& settings,
                                                      boost::system::error_code& error) override;
};

}  // namespace veyra::platform
