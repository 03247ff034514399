#pragma once
// The packet tunnel's device: a layer-3 interface that carries the tunnel address and no routes.
// Applying the settings creates and configures it; the opened device reads the packets that
// sockets bound to it send, and takes the packets written back to them.

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace veyra::platform {

// The packets of one read: a fixed set of buffers made once and reused from read to read, so that
// reading allocates nothing and touches no new page. A slot holds the largest IP packet; its pages
// are touched only as far as packets reach into it.
class PacketBatch {
public:
    static constexpr std::size_t kSlotSize = 65535;
    static constexpr std::size_t kDefaultSlots = 64;

    explicit PacketBatch(std::size_t slots = kDefaultSlots)
        : m_storage(new uint8_t[slots * kSlotSize]), m_lengths(slots, 0), m_slots(slots) {}

    std::size_t Count() const noexcept { return m_count; }
    bool Empty() const noexcept { return m_count == 0; }
    bool Full() const noexcept { return m_count == m_slots; }
    const uint8_t* Data(std::size_t index) const noexcept { return m_storage.get() + index * kSlotSize; }
    std::size_t Length(std::size_t index) const noexcept { return m_lengths[index]; }
    void Clear() noexcept { m_count = 0; }

    // The next slot to read into (kSlotSize bytes) while not Full; Commit keeps what was read there.
    uint8_t* NextSlot() noexcept { return m_storage.get() + m_count * kSlotSize; }
    void Commit(std::size_t length) noexcept { m_lengths[m_count++] = length < kSlotSize ? length : kSlotSize; }
    // Copies a packet into the next slot (cut at kSlotSize); false when Full.
    bool Append(const uint8_t* data, std::size_t length) noexcept {
        if (Full()) return false;
        const std::size_t kept = length < kSlotSize ? length : kSlotSize;
        if (kept > 0) std::memcpy(NextSlot(), data, kept);
        Commit(kept);
        return true;
    }

private:
    std::unique_ptr<uint8_t[]> m_storage;
    std::vector<std::size_t> m_lengths;
    std::size_t m_slots;
    std::size_t m_count = 0;
};

struct TunnelNetworkSettings {
    std::string interfaceName = "veyra0";
    std::string tunnelRemoteAddress;  // the server the tunnel stands for (informational)
    std::string ipv4Address = "10.4.0.102";
    std::string ipv4SubnetMask = "255.255.255.255";
    // The device's MTU; 0 keeps the system's default. Sockets bound to the device take their
    // segment size from it, so it must not exceed what the tunnel carries.
    uint16_t mtu = 0;
    // Checksum and TCP segmentation offload on the device where the system has it: a read may
    // take a large TCP segment (handed on cut into packets of the flow's segment size) and queued
    // packets of one TCP flow go to the system joined in one write.
    bool offload = true;
};

// What a device has done since it was opened (for statistics and benchmarks).
struct PacketTunnelDeviceCounters {
    // Packets read that were not handed on: a large segment that could not be cut into its
    // packets, or a packet whose checksum could not be completed (headers or lengths that do not
    // fit the packet).
    uint64_t readsDropped = 0;
    // Packets given to WritePacket and QueuePacket, and the writes that carried them to the system
    // (fewer when packets of a flow were joined).
    uint64_t packetsWritten = 0;
    uint64_t writes = 0;
};

class PacketTunnelDevice {
public:
    virtual ~PacketTunnelDevice() = default;
    virtual const std::string& InterfaceName() const = 0;
    // Blocks until at least one packet is there, then appends every packet the device holds to the
    // batch (as many as fit), or until Shutdown was called. An error once shut down
    // (operation_canceled) or when the device failed.
    [[nodiscard]] virtual boost::system::error_code ReadPackets(PacketBatch& packets) = 0;
    [[nodiscard]] virtual boost::system::error_code WritePacket(const uint8_t* data, std::size_t length) = 0;
    // Writes the packet, or holds it to go with the next ones queued (packets of one TCP flow are
    // joined into one write where the device takes that) until FlushPackets, which the caller calls
    // at the end of the batch. A packet written with WritePacket goes after those held. The error
    // is the first of the writes the call made.
    [[nodiscard]] virtual boost::system::error_code QueuePacket(const uint8_t* data, std::size_t length) {
        return WritePacket(data, length);
    }
    [[nodiscard]] virtual boost::system::error_code FlushPackets() { return {}; }
    // True when the device has checksum and segmentation offload (TunnelNetworkSettings::offload).
    virtual bool Offloaded() const { return false; }
    // Safe from any thread.
    virtual PacketTunnelDeviceCounters Counters() const { return {}; }
    // Changes the MTU of the open device (the tunnel behind it carries less or more than it did).
    [[nodiscard]] virtual boost::system::error_code SetMtu(uint16_t mtu) = 0;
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

// The process-wide platform: the system's.
std::shared_ptr<PacketTunnelPlatform> GetPacketTunnelPlatform();

}  // namespace veyra::platform
