#pragma once
// One cheap answer to "is there a usable network, and is it held behind a captive portal?": the
// reachability of the default route, and, when the network has just become reachable, a probe of
// the captive-portal page over plain HTTP.

#include <cstdint>
#include <memory>
#include <ostream>
#include <set>
#include <string>

namespace veyra::platform {
class DefaultRouteReader;
}

namespace veyra::util {

enum class NetworkState : int32_t {
    Error = 0,         // the reachability flags could not be read
    Disconnected = 1,  // the default route is not reachable
    Connected = 2,     // reachable and not captive
    Captive = 3,       // reachable, but the probe found a captive portal
};

// "Error", "Disconnected", "Connected", "Captive"; an empty text for any other value.
const char* NetworkStateName(NetworkState state) noexcept;
std::ostream& operator<<(std::ostream& stream, NetworkState state);

// May block for the length of a probe (up to about 5 s). Any thread.
NetworkState GetNetworkState();

// Inserts the probe host name into the set.
void AddCaptivePortalDetectionHosts(std::set<std::string>& hosts);

// The probe host setting: the captive-portal probe host of the operating system's vendor, whose
// "/hotspot-detect.html" page answers 200 when nothing intercepts it.
inline constexpr const char* kDefaultCaptiveProbeHost = "captive.apple.com";
inline constexpr uint16_t kCaptiveProbePort = 80;
inline constexpr const char* kCaptiveProbePath = "/hotspot-detect.html";
inline constexpr int kCaptiveProbeTimeoutSeconds = 5;

// Changes the probe host (and, for tests against a local server, the port); the next probe uses them.
void SetCaptiveProbeHost(const std::string& host, uint16_t port = kCaptiveProbePort);
std::string GetCaptiveProbeHost();

// The reachability reader (null: the system's route lookup). For tests and for programs that watch
// another network namespace.
void SetNetworkStateRouteReader(std::shared_ptr<platform::DefaultRouteReader> reader);

// Forgets the last recorded state (it becomes Error again), as at process start.
void ResetNetworkStateForTesting();

}  // namespace veyra::util
