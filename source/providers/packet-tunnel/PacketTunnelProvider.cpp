/*
 * Moves IP packets between a tunnel device and the core and ties their lifetimes together.
 * StartTunnel creates the device, publishes it, starts the core through the bridge and only then
 * launches ReadLoop, which passes what it reads to packetEval. Packets going the other way enter
 * at WriteInboundPacket and reach the same device, at once or when the open batch ends.
 * m_startStopLock is held for the whole of a start or stop and m_mutex guards the shared fields;
 * the first is taken before the second, and calls into the bridge are made without m_mutex so that
 * the core can call the hooks back.
 */
#include "providers/packet-tunnel/PacketTunnelProvider.h"

#include <syslog.h>

#include <algorithm>
#include <chrono>

#include "logging/PacketTrace.h"
#include "logging/TraceLog.h"
#include "netbind/InterfaceBinder.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/threading_us/BatchScope.h"

namespace veyra::provider {

PacketTunnelProvider::PacketTunnelProvider(Dependencies dependencies) : m_deps(std::move(dependencies)) {
    if (!m_deps.platform) m_deps.platform = platform::GetPacketTunnelPlatform();
    if (!m_deps.addresses) m_deps.addresses = platform::GetInterfaceAddressReader();
    ::syslog(LOG_NOTICE, "%s", "PacketTunnelProvider loaded");
}

PacketTunnelProvider::~PacketTunnelProvider() {
    // Ends and joins the read loop while the members it uses still exist; destroying a joinable
    // std::thread would also terminate the process.
    StopTunnel(0);
    ::syslog(LOG_NOTICE, "%s", "PacketTunnelProvider unloaded");
}

std::optional<std::string> PacketTunnelProvider::InterfaceForAddress(platform::InterfaceAddressReader& reader,
                                                                     const std::string& address) {
    std::vector<platform::InterfaceAddress> addresses;
    // A failed read gives the same empty result as an address that no interface carries.
    if (reader.Read(addresses)) return std::nullopt;
    for (const auto& item : addresses) {
        if (item.family != 2 && item.family != 10) continue;
        // The second form matches scoped text: "fe80::1%eth0" equals the address "fe80::1" listed
        // for eth0.
        if (item.address == address || item.address == address + "%" + item.interfaceName) return item.interfaceName;
    }
    return std::nullopt;
}

boost::system::error_code PacketTunnelProvider::StartTunnel(const std::optional<Options>& options) {
    std::lock_guard startStop(m_startStopLock);
    VEYRA_TRACE(logging::eLogDebug, "%s", "PacketTunnelProvider startTunnel called");
    if (!options) {
        VEYRA_TRACE(logging::eLogWarning, "%s", "No options passed to startTunnel");
        return util::MakeErrorCode(util::eInvalidParameter);
    }
    const auto server = options->find("serverAddress");
    if (server == options->end()) {
        VEYRA_TRACE(logging::eLogWarning, "%s", "startTunnel() options did not contain serverAddress");
        return util::MakeErrorCode(util::eInvalidParameter);
    }
    // Checked under m_startStopLock, so two concurrent starts cannot both get past it. The lock is
    // not recursive: nothing called from here may start or stop the tunnel on the same thread.
    if (IsStarted()) return util::MakeErrorCode(util::eAlreadyInitialized);

    platform::TunnelNetworkSettings settings;
    settings.interfaceName = m_deps.interfaceName;
    settings.tunnelRemoteAddress = server->second;
    settings.ipv4Address = kTunnelAddress;
    settings.mtu = m_deps.mtu;
    settings.offload = m_deps.offload;
    boost::system::error_code error;
    std::shared_ptr<platform::PacketTunnelDevice> device = m_deps.platform->ApplySettings(settings, error);
    // Success is judged by the device, not by the error code; a missing device without an error
    // still has to yield a failure, hence the substitute code.
    if (!device) {
        VEYRA_TRACE(logging::eLogError, "Error setting tunnel network settings: %s", error.message().c_str());
        return error ? error : util::MakeErrorCode(util::eObjectNotCreated);
    }
    const auto found = InterfaceForAddress(*m_deps.addresses, kTunnelAddress);
    // Not finding the interface does not fail the start: the published name is cleared,
    // TunnelInterface() becomes empty and the core is started all the same.
    if (!found) {
        VEYRA_TRACE(logging::eLogError, "%s", "Could not determine interface for 10.4.0.102");
        platform::SetTunnelInterfaceName("");
    } else {
        if (m_deps.bridge != nullptr) m_deps.bridge->setPacketTunnelInterface(*found);
        // The agent's in-tunnel requests bind their sockets to it.
        platform::SetTunnelInterfaceName(*found);
        VEYRA_TRACE(logging::eLogInfo, "Set up tunnel with addr 10.4.0.102 on %s", found->c_str());
    }
    {
        // Published before the core starts, because WriteInboundPacket tests m_device and not
        // m_started: packets the core writes during its own start already reach the device.
        std::lock_guard lock(m_mutex);
        m_device = device;
        m_tunnelInterface = found;
        m_deviceMtu = settings.mtu;
    }
    if (m_deps.bridge == nullptr || !m_deps.bridge->startService(m_deps.service)) {
        VEYRA_TRACE(logging::eLogError, "%s", "The core could not be started");
        std::lock_guard lock(m_mutex);
        m_device.reset();
        return util::MakeErrorCode(util::eObjectNotInitialized);
    }
    {
        // The flag and the thread are set under one lock, so whoever sees m_started also finds the
        // loop to join. The thread gets its own reference to the device, which stays valid after
        // StopTunnel has moved m_device away.
        std::lock_guard lock(m_mutex);
        m_started = true;
        m_readLoop = std::thread([this, device] { ReadLoop(device); });
    }
    VEYRA_TRACE(logging::eLogDebug, "%s", "About to call startTunnel's completion handler");
    return {};
}

void PacketTunnelProvider::ReadLoop(std::shared_ptr<platform::PacketTunnelDevice> device) {
    VEYRA_TRACE(logging::eLogDebug, "%s", "Provider processPackets called");
    // One batch for the loop's life: its buffers are reused by every read.
    platform::PacketBatch packets;
    // Reads the device could not hand on are told, at most once a second with the count so far.
    uint64_t droppedTold = 0;
    // The clock's epoch, so the first drop is reported without waiting a second.
    auto nextDropLine = std::chrono::steady_clock::time_point();
    // A wait for the device's packets is healthy however long it takes; handing them on must end.
    const std::unique_ptr<util::LoopWatch::Loop> report =
        m_deps.loops ? m_deps.loops->Register("packet tunnel read loop") : nullptr;
    for (;;) {
        packets.Clear();
        if (report) report->Waiting();
        const auto error = device->ReadPackets(packets);
        if (report) report->Ran();
        // Any error ends the loop for good. Cancellation is left out of the log as the expected
        // end; m_started is not touched here and stays set until StopTunnel.
        if (error) {
            if (error != boost::system::errc::operation_canceled)
                VEYRA_TRACE(logging::eLogError, "Reading the tunnel device failed: %s", error.message().c_str());
            return;
        }
        // The count is looked at only after a read returns. If 5 drops are told and the count
        // reaches 12 within the same second, nothing is logged; the first read after that second
        // reports 7 new, 12 so far.
        if (const uint64_t dropped = device->Counters().readsDropped; dropped != droppedTold) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= nextDropLine) {
                VEYRA_TRACE(logging::eLogWarning,
                            "Tunnel device: %llu packets read could not be handed on (malformed offload header "
                            "or segment), %llu so far",
                            static_cast<unsigned long long>(dropped - droppedTold),
                            static_cast<unsigned long long>(dropped));
                droppedTold = dropped;
                nextDropLine = now + std::chrono::seconds(1);
            }
        }
        if (m_deps.bridge == nullptr) continue;
        // The packets of one read are handed on as one batch (one wake-up of the core's queue).
        util::BatchScope scope;
        // The scope closes at the end of this pass, so the batch is finished before the loop
        // blocks in the next read and before Clear() reuses the buffers.
        for (std::size_t i = 0; i < packets.Count(); ++i) m_deps.bridge->packetEval(packets.Data(i), packets.Length(i));
    }
}

