// What the orchestrator does for SIGUSR2: the actions named in the setting "signalAction".

#include <charconv>
#include <chrono>
#include <string>

#include "ipc_us/uicomm_dsk/UIComm_dsk.h"
#include "logging/RoutingLog.h"
#include "logging/TraceLog.h"
#include "veyra_us/connection-manager/IVeyrConnectionManager.h"
#include "veyra_us/interceptor-comm/InterceptorComm.h"
#include "veyra_us/orchestrator/ConfigAccess.h"
#include "veyra_us/orchestrator/OrchestratorLog.h"
#include "veyra_us/orchestrator/VeyraOrchestrator.h"

namespace veyra {

using logging::eLogError;
using logging::eLogWarning;

// Actions run in the order of the tests below, not in the order they are named. The setting is
// removed at the end, so one signal uses up one request.
void VeyraOrchestrator::RunSignalActions() {
    const std::string actions = GetSetting("signalAction", std::string());
    if (actions.empty()) {
        VEYRA_TRACE(eLogError, "Doing nothing, there was no signalAction set");
        return;
    }
    // Bars at both ends let every name be searched with its separators: "startPCAP|dcmvs" becomes
    // "|startPCAP|dcmvs|". Only whole names match, so "start" finds nothing, and neither does a
    // name with a space beside its bar.
    const std::string wrapped = "|" + actions + "|";
    const auto has = [&wrapped](const char* name) {
        return wrapped.find(std::string("|") + name + "|") != std::string::npos;
    };
    bool any = false;
    // When both names are given, starting wins and the stop is ignored; the capture pair below
    // behaves the same way.
    if (has("startTracing")) {
        any = true;
        StartTracing();
    } else if (has("stopTracing")) {
        any = true;
        StopTracing();
    }
    // The HAR writer follows packet capture only while this setting is on, for stopping as well as
    // for starting.
    const bool accelerationProxy = GetBoolSetting("enableAccelerationProxy", false);
    if (has("startPCAP")) {
        any = true;
        SetPacketCapture(true);
        if (accelerationProxy) (void)InitHARWriter();
    } else if (has("stopPCAP")) {
        any = true;
        SetPacketCapture(false);
        if (accelerationProxy) TerminateHARWriter();
    }
    if (has("dcmvs")) {
        any = true;
        // The configuration coordinator writes its state to its obfuscated file.
        if (!Environment().config || !Environment().config->WriteStateDump())
            VEYRA_TRACE(eLogWarning, "Configuration state dump is not available");
    }
    if (has("dumpStatistics")) {
        any = true;
        DumpStatistics();
    }
    if (has("emulateUpdateClick")) {
        any = true;
        if (const auto ui = FindComponent(&ComponentCoordinator::GetUIComm)) {
            detail::DiagLog("** Received command to emulate Update click, sending message to UI");
            ui->SendEmulateUpdateClick();
        } else {
            VEYRA_TRACE(eLogError, "Unable to send emulate Update click, UIComm doesn't exist");
        }
    }
    if (has("emulateDisableClick")) {
        any = true;
        HandleDisableService("true", "qaa", "qa-automation", UIRequestPeer::Agent());
    } else if (has("emulateEnableClick")) {
        any = true;
        HandleDisableService("false", "", "qa-automation", UIRequestPeer::Agent());
    }
    if (has("enableWebViewDevTools")) {
        any = true;
        SendEnableWebViewDevToolsMsg();
    }
    // Unlike the click actions above, these two are separate tests: with both names given, the
    // disable runs first and the enable after it.
    if (has("disableZTNA")) {
        any = true;
        HandleDisableZTNA("true", "qa-automation", UIRequestPeer::Agent());
    }
    if (has("enableZTNA")) {
        any = true;
        HandleDisableZTNA("false", "qa-automation", UIRequestPeer::Agent());
    }
    // The warning appears only if no name matched; an unknown name next to a known one, as in
    // "startPCAP|foo", passes without a trace line.
    if (!any) VEYRA_TRACE(eLogWarning, "Invalid signal action");
    // Removed even when nothing matched, otherwise the next signal would repeat the same text.
    if (!RemoveSetting("signalAction")) VEYRA_TRACE(eLogWarning, "Unable to remove %s", "signalAction");
}

void VeyraOrchestrator::StartTracing() {
    if (IsShuttingDown()) return;
    // Switched on before the lines below, which are there to show that each level comes through.
    logging::TraceEnabled() = true;
    detail::DiagLog("Tracing has been enabled");
    static constexpr const char* kLines[] = {"Trace Emerg on", "Trace Alert on",  "Trace Crit on", "Trace Err on",
                                             "Trace Warn on",  "Trace Notice on", "Trace Info on", "Trace Debug on"};
    // The index is the level itself, so the order of the texts must follow the syslog severities:
    // 0 is Emerg, 3 is Err, 7 is Debug.
    for (int level = 0; level < 8; ++level) VEYRA_TRACE(level, "%s", kLines[level]);
    EnableNotifierTrace(true);
}

// The user interface is told first, while tracing is still on, so that a missing UIComm can still
// be traced. During a shutdown that message is skipped but the local flag is cleared all the same.
void VeyraOrchestrator::StopTracing() {
    EnableNotifierTrace(false);
    logging::TraceEnabled() = false;
    detail::DiagLog("Tracing has been disabled");
}

void VeyraOrchestrator::EnableNotifierTrace(bool enable) {
    if (IsShuttingDown()) return;
    if (const auto ui = FindComponent(&ComponentCoordinator::GetUIComm))
        ui->SendEnableTrace(enable);
    else
        VEYRA_TRACE(eLogError, "Unable to send message as UIComm does not exist");
}

void VeyraOrchestrator::SendEnableWebViewDevToolsMsg() {
    if (IsShuttingDown()) return;
    if (const auto ui = FindComponent(&ComponentCoordinator::GetUIComm))
        ui->SendEnabledWebViewDevTools();
    else
        VEYRA_TRACE(eLogError, "Unable to send message as UIComm does not exist");
}

namespace {
// A whole number of the setting's text; the default when it holds none.
template <typename Number>
Number NumberOrDefault(const std::string& text, Number defaultValue) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number that fits the type. "500" gives 500; "500MB" stops at the M
    // and " 500" fails at the space, so both give the default, as does a value too large for the
    // type.
    return error == std::errc() && end == text.data() + text.size() && !text.empty() ? value : defaultValue;
}
}  // namespace

