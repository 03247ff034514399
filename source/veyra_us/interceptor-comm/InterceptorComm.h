#pragma once
// The core side of the command channel between the agent core and the traffic providers. The
// orchestrator creates it first, runs its channel on the service thread and stops it last.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>

namespace veyra::util {
class AutoBuffer;
}

namespace veyra {

class InterceptorComm {
public:
    virtual ~InterceptorComm() = default;

    // Prepares the component once it is held by the coordinator.
    [[nodiscard]] virtual boost::system::error_code Initialize() = 0;
    // Connects to interception; its result ends the start chain when it fails.
    [[nodiscard]] virtual boost::system::error_code LoadInterceptor() = 0;
    // Disconnects from interception.
    virtual void UnloadInterceptor() = 0;
    // False when this build has no user interface to serve (no UI comm is created then).
    virtual bool IsInterceptorActive() = 0;
    // The interception side's version text (empty when it has none).
    virtual std::string GetInterceptorVersion() = 0;
    // Tells the provider side about the service's own host, which it must never intercept.
    [[nodiscard]] virtual boost::system::error_code SendServiceDomainBypass(const std::string& host) = 0;
    // Reports the outcome of the application start to whoever waits for it.
    virtual void SetAppStartStatus(bool started) = 0;
    // Resolves the service's own host names and records their addresses.
    virtual void ResolveServiceDomains() = 0;

    // The channel end: open, listen until Stop, close. Blocks the calling thread.
    [[nodiscard]] virtual boost::system::error_code Run() = 0;
    // Ends the listening of Run (StopListening of the channel).
    virtual void Stop() = 0;

    // Sends one command with its payload (none when null) to the provider side.
    [[nodiscard]] virtual boost::system::error_code SendCommand(uint32_t command, const util::AutoBuffer* payload) = 0;
    // Publishes a user notification to the status application.
    virtual void NotifyUser(const std::string& title, const std::string& message, const std::string& detail,
                            const std::string& user) = 0;
    // Switches the logging of routing decisions at the provider side.
    virtual void SendSetLogRouteDecisionEnabled(bool enabled) = 0;
    // Sends the zero-trust-access switch to the provider side.
    virtual void SendDisableZTNA(const std::string& value) = 0;
    // Publishes the settings the status application shows to the user.
    virtual void SendSettingsUsedByUI(const std::string& user) = 0;
    // Adds the datapod addresses of the connect list as IP bypass rules at the provider side.
    virtual void AddConnectListToIPBypasses() = 0;
    // Reads the setting "cloudProxy" as the cloud proxy's address.
    virtual void GetCloudProxyAddress() = 0;
};

}  // namespace veyra