// The core is stopped first, while the device is still in place for its last packets. Must not be
// called on the read loop's thread, which would then join itself. The reason is only logged.
void PacketTunnelProvider::StopTunnel(int reason) {
    std::lock_guard startStop(m_startStopLock);
    if (!IsStarted()) return;
    VEYRA_TRACE(logging::eLogDebug, "Provider stopTunnel called %d", reason);
    if (m_deps.bridge != nullptr) m_deps.bridge->stopService();
    std::shared_ptr<platform::PacketTunnelDevice> device;
    std::thread loop;
    {
        // The device and thread are moved out so that shutting down and joining happen without
        // m_mutex; a hook called from packetEval on the loop's thread could otherwise wait for
        // this lock while the join waits for it.
        std::lock_guard lock(m_mutex);
        device = std::move(m_device);
        loop = std::move(m_readLoop);
        // The handler does not survive a stop and has to be set again for the next start.
        // m_tunnelInterface is kept, as it tells what the last start found.
        m_settingsHandler = nullptr;
        m_started = false;
        m_deviceMtu = 0;
    }
    platform::SetTunnelInterfaceName("");
    // Comes before the join, since the loop may be blocked in ReadPackets with no packet on its
    // way.
    if (device) device->Shutdown();
    if (loop.joinable()) loop.join();
    // The last holder closes the device, which removes the interface.
}