// Handles the packet writer, the routing log and the interceptor together. The writer's result is
// not passed on, so the routing log is opened even when "pcapPath" is unset or refused.
void VeyraOrchestrator::SetPacketCapture(bool enable) {
    if (enable) {
        (void)InitPCAPWriter();
        // The routing log's bounds (an administrator's settings, for a short test as well).
        logging::RouteLogLimits limits;
        // Read again at each start, so a changed bound takes effect the next time capture is
        // switched on.
        limits.maxBytesPerDay = NumberOrDefault(GetSetting("routingLogBytesPerDay", std::string()),
                                                logging::RouteLogLimits::kDefaultMaxBytesPerDay);
        limits.flowsPerAccountPerDay = NumberOrDefault(GetSetting("routingLogFlowsPerUserPerDay", std::string()),
                                                       logging::RouteLogLimits::kDefaultFlowsPerAccountPerDay);
        logging::OpenRouteLog(Environment().dataDirectory,
                              std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()),
                              std::move(limits));
    } else {
        // A refusal because the writer is still in use does not stop the sequence; the routing log
        // is closed either way.
        TerminatePCAPWriter();
        logging::CloseRouteLog();
    }
    // Comes last, so the routing log is already opened or closed when the interceptor hears of the
    // change. Without an interceptor comm nothing is sent.
    if (const auto interceptor = FindComponent(&ComponentCoordinator::GetInterceptorComm))
        interceptor->SendSetLogRouteDecisionEnabled(enable);
}

// The status line needs no connection manager and is written first; the manager's own statistics
// are left out when there is none.
void VeyraOrchestrator::DumpStatistics() {
    if (IsShuttingDown()) return;
    detail::DiagLog("Connection status: %s", ConnectionStatusName(GetConnectionStatus()));
    if (const auto manager = FindComponent(&ComponentCoordinator::GetVeyrConnectionManager)) manager->DumpStatistics();
}

}  // namespace veyra
