#pragma once
// Desktop duties of a tunnel: the speed test the cloud asks for (scheduled once at a random
// moment, and the test's own bypass request seen on the packet path), the agent hosts file
// "veyra-hosts", and the start of the local proxy in accelerated mode.

#include <sys/types.h>

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <string>

#include "config/DatapodConnectionListItem.h"
#include "veyra_us/openvpn-comm/in-tunnel/InTunnelPorts.h"
#include "veyra_us/openvpn-comm/in-tunnel/TunnelRecords.h"

namespace veyra::openvpn {

// "veyra-hosts" in the application data directory.
std::string GetVeyraHostFilePath();

// Host-name settings of this share (values are settings; these are the defaults).
inline constexpr const char* kPodCheckHostSetting = "podCheckHost";
inline constexpr const char* kDefaultPodCheckHost = "podcheck.veyr-gateway.net";
inline constexpr const char* kDatacenterAliasSetting = "datacenterAlias";
inline constexpr const char* kDefaultDatacenterAlias = "datacenter.veyr.local";
inline constexpr const char* kSpeedtestAliasSetting = "speedtestAlias";
inline constexpr const char* kDefaultSpeedtestAlias = "speedtest.veyr.local";
inline constexpr const char* kLauncherPathSetting = "launcherPath";
// Without the setting, the launcher installed beside the running program.
std::string DefaultLauncherPath();

// What the desktop duties use besides the in-tunnel ports.
struct DesktopPorts {
    std::shared_ptr<TunnelSettings> settings;
    std::shared_ptr<TunnelInterceptorPort> interceptor;  // may be null
    std::shared_ptr<ServiceScheduler> scheduler;         // may be null
    std::shared_ptr<TunnelReporter> reporter;
    std::shared_ptr<ProgramLauncher> launcher;
    std::shared_ptr<LocalProxyControl> localProxy;  // may be null
    // The configuration's pending request (value: the window in seconds, text: the obfuscated
    // token); taking it clears it there.
    std::function<std::optional<config::SpeedtestRequest>()> takeSpeedtestRequest;
    // The process owning the packet's flow; false when none is found.
    std::function<bool(const uint8_t* packet, std::size_t length, pid_t& pid)> findPacketOwner;
    // The executable of a process.
    std::function<std::string(pid_t)> processPath;
    // True when the executable is signed with the agent's own certificate.
    std::function<bool(const std::string& path)> signedLikeAgent;
    // Resolves a name to IPv4 address texts.
    std::function<boost::system::error_code(const std::string& host, std::vector<std::string>& addresses)> resolve;
    // Unobfuscates the token with the two key inputs.
    std::function<boost::system::error_code(const std::string& key, const std::string& iv, const std::string& text,
                                            std::string& plain)>
        unobfuscate;
};

class TunnelDesktopServices : public std::enable_shared_from_this<TunnelDesktopServices> {
public:
    static std::shared_ptr<TunnelDesktopServices> Create(TunnelFacts facts, DesktopPorts ports);
    ~TunnelDesktopServices();

    void SeedForTest(uint32_t seed);

    // Per outbound packet (before NAT): the speed test's bypass request to the pod-check host.
    void CheckForSpeedtest_dsk(const uint8_t* packet, std::size_t length);
    void ScheduleSpeedtest_dsk();
    // The delay of the last scheduled speed test (seconds); tests read it.
    int64_t LastSpeedtestDelay() const;
    void RunSpeedtest(const std::string& token);

    [[nodiscard]] boost::system::error_code AddSpeedtestToHostFile_dsk(const RTStatsComponent::PodStats& stats);
    void PrepareVeyraHostFile_dsk();
    void AppendToVeyraHostFile_dsk(const std::string& address, const std::string& host);
    static void WriteHostInfoToFile(std::ostream& out, const std::string& address, const std::string& host);
    static void RemoveVeyraHostFile_dsk();
    void CheckForVeyraHostFileRemove_dsk();
    // Reads the file back and rewrites it from the lines the agent wrote when it differs.
    // True when it was repaired.
    static bool RepairVeyraHostFile_dsk();
    bool CreatedHostFile() const { return m_createdHostFile; }

    void StartProxyComm_dsk();

private:
    TunnelDesktopServices(TunnelFacts facts, DesktopPorts ports);
    bool PassesMultipleUsersRule() const;

    const TunnelFacts m_facts;
    const DesktopPorts m_ports;
    mutable std::mutex m_speedtestLock;
    ServiceScheduler::Handle m_speedtestTask;
    int64_t m_lastDelay = -1;
    std::mt19937 m_random;
    bool m_createdHostFile = false;
};

}  // namespace veyra::openvpn
