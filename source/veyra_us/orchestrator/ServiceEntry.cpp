/*
 * Runs the agent service on the calling thread and lets another thread end it. StartService
 * prepares the data directory and the diagnostic log, sets the environment, and only then creates,
 * starts and runs the orchestrator; afterwards it waits for the orchestrator's destruction before
 * shutting the log down. StopService finds the same shared instance and asks it to stop, leaving
 * the release to the thread in StartService. Without a usable data directory no orchestrator is
 * created and the exit code is 1.
 */
#include "veyra_us/orchestrator/ServiceEntry.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "logging/DiagnosticLogUS.h"
#include "logging/LogFileWriter.h"
#include "logging/TraceLog.h"
#include "paths/PathResolver.h"
#include "util/preferences_us/Preferences.h"
#include "util/preferences_us/TraceFlag.h"
#include "util/product_us/Product.h"
#include "veyra_us/interceptor-comm/InterceptorComm.h"
#include "veyra_us/orchestrator/ConfigAccess.h"
#include "veyra_us/orchestrator/OrchestratorLog.h"
#include "veyra_us/orchestrator/VeyraOrchestrator.h"

namespace veyra {

using logging::eLogError;
using logging::eLogInfo;
using logging::eLogNotice;

namespace {

constexpr const char* kLogName = "veyr-agent-log";

void ReportError(const ServiceOptions& options, const std::string& text) {
    if (options.reportError)
        options.reportError(text);
    else
        std::fprintf(stderr, "veyra-sysext: %s\n", text.c_str());
}

std::string ErrnoText(int error) {
    return std::string(std::strerror(error)) + " (errno " + std::to_string(error) + ")";
}

// The data directory, created when missing; empty when it cannot be used.
std::string PrepareDataDirectory(const ServiceOptions& options) {
    std::string directory = options.environment.dataDirectory;
    try {
        // A directory given in the options wins; the platform's own is looked up only when that is
        // empty.
        if (directory.empty()) directory = platform::DataDirectory();
    } catch (const std::exception& e) {
        ReportError(options, std::string("Error retrieving Application Support directory: ") + e.what());
        return std::string();
    }
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    // An existing directory makes create_directories return false without an error, so the result
    // is judged by what is on disk. The error code only supplies the text of the report.
    if (!std::filesystem::is_directory(directory)) {
        ReportError(options, "cannot create the data directory " + directory + ": " +
                                 (ec ? ErrnoText(ec.value()) : std::string("not a directory")));
        return std::string();
    }
    return directory;
}

// Tells the operator when today's diagnostic log cannot be written (read-only or full file system),
// since its lines would otherwise be lost without a trace.
void CheckDiagnosticLogFile(const ServiceOptions& options, const std::string& directory) {
    // Used only to learn the path that belongs to the current time.
    const logging::LogFileWriter names(directory, kLogName, std::chrono::system_clock::now());
    const std::string path = names.FilePath();
    // Creating the file here makes a read-only file system show up at once. Existing lines are
    // kept, a symbolic link in the file's place is refused, and a new file is readable by its
    // owner only.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        ReportError(options, "cannot open the diagnostic log " + path + ": " + ErrnoText(errno));
        return;
    }
    struct statvfs fs {};
    // Root may use the blocks a file system holds in reserve, other users may not. With 500 free
    // blocks that are all reserved, root gets no report while another user is told there is no
    // space.
    if (::fstatvfs(fd, &fs) == 0 && (geteuid() == 0 ? fs.f_bfree : fs.f_bavail) == 0)
        ReportError(options, "no space left for the diagnostic log " + path + ": " + ErrnoText(ENOSPC));
    ::close(fd);
}

// A missing configuration is treated like a failed removal: it is traced and the caller goes on.
void RemoveUne(const std::shared_ptr<ConfigAccess>& config) {
    if (!config || !config->RemoveConfig("UNE")) VEYRA_TRACE(eLogInfo, "Unable to remove %s", "UNE");
}

// Ends the service: stops the orchestrator (or waits for a stop under way elsewhere), releases it and
// waits until its destruction has finished, on whichever thread drops the last reference, so that
// the process never ends under a destructor still joining threads.
void StopAndRelease(std::shared_ptr<VeyraOrchestrator> orchestrator) {
    // Stop returning false while the state is eStopping means another thread is already stopping
    // it, so this one waits up to five minutes for that to finish.
    if (!orchestrator->Stop() && orchestrator->GetState() == eStopping)
        orchestrator->WaitUntilStopped(std::chrono::minutes(5));
    // Must be fetched before the reset below, since afterwards there is no pointer left to ask;
    // the signal has its own shared ownership and can be waited on after the orchestrator is gone.
    const std::shared_ptr<VeyraOrchestrator::DestroyedSignal> destroyed = orchestrator->GetDestroyedSignal();
    orchestrator.reset();
    VeyraOrchestrator::ResetInstance();
    if (!destroyed->WaitFor(std::chrono::minutes(5)))
        VEYRA_TRACE(eLogError, "Orchestrator still not destroyed; the service ends anyway");
}

}  // namespace

