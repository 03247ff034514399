/*
 * Reports the state of the default route and probes for a captive portal when the route becomes
 * usable. GetNetworkState reads the flags through the shared reader, then compares the result with
 * the last recorded state under stateMutex and runs the checker if needed. The process-wide state
 * has two locks: settingsMutex for the probe host and reader, stateMutex for the last state and
 * checker. Where both are held, stateMutex is taken first, and code holding settingsMutex must not
 * wait for it.
 */
#include "util/netstate_us/NetworkState.h"

#include <exception>
#include <memory>
#include <mutex>

#include "logging/TraceLog.h"
#include "netlink/DefaultRouteReader.h"
#include "util/netstate_us/CaptiveRedirectChecker.h"

namespace veyra::util {

using namespace veyra::logging;

namespace {

struct ProcessState {
    std::mutex settingsMutex;  // the probe host and the reader
    std::string probeHost = kDefaultCaptiveProbeHost;
    uint16_t probePort = kCaptiveProbePort;
    std::shared_ptr<platform::DefaultRouteReader> reader;

    std::mutex stateMutex;  // the network-state lock
    // Starting from Error makes the first reachable reading run a probe.
    NetworkState last = NetworkState::Error;
    std::unique_ptr<CaptiveRedirectChecker> checker;
    bool checkerStale = false;  // the probe host changed since the checker was made
};

// The local static is built on first use, with thread-safe initialisation, so callers running
// during static start-up do not depend on the order of globals.
ProcessState& Process() {
    static ProcessState state;
    return state;
}

// Returns a shared pointer by value so that a reader replaced by SetNetworkStateRouteReader stays
// alive until a read already using it is over.
std::shared_ptr<platform::DefaultRouteReader> Reader() {
    ProcessState& process = Process();
    std::lock_guard lock(process.settingsMutex);
    if (!process.reader) process.reader = platform::CreateDefaultRouteReader();
    return process.reader;
}

const char* Flag(bool set, const char* letter) { return set ? letter : "-"; }

NetworkState GetNetworkStateFor(platform::DefaultRouteReader& reader) {
    platform::ReachabilityFlags flags;
    if (reader.ReadFlags(flags)) return NetworkState::Error;
    VEYRA_TRACE(eLogInfo, "Reachability flags: %s%s%s%s%s%s%s%s%s", Flag(flags.reachable, "R"),
                Flag(flags.transientConnection, "t"), Flag(flags.connectionRequired, "c"),
                Flag(flags.connectionOnTraffic, "C"), Flag(flags.interventionRequired, "i"),
                Flag(flags.connectionOnDemand, "D"), Flag(flags.isLocalAddress, "l"), Flag(flags.isDirect, "d"),
                Flag(flags.connectionOnTraffic, "a"));
    // Reachability alone decides the result; the other flags are just traced. Captive is left for
    // GetNetworkState to work out.
    return flags.reachable ? NetworkState::Connected : NetworkState::Disconnected;
}

// Runs under the network-state lock.
bool IsCaptive(ProcessState& process) {
    if (!process.checker || process.checkerStale) {
        std::string host;
        uint16_t port = kCaptiveProbePort;
        {
            std::lock_guard lock(process.settingsMutex);
            host = process.probeHost;
            port = process.probePort;
        }
        // No run is in flight here: every run ended before the lock was released.
        process.checker =
            std::make_unique<CaptiveRedirectChecker>(host, port, kCaptiveProbePath, kCaptiveProbeTimeoutSeconds);
        process.checkerStale = false;
    }
    // The wait happens with stateMutex held, so other GetNetworkState calls queue behind the
    // probe. A probe that throws counts as non-captive.
    try {
        return process.checker->GetFuture().get();
    } catch (const std::exception& e) {
        VEYRA_TRACE(eLogInfo, "Exception while checking captivity: %s", e.what());
    } catch (...) {
        VEYRA_TRACE(eLogInfo, "Exception while checking captivity");
    }
    return false;
}

}  // namespace

const char* NetworkStateName(NetworkState state) noexcept {
    switch (state) {
        case NetworkState::Error:
            return "Error";
        case NetworkState::Disconnected:
            return "Disconnected";
        case NetworkState::Connected:
            return "Connected";
        case NetworkState::Captive:
            return "Captive";
    }
    return "";
}

std::ostream& operator<<(std::ostream& stream, NetworkState state) { return stream << NetworkStateName(state); }

NetworkState GetNetworkState() {
    ProcessState& process = Process();
    NetworkState state = GetNetworkStateFor(*Reader());
    std::lock_guard lock(process.stateMutex);
    // A probe runs on entry to Connected, not on each call. Error, then reachable, probes;
    // Connected, then reachable, does not. A Captive result is recorded as Captive, so the next
    // reachable reading probes again and can notice that the user has signed in.
    if (state == NetworkState::Connected && process.last != NetworkState::Connected)
        state = IsCaptive(process) ? NetworkState::Captive : NetworkState::Connected;
    process.last = state;
    return state;
}

void AddCaptivePortalDetectionHosts(std::set<std::string>& hosts) { hosts.insert(GetCaptiveProbeHost()); }

void SetCaptiveProbeHost(const std::string& host, uint16_t port) {
    ProcessState& process = Process();
    {
        std::lock_guard lock(process.settingsMutex);
        process.probeHost = host;
        process.probePort = port;
    }
    // The host is stored before the checker is marked stale. In the opposite order, a probe in
    // between could rebuild the checker with the old host and clear the mark. Taking stateMutex
    // also means this call may wait for a running probe.
    std::lock_guard lock(process.stateMutex);
    process.checkerStale = true;
}

std::string GetCaptiveProbeHost() {
    ProcessState& process = Process();
    std::lock_guard lock(process.settingsMutex);
    return process.probeHost;
}

void SetNetworkStateRouteReader(std::shared_ptr<platform::DefaultRouteReader> reader) {
    ProcessState& process = Process();
    std::lock_guard lock(process.settingsMutex);
    // A null reader makes Reader() create the default one on its next call.
    process.reader = std::move(reader);
}

void ResetNetworkStateForTesting() {
    ProcessState& process = Process();
    std::lock_guard lock(process.stateMutex);
    process.last = NetworkState::Error;
}

}  // namespace veyra::util
