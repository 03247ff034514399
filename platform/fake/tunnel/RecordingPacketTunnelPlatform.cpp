/*
 * Simulates a tunnel platform whose state, from command lines to packets in both directions, sits
 * in the platform object under one mutex. ApplySettings records the setup and returns a Device,
 * which works on that shared state through a shared pointer to its owner. Injected packets wake a
 * blocked ReadPackets, while written packets collect in the owner and so remain readable after the
 * device is gone.
 */
#include "fake/tunnel/RecordingPacketTunnelPlatform.h"

#include <arpa/inet.h>

#include <bit>

namespace veyra::platform {

class RecordingPacketTunnelPlatform::Device final : public PacketTunnelDevice {
public:
    Device(std::shared_ptr<RecordingPacketTunnelPlatform> owner, std::string name)
        : m_owner(std::move(owner)), m_name(std::move(name)) {}
    ~Device() override {
        // The lock is released at the end of this body, before m_owner is destroyed, so the mutex
        // still exists even if this device held the last reference to the platform.
        std::lock_guard lock(m_owner->m_mutex);
        m_owner->m_lines.push_back("ip link del " + m_name);
        --m_owner->m_openDevices;
        // Unread packets are dropped, so a device opened afterwards does not receive them.
        m_owner->m_pending.clear();
        m_owner->m_changed.notify_all();
    }
    const std::string& InterfaceName() const override { return m_name; }
    boost::system::error_code ReadPackets(PacketBatch& packets) override {
        std::unique_lock lock(m_owner->m_mutex);
        // Blocks until a packet is injected or Shutdown is called. The predicate is checked under
        // the mutex, so a packet or shutdown that came before the wait is not missed.
        m_owner->m_changed.wait(lock, [&] { return m_shutdown || !m_owner->m_pending.empty(); });
        // Shutdown wins over waiting packets: they stay unread and the caller gets
        // operation_canceled.
        if (m_shutdown) return boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
        // Takes as many packets as the batch accepts; the rest stay in order for the next read.
        while (!m_owner->m_pending.empty() && !packets.Full()) {
            const auto& packet = m_owner->m_pending.front();
            packets.Append(packet.data(), packet.size());
            m_owner->m_pending.pop_front();
        }
        return {};
    }
    boost::system::error_code WritePacket(const uint8_t* data, std::size_t length) override {
        std::lock_guard lock(m_owner->m_mutex);
        // Earlier queued packets go first, so Written() shows them in the order they were sent.
        MoveQueued();
        m_owner->m_written.emplace_back(data, data + length);
        return {};
    }
    boost::system::error_code QueuePacket(const uint8_t* data, std::size_t length) override {
        std::lock_guard lock(m_owner->m_mutex);
        // Held in the device until a flush or a write; packets still here when the device is
        // destroyed never reach Written().
        m_queued.emplace_back(data, data + length);
        return {};
    }
    boost::system::error_code FlushPackets() override {
        std::lock_guard lock(m_owner->m_mutex);
        MoveQueued();
        return {};
    }
    boost::system::error_code SetMtu(uint16_t mtu) override {
        std::lock_guard lock(m_owner->m_mutex);
        m_owner->m_lines.push_back("ip link set dev " + m_name + " mtu " + std::to_string(mtu));
        return {};
    }
    void Shutdown() override {
        std::lock_guard lock(m_owner->m_mutex);
        m_shutdown = true;
        m_owner->m_changed.notify_all();
    }

private:
    // Under the owner's mutex: what was queued counts as written.
    void MoveQueued() {
        for (auto& packet : m_queued) m_owner->m_written.push_back(std::move(packet));
        m_queued.clear();
    }

    std::shared_ptr<RecordingPacketTunnelPlatform> m_owner;
    std::vector<std::vector<uint8_t>> m_queued;
    std::string m_name;
    bool m_shutdown = false;
};

std::unique_ptr<PacketTunnelDevice> RecordingPacketTunnelPlatform::ApplySettings(const TunnelNetworkSettings& settings,
                                                                                 boost::system::error_code& error) {
    std::lock_guard lock(m_mutex);
    // Also clears any old error in the caller's variable when no failure is planted. Both failure
    // returns come before the first recorded line, so a failed call leaves no trace in Lines().
    error = m_applyError;
    if (error) return nullptr;
    in_addr mask{};
    if (::inet_pton(AF_INET, settings.ipv4SubnetMask.c_str(), &mask) != 1) {
        error = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
        return nullptr;
    }
    const int prefix = std::popcount(ntohl(mask.s_addr));
    m_lines.push_back("ip tuntap add dev " + settings.interfaceName + " mode tun");
    m_lines.push_back("ip addr add " + settings.ipv4Address + "/" + std::to_string(prefix) + " dev " +
                      settings.interfaceName);
    // An MTU of 0 means not set, so no line is recorded for it.
    if (settings.mtu != 0)
        m_lines.push_back("ip link set dev " + settings.interfaceName + " mtu " + std::to_string(settings.mtu));
    m_lines.push_back("ip link set " + settings.interfaceName + " up");
    ++m_openDevices;
    // shared_from_this needs the platform itself to be owned by a shared_ptr. The mutex is held
    // here, so the Device constructor must not lock it.
    return std::make_unique<Device>(shared_from_this(), settings.interfaceName);
}

void RecordingPacketTunnelPlatform::SetApplyError(boost::system::error_code error) {
    std::lock_guard lock(m_mutex);
    m_applyError = error;
}

std::vector<std::string> RecordingPacketTunnelPlatform::Lines() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
}

bool RecordingPacketTunnelPlatform::InjectPacket(std::vector<uint8_t> packet) {
    std::lock_guard lock(m_mutex);
    if (m_openDevices == 0) return false;
    m_pending.push_back(std::move(packet));
    m_changed.notify_all();
    return true;
}

std::vector<std::vector<uint8_t>> RecordingPacketTunnelPlatform::Written() const {
    std::lock_guard lock(m_mutex);
    return m_written;
}

int RecordingPacketTunnelPlatform::OpenDevices() const {
    std::lock_guard lock(m_mutex);
    return m_openDevices;
}

}  // namespace veyra::platform