// A diagnostic log that cannot be created is reported but does not prevent the start. The exit
// code becomes 1 only when there is no orchestrator or its start fails.
int StartService(const ServiceOptions& options) {
    logging::TraceEnabled();
    int exitCode = 0;

    const std::string dataDirectory = PrepareDataDirectory(options);
    if (!dataDirectory.empty()) {
        CheckDiagnosticLogFile(options, dataDirectory);
        try {
            logging::DiagnosticLogUS::Initialize(dataDirectory, kLogName);
        } catch (const std::exception& e) {
            ReportError(options, std::string("cannot create the diagnostic log: ") + e.what());
        }
        util::SetTraceFlagFromPreferences();
        VEYRA_TRACE(eLogInfo, "open Diag");
        detail::DiagLog("---- Starting Service (%s) ----", GetAgentVersion());
        VEYRA_TRACE(eLogNotice, "--- Starting Service (%s)---", GetAgentVersion());
        VEYRA_TRACE(eLogInfo, "Diag logged");
    }

    // Works on a copy, so the caller's options stay unchanged while the orchestrator sees the
    // directory that was really resolved.
    OrchestratorEnvironment environment = options.environment;
    environment.dataDirectory = dataDirectory;
    const std::shared_ptr<ConfigAccess> config = environment.config;
    VeyraOrchestrator::SetEnvironment(environment);

    std::shared_ptr<VeyraOrchestrator> orchestrator;
    if (dataDirectory.empty()) {
        VEYRA_TRACE(eLogError, "Error retrieving Application Support directory");
    } else {
        VEYRA_TRACE(eLogInfo, "Creating orchestrator");
        try {
            orchestrator = VeyraOrchestrator::GetInstance();
        } catch (const std::exception& e) {
            // An exception leaves the pointer null, so it ends in the same failure branch as a
            // null result.
            VEYRA_TRACE(eLogError, "Exception: %s", e.what());
        }
        if (!orchestrator) VEYRA_TRACE(eLogError, "Failed to create orchestrator");
    }

    if (!orchestrator) {
        if (options.reportStart) options.reportStart(false);
        exitCode = 1;
    } else {
        VEYRA_TRACE(eLogInfo, "orchestrator->Start");
        std::shared_ptr<InterceptorComm> interceptorComm =
            options.createInterceptorComm ? options.createInterceptorComm() : nullptr;
        const boost::system::error_code started = orchestrator->Start(std::move(interceptorComm));
        // A stop that arrived before the start also makes Start return an error, but it was asked
        // for: nothing is reported as failed and the exit code stays 0.
        if (started && orchestrator->IsStopRequestedBeforeStart()) {
            VEYRA_TRACE(eLogInfo, "Service stopped before it started");
        } else if (started) {
            if (options.reportStart) options.reportStart(false);
            VEYRA_TRACE(eLogError, "Orchestrator exited with error %s", started.message().c_str());
            ReportError(options, "the service could not start: " + started.message());
            exitCode = 1;
        } else {
            RemoveUne(config);
            VEYRA_TRACE(eLogInfo, "orchestrator->Run()");
            (void)orchestrator->Run();
        }
        // The pointer must be moved, not copied. A reference kept here would hold the orchestrator
        // alive and let the wait for its destruction run into its five-minute limit.
        StopAndRelease(std::move(orchestrator));
    }

    // Reached after failed starts too. The log is shut down last because the line before it still
    // has to be written.
    VEYRA_TRACE(eLogInfo, "Service Stopped");
    detail::DiagLog("Veyr Agent has completed its shutdown routine");
    logging::DiagnosticLogUS::Shutdown();
    return exitCode;
}

void StopService() {
    VEYRA_TRACE(eLogNotice, "Stop Service");
    // This reference keeps the orchestrator alive during the call, so its last release may happen
    // on this thread; StopAndRelease waits for that case as well.
    const auto orchestrator = VeyraOrchestrator::FindInstance();
    if (!orchestrator) {
        VEYRA_TRACE(eLogError, "Service wouldn't be stopped: orchestrator doesn't exist");
        return;
    }
    RemoveUne(orchestrator->Environment().config);
    orchestrator->Stop();
}

}  // namespace veyra
