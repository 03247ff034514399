#pragma once
// An in-memory packet tunnel. Applying the settings records the configuration as the equivalent
// "ip" command lines ("ip addr add 10.4.0.102/32 dev veyra0"); the device's removal is recorded as
// "ip link del <name>". Tests inject packets for the read side and collect what was written.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tunnel/PacketTunnelDevice.h"

namespace veyra::platform {

class RecordingPacketTunnelPlatform final : public PacketTunnelPlatform,
                                            public std::enable_shared_from_this<RecordingPacketTunnelPlatform> {
public:
    std::unique_ptr<PacketTunnelDevice> ApplySettings(const TunnelNetworkSettings& settings,
                                                      boost::system::error_code& error) override;

    // Later ApplySettings calls fail with this error (none: succeed).
    void SetApplyError(boost::system::error_code error);
    std::vector<std::string> Lines() const;
    // Hands a packet to the read side of the open device; false when no device is open.
    bool InjectPacket(std::vector<uint8_t> packet);
    // What was written: packets queued (QueuePacket) count once flushed or followed by a write.
    std::vector<std::vector<uint8_t>> Written() const;
    int OpenDevices() const;

private:
    class Device;
    friend class Device;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    boost::system::error_code m_applyError;
    std::vector<std::string> m_lines;
    std::deque<std::vector<uint8_t>> m_pending;
    std::vector<std::vector<uint8_t>> m_written;
    int m_openDevices = 0;
};

}  // namespace veyra::platform
