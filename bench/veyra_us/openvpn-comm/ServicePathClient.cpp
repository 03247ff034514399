#include "ServicePathClient.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "kcomm/CommandChannel.h"
#include "linux/tunnel/TunDevice.h"
#include "providers/logic/AppComm.h"
#include "providers/logic/CommandRelayOSX.h"
#include "providers/logic/PacketProviderWrapper.h"
#include "providers/packet-tunnel/PacketTunnelProvider.h"
#include "util/crypto_us/Cipher.h"
#include "util/userinfo_us/UserInfo.h"
#include "veyra_us/component-wiring/CoordinatorTunnelSettings.h"
#include "veyra_us/component-wiring/ServiceTunnelServices.h"
#include "veyra_us/openvpn-comm/OpenVPNComm.h"
#include "veyra_us/openvpn-comm/TunnelTestSupport.h"

namespace veyra::bench {
namespace {

using veyra::test::RunCommand;

// Hands out default-constructed settings and reports success, so the provider does not depend on
// any stored configuration.
class DefaultSettingsReader final : public provider::ProviderSettingsReader {
public:
    boost::system::error_code Read(provider::ProviderSettings& settings) override {
        settings = provider::ProviderSettings{};
        return {};
    }
};

// The provider's packets go to whichever device the provider holds.
class HooksForwarder final : public provider::PacketTunnelHooks {
public:
    // The pointer is loaded once, so the test and the call see the same value. With no provider
    // attached the packet is dropped.
    void WriteInboundPacket(const util::AutoBuffer& packet, uint8_t protocol) override {
        if (auto* hooks = target.load()) hooks->WriteInboundPacket(packet, protocol);
    }
    // Without a provider nothing can be changed, and the caller is told so by false.
    bool ChangeTunnelSettings(bool includeRules, uint16_t port) override {
        auto* hooks = target.load();
        return hooks != nullptr && hooks->ChangeTunnelSettings(includeRules, port);
    }
    // Set by StartProvider before the tunnel starts, and cleared by Stop before the provider is
    // destroyed.
    std::atomic<provider::PacketTunnelHooks*> target{nullptr};
};

// The core's packet hops: outbound packets from the channel into the tunnel (as the interceptor
// comm dispatches them), inbound packets from the tunnel back through the channel (as the cloud
// events inject them).
class CoreStandIn final : public kcomm::CoreCommandHandler, public openvpn::TunnelDelegate {
public:
    explicit CoreStandIn(std::weak_ptr<kcomm::CommandChannel> channel) : m_channel(std::move(channel)) {}

    void SetTunnel(std::shared_ptr<openvpn::OpenVPNComm> tunnel) {
        std::lock_guard lock(m_mutex);
        m_tunnel = std::move(tunnel);
    }
    // Returns a shared copy: a caller in the middle of a packet keeps its tunnel alive even if
    // SetTunnel replaces it meanwhile.
    std::shared_ptr<openvpn::OpenVPNComm> Tunnel() {
        std::lock_guard lock(m_mutex);
        return m_tunnel;
    }

    // Commands other than the two packet sends are ignored, and packets that arrive between
    // tunnels are dropped. The mutex is held only inside Tunnel(), not during the send.
    void HandleAvailableCmd(kcomm::Command command, util::AutoBuffer* payload) override {
        if (payload == nullptr || (command != kcomm::eSendPacket && command != kcomm::eSendProxyPacket)) return;
        auto tunnel = Tunnel();
        if (!tunnel) return;
        // The channel owns the payload until this returns: the tunnel rewrites it in place.
        (void)tunnel->SendPacket(const_cast<util::AutoBuffer&>(*payload), util::IP::IpAddr_t());
    }