std::vector<uint8_t> PacketTunnelProvider::HandleAppMessage(const std::vector<uint8_t>& message) {
    VEYRA_TRACE(logging::eLogDebug, "%s", "handleAppMessage called");
    return message;
}

bool PacketTunnelProvider::IsStarted() {
    std::lock_guard lock(m_mutex);
    return m_started;
}

std::optional<std::string> PacketTunnelProvider::TunnelInterface() {
    std::lock_guard lock(m_mutex);
    return m_tunnelInterface;
}

void PacketTunnelProvider::SetTunnelSettingsHandler(std::function<bool(bool, uint16_t)> handler) {
    std::lock_guard lock(m_mutex);
    m_settingsHandler = std::move(handler);
}

// The lock is held across the write, which keeps concurrent writers in order and keeps StopTunnel
// from taking the device away midway. The protocol is used for tracing only.
void PacketTunnelProvider::WriteInboundPacket(const util::AutoBuffer& packet, uint8_t protocol) {
    std::lock_guard lock(m_mutex);
    if (!m_device) return;
    VEYRA_TRACE_PACKET(logging::eLogInfo, "Writing packets [%zu bytes]  with proto [%u]",
                       static_cast<std::size_t>(packet.Size()), static_cast<unsigned>(protocol));
    const auto* data = packet.Data();
    const auto length = static_cast<std::size_t>(packet.Size());
    // Inside a batch (the packets of one tunnel read) the device may join packets of a flow: they
    // are queued and go when the batch ends.
    const bool queued = util::BatchScope::Open() &&
                        util::BatchScope::Defer(m_device, m_device.get(), &PacketTunnelProvider::FlushDevice);
    // Without an open batch, or when Defer declines, nothing would flush a queued packet later, so
    // it is written directly.
    const auto error = queued ? m_device->QueuePacket(data, length) : m_device->WritePacket(data, length);
    if (error)
        VEYRA_TRACE_PACKET(logging::eLogWarning, "Writing to the tunnel device failed: %s", error.message().c_str());
}

platform::PacketTunnelDeviceCounters PacketTunnelProvider::DeviceCounters() {
    std::lock_guard lock(m_mutex);
    return m_device ? m_device->Counters() : platform::PacketTunnelDeviceCounters{};
}

// Gets the raw pointer that was given to Defer and uses neither m_device nor m_mutex. The writers
// have returned by now, so an error can only be traced.
void PacketTunnelProvider::FlushDevice(void* device) {
    if (const auto error = static_cast<platform::PacketTunnelDevice*>(device)->FlushPackets())
        VEYRA_TRACE_PACKET(logging::eLogWarning, "Writing to the tunnel device failed: %s", error.message().c_str());
}

void PacketTunnelProvider::SetTunnelMtu(uint16_t mtu) {
    if (mtu == 0) return;
    // A tunnel announcing 500 gets 576, and the comparison below uses the raised value, so
    // repeating 500 does not touch the device again.
    const uint16_t wanted = std::max(mtu, kMinimumMtu);
    std::lock_guard lock(m_mutex);
    if (!m_device || wanted == m_deviceMtu) return;
    // On failure m_deviceMtu keeps the old value, so the next call with the same MTU tries again.
    if (const auto error = m_device->SetMtu(wanted)) {
        VEYRA_TRACE(logging::eLogError, "Setting the MTU of %s to %u failed: %s", m_device->InterfaceName().c_str(),
                    static_cast<unsigned>(wanted), error.message().c_str());
        return;
    }
    VEYRA_TRACE(logging::eLogNotice, "Tunnel MTU %u: %s MTU changed from %u to %u", static_cast<unsigned>(mtu),
                m_device->InterfaceName().c_str(), static_cast<unsigned>(m_deviceMtu), static_cast<unsigned>(wanted));
    m_deviceMtu = wanted;
}

uint16_t PacketTunnelProvider::DeviceMtu() {
    std::lock_guard lock(m_mutex);
    return m_deviceMtu;
}

bool PacketTunnelProvider::ChangeTunnelSettings(bool includeRules, uint16_t clientProxyPort) {
    std::function<bool(bool, uint16_t)> handler;
    {
        std::lock_guard lock(m_mutex);
        if (!m_started) return false;
        // Copied so that it runs without m_mutex and may call this class's methods. A call already
        // past this point can still run while StopTunnel clears the member.
        handler = m_settingsHandler;
    }
    return handler ? handler(includeRules, clientProxyPort) : false;
}

}  // namespace veyra::provider
