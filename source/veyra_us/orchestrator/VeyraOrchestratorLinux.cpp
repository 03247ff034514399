// The orchestrator of this platform: adds the signal thread and the crash-report check.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "logging/TraceLog.h"
#include "text/AsciiText.h"
#include "veyra_us/orchestrator/OrchestratorLog.h"
#include "veyra_us/orchestrator/SignalHandler.h"
#include "veyra_us/orchestrator/VeyraOrchestrator.h"

namespace veyra {

using logging::eLogError;
using logging::eLogInfo;

namespace {

// Passing 0 to rfind tests the prefix at the first position alone, so the rest of the text is not
// scanned.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Visible in this source alone: callers get it from Create as a VeyraOrchestrator pointer and
// reach its overrides through the base class.
class VeyraOrchestratorLinux final : public VeyraOrchestrator {
public:
    explicit VeyraOrchestratorLinux(OrchestratorEnvironment environment)
        : VeyraOrchestrator(std::move(environment)), m_signalHandler(std::make_unique<SignalHandler>()) {}

    // The signal handler goes first, while this class's HandleSignal override still exists; once
    // the base destructor runs, a call would no longer reach it.
    ~VeyraOrchestratorLinux() override { m_signalHandler.reset(); }

    void HandleSignal(int signal) override {
        VEYRA_TRACE(eLogInfo, "Handling signal: %d", signal);
        switch (signal) {
            case SIGUSR2:
                RunSignalActions();
                break;
            case SIGUSR1:
                // A reconnect by signal names no user, so it is made in the name of the agent
                // itself.
                HandleReconnect("", UIRequestPeer::Agent());
                break;
            case SIGQUIT:
            case SIGTERM:
            case SIGINT:
                // With true, a termination signal that comes before Start is remembered and the
                // later start is refused, instead of the signal being lost.
                Stop(true);
                break;
            default:
                VEYRA_TRACE(eLogError, "Invalid signal: %d", signal);
                break;
        }
    }

    void QueueSignal(int signal) override { m_signalHandler->HandleSignal(signal); }

    void CheckForCrashDumps() override {
        if (!GetBoolSetting("notifyOnNewCrashes", false)) return;
        // The first directory with a report ends the search, so one call gives at most one notice
        // however many reports exist.
        for (const std::string& directory : Environment().crashReportDirectories) {
            if (HasCrashReport(directory)) {
                char message[256];
                std::snprintf(message, sizeof message,
                              "Please gather data using %s. Delete crash dumps to prevent this message from "
                              "displaying.",
                              "veyra-diag.sh");
                NotifyUser("Crash Dump Found", message, "");
                return;
            }
        }
    }

private:
    // A crash report of the service or of the launcher tool: an apport report ("<path>.<uid>.crash",
    // the program's path with "_" for "/") or a systemd-coredump file ("core.<program>.<uid>...").
    static bool IsCrashReportName(const std::string& fileName) {
        // The name is lowered once, so the patterns below are written in lower case. For example
        // "_usr_sbin_veyrad.0.crash" has the extension ".crash" and contains "_veyrad.", so it
        // counts; "core.veyrad.0.abc" has another extension and is matched by its prefix in the
        // last line.
        const std::string name = ascii::ToLower(fileName);
        const std::filesystem::path path(name);
        if (path.extension() == ".crash") {
            if (StartsWith(name, "com.orvalle.veyra.veyrax_") || StartsWith(name, "veyrad_")) return true;
            return name.find("_veyra-sysext.") != std::string::npos || name.find("_veyrad.") != std::string::npos;
        }
        return StartsWith(name, "core.veyra-sysext.") || StartsWith(name, "core.veyrad.");
    }

    static bool HasCrashReport(const std::string& directory) {
        namespace fs = std::filesystem;
        std::error_code ec;
        if (!fs::is_directory(directory, ec)) return false;
        // The error_code overloads keep a directory that vanishes or cannot be read from throwing;
        // the loop then ends. An entry whose type cannot be determined is not skipped but judged
        // by its name.
        for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code typeError;
            if (it->is_directory(typeError)) continue;
            if (IsCrashReportName(it->path().filename().string())) return true;
        }
        return false;
    }

    std::unique_ptr<SignalHandler> m_signalHandler;
};

}  // namespace

std::shared_ptr<VeyraOrchestrator> VeyraOrchestrator::Create() {
    // The signal is given after the whole object is gone, bases and members included.
    auto* orchestrator = new VeyraOrchestratorLinux(detail::CurrentEnvironment());
    return std::shared_ptr<VeyraOrchestrator>(orchestrator, [](VeyraOrchestratorLinux* destroyed) {
        // The signal is a member of the object, so its reference is copied before the delete;
        // otherwise there would be nothing left to call Set on.
        const std::shared_ptr<DestroyedSignal> signal = destroyed->GetDestroyedSignal();
        delete destroyed;
        signal->Set();
    });
}

}  // namespace veyra
