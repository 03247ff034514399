#pragma once
// Names and periods of the agent's periodic monitors and work queues (the monitor name is what the
// "AutoMonitor:" creator text of the monitor thread carries).

#include <chrono>
#include <cstddef>
#include <string_view>

namespace veyra::util::monitors {

using namespace std::chrono_literals;

// Work queues.
inline constexpr std::string_view kNetworkChangeSignalerName = "NetworkChangeSignalerImpl";
inline constexpr std::chrono::milliseconds kNetworkChangeSignalerPeriod = 1s;
inline constexpr std::string_view kHarWriterName = "HARWriter";
inline constexpr std::chrono::milliseconds kHarWriterPeriod = 1s;
inline constexpr std::string_view kACCommName = "ACComm";
inline constexpr std::chrono::milliseconds kACCommPeriod = 1s;
inline constexpr std::string_view kServiceControlInterfaceName = "ServiceControlInterface";
inline constexpr std::chrono::milliseconds kServiceControlInterfacePeriod = 1s;

// Lock-free work queues (capacity kLockFreeQueueCapacity).
inline constexpr std::size_t kLockFreeQueueCapacity = 1024;
inline constexpr std::string_view kRoutingLogQueueName = "RoutingLogQueue";
inline constexpr std::chrono::milliseconds kRoutingLogQueuePeriod = 1ms;
inline constexpr std::string_view kPacketStatsQueueName = "PacketStatsQueue";
inline constexpr std::chrono::milliseconds kPacketStatsQueuePeriod = 1ms;

// Schedulers: 1 second at construction, then computed from the earliest task.
inline constexpr std::chrono::milliseconds kSchedulerInitialPeriod = 1s;
inline constexpr std::string_view kVeyraSchedulerName = "Veyra scheduler";
inline constexpr std::string_view kOutboundAddressSchedulerName = "OutboundAddressSignaler scheduler";

// Plain monitors.
inline constexpr std::string_view kConsoleUserInfoSignalerName = "ConsoleUserInfoSignaler_dsk";
inline constexpr std::chrono::milliseconds kConsoleUserInfoSignalerPeriod = 1min;
inline constexpr std::string_view kOutboundAddressSignalerName =
    "OutboundAddressSignaler";  // period: constructor argument, seconds
inline constexpr std::string_view kConnectionManagerName = "VeyrConnectionManager";
inline constexpr std::chrono::milliseconds kConnectionManagerPeriod = 1s;
inline constexpr std::string_view kIdentityCacheName = "IdentityCache";
inline constexpr std::chrono::milliseconds kIdentityCachePeriod = 5s;
inline constexpr std::string_view kClientContextMonitorName =
    "ClientContextMonitor";  // period: "clientIdRetryTimeout", seconds
inline constexpr std::string_view kBypassComponentName = "BypassComponent";
inline constexpr std::chrono::milliseconds kBypassComponentPeriod = 15min;
inline constexpr std::string_view kStatsComponentName = "DBRTStatsComponent";
inline constexpr std::chrono::milliseconds kStatsComponentPeriod = 30min;
inline constexpr std::string_view kProxyInfoCollectorName = "ProxyInfoCollector";
inline constexpr std::chrono::milliseconds kProxyInfoCollectorPeriod = 24h;

}  // namespace veyra::util::monitors
