#pragma once
// The core's end of the in-process command channel: core commands are posted to the provider's
// command relay, Listen parks the agent's service thread until the interceptor comm is stopped,
// and the platform services (tunnel binding, name resolution through a tunnel, agent and platform
// type, application paths, the start report) are answered from the provider's state.

#include <boost/system/error_code.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kcomm/CommandChannel.h"
#include "kcomm/KCommBase.h"
#include "util/ip_us/IpAddr.h"

namespace veyra::app {

class InterceptorCommNxt : public kcomm::KCommBase {
public:
    // What the end reads of its surroundings; each may be empty.
    struct Hooks {
        // The packet tunnel's interface name (empty until known).
        std::function<std::string()> tunnelInterface{};
        // The provider's start report.
        std::function<void(bool)> appStartStatus{};
        // A configuration value; empty when not set.
        std::function<std::string(const std::string& key)> configValue{};
    };
    // Resolves a host through a tunnel: the first address and the port; eNotFound when nothing resolves.
    using TunnelResolver = std::function<boost::system::error_code(
        uint32_t tunnel, const std::string& host, uint16_t port, util::IP::IpAddr_t& address, uint16_t& outPort)>;

    static std::shared_ptr<InterceptorCommNxt> Create(std::weak_ptr<kcomm::CommandChannel> channel, Hooks hooks);

    // Core to provider: copies the payload and posts it; eNotInitialized when the channel is gone.
    [[nodiscard]] boost::system::error_code SendCommand(kcomm::Command command,
                                                        const util::AutoBuffer* payload) override;
    // Core to provider as one group (the relay sees where it begins and ends).
    [[nodiscard]] boost::system::error_code SendCommandGroup(const CommandGroup& commands) override;
    [[nodiscard]] boost::system::error_code Listen() override;
    void StopListening() override;
    [[nodiscard]] boost::system::error_code Open() override { return {}; }
    void Close() override {}
    void HandleAvailableCommands() override {}

    [[nodiscard]] boost::system::error_code LoadInterceptor() { return {}; }
    void UnloadInterceptor() {}
    bool IsInterceptorActive() const { return true; }
    std::string GetInterceptorVersion() const { return {}; }
    std::string GetPlatformType() const { return "PC"; }
    // The setting "agentType", "veyr-agent" when it is not set.
    std::string GetAgentType() const;
    // The same list object on every call.
    const std::vector<std::string>& GetApplicationPaths() const;
    // The host resolved through the tunnel, used as it is: the caller connects to it through a
    // socket bound to the tunnel interface (no mapping onto a service stream here).
    [[nodiscard]] boost::system::error_code GetEndpointThroughTunnel(uint32_t tunnel, const std::string& host,
                                                                     uint16_t port, util::IP::IpAddr_t& address,
                                                                     uint16_t& outPort,
                                                                     const TunnelResolver& resolveThroughTunnel) const;
    // Binds the socket to the packet tunnel's interface. An unknown interface name, or none yet,
    // is an error: a socket meant for the tunnel is never used unbound.
    [[nodiscard]] boost::system::error_code BindToTunnelInterface(int socket) const;
    void SetAppStartStatus(bool started) const;

private:
    InterceptorCommNxt(std::weak_ptr<kcomm::CommandChannel> channel, Hooks hooks);

    std::weak_ptr<kcomm::CommandChannel> m_channel;
    Hooks m_hooks;
    bool m_listening = true;
    std::shared_mutex m_stopMutex;
    std::condition_variable_any m_stopCondition;
};

}  // namespace veyra::app