    // Once the channel is gone the packet is dropped; the result of the post is ignored, so a
    // failed one counts as a lost packet.
    void HandleCloudEvent(int kind, const util::AutoBuffer& payload) override {
        if (kind != openvpn::eCloudEventInboundPacket) return;
        if (auto channel = m_channel.lock()) (void)channel->PostToProvider(kcomm::eInjectIntoInbound, &payload);
    }
    int HandleClientAuthEvent(const std::string&, uint32_t, const std::string&) override { return 0; }
    bool IsShuttingDown() override { return false; }

private:
    std::weak_ptr<kcomm::CommandChannel> m_channel;
    std::mutex m_mutex;
    std::shared_ptr<openvpn::OpenVPNComm> m_tunnel;
};

// The core's service routine: reports its start, then waits to be stopped.
class ServiceRoutine {
public:
    // Returns the start and the stop routine as a pair. Both capture `this`, so the object must
    // outlive whoever holds them. The start routine blocks its thread until the stop routine is
    // called.
    provider::PacketProviderWrapper::Service Routines() {
        return {[this] {
                    provider::GetAppComm()->GetPacketProvider().SetAppStartStatus(true);
                    std::unique_lock lock(m_mutex);
                    // The predicate also covers a stop that came before the wait began: the flag
                    // is already set and the wait returns at once.
                    m_changed.wait(lock, [this] { return m_stop; });
                    // Cleared so that the routine can be started again.
                    m_stop = false;
                },
                [this] {
                    std::lock_guard lock(m_mutex);
                    m_stop = true;
                    m_changed.notify_all();
                }};
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stop = false;
};

}  // namespace

// The order of the members matters. `core` is built from `channel`, and destruction runs
// backwards, so the provider goes before the bridge and the hooks, to which others hold plain
// pointers.
struct ServicePathClient::Impl {
    std::shared_ptr<kcomm::CommandChannel> channel = kcomm::CommandChannel::Create();
    std::shared_ptr<provider::CommandRelayOSX> relay = std::make_shared<provider::CommandRelayOSX>();
    std::shared_ptr<CoreStandIn> core = std::make_shared<CoreStandIn>(channel);
    DefaultSettingsReader reader;
    HooksForwarder hooks;
    ServiceRoutine service;
    std::unique_ptr<provider::PacketProviderWrapper> bridge;
    std::unique_ptr<provider::PacketTunnelProvider> provider;
    std::string ns;
    // The connected tunnel's services as the service makes them, with the packet hooks it attaches.
    TunnelServicesMaker makeServices;
    // Null while no tunnel is connected.
    std::shared_ptr<TunnelServices> services;
};

ServicePathClient::ServicePathClient() : m_impl(std::make_unique<Impl>()) {
    Impl& impl = *m_impl;
    impl.relay->SetChannel(impl.channel);
    impl.channel->SetProvider(impl.relay);
    impl.channel->SetCore(impl.core);
    impl.bridge = std::make_unique<provider::PacketProviderWrapper>([&impl] {
        return std::make_unique<provider::AppComm>(impl.relay, *impl.relay, impl.reader,
                                                   provider::PacketProvider::Dependencies{.tunnel = &impl.hooks});
    });
}

ServicePathClient::~ServicePathClient() { Stop(); }

// Makes the provider, starts it inside the namespace, then brings up loopback and routes the
// subnet into the device. After a failure the provider is kept, and Stop clears it away.
bool ServicePathClient::StartProvider(const std::string& ns, const std::string& interfaceName,
                                      const std::string& subnet) {
    Impl& impl = *m_impl;
    impl.ns = ns;
    provider::PacketTunnelProvider::Dependencies deps;
    deps.bridge = impl.bridge.get();
    deps.service = impl.service.Routines();
    deps.platform = std::make_shared<platform::LinuxPacketTunnelPlatform>();
    deps.interfaceName = interfaceName;
    impl.provider = std::make_unique<provider::PacketTunnelProvider>(std::move(deps));
    // Set before StartTunnel, so that a packet or a settings change during the start already finds
    // the provider.
    impl.hooks.target = impl.provider.get();
    // The device, its address and the interface lookup belong to the namespace of the thread that
    // makes them; the provider's reader thread starts there too.
    boost::system::error_code error;
    // setns moves only the calling thread. A short-lived thread enters the namespace, and the
    // caller, which later connects the tunnel, stays in its own.
    std::thread start([&] {
        const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            // errno is read before the close below, which could overwrite it.
            error = {errno, boost::system::system_category()};
        } else {
            error = impl.provider->StartTunnel(provider::PacketTunnelProvider::Options{{"serverAddress", "datapod"}});
        }
        if (fd >= 0) ::close(fd);
    });
    // After the join `error` can be read without a lock.
    start.join();
    if (error) {
        std::fprintf(stderr, "the packet-tunnel provider did not start: %s\n", error.message().c_str());
        return false;
    }
    // The route names the interface, so it can be added only once the provider has created the
    // device.
    const std::string in = "ip netns exec " + ns + " ";
    return RunCommand(in + "ip link set lo up").exitCode == 0 &&
           RunCommand(in + "ip route add " + subnet + " dev " + interfaceName + " src " +
                      provider::PacketTunnelProvider::kTunnelAddress)
                   .exitCode == 0;
}

// Replaces any earlier tunnel. "tcp" selects TCP and any other proto UDP; `dir` must hold ca.pem.
// On failure the core is left without a tunnel, so packets are dropped until a later call
// succeeds.
bool ServicePathClient::ConnectTunnel(const std::string& dir, const std::string& server, const std::string& proto) {
    DisconnectTunnel();
    auto settings = std::make_shared<openvpn::MapTunnelSettings>();
    settings->Set("dpPort", "1194");
    // The rate above which the UDP upload is paced, for a run that compares paces.
    if (const char* paceAbove = std::getenv("BENCH_UDP_PACE_ABOVE_MBPS")) settings->Set("udpPaceAboveMbps", paceAbove);
    openvpn::TunnelContext context;
    context.delegate = m_impl->core;
    context.sessionMessages = std::make_shared<veyra::test::NoSessionMessages>();
    context.settings = settings;
    context.tls.serverNames = {".dp.test.veyr"};
    context.tls.caFile = dir + "/ca.pem";
    VeyrConnectionInfo info;
    info.useTcp = proto == "tcp";
    info.port = 1194;
    const DatapodEndpoint endpoint = veyra::test::Endpoint(server, 1194);
    // The same endpoint stands in both lists, so the server and port do not depend on the protocol
    // chosen.
    info.tcpEndpoints = {endpoint};
    info.udpEndpoints = {endpoint};
    info.connectList = {veyra::test::Datapod(server, "stock-datapod")};
    auto user = std::make_shared<util::UserInfo>(1, "", "bench", "bench", true);
    auto tunnel = openvpn::OpenVPNComm::CreateInstance(info, 0, context, std::make_shared<util::AES128Cipher>(), user);
    if (!tunnel || tunnel->GetStatus() || !tunnel->IsConnected()) {
        std::fprintf(stderr, "our client did not connect: %s\n",
                     tunnel ? tunnel->GetStatus().message().c_str() : "no tunnel");
        return false;
    }
    // The service's own services and packet hooks (the SAML gate, the speed-test check, the
    // zero-trust mark test, the direct-or-cloud splice and the 2xx watch), over the service's own
    // settings (the agent's preferences under VEYRA_ROOT, as the packet paths read them).
    if (!m_impl->makeServices) {
        // Made at the first connect and kept, so that later tunnels get their services from the
        // same maker.
        wiring::ServiceTunnelServicesOptions options;
        options.settings = std::make_shared<wiring::CoordinatorTunnelSettings>();
        m_impl->makeServices = wiring::MakeServiceTunnelServices(std::move(options));
    }
    m_impl->services = m_impl->makeServices(tunnel, info);
    if (!m_impl->services) {
        std::fprintf(stderr, "the tunnel's services were not made\n");
        return false;
    }
    // Comes last: no outbound packet is handed to the tunnel before its services and hooks are in
    // place.
    m_impl->core->SetTunnel(tunnel);
    return true;
}

// The core lets go of the tunnel first, so new outbound packets are dropped while the services
// close. Does nothing when no tunnel is connected.
void ServicePathClient::DisconnectTunnel() {
    m_impl->core->SetTunnel(nullptr);
    // The one tunnel carries every relayed flow.
    if (const auto services = std::exchange(m_impl->services, nullptr)) services->Close(RelayedFlows{});
}

// May be called again, as the destructor does after an explicit stop: each step accepts that its
// object is already gone.
void ServicePathClient::Stop() {
    if (!m_impl) return;
    DisconnectTunnel();
    if (m_impl->provider) m_impl->provider->StopTunnel(0);
    m_impl->hooks.target = nullptr;
    m_impl->provider.reset();
}

// Counts for the current tunnel only, so read it before disconnecting; without a tunnel it is 0.
unsigned long long ServicePathClient::DroppedPackets() const {
    const auto tunnel = m_impl->core->Tunnel();
    return tunnel ? static_cast<unsigned long long>(tunnel->DroppedPackets()) : 0;
}

// For example, 1200 packets in 100 writes print as 12.0 a write. With no writes the average is
// given as 0.0 instead of dividing by zero, and a missing provider or tunnel shows as zeros.
std::string ServicePathClient::DeviceNote() const {
    const auto counters =
        m_impl->provider ? m_impl->provider->DeviceCounters() : platform::PacketTunnelDeviceCounters{};
    const auto tunnel = m_impl->core->Tunnel();
    char text[200];
    // snprintf cuts a longer text to the buffer and still terminates it.
    std::snprintf(text, sizeof text,
                  "device: %llu packets written in %llu writes (%.1f a write), %llu reads dropped; "
                  "UDP messages coalesced %llu",
                  static_cast<unsigned long long>(counters.packetsWritten),
                  static_cast<unsigned long long>(counters.writes),
                  counters.writes > 0 ? static_cast<double>(counters.packetsWritten) / counters.writes : 0.0,
                  static_cast<unsigned long long>(counters.readsDropped),
                  static_cast<unsigned long long>(tunnel ? tunnel->CoalescedReceives() : 0));
    return text;
}

// 0 means that no tunnel is connected, so a caller must not take it for a size.
unsigned ServicePathClient::TunMtu() const {
    const auto tunnel = m_impl->core->Tunnel();
    return tunnel ? tunnel->GetTunMtu() : 0;
}

}  // namespace veyra::bench
