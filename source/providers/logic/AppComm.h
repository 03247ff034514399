#pragma once
// The process-wide holder of the provider side of the agent core: the PacketProvider and the
// provider end of the command channel. It copies four configuration-store values into the routing
// engine when it is made and whenever the core reports a store change.

#include <boost/system/error_code.hpp>
#include <memory>

#include "kcomm/CommandRelay.h"
#include "providers/logic/PacketProvider.h"

namespace veyra::provider {

// The routing engine's settings as the relay offers them.
class RoutingSettings {
public:
    static constexpr int kFailOpen = 1;
    static constexpr int kFailClose = 2;
    virtual ~RoutingSettings() = default;
    virtual void SetAllowQuicTraffic(bool allowed) = 0;
    virtual bool IsQuicTrafficAllowed() = 0;
    virtual void SetIPv6Blocking(bool blocking) = 0;
    virtual bool IsIPv6Blocking() = 0;
    virtual void SetDriverFailMode(int mode) = 0;
    virtual int GetDriverFailMode() = 0;
    virtual void SetInterceptMode(bool selective) = 0;
    virtual bool GetInterceptMode() = 0;
};

struct ProviderSettings {
    bool allowAllQuicTraffic = true;  // "allowAllQUICTraffic"
    bool blockIpv6Traffic = true;     // "blockIpv6Traffic"
    bool failOpen = true;             // "failOpen"
    bool interceptMode = false;       // "interceptMode"
};

class ProviderSettingsReader {
public:
    virtual ~ProviderSettingsReader() = default;
    [[nodiscard]] virtual boost::system::error_code Read(ProviderSettings& settings) = 0;
};

class AppComm {
public:
    // The relay must also be the routing engine's settings face (routing), and both must outlive
    // nothing but this object.
    AppComm(std::shared_ptr<kcomm::CommandRelay> relay, RoutingSettings& routing, ProviderSettingsReader& reader,
            PacketProvider::Dependencies packetDependencies);
    ~AppComm();
    AppComm(const AppComm&) = delete;
    AppComm& operator=(const AppComm&) = delete;

    PacketProvider& GetPacketProvider() { return *m_packetProvider; }
    std::shared_ptr<kcomm::CommandRelay> GetCommandRelay() const { return m_commandRelay; }

    void UpdateSettingsFromConfigStore();

private:
    std::shared_ptr<kcomm::CommandRelay> m_commandRelay;
    std::unique_ptr<PacketProvider> m_packetProvider;
    RoutingSettings& m_routing;
    ProviderSettingsReader& m_reader;
};

// The one AppComm of the process; null until the bridge object makes it.
AppComm* GetAppComm();
// Installs the process's AppComm once; a second call is refused (false) and changes nothing.
bool InstallAppComm(std::unique_ptr<AppComm> appComm);

}  // namespace veyra::provider
