// veyra-sysext: the process that will host the agent service. Until the service exists it starts,
// opens its diagnostic log in the data directory, writes its start line and waits for SIGTERM or
// SIGINT, on which it writes its shutdown line, flushes the log and exits with 0.

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "config/Product.h"
#include "logging/DiagnosticLogUS.h"
#include "logging/TraceLog.h"
#include "paths/PathResolver.h"

namespace {

constexpr const char* kLogName = "veyr-agent-log";

void LogLine(const char* text) {
    try {
        veyra::logging::DiagnosticLogUS::Instance().Log(true, "%s", text);
    } catch (const std::logic_error&) {
        // No diagnostic log: the line is skipped.
    }
}

}  // namespace

int main() {
    using veyra::logging::DiagnosticLogUS;

    // Block the stop signals before any thread exists, so that every thread inherits the mask and only
    // sigwait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    if (const int rc = pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr); rc != 0) {
        std::fprintf(stderr, "veyra-sysext: cannot block signals: %s\n", std::strerror(rc));
        return 1;
    }

    veyra::logging::TraceEnabled();

    try {
        const std::string dataDirectory = veyra::platform::DataDirectory();
        // The installer makes the data directory; a fresh machine (or a new VEYRA_ROOT) has none yet.
        std::error_code ec;
        std::filesystem::create_directories(dataDirectory, ec);
        if (ec)
            std::fprintf(stderr, "veyra-sysext: cannot create %s: %s\n", dataDirectory.c_str(), ec.message().c_str());
        DiagnosticLogUS::Initialize(dataDirectory, kLogName);
        VEYRA_TRACE(veyra::logging::eLogInfo, "open Diag");

        const std::string startLine = std::string("---- Starting Service (") + veyra::GetAgentVersion() + ") ----";
        LogLine(startLine.c_str());
        VEYRA_TRACE(veyra::logging::eLogNotice, "--- Starting Service (%s)---", veyra::GetAgentVersion());
        VEYRA_TRACE(veyra::logging::eLogInfo, "Diag logged");
    } catch (const std::exception& e) {
        VEYRA_TRACE(veyra::logging::eLogError, "Exception: %s", e.what());
        std::fprintf(stderr, "veyra-sysext: %s\n", e.what());
    }

    int received = 0;
    if (const int rc = sigwait(&stopSignals, &received); rc != 0)
        std::fprintf(stderr, "veyra-sysext: sigwait failed: %s\n", std::strerror(rc));

    VEYRA_TRACE(veyra::logging::eLogInfo, "Service Stopped");
    LogLine("Veyr Agent has completed its shutdown routine");
    DiagnosticLogUS::Shutdown();
    return 0;
}
