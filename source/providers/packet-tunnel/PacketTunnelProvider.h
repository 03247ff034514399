#pragma once
// The packet-tunnel provider: brings up the tunnel device with the address 10.4.0.102 and no
// routes, hands its name to the core, starts the core through the bridge, feeds every packet read
// from the device to the core and writes the core's packets back into it.

#include <boost/system/error_code.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ifaddrs/InterfaceAddressReader.h"
#include "providers/logic/PacketProviderWrapper.h"
#include "providers/logic/ProviderServices.h"
#include "tunnel/PacketTunnelDevice.h"
#include "util/threading_us/LoopWatch.h"

namespace veyra::provider {

class PacketTunnelProvider final : public PacketTunnelHooks {
public:
    static constexpr const char* kTunnelAddress = "10.4.0.102";
    static constexpr uint16_t kTunnelMtu = 1441;
    // The smallest MTU the device takes (that of IPv4's smallest datagram every host accepts).
    static constexpr uint16_t kMinimumMtu = 576;

    struct Dependencies {
        PacketProviderWrapper* bridge = nullptr;
        PacketProviderWrapper::Service service;                       // the core's start and stop routines
        std::shared_ptr<platform::PacketTunnelPlatform> platform;     // null: the system's
        std::shared_ptr<platform::InterfaceAddressReader> addresses;  // null: the system's
        std::string interfaceName = "veyra0";
        // The device's MTU until a tunnel tells its own (SetTunnelMtu). A tunnel carries IP packets
        // of at most 1441 bytes over TCP and 1443 over UDP (the tun MTU it announces; a datapod
        // may only lower it), so that the relays' TCP segments fit; the tunnel answers a packet
        // that still does not fit with ICMP "fragmentation needed".
        uint16_t mtu = kTunnelMtu;
        // Checksum and TCP segmentation offload on the device (where the system has it).
        bool offload = true;
        // The service's watch over its traffic loops (null: none): the read loop reports to it,
        // waiting while it reads the device.
        std::shared_ptr<util::LoopWatch> loops = nullptr;
    };
    using Options = std::map<std::string, std::string>;

    explicit PacketTunnelProvider(Dependencies dependencies);
    ~PacketTunnelProvider() override;
    PacketTunnelProvider(const PacketTunnelProvider&) = delete;
    PacketTunnelProvider& operator=(const PacketTunnelProvider&) = delete;

    // Applies the settings, looks the interface up, starts the core and the read loop. Fails, with
    // nothing started, without "serverAddress", when the settings cannot be applied, when the core
    // cannot be started, or while already started.
    boost::system::error_code StartTunnel(const std::optional<Options>& options);
    // Stops the core, ends the read loop and removes the device; nothing when not started.
    void StopTunnel(int reason);
    // Kept for the provider's message entry point (echoes the message); nothing on Linux sends one.
    std::vector<uint8_t> HandleAppMessage(const std::vector<uint8_t>& message);
    void Sleep(const std::function<void()>& completion) { completion(); }
    void Wake() {}
    bool IsStarted();
    // The name of the interface that carries the tunnel address, as found by the last start.
    std::optional<std::string> TunnelInterface();

    // The transparent proxy's settings routine; ChangeTunnelSettings reaches it only while started.
    void SetTunnelSettingsHandler(std::function<bool(bool, uint16_t)> handler);

    // Written in call order; dropped when not started.
    void WriteInboundPacket(const util::AutoBuffer& packet, uint8_t protocol) override;
    bool ChangeTunnelSettings(bool includeRules, uint16_t clientProxyPort) override;
    // The device follows the tunnels' MTU (not below kMinimumMtu); nothing when not started.
    void SetTunnelMtu(uint16_t mtu) override;
    // The device's MTU as last set; 0 when not started.
    uint16_t DeviceMtu();
    // What the device has done since it was opened; zeros when not started.
    platform::PacketTunnelDeviceCounters DeviceCounters();

    // The interface whose address (plain, or scoped as "<address>%<interface>") equals the text.
    static std::optional<std::string> InterfaceForAddress(platform::InterfaceAddressReader& reader,
                                                          const std::string& address);

private:
    void ReadLoop(std::shared_ptr<platform::PacketTunnelDevice> device);
    // The end of a batch of inbound packets: the device writes what it holds.
    static void FlushDevice(void* device);

    Dependencies m_deps;
    std::mutex m_startStopLock;                              // start and stop one at a time
    std::mutex m_mutex;                                      // the fields below
    std::shared_ptr<platform::PacketTunnelDevice> m_device;  // the packet writer's target
    std::function<bool(bool, uint16_t)> m_settingsHandler;
    std::optional<std::string> m_tunnelInterface;
    uint16_t m_deviceMtu = 0;
    std::thread m_readLoop;
    bool m_started = false;
};

}  // namespace veyra::provider
